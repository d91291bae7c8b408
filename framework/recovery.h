// Recovery of a stream after transfer errors: its pipes are aborted, the reset handshake with
// the watchdog waits until every transfer is at rest, the pipes are reset, the camera's capture
// is restarted through the minidriver and the transfers are resubmitted.
//
// One recovery at a time per stream (`recoveryCount`: -1 idle, 0 queued or running); a request
// while one is pending is dropped. A recovery that fails completes the stream's waiting
// requests with an error status and leaves `errorPending` set, so the watchdog asks again.
// Recoveries that follow one another without a frame completed in between are spaced out:
// 250 ms after the first, doubling up to 8 s, so an error that keeps coming back is retried
// slowly instead of in a tight loop; the first completed frame ends the back-off.
#pragma once
#include "framework/cam_stream.h"

// Queues a recovery of the stream on the critical work queue. Any level up to DISPATCH_LEVEL.
// Installed as the pipeline's recovery scheduler by the adapter's registration.
void ScheduleRecovery(CamDevice* device, CamStream* stream);
// The recovery itself, under deviceLock for its whole duration. PASSIVE_LEVEL.
[[nodiscard]] NTSTATUS Recover(CamDevice* device, CamStream* stream);
// Sets `resetPending` and waits (at most 8 s) for the watchdog to find every transfer at rest;
// STATUS_TIMEOUT when it does not.
[[nodiscard]] NTSTATUS WaitForResetHandshake(CamStream* stream);
