// Capture control: library lifecycle with the device, bandwidth, capture start and stop.
#include "minidriver/capture_control.h"

#include <cstring>

#include "imaging/library.h"
#include "minidriver/control_set.h"
#include "minidriver/formats.h"
#include "minidriver/raw_frame.h"
#include "minidriver/settings_points.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/sync.h"

namespace {

constexpr ULONG kStreamVideo = 0;
// CameraConfigure hands out these pipe configuration words by pipe index.
constexpr USHORT kPipeConfigTable[] = {0x0101, 0x0800, 0x0203, 0x0800};
constexpr USHORT kPipeIgnored = 0x0800;
constexpr ULONG kIdleTimeoutSeconds = 90;

constexpr USHORT kButtonDirectionRegister = 0x8177;
constexpr USHORT kButtonLatchRegister = 0x8163;

// InterlockedCompareExchange with 0 and 0 reads each flag atomically without changing it; either
// the bridge's own gone flag or the context's removal flag counts.
bool DeviceGone(CameraContext* ctx) {
    return InterlockedCompareExchange(&ctx->bridge.deviceGone, 0, 0) != 0 ||
           InterlockedCompareExchange(&ctx->deviceRemoved, 0, 0) != 0;
}

void SleepMs(LONGLONG ms) {
    LARGE_INTEGER delay = RelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

NTSTATUS ReadRegisterDirect(CameraContext* ctx, USHORT reg, UCHAR* value) {
    return BridgeTransfer(&ctx->bridge, FALSE, BRIDGE_OP_REGISTER_READ, 1, reg, value);
}
NTSTATUS WriteRegisterDirect(CameraContext* ctx, USHORT reg, UCHAR value) {
    return BridgeTransfer(&ctx->bridge, TRUE, BRIDGE_OP_REGISTER_WRITE, 1, reg, &value);
}

// The maximum packet size of pipe 0 of the setting last selected.
ULONG PipeZeroPacketSize(const CameraContext* ctx) {
    const USBD_INTERFACE_INFORMATION* info = ctx->interfaceCopy;
    return info && info->NumberOfPipes > 0 ? info->Pipes[0].MaximumPacketSize : 0;
}

// The alternate setting is written into the kept interface copy before it is requested, so the
// copy names the last setting asked for even when the selection fails.
NTSTATUS SelectSetting(CameraContext* ctx, UCHAR alternate) {
    ctx->interfaceCopy->AlternateSetting = alternate;
    return SelectAlternateInterface(ctx, ctx->interfaceCopy);
}

void ResetStages(CameraContext* ctx) {
    ResetPostStage(&ctx->conversionStage);
    ResetPostStage(&ctx->finishingStage);
}

void FreeAndClear(UCHAR** p) {
    if (*p) ExFreePool(*p);
    *p = nullptr;
}

// The frame rate that goes with the stream's frame interval; none for an interval of 0.
ULONG FrameRateOf(LONGLONG avgTimePerFrame) {
    // The interval is in 100 ns units: 333333 gives 10000000 / 333333 = 30 after integer division,
    // and a zero or negative interval gives 0.
    return avgTimePerFrame > 0 ? static_cast<ULONG>(10000000ll / avgTimePerFrame) : 0;
}

// Keeps the rate the stream ran at as the current rate of its size's frame-rate entry.
void RememberFrameRate(CameraContext* ctx) {
    // Without a rate nothing changes, not even the frame intervals.
    const ULONG rate = FrameRateOf(ctx->avgTimePerFrame);
    if (rate == 0) return;
    ULONG width = 0, height = 0;
    SizeOfResolution(ctx, &width, &height);
    ULONG entries = 0;
    FrameRateEntry* list = GetFrameRateList(ctx, &entries);
    // Only the first entry with the stream's width and height is searched; in it, the first rate
    // whose low byte equals the rate's low byte becomes current. No match leaves CurrentIndex as
    // it was, and the intervals are refreshed either way.
    for (ULONG e = 0; e < entries; ++e) {
        FrameRateEntry& entry = list[e];
        if (entry.Width != width || entry.Height != height) continue;
        for (ULONG i = 0; i < entry.RateCount && i < kRatesPerEntry; ++i)
            if ((entry.Rates[i] & 0xFF) == (rate & 0xFF)) {
                entry.CurrentIndex = i;
                break;
            }
        break;
    }
    RefreshAllFrameIntervals(ctx);
}

}  // namespace

// ---- Alternate settings -----------------------------------------------------------------------

NTSTATUS SelectStreamingSetting(CameraContext* ctx, NTSTATUS firstCheckStatus, ULONG* packetSize) {
    // Settings 1 to 3 are tried in order, and the first that selects wins; packetSize stays 0
    // unless one does. Presence is checked before each try: absent before the first gives
    // firstCheckStatus, absent later gives the previous try's failure. Three failed selections
    // give STATUS_INSUFFICIENT_RESOURCES whatever their own statuses were.
    if (packetSize) *packetSize = 0;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    for (UCHAR alternate = 1; alternate <= 3; ++alternate) {
        if (!IsDevicePresent(&ctx->bridge)) return alternate == 1 ? firstCheckStatus : status;
        NTSTATUS selected = SelectSetting(ctx, alternate);
        if (NT_SUCCESS(selected)) {
            if (packetSize) *packetSize = PipeZeroPacketSize(ctx);
            return STATUS_SUCCESS;
        }
        status = selected;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS SelectIdleSetting(CameraContext* ctx) {
    // An absent device leaves the interface copy's setting untouched.
    if (!IsDevicePresent(&ctx->bridge)) return STATUS_DEVICE_NOT_CONNECTED;
    return SelectSetting(ctx, 0);
}

void UpdateSetting19Bits(CameraContext* ctx, ULONG value) {
    // Bit 0x20 of both registers is set for a nonzero value and cleared for zero, keeping the
    // other bits: 0x41 becomes 0x61 or stays 0x41. A register that cannot be read is skipped, and
    // the write's status is ignored.
    for (USHORT reg : {kSetting19RegisterA, kSetting19RegisterB}) {
        UCHAR current = 0;
        if (!NT_SUCCESS(ReadRegisterDirect(ctx, reg, &current))) continue;
        WriteRegisterDirect(ctx, reg, static_cast<UCHAR>(value ? current | 0x20 : current & ~0x20));
    }
}

// ---- Settings load and DSP start-up -----------------------------------------------------------

void RunDspStartup(CameraContext* ctx) {
    LibDeviceHandle h = LibraryHandleOf(ctx);
    RunScriptPoint(ctx, ScriptPoint::DspInit);
    KV_DspInit(h, &ctx->library);
    RunScriptPoint(ctx, ScriptPoint::LibDspInit);
    ctx->buttonState = 0;
    // The snapshot position chooses the button setup: 0 or 2 clears bit 0x08 of the direction
    // register, 1 arms the latch, and any other position touches neither register.
    const ULONG position = SnapshotPosition();
    UCHAR value = 0;
    if (position == 0 || position == 2) {
        // The button pin becomes an input.
        if (NT_SUCCESS(ReadRegisterDirect(ctx, kButtonDirectionRegister, &value)))
            WriteRegisterDirect(ctx, kButtonDirectionRegister, static_cast<UCHAR>(value & ~0x08));
    } else if (position == 1) {
        if (NT_SUCCESS(ReadRegisterDirect(ctx, kButtonLatchRegister, &value))) {
            // Bit 0 is cleared and bit 1 set, so a read of 0x05 writes 0x06; this write goes
            // through BridgeCommand as a one-record register-write batch, not a direct transfer.
            UCHAR latched = static_cast<UCHAR>((value & ~0x01) | 0x02);
            // A latch that cannot be armed leaves the button unread; start-up goes on.
            (void)BridgeCommand(&ctx->bridge, TRUE, BRIDGE_CMD_REGISTER_WRITE, 1, kButtonLatchRegister, &latched);
        }
    }
}

void LoadSettingsOnce(CameraContext* ctx) {
    // Once loaded there is nothing to do. Otherwise the one caller that moves settingsLoading from
    // 0 to 1 loads, and every other caller polls every 100 ms until loading ends or the settings
    // are marked loaded.
    if (InterlockedCompareExchange(&ctx->settingsLoaded, 0, 0)) return;
    if (InterlockedCompareExchange(&ctx->settingsLoading, 1, 0) != 0) {
        // Another thread loads them: wait until it is done.
        while (InterlockedCompareExchange(&ctx->settingsLoading, 0, 0) != 0 &&
               !InterlockedCompareExchange(&ctx->settingsLoaded, 0, 0))
            SleepMs(100);
        return;
    }
    LoadDeviceSettings(ctx);
    RunDspStartup(ctx);
    // settingsLoaded is set before settingsLoading is cleared, so a waiter that sees loading end
    // also finds the settings loaded.
    InterlockedExchange(&ctx->settingsLoaded, 1);
    InterlockedExchange(&ctx->settingsLoading, 0);
}

// ---- Initialize and Uninitialize ------------------------------------------------------------

NTSTATUS CameraInitialize(DEVICE_OBJECT* busDevice, PVOID deviceContext) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    LibDeviceHandle h = LibraryHandleOf(ctx);
    ctx->busDevice = busDevice;
    ResetPacketParser(&ctx->parser);
    ctx->parser.bridge = h;
    // Both flags start cleared, so the first capture start after initialisation loads the settings
    // and runs DSP start-up.
    InterlockedExchange(&ctx->settingsLoaded, 0);
    InterlockedExchange(&ctx->settingsLoading, 0);

    KV_Initialize(h, &ctx->library);
    ctx->parser.library = &ctx->library;
    ctx->parser.headerCheck = KV_GetChkPacketHdr();
    ULONG timer1 = 0, timer2 = 0;
    KV_GetTimers(h, &ctx->library, &timer1, &timer2);
    ctx->idleTimeoutSeconds = kIdleTimeoutSeconds;

    ResetStages(ctx);
    ctx->stagingBuffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kStagingBufferSize, TAG_WDM));
    // A failed staging allocation is only reported; initialisation goes on and still returns
    // success.
    if (!ctx->stagingBuffer) DbgPrint("Not enough free pool exists to satisfy the request.\n");

