// USB selective suspend: an idle timer armed whenever the camera may go idle; when it expires
// an idle-notification request goes to the bus, whose callback puts the device into D2; opening
// a stream or becoming in use brings it back to D0. Everything here acts only when selective
// suspend is on ("NBSelectiveSuspend" 1).
//
// The timer's DPC runs at DISPATCH_LEVEL and only queues work; the idle request and the power
// requests are issued from work items. Work in flight is counted in the context's pendingWork,
// which Uninitialize drains.
#pragma once
#include "minidriver/device_context.h"

// Kernel objects of the idle logic, at device initialisation.
void InitializeIdleLogic(CameraContext* ctx);
// Cancels the timer if armed, starts it one-shot for the idle timeout, writes DeviceStatus = 1.
void ArmIdleTimer(CameraContext* ctx);
void CancelIdleTimer(CameraContext* ctx);
// Takes the idle request out of its slot and, if it was there, cancels it; then clears waking,
// idle request pending and suspended. Waits up to `waitMs` for the request's completion.
void CancelIdleRequest(CameraContext* ctx, ULONG waitMs);
// Brings a suspended device back to D0, or withdraws an idle request not yet acted on.
void WakeDevice(CameraContext* ctx);
// Waits until no idle or power work of this device is in flight (the timer must be cancelled).
void DrainIdleWork(CameraContext* ctx);
