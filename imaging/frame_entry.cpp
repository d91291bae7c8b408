#include "imaging/frame_entry.h"

#include <cstring>

#include "imaging/pipelines/pipeline.h"
#include "imaging/snapshot/snap_routine.h"
#include "platform/debug.h"
#include "platform/sync.h"
#include "sensors/frame_routine.h"

namespace {

void PublishLoopReport(LibHandle handle, LibBlock* block, LibContext* ctx) {
    const SensorOps* ops = ctx->Ops;
    const GainRecord* g = ctx->Gains;
    LoopReport r{ctx->Config->FrameCount, ops->ExposureIndex, ops->ClockDivider, ops->Shutter, ops->ExposureGain,
                 ctx->Config->LumaError, ops->getExposureTarget(handle, block, 0),
                 g->WbGainR, g->WbGainG, g->WbGainB};
    SpinLockGuard hold(&ctx->ReportLock);
    ctx->Report = r;
}

// A control's current value when the control is present, else 0.
LONG Present(const ControlBlock* blocks, unsigned index) {
    return blocks && blocks[index].Enable != 0 ? blocks[index].CurVal : 0;
}

}  // namespace

int KV_ProcessFrame(LibHandle handle, LibBlock* block, UCHAR* out, UCHAR* raw, ULONG rawSize,
                    const ControlBlock* procamp, const ControlBlock* cameraControl, ControlBlock* custom,
                    PVOID /*ignored*/) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !out || !raw || !custom) return 0;
    LibConfig* c = ctx->Config;
    SensorOps* ops = ctx->Ops;
    GainRecord* gains = ctx->Gains;
    // More data than the raw buffer holds cannot have come from it.
    if (rawSize > KV_RawBufferCapacity(ctx)) return 0;

    namespace pc = picture_control;
    c->ColorEnable = 1;
    c->BacklightComp = 48;
    const LONG brightness = Present(procamp, pc::Brightness);
    const LONG saturation = Present(procamp, pc::Saturation);
    const LONG sharpness = Present(procamp, pc::Sharpness);
    const LONG gamma = Present(procamp, pc::Gamma);
    if (procamp && procamp[pc::ColorEnable].Enable) c->ColorEnable = static_cast<ULONG>(procamp[pc::ColorEnable].CurVal);
    if (procamp && procamp[pc::BacklightCompensation].Enable)
        c->BacklightComp = static_cast<ULONG>(procamp[pc::BacklightCompensation].CurVal);

    if (cameraControl) {
        const ControlBlock& e = cameraControl[camera_control::Exposure];
        ops->AutoExposure = static_cast<ULONG>(e.AutoFg);
        ops->ExposureMin = e.MinVal;
        ops->ExposureMax = e.MaxVal;
        ops->ExposureValue = e.CurVal;
    }

    WriteULongRelease(&c->ControlMirror9, static_cast<ULONG>(custom[9].CurVal));  // the indicator routine reads it
    c->Custom14 = static_cast<ULONG>(custom[14].CurVal);
    c->Zoom = static_cast<ULONG>(custom[12].CurVal);
    const ULONG offsets = static_cast<ULONG>(custom[13].CurVal);
    c->PanX = static_cast<USHORT>(offsets & 0xFFFF);
    c->TiltHigh = static_cast<USHORT>(offsets >> 16);
    c->TiltY = c->TiltHigh;
    c->TiltHigh = 0;
    if (custom[11].AutoFg == 1)
        c->EffectMode = custom[11].CurVal != 0 ? static_cast<ULONG>(custom[11].CurVal) : 8;
    else
        c->EffectMode = 0;

    ULONG mode = 0;
    if (custom[0].AutoFg == 1) {
        c->GainR = c->GainG = c->GainB = 256;
        mode = 1;
    } else {
        const ULONG r = static_cast<ULONG>(custom[4].CurVal), g = static_cast<ULONG>(custom[5].CurVal),
                    b = static_cast<ULONG>(custom[6].CurVal);
        if (r != c->GainR || g != c->GainG || b != c->GainB) {
            c->GainR = r;
            c->GainG = g;
            c->GainB = b;
            ops->updateColorTables(handle, block, c, gains);
        }
    }
    if (mode != c->WbAuto) {
        gains->setWhiteBalancePreset(handle, block, ops, gains, gains->WbPreset);
        ops->updateColorTables(handle, block, c, gains);
        c->WbAuto = mode;
    }

    if (c->MPTest >= 2) DbgPrint("RawFrameSize=%d\n", rawSize);

    if (c->BoardType == 14) {
        custom[8].CurVal = c->PinBit == c->PinRef ? 1 : 0;
    } else if (custom[8].CurVal == 1) {
        KV_SetSnapshotRequest(c, 1);
    }

    const LONG countedBefore = c->FrameCount;
    const ULONGLONG result = ops->processFrame(handle, block, brightness, saturation, sharpness, 2, gamma,
                                               custom[1].CurVal, custom[0].CurVal, rawSize, raw, out,
                                               custom[2].CurVal, custom[7].CurVal);
    PublishLoopReport(handle, block, ctx);
    custom[4].CurVal = static_cast<LONG>(c->GainR);
    custom[5].CurVal = static_cast<LONG>(c->GainG);
    custom[6].CurVal = static_cast<LONG>(c->GainB);
    const int produced = static_cast<int>(result & 0xFFFFFFFFu) == 1 ? 1 : 0;
    // A frame the sensor routine refused before counting it (every sensor but one at full speed)
    // stays dropped, so that a camera that delivers nothing does not look alive. A frame it
    // counted is one of the first four after the start and gets the grey fill whether or not
    // the routine's gate let it through: the application sees four grey pictures, then the scene.
    if (!produced && c->FrameCount == countedBefore) return 0;

    if (c->FrameCount >= 4) {
        if (!produced) return 0;
        if (KV_SnapshotRequested(c)) {
            // A file that cannot be written is no reason to withhold the frame.
            (void)ops->saveSnapshot(handle, block, out, c->OutWidth, c->OutHeight);
            KV_SetSnapshotRequest(c, 0);
            custom[8].CurVal = 0;
        }
        return 1;
    }
    std::memset(out, 0x80, KV_OutputFrameBytes(c->OutFormat, c->OutWidth, c->OutHeight));
    return 1;
}

bool KV_ReadLoopReport(LibHandle handle, LibBlock* block, LoopReport* report) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !report) return false;
    SpinLockGuard hold(&ctx->ReportLock);
    *report = ctx->Report;
    return true;
}