    ULONG raw = 0, image = 0;
    // When the library reports sizes, they size the raw frame and image buffers, and the frame
    // grab buffer below takes the image size.
    if (!KV_GetBufferSizes(h, &ctx->library, &raw, &image)) {
        // Without a library context its rule still holds for the default "ImageSize".
        raw = static_cast<ULONG>(libsize::RawFrameBufferSmall);
        image = static_cast<ULONG>(libsize::ImageBufferSmall);
    }
    ctx->RawFrameBufferSize = raw;
    ctx->ImageBufferSize = image;

    ctx->frameGrabBuffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, image, TAG_WDM));
    ctx->formatsHigh = static_cast<FormatRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FormatRecord) * kFormatRecordsPerSpeed, TAG_WDM));
    ctx->formatsFull = static_cast<FormatRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FormatRecord) * kFormatRecordsPerSpeed, TAG_WDM));
    if (ctx->formatsHigh) std::memset(ctx->formatsHigh, 0, sizeof(FormatRecord) * kFormatRecordsPerSpeed);
    if (ctx->formatsFull) std::memset(ctx->formatsFull, 0, sizeof(FormatRecord) * kFormatRecordsPerSpeed);
    ctx->formatsHighCount = ctx->formatsFullCount = kFormatRecordsPerSpeed;

    ReadDeviceSettings(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS CameraUninitialize(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    // Register writes the packet path queued still reach this context through the library
    // handle; none may outlive it.
    while (PendingPacketWatchdogWrites(&ctx->parser) != 0 || InterlockedCompareExchange(&ctx->pendingWork, 0, 0) != 0)
        SleepMs(1);

    // Once drained, the interface copy and buffers are freed and both load flags cleared, so the
    // next capture start loads the settings again; the library is uninitialised before the parser
    // drops its library pointer.
    if (ctx->interfaceCopy) ExFreePool(ctx->interfaceCopy);
    ctx->interfaceCopy = nullptr;
    FreeAndClear(&ctx->frameGrabBuffer);
    if (ctx->formatsHigh) ExFreePool(ctx->formatsHigh);
    if (ctx->formatsFull) ExFreePool(ctx->formatsFull);
    ctx->formatsHigh = ctx->formatsFull = nullptr;
    InterlockedExchange(&ctx->settingsLoaded, 0);
    InterlockedExchange(&ctx->settingsLoading, 0);
    ReleaseDeviceSettings(ctx);
    KV_UnInitialize(LibraryHandleOf(ctx), &ctx->library);
    ctx->parser.library = nullptr;
    ResetStages(ctx);
    FreeAndClear(&ctx->stagingBuffer);
    WriteBackDeviceSettings(ctx);
    return STATUS_SUCCESS;
}

// ---- Configure --------------------------------------------------------------------------------

namespace {

NTSTATUS KeepInterface(CameraContext* ctx, USBD_INTERFACE_INFORMATION* info) {
    // The previous copy is freed first, so every failure below leaves no copy and a length of 0.
    if (ctx->interfaceCopy) ExFreePool(ctx->interfaceCopy);
    ctx->interfaceCopy = nullptr;
    ctx->interfaceCopyLength = 0;
    if (!info) return STATUS_INVALID_PARAMETER;
    // At most the first two pipes get kMaxPipeTransferSize, and the setting is forced to 0, in the
    // caller's structure before it is copied.
    for (ULONG p = 0; p < info->NumberOfPipes && p < 2; ++p) info->Pipes[p].MaximumTransferSize = kMaxPipeTransferSize;
    info->AlternateSetting = 0;
    const ULONG length = info->Length;
    // The reported length must cover the header and the pipe array for NumberOfPipes; the copy
    // takes exactly that length.
    if (length < sizeof(USBD_INTERFACE_INFORMATION) || GET_USBD_INTERFACE_SIZE(info->NumberOfPipes) > length)
        return STATUS_INVALID_PARAMETER;
    auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPool, length, TAG_WDM));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, info, length);
    ctx->interfaceCopy = copy;
    ctx->interfaceCopyLength = length;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CameraConfigure(DEVICE_OBJECT*, PVOID deviceContext, USBD_INTERFACE_INFORMATION* info,
                         USB_CONFIGURATION_DESCRIPTOR*, ULONG pipeCount, USHORT* pipeConfig, USB_DEVICE_DESCRIPTOR*) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    NTSTATUS status = KeepInterface(ctx, info);
    if (!NT_SUCCESS(status)) return status;
    ctx->numberOfStreams = kCameraStreams;
    // Each pipe takes the table word at its index, and pipes past the table's four entries get
    // kPipeIgnored: with pipeCount 6, pipes 4 and 5 are ignored. A null pipeConfig is left alone.
    for (ULONG p = 0; pipeConfig && p < pipeCount; ++p)
        pipeConfig[p] = p < sizeof kPipeConfigTable / sizeof kPipeConfigTable[0] ? kPipeConfigTable[p] : kPipeIgnored;
    return STATUS_SUCCESS;
}

