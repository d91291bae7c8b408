/*
 * Copies the context's picture, camera and custom control arrays into or out of a ControlSet, each
 * whole transfer under the controls lock, so a frame never sees a set that a request has only half
 * written.
 */
#include "minidriver/control_set.h"

#include <cstring>

#include "platform/sync.h"

void CopyControlsOut(CameraContext* ctx, ControlSet* out) {
    SpinLockGuard hold(&ctx->controlsLock);
    std::memcpy(out->picture, ctx->pictureControls, sizeof out->picture);
    std::memcpy(out->camera, ctx->cameraControls, sizeof out->camera);
    std::memcpy(out->custom, ctx->customSettings, sizeof out->custom);
}

void CopyControlsIn(CameraContext* ctx, const ControlSet& in) {
    SpinLockGuard hold(&ctx->controlsLock);
    std::memcpy(ctx->pictureControls, in.picture, sizeof in.picture);
    std::memcpy(ctx->cameraControls, in.camera, sizeof in.camera);
    std::memcpy(ctx->customSettings, in.custom, sizeof in.custom);
}

void ReturnFrameReports(CameraContext* ctx, const ControlSet& taken, const ControlSet& after) {
    SpinLockGuard hold(&ctx->controlsLock);
    // Only values the frame changed are stored: taken 3, after 5 stores 5 even if a request set 7
    // meanwhile, while taken 3, after 3 keeps that 7.
    for (unsigned i = 0; i < CustomSettingCount; ++i)
        if (after.custom[i].CurVal != taken.custom[i].CurVal) ctx->customSettings[i].CurVal = after.custom[i].CurVal;
}
