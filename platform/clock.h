// One clock behind every wait, timer, delay and system time. The speed factor runs the
// platform faster than real time (tests use 20x to 100x) so that 250 ms watchdogs and
// 8-second time-outs cost little; every timer and wait keeps its order and is never early
// relative to this clock.
#pragma once
#include "platform/types.h"

// Platform time in 100 ns units since an arbitrary start; monotonic.
LONGLONG KeQueryInterruptTime();
// System time in 100 ns units (the platform time offset by the wall clock at start).
void KeQuerySystemTime(LARGE_INTEGER* time);

namespace platform {

void SetClockSpeed(double factor);   // 1 = real time
double ClockSpeed();

// Converts a due time as the kernel routines take it (negative relative, positive absolute
// system time) into an absolute interrupt time.
LONGLONG DueToInterruptTime(LARGE_INTEGER due);

// RAII: sets the speed for a scope (tests).
class ClockSpeedScope {
public:
    explicit ClockSpeedScope(double factor) : previous_(ClockSpeed()) { SetClockSpeed(factor); }
    ~ClockSpeedScope() { SetClockSpeed(previous_); }
    ClockSpeedScope(const ClockSpeedScope&) = delete;
    ClockSpeedScope& operator=(const ClockSpeedScope&) = delete;

private:
    double previous_;
};

}  // namespace platform
