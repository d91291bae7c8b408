// The per-stream watchdog: a timer DPC every 250 ms (stream 0) or 290 ms (other streams) from
// prepare to unprepare. While nothing is wrong it only re-arms. Once a stop or reset handshake
// is waiting, an error is pending or the device is gone, it waits for the stream's transfers to
// be idle and then asks for recovery, cancels requests and ends the handshakes.
#pragma once
#include "framework/cam_stream.h"

// Initialises and starts the watchdog (the caller has set kStreamWatchdogArmed).
void ArmWatchdog(CamStream* stream);
// Clears kStreamWatchdogArmed and waits until no watchdog DPC of the stream can run any more.
// PASSIVE_LEVEL.
void DisarmWatchdog(CamStream* stream);
