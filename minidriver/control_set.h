// The device's three control arrays taken as one: what a frame works with, or what the registry
// read fills. The arrays in the context are shared between property requests, capture start and
// the frame thread, so they are only ever copied out and in under the context's controls lock.
#pragma once
#include "minidriver/device_context.h"

struct ControlSet {
    ControlBlock picture[PictureControlCount];
    ControlBlock camera[CameraControlCount];
    ControlBlock custom[CustomSettingCount];
};

void CopyControlsOut(CameraContext* ctx, ControlSet* out);
void CopyControlsIn(CameraContext* ctx, const ControlSet& in);
// What a frame routine reports back goes into the custom settings' current values (the
// white-balance gains, the snapshot flag): a value it changed from `taken` is stored, a value it
// left alone keeps whatever a request set while the frame was being made.
void ReturnFrameReports(CameraContext* ctx, const ControlSet& taken, const ControlSet& after);
