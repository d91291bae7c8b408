// Per-frame callbacks: packets into frames, raw frames into pictures.
#include "minidriver/raw_frame.h"

#include <algorithm>
#include <cstring>

#include "imaging/frame_entry.h"
#include "imaging/pipelines/pipeline.h"
#include "minidriver/control_set.h"
#include "minidriver/formats.h"
#include "platform/sync.h"
#include "sensors/sensor_table.h"

namespace {

// Frames some sensors' bridges send longer than (SensorWidth + 8) x (SensorHeight + 4) and the
// 2-byte prefix, which their frame routines know and cut: OV7660 sends a 506-line VGA frame
// (cut to 484 lines), PO1030 frames two lines too long (taken as the frame the window asks for).
struct LongerFrame {
    ULONG sensorType;
    ULONG length;      // an exact length after the 4-byte header, or 0
    ULONG extraLines;  // or this many whole lines more than the frame
};
constexpr LongerFrame kLongerFrames[] = {
    {sensor_code::OV7660, 648 * 506 + 2, 0},
    {sensor_code::PO1030, 0, 2},
};

constexpr ULONG kRawHeaderBytes = 4;
constexpr ULONG kRawPrefixBytes = 2;
constexpr unsigned kSettingStaging = 18;
constexpr unsigned kSettingGrabResolution = 3;

// Sizes that exist at full speed (format codes 18 to 20), by resolution code.
constexpr bool kFullSpeedSize[9] = {true, true, true, true, true, false, false, true, false};

// The stream's format as this frame reads it: a format request may change it meanwhile (the
// library check then drops the frame).
struct FrameFormat {
    ULONG formatCode, resolutionCode, customWidth, customHeight;
};
FrameFormat FormatNow(const CameraContext* ctx) {
    return {ReadULongAcquire(&ctx->formatCode), ReadULongAcquire(&ctx->resolutionCode),
            ReadULongAcquire(&ctx->customWidth), ReadULongAcquire(&ctx->customHeight)};
}

void ArmedGrab(CameraContext* ctx, const FrameFormat& format, const ControlSet& controls, const UCHAR* picture,
               ULONG size) {
    if (!InterlockedCompareExchange(&ctx->frameGrabArmed, 0, 0) || !ctx->frameGrabBuffer) return;
    const ULONG n = std::min(size, ctx->ImageBufferSize);
    std::memcpy(ctx->frameGrabBuffer, picture, n);
    ctx->frameGrabLength = n;
    ctx->frameGrabFormat = GrabFormatByte(format.formatCode);
    UCHAR resolution = static_cast<UCHAR>(format.resolutionCode);
    const ControlBlock& grabResolution = controls.custom[kSettingGrabResolution];
    if (grabResolution.Enable && format.resolutionCode == 0 && grabResolution.CurVal >= 1 && grabResolution.CurVal <= 3)
        resolution = static_cast<UCHAR>(100 + grabResolution.CurVal);
    ctx->frameGrabResolution = resolution;
    SizeOfResolutionCode(format.resolutionCode, format.customWidth, format.customHeight, &ctx->frameGrabWidth,
                         &ctx->frameGrabHeight);
    InterlockedExchange(&ctx->frameGrabArmed, 0);
    KeSetEvent(&ctx->frameGrabEvent, 0, FALSE);
}

}  // namespace

ULONG OutputSizeOf(ULONG formatCode, ULONG resolutionCode, ULONG customWidth, ULONG customHeight) {
    const ULONG id = FormatIdOfCode(formatCode);
    if (id == 0) return 0;
    const bool full = formatCode <= kFormatCodeYuy2Full;
    if (resolutionCode < 9) {
        if (full && !kFullSpeedSize[resolutionCode]) return 0;
    } else if (resolutionCode != kResolutionCustom) {
        return 0;
    }
    ULONG width = 0, height = 0;
    SizeOfResolutionCode(resolutionCode, customWidth, customHeight, &width, &height);
    const ULONGLONG w = width, h = height;
    const ULONGLONG bytes = id == kFormatIdI420 ? w * h * 12 / 8 : id == kFormatIdRgb24 ? w * h * 3 : w * h * 2;
    return bytes > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(bytes);
}

UCHAR GrabFormatByte(ULONG formatCode) {
    switch (FormatIdOfCode(formatCode)) {
        case kFormatIdI420: return 4;
        case kFormatIdYuy2: return 5;
        default: return 0;
    }
}

bool RawFrameLengthFits(CameraContext* ctx, ULONG rawSize) {
    LibContext* lib = KV_GetContext(LibraryHandleOf(ctx), &ctx->library);
    if (!lib) return false;
    const LibConfig* c = lib->Config;
    const ULONGLONG line = c->SensorWidth + 8;
    const ULONGLONG whole = line * (c->SensorHeight + 4) + kRawPrefixBytes;
    if (rawSize == whole) return true;
    for (const LongerFrame& k : kLongerFrames)
        if (k.sensorType == c->SensorType &&
            ((k.length && rawSize == k.length) || (k.extraLines && rawSize == whole + k.extraLines * line)))
            return true;
    return false;
}