NTSTATUS CameraConfigureBasic(DEVICE_OBJECT*, PVOID deviceContext, USBD_INTERFACE_INFORMATION* info,
                              USB_CONFIGURATION_DESCRIPTOR*, LONG* dataPipeIndex, LONG* syncPipeIndex) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    NTSTATUS status = KeepInterface(ctx, info);
    if (!NT_SUCCESS(status)) return status;
    // The basic form names pipe 0 as the data pipe and -1 as the sync pipe index; each output is
    // written only when given.
    if (dataPipeIndex) *dataPipeIndex = 0;
    if (syncPipeIndex) *syncPipeIndex = -1;
    return STATUS_SUCCESS;
}

// ---- Bandwidth ----------------------------------------------------------------------------------

NTSTATUS CameraAllocateBandwidth(DEVICE_OBJECT*, PVOID deviceContext, ULONG* rawFrameSize,
                                 KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG streamNumber) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    // Other streams select nothing and are only told the raw frame buffer size.
    if (streamNumber != kStreamVideo) {
        if (rawFrameSize) *rawFrameSize = ctx->RawFrameBufferSize;
        return STATUS_SUCCESS;
    }
    // For video the size stays 0 unless selection succeeds. A streaming setting is chosen only
    // when AllotBandWidth is 0 and an interface copy exists; otherwise the call succeeds without
    // selecting.
    if (rawFrameSize) *rawFrameSize = 0;
    // The frame interval kept here gives the library start its frame rate and gives
    // RememberFrameRate its rate at stop.
    if (format) ctx->avgTimePerFrame = format->VideoInfoHeader.AvgTimePerFrame;
    NTSTATUS status = STATUS_SUCCESS;
    if (ctx->AllotBandWidth == 0 && ctx->interfaceCopy)
        status = SelectStreamingSetting(ctx, STATUS_DEVICE_NOT_CONNECTED, nullptr);
    if (NT_SUCCESS(status) && rawFrameSize) *rawFrameSize = ctx->RawFrameBufferSize;
    return status;
}

NTSTATUS CameraAllocateBandwidthBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext, ULONG* rawFrameSize,
                                      KS_DATAFORMAT_VIDEOINFOHEADER* format) {
    return CameraAllocateBandwidth(busDevice, deviceContext, rawFrameSize, format, kStreamVideo);
}

NTSTATUS CameraFreeBandwidth(DEVICE_OBJECT*, PVOID deviceContext, ULONG streamNumber) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    if (streamNumber != kStreamVideo) return STATUS_SUCCESS;
    // Setting 0 is selected only under the same condition that let allocation select a streaming
    // setting.
    if (ctx->AllotBandWidth == 0 && ctx->interfaceCopy) return SelectIdleSetting(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS CameraFreeBandwidthBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext) {
    return CameraFreeBandwidth(busDevice, deviceContext, kStreamVideo);
}

// ---- Capture start and stop -------------------------------------------------------------------

NTSTATUS CameraStartCapture(DEVICE_OBJECT*, PVOID deviceContext, ULONG streamNumber) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    if (streamNumber != kStreamVideo) return STATUS_SUCCESS;
    LibDeviceHandle h = LibraryHandleOf(ctx);

    // 1. Bandwidth, and the packet size the library is told.
    NTSTATUS status = STATUS_SUCCESS;
    // status carries only the bandwidth result; the later steps run even when it failed, and the
    // final return replaces it with STATUS_DEVICE_NOT_CONNECTED if the device is gone by then.
    ULONG packetSize = 0;
    // With AllotBandWidth 0, the device drops to setting 0 first when present, then a streaming
    // setting is chosen and pipe 0's packet size taken from it; otherwise no setting changes and
    // the size is read from the current copy.
    if (ctx->AllotBandWidth == 0) {
        if (ctx->interfaceCopy) {
            if (IsDevicePresent(&ctx->bridge)) SelectSetting(ctx, 0);
            status = SelectStreamingSetting(ctx, STATUS_DEVICE_NOT_CONNECTED, &packetSize);
        }
    } else {
        packetSize = PipeZeroPacketSize(ctx);
    }

    // 2, 3. Settings.
    LoadSettingsOnce(ctx);
    // LoadSettingsOnce loads only on the first start after initialisation, but the device settings
    // are read again on every start.
    ReadDeviceSettings(ctx);

    // 4 - 6. Scripts around the library start.
    RunScriptPoint(ctx, ScriptPoint::ApOn);
    RunScriptPoint(ctx, ScriptPoint::Resolution);
    ControlSet controls;
    CopyControlsOut(ctx, &controls);
    // Custom control 0 is stored one higher, so 0 becomes preset 1; each picture selector is its
    // control's low byte times ten, so a brightness of 5 gives 50.
    ctx->whiteBalancePreset = static_cast<UCHAR>((controls.custom[0].CurVal & 0xFF) + 1);
    ctx->flickerMode = static_cast<UCHAR>(controls.custom[1].CurVal & 0xFF);
    ctx->brightnessSelector = (controls.picture[picture_control::Brightness].CurVal & 0xFF) * 10;
    ctx->saturationSelector = (controls.picture[picture_control::Saturation].CurVal & 0xFF) * 10;
    ctx->sharpnessSelector = (controls.picture[picture_control::Sharpness].CurVal & 0xFF) * 10;
    ctx->contrastSelector = (controls.picture[picture_control::Contrast].CurVal & 0xFF) * 10;
    for (ScriptPoint p : {ScriptPoint::Flicker, ScriptPoint::WhiteBalance, ScriptPoint::Contrast, ScriptPoint::Brightness,
                          ScriptPoint::Saturation, ScriptPoint::Sharpness})
        RunScriptPoint(ctx, p);

    // 7. The library start, for a stream whose format was accepted.
    KV_StartRecord start{};
    start.BusMode = ctx->highSpeed ? 2 : 1;
    start.FormatCode = FormatIdOfCode(ctx->formatCode);
    SizeOfResolution(ctx, &start.Width, &start.Height);
    start.FrameRate = FrameRateOf(ctx->avgTimePerFrame);
    start.PacketSize = packetSize;
    const VideoCompressionRecord& compression = CurrentCompression(ctx);
    // The current compression step's value divided by 100, so 7500 gives 75; a step index at or
    // past kCompressionSteps gives 0.
    start.CompressionStep =
        compression.CurrentStep < kCompressionSteps ? compression.StepValues[compression.CurrentStep] / 100 : 0;
    // A format code of 0 skips the library start, but both post stages are still configured from
    // the same record.
    if (start.FormatCode != 0) KV_InitalLibEx(h, &ctx->library, &start);
    ConfigurePostStage(ctx->conversionStage, &start);
    ConfigurePostStage(ctx->finishingStage, &start);

    // 8, 9.
    ctx->parser.emptyRun = 0;
    // The register bits follow customSetting19 only while streamOpen is set.
    if (InterlockedCompareExchange(&ctx->streamOpen, 0, 0)) UpdateSetting19Bits(ctx, ctx->customSetting19);
    RunScriptPoint(ctx, ScriptPoint::LibInit);
    WriteStatusValue("DeviceStatus", 0);

    // 10.
    return DeviceGone(ctx) ? STATUS_DEVICE_NOT_CONNECTED : status;
}

