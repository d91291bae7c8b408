#include "platform/clock.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>

#include "platform/kernel_internal.h"
#include "platform/verifier.h"

namespace {

using Steady = std::chrono::steady_clock;

// Platform time is piecewise linear in real time: each speed change starts a new piece at the
// current platform time, so changing the speed never makes the clock jump.
struct ClockState {
    std::mutex lock;
    Steady::time_point realBase = Steady::now();
    LONGLONG platformBase = 0;  // 100 ns units
    double factor = 1.0;
    LONGLONG systemOffset = 0;  // system time = interrupt time + offset
};

ClockState& C() {
    static ClockState* c = [] {
        auto* s = new ClockState;
        // 100 ns units between 1601-01-01 and 1970-01-01, as system time counts them.
        constexpr LONGLONG kEpochShift = 116444736000000000LL;
        auto wall = std::chrono::system_clock::now().time_since_epoch();
        s->systemOffset = kEpochShift + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
        return s;
    }();
    return *c;
}

LONGLONG NowLocked(ClockState& c, Steady::time_point real) {
    auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(real - c.realBase).count();
    return c.platformBase + static_cast<LONGLONG>(std::floor(static_cast<double>(elapsedNs) * c.factor / 100.0));
}

}  // namespace

LONGLONG KeQueryInterruptTime() {
    ClockState& c = C();
    auto real = Steady::now();
    std::lock_guard lk(c.lock);
    return NowLocked(c, real);
}

void KeQuerySystemTime(LARGE_INTEGER* time) {
    LONGLONG now = KeQueryInterruptTime();
    time->QuadPart = now + C().systemOffset;
}

namespace platform {

void SetClockSpeed(double factor) {
    if (!(factor > 0.0) || !std::isfinite(factor)) {
        VerifierFail("SetClockSpeed with a factor that is not a positive number");
        return;
    }
    {
        ClockState& c = C();
        auto real = Steady::now();
        std::lock_guard lk(c.lock);
        c.platformBase = NowLocked(c, real);
        c.realBase = real;
        c.factor = factor;
    }
    detail::ClockChanged();
}

double ClockSpeed() {
    std::lock_guard lk(C().lock);
    return C().factor;
}

LONGLONG DueToInterruptTime(LARGE_INTEGER due) {
    LONGLONG now = KeQueryInterruptTime();
    if (due.QuadPart <= 0) {
        // A relative time so long it would overflow is simply "never".
        if (due.QuadPart < -(LLONG_MAX - now)) return LLONG_MAX;
        return now - due.QuadPart;
    }
    return due.QuadPart - C().systemOffset;
}

namespace detail {

std::chrono::steady_clock::time_point RealDeadline(LONGLONG interruptTime) {
    ClockState& c = C();
    std::lock_guard lk(c.lock);
    double platformNs = static_cast<double>(interruptTime - c.platformBase) * 100.0;
    double realNs = std::ceil(platformNs / c.factor) + 1.0;
    // Far-away deadlines (or ones already passed) need no precision.
    if (realNs > 1e17) realNs = 1e17;
    if (realNs < 0) realNs = 0;
    return c.realBase + std::chrono::nanoseconds(static_cast<long long>(realNs));
}

void ClockChanged() {
    {
        std::lock_guard lk(KernelLock());
        DispatcherWake().notify_all();
    }
    TimerClockChanged();
}

}  // namespace detail
}  // namespace platform
