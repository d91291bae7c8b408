// The minidriver's capture and state callbacks as the framework calls them: each call site picks
// the argument list by the table in force, and a callback the minidriver left empty succeeds.
#pragma once
#include "framework/cam_device.h"

enum class CaptureOp { StartCapture, StopCapture, FreeBandwidth };

[[nodiscard]] inline NTSTATUS CallCaptureOp(CamDevice* device, ULONG streamNumber, CaptureOp op) {
    PVOID context = ContextFromDevice(device);
    if (IsExtendedForm(device)) {
        const DeviceCallbacksExtended& cb = device->callbacks.extended;
        CbStreamOpExt fn = op == CaptureOp::StartCapture  ? cb.StartCapture
                           : op == CaptureOp::StopCapture ? cb.StopCapture
                                                          : cb.FreeBandwidth;
        return fn ? fn(device->lowerDevice, context, streamNumber) : STATUS_SUCCESS;
    }
    const DeviceCallbacksBasic& cb = device->callbacks.basic;
    CbStreamOpBasic fn = op == CaptureOp::StartCapture  ? cb.StartCapture
                         : op == CaptureOp::StopCapture ? cb.StopCapture
                                                        : cb.FreeBandwidth;
    return fn ? fn(device->lowerDevice, context) : STATUS_SUCCESS;
}

// SaveState (save) or RestoreState (restore) of the table in force.
[[nodiscard]] inline NTSTATUS CallStateOp(CamDevice* device, bool save) {
    CbSaveState fn = IsExtendedForm(device)
                         ? (save ? device->callbacks.extended.SaveState : device->callbacks.extended.RestoreState)
                         : (save ? device->callbacks.basic.SaveState : device->callbacks.basic.RestoreState);
    return fn ? fn(device->lowerDevice, ContextFromDevice(device)) : STATUS_SUCCESS;
}