NTSTATUS CameraStartCaptureBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext) {
    return CameraStartCapture(busDevice, deviceContext, kStreamVideo);
}

NTSTATUS NORCAM_StopVideoCapture(DEVICE_OBJECT*, PVOID deviceContext, ULONG streamNumber) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    if (streamNumber != kStreamVideo) return STATUS_SUCCESS;
    AppendKernelMessage("NORCAM_StopVideoCapture");
    // The library is uninitialised and the stages reset before the interface drops to setting 0,
    // and the frame rate is remembered before the settings are written back; the status returned
    // is that of the setting change alone.
    KV_UnInitalLib(LibraryHandleOf(ctx), &ctx->library);
    ResetStages(ctx);
    NTSTATUS status = STATUS_SUCCESS;
    if (ctx->AllotBandWidth == 0 && ctx->interfaceCopy) status = SelectIdleSetting(ctx);
    RememberFrameRate(ctx);
    WriteBackDeviceSettings(ctx);
    RunScriptPoint(ctx, ScriptPoint::ApOff);
    RunScriptPoint(ctx, ScriptPoint::LibUninit);
    ctx->parser.emptyRun = 0;
    return status;
}

NTSTATUS NORCAM_StopVideoCaptureBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext) {
    return NORCAM_StopVideoCapture(busDevice, deviceContext, kStreamVideo);
}

// ---- State save and restore -------------------------------------------------------------------

NTSTATUS CameraSaveState(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    // In both save and restore, the library call comes before the script for that point.
    KV_SaveState(LibraryHandleOf(ctx), &ctx->library);
    RunScriptPoint(ctx, ScriptPoint::SaveState);
    return STATUS_SUCCESS;
}

NTSTATUS NORCAM_RestoreState(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    KV_RestoreState(LibraryHandleOf(ctx), &ctx->library);
    RunScriptPoint(ctx, ScriptPoint::RestoreState);
    AppendKernelMessage("NORCAM_RestoreState");
    return STATUS_SUCCESS;
}
