// The library start: run by KV_DspInit with fixed values (LibStarted = 0: the sensor is only
// prepared) and by every capture start (a full start: tables, colour, exposure).
#include <climits>

#include "imaging/library.h"
#include "imaging/filters/defect_filter.h"
#include "imaging/kernels/kernels.h"
#include "imaging/registry_access.h"
#include "imaging/snapshot/snap_routine.h"
#include "imaging/snapshot/snapshot_files.h"
#include "platform/sync.h"
#include "sensors/bridge_registers.h"
#include "sensors/capture_window.h"
#include "sensors/sensor_ops.h"
#include "sensors/frame_routine.h"
#include "sensors/sensor_install.h"
#include "sensors/sensor_table.h"


namespace {

// The six conversion kernels for the output format; format 2 installs none.
void InstallKernels(SensorOps* ops, ULONG outFormat) {
    if (outFormat == OutFormatRgb24 || outFormat == OutFormatI420) {
        ops->convertFull = KV_RawToI420;
        ops->convertFullFlip = KV_RawToI420Flip;
        ops->convertPadded = KV_RawToI420Pad;
        ops->convertPaddedFlip = KV_RawToI420PadFlip;
        ops->convertHalf = KV_HalfToI420;
        ops->convertHalfFlip = KV_HalfToI420Flip;
    } else if (outFormat == OutFormatYuy2) {
        ops->convertFull = KV_RawToYuy2;
        ops->convertFullFlip = KV_RawToYuy2Flip;
        ops->convertPadded = KV_RawToYuy2Pad;
        ops->convertPaddedFlip = KV_RawToYuy2PadFlip;
        ops->convertHalf = KV_HalfToYuy2;
        ops->convertHalfFlip = KV_HalfToYuy2Flip;
    }
}

// Tables that could not be built for this frame size leave the kernels without work: they
// would otherwise run past the context's buffers.
void PrepareTablesOrIdleKernels(LibHandle handle, LibBlock* block, LibContext* ctx) {
    if (KV_PrepareTables(handle, block, ctx->Config->SensorWidth, ctx->Config->SensorHeight)) return;
    SensorOps* ops = ctx->Ops;
    ops->convertFull = ops->convertFullFlip = sensor_defaults::KernelNothing;
    ops->convertPadded = ops->convertPaddedFlip = sensor_defaults::KernelNothing;
    ops->convertHalf = ops->convertHalfFlip = sensor_defaults::KernelNothing;
}

// AgcGainType outside 0..10 (read as a signed value) is stored as 0.
ULONG ClampAgcGainType(ULONG value) {
    const LONG v = static_cast<LONG>(value);
    return v >= 0 && v <= 10 ? value : 0;
}

}  // namespace

int KV_InitLib(LibHandle handle, LibBlock* block, ULONG busMode, ULONG width, ULONG height,
               ULONG outFormat, ULONG frameRate, ULONG packetSize, ULONG /*compressionStep*/) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    LibConfig* c = ctx->Config;
    SensorOps* ops = ctx->Ops;
    GainRecord* gains = ctx->Gains;

    WriteLongRelease(&c->FrameCount, -1);
    c->BusMode = busMode;
    c->OutWidth = width;
    c->OutHeight = height;
    c->OutFormat = outFormat;
    c->FrameRate = frameRate;
    c->PacketSize = packetSize;

    // The sensor clock undivided and running, the sensor interface on, in the detected mode.
    WriteBridgeRegister(handle, bridge_reg::ClockDivider, 0x00);
    WriteBridgeRegister(handle, bridge_reg::ClockControl, bridge_value::ClockRunning);
    WriteBridgeRegister(handle, bridge_reg::InterfaceControl, bridge_value::InterfaceOn);
    WriteBridgeRegister(handle, bridge_reg::InterfaceMode, c->BridgeMode);

    ops->filterFrame = KV_MildDefectFilter();
    InstallKernels(ops, c->OutFormat);
    if (OpSaveSnapshot writer = KV_SnapshotWriterFor(c->OutFormat)) ops->saveSnapshot = writer;

    // Read afresh with its own default: a value forced by an earlier start (OV9650 at 1280 wide
    // sets 0) must not stand in for a missing registry value at the next one.
    ULONG gammaType = 1;
    KV_ReadParam("GammaType", &gammaType);
    c->GammaType = static_cast<UCHAR>(gammaType);

    InstallSensorOps(handle, block);
    if (c->BusMode == 1 || c->BusMode == 2) ProgramCaptureWindow(handle, block);

    // Per-stream state.
    gains->AwbPeriod = 2;
    gains->WbPreset = 0;
    gains->WbGainR = gains->WbGainG = gains->WbGainB = 256;
    ops->ExposureIndex = 0;
    ops->AeSettled = 0;
    ops->ExposureCount = 0;
    ops->ClockDivider = 0;
    ops->Shutter = 0;
    ops->ExposureGain = 0;
    ops->LightFrequency = 2;
    ops->GainWritten = 1;
    ops->ClockWritten = 1;
    SettleStore(c->ExposureSettle, -1);
    SettleStore(c->ClockSettle, -1);
    SettleStore(c->FlipSettle, -1);
    c->LumaError = -40;
    c->SharpLevel = -10;
    c->SatLevel = -10;
    c->PinBit = 1;
    c->PinRef = 0;
    c->Gamma = 0;
    c->WbAuto = 1;
    c->GainR = c->GainG = c->GainB = 256;
    c->ColorEnable = 1;
    c->BacklightComp = 48;
    c->FlipCode = -1;
    c->Custom14 = 0;
    c->Custom14Seen = 0;
    c->LowLightMode = 0;
    WriteULongRelease(&c->Streaming, 1);
    KV_SetSnapshotRequest(c, 0);
    c->BrightOffset = 0;

    if (c->LibStarted == 1) {
        KV_WriteStatus(handle, block, 29714, L"BodyName2");
        PrepareTablesOrIdleKernels(handle, block, ctx);
        ops->setColorMatrix(handle, block, c->SatLevel);
        gains->setWhiteBalancePreset(handle, block, ops, gains, gains->WbPreset);
        ULONG agc = 0;
        KV_ReadSetting(handle, block, "AgcGainType", &agc);
        ops->AgcGainType = ClampAgcGainType(agc);
        ops->updateColorTables(handle, block, c, gains);
        ++c->Gamma;
        ops->resetExposure(handle, block, ops, c, gains);
        ops->initDemosaicThreshold(handle, block, ops);
        ops->initSharpenThreshold(handle, block, ops);
        PrepareTablesOrIdleKernels(handle, block, ctx);
        ops->setColorMatrix(handle, block, c->SatLevel);
        KV_WriteStatus(handle, block, c->OutWidth, L"PreviewSize");
        KV_WriteStatus(handle, block, 1, L"StartPreview");
    }
    return 1;
}