bool LibraryMakes(CameraContext* ctx, ULONG pictureBytes) {
    LibContext* lib = KV_GetContext(LibraryHandleOf(ctx), &ctx->library);
    if (!lib) return false;
    const LibConfig* c = lib->Config;
    return KV_OutputFrameBytes(c->OutFormat, c->OutWidth, c->OutHeight) == pictureBytes;
}

// ---- Packet callback ------------------------------------------------------------------------------

ULONG CameraProcessPacket(DEVICE_OBJECT*, PVOID deviceContext, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                          USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload, BOOLEAN* frameStart,
                          ULONG* packetFlags, ULONG* validDataOffset) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    return ParsePacket(&ctx->parser, dataPacket, static_cast<const UCHAR*>(payload), frameStart, packetFlags,
                       validDataOffset);
}

ULONG CameraProcessPacketBasic(DEVICE_OBJECT*, PVOID deviceContext, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                               USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload, BOOLEAN* frameStart, UCHAR*) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    ULONG flags = 0, offset = 0;
    return ParsePacket(&ctx->parser, dataPacket, static_cast<const UCHAR*>(payload), frameStart, &flags, &offset);
}

NTSTATUS CameraNewFrame(PVOID, PVOID, ULONG, ULONG*) { return STATUS_SUCCESS; }
NTSTATUS CameraNewFrameBasic(PVOID, PVOID) { return STATUS_SUCCESS; }

// ---- Raw-frame callback ------------------------------------------------------------------------

NTSTATUS CameraProcessRawFrame(DEVICE_OBJECT*, PVOID deviceContext, PVOID, PVOID frameBuffer, ULONG frameBufferLength,
                               PVOID rawBuffer, ULONG rawBufferLength, ULONG, ULONG* bytesReturned, ULONG, ULONG) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    const ULONG assembled = bytesReturned ? *bytesReturned : 0;
    if (bytesReturned) *bytesReturned = 0;
    auto drop = [ctx](NTSTATUS status) {
        CountFrame(&ctx->parser.drops);
        return status;
    };

    const FrameFormat format = FormatNow(ctx);
    const ULONG size = OutputSizeOf(format.formatCode, format.resolutionCode, format.customWidth, format.customHeight);
    if (size == 0 || !frameBuffer) return drop(STATUS_CANCELLED);
    if (frameBufferLength < size) return drop(STATUS_BUFFER_TOO_SMALL);

    // Only a whole frame is a picture: a short one would be converted past its end (stale bytes
    // of an earlier frame), a long or corrupt one is not this format's frame.
    auto* raw = static_cast<UCHAR*>(rawBuffer);
    if (!raw || assembled < kRawHeaderBytes || assembled > rawBufferLength) return drop(STATUS_CANCELLED);
    const ULONG rawSize = assembled - kRawHeaderBytes;
    if (!RawFrameLengthFits(ctx, rawSize)) return drop(STATUS_CANCELLED);
    // The picture the library was started for must be the one the stream's format announces
    // (a format change waits for the library's restart).
    if (!LibraryMakes(ctx, size)) return drop(STATUS_CANCELLED);

    CountFrame(&ctx->parser.pictures);
    int produced = 0;
    LibDeviceHandle h = LibraryHandleOf(ctx);
    ControlSet taken, controls;
    CopyControlsOut(ctx, &taken);
    controls = taken;
    if (controls.custom[kSettingStaging].Enable == 0) {
        produced = KV_ProcessFrame(h, &ctx->library, static_cast<UCHAR*>(frameBuffer), raw + kRawHeaderBytes, rawSize,
                                   controls.picture, controls.camera, controls.custom, nullptr);
    } else if (ctx->stagingBuffer && size <= kStagingBufferSize) {
        // The staging buffer only exists when its allocation at Initialize succeeded; the library
        // is never handed a missing or too small output buffer.
        produced = KV_ProcessFrame(h, &ctx->library, ctx->stagingBuffer, raw + kRawHeaderBytes, rawSize,
                                   controls.picture, controls.camera, controls.custom, nullptr);
        // The conversion stage turns the staging buffer into the client's frame. This camera
        // has no conversion of its own: the picture is the library's, copied. (Handing back the
        // client's buffer as it came would deliver whatever it held as a picture.)
        if (produced) std::memcpy(frameBuffer, ctx->stagingBuffer, size);
    }
    ReturnFrameReports(ctx, taken, controls);
    if (!produced) return drop(STATUS_CANCELLED);
    // The finishing stage (empty) would run here on the client's frame.

    *bytesReturned = size;
    ArmedGrab(ctx, format, controls, static_cast<const UCHAR*>(frameBuffer), size);
    return STATUS_SUCCESS;
}

NTSTATUS CameraProcessRawFrameBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext, PVOID frameContext,
                                    PVOID frameBuffer, ULONG frameBufferLength, PVOID rawBuffer,
                                    ULONG rawBufferLength, ULONG packetCount, ULONG* bytesReturned) {
    return CameraProcessRawFrame(busDevice, deviceContext, frameContext, frameBuffer, frameBufferLength, rawBuffer,
                                 rawBufferLength, packetCount, bytesReturned, bytesReturned ? *bytesReturned : 0, 0);
}

// ---- Post-processing stages (none in this camera) ---------------------------------------------

void ResetPostStage(PostStage** slot) { *slot = nullptr; }

ULONG ConfigurePostStage(PostStage* slot, const KV_StartRecord*) { return slot ? 1 : 0; }
