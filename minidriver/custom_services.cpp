// The custom services set: snapshot-button state, frame grab, single-register and EEPROM access,
// the stored register-access request, streaming state and a few constant answers. Register and
// EEPROM services go to the bridge at once.
#include "minidriver/bridge.h"
#include "minidriver/properties.h"
#include "minidriver/property_request.h"
#include "minidriver/settings_points.h"
#include "platform/sync.h"

namespace {

// Byte of the request data where each service here reads its one value or writes its answer; the
// frame-grab header fields follow from byte 25.
constexpr ULONG kAnswerOffset = 24;
constexpr USHORT kButtonLevelRegister = 0x8176;  // bit 3: the button input for positions 0 and 2
constexpr USHORT kButtonLatchRegister = 0x8163;  // bit 0: the latched button for position 1
constexpr UCHAR kButtonLevelBit = 0x08, kButtonLatchBit = 0x01;
constexpr LONGLONG kGrabWaitMs = 5000;
constexpr UCHAR kConstantAnswer = 2;
constexpr ULONG kStatusDumpBytes = 2 * 2 + 128 + 18;  // two words, 128 and 18 bytes, all zero

// These are the only failures SnapshotButtonState passes on; any other failed register read leaves
// the answer at button up and still returns success.
bool GoneStatus(NTSTATUS s) { return s == STATUS_DEVICE_NOT_CONNECTED || s == STATUS_DEVICE_REMOVED; }

NTSTATUS ReadRegister(CameraContext* ctx, USHORT reg, UCHAR* value) {
    return BridgeCommand(&ctx->bridge, FALSE, BRIDGE_OP_REGISTER_READ, 1, reg, value);
}

// One sample of the snapshot button as the camera's wiring says; the level inputs report an edge
// (pressed only on the first sample that finds the button down after one that found it up).
NTSTATUS SampleButton(CameraContext* ctx, bool* pressed) {
    *pressed = false;
    // A position above 2 has no register to sample, so the button reads as not pressed and nothing
    // is sent to the bridge.
    const ULONG position = SnapshotPosition();
    if (position > 2) return STATUS_SUCCESS;
    UCHAR value = 0;
    const NTSTATUS status = ReadRegister(ctx, position == 1 ? kButtonLatchRegister : kButtonLevelRegister, &value);
    if (!NT_SUCCESS(status)) return status;
    // The latch input is reported as read, with no edge tracking: buttonState is left alone for
    // position 1.
    if (position == 1) {
        *pressed = (value & kButtonLatchBit) != 0;
        return status;
    }
    // Position 0 reads the level bit as down when clear, position 2 when set. With buttonState 0,
    // a down sample gives pressed and buttonState 1; a second down sample gives not pressed until
    // an up sample clears buttonState again.
    const bool down = position == 0 ? (value & kButtonLevelBit) == 0 : (value & kButtonLevelBit) != 0;
    *pressed = down && !ctx->buttonState;
    ctx->buttonState = down ? 1 : 0;
    return status;
}

NTSTATUS SnapshotButtonState(PropertyRequest& r) {
    CameraContext* ctx = r.ctx;
    // Done before any other step, whether or not the settings have loaded.
    if (!ctx->formatAccepted && ctx->selectiveSuspend) WriteStatusValue("DeviceStatus", 1);
    r.data[kAnswerOffset] = kButtonUp;
    r.returned = kServiceSmallSize;
    // A compare-exchange of 0 with 0 reads the flag atomically without changing it; until the
    // settings load, the answer stays button up and the device is not touched.
    if (!InterlockedCompareExchange(&ctx->settingsLoaded, 0, 0)) return STATUS_SUCCESS;
    bool pressed = false;
    const NTSTATUS status = SampleButton(ctx, &pressed);
    if (GoneStatus(status)) return status;
    // The pressed answer tells streaming from idle by formatAccepted, not by `running`.
    if (pressed) r.data[kAnswerOffset] = ctx->formatAccepted ? kButtonPressedStreaming : kButtonPressedIdle;
    return STATUS_SUCCESS;
}

// Waits for the frame path to copy the next processed frame into the grab buffer.
NTSTATUS FrameGrab(PropertyRequest& r) {
    CameraContext* ctx = r.ctx;
    // Set before any check, so every answer reports the full grab size, the same size
    // HandleCustomService asked NeedData for.
    r.returned = ctx->ImageBufferSize + kFrameGrabHeaderSize;
    if (!ctx->running) {
        r.data[kAnswerOffset] = kGrabNotRunning;
        return STATUS_SUCCESS;
    }
    // frameGrabBusy works as a try-lock: only the caller that moves it from 0 to 1 goes on, a
    // second concurrent grab answers busy, and each later exit sets it back to 0.
    if (InterlockedCompareExchange(&ctx->frameGrabBusy, 1, 0) != 0) {
        r.data[kAnswerOffset] = kGrabBusy;
        return STATUS_SUCCESS;
    }
    if (!ctx->frameGrabBuffer) {
        InterlockedExchange(&ctx->frameGrabBusy, 0);
        r.data[kAnswerOffset] = kGrabNoBuffer;
        return STATUS_SUCCESS;
    }
    // The length is cleared and the event reset before arming, so a signal left from an earlier
    // grab cannot end this wait.
    ctx->frameGrabLength = 0;
    KeResetEvent(&ctx->frameGrabEvent);
    InterlockedExchange(&ctx->frameGrabArmed, 1);
    const LARGE_INTEGER timeout = RelativeMs(kGrabWaitMs);
    const NTSTATUS wait = KeWaitForSingleObject(&ctx->frameGrabEvent, Executive, KernelMode, FALSE, &timeout);
    // Disarmed whatever the wait gave, so the grab stays armed only while a request is waiting.
    InterlockedExchange(&ctx->frameGrabArmed, 0);
    // After 5000 ms the wait gives STATUS_TIMEOUT, which NT_SUCCESS counts as success; it is
    // returned as is, with the timed-out code in the answer.
    if (wait != STATUS_SUCCESS) {
        r.data[kAnswerOffset] = kGrabTimedOut;
        InterlockedExchange(&ctx->frameGrabBusy, 0);
        return wait;
    }
    // Clamped to the room NeedData reserved: a reported 700000 bytes with a 614400-byte buffer
    // copies 614400.
    const ULONG length = ctx->frameGrabLength <= ctx->ImageBufferSize ? ctx->frameGrabLength : ctx->ImageBufferSize;
    r.data[kAnswerOffset] = kGrabDone;
    // Header layout: 24 result, 25 format, 26 resolution, 28 height, 32 width, 36 length; the
    // image starts at kFrameGrabHeaderSize.
    r.data[25] = ctx->frameGrabFormat;
    r.data[26] = ctx->frameGrabResolution;
    Put32(r.data, 28, ctx->frameGrabHeight);
    Put32(r.data, 32, ctx->frameGrabWidth);
    Put32(r.data, 36, length);
    std::memcpy(r.data + kFrameGrabHeaderSize, ctx->frameGrabBuffer, length);
    InterlockedExchange(&ctx->frameGrabBusy, 0);
    return STATUS_SUCCESS;
}

// Keeps a register-access request; a request beyond 32 items or 64 data bytes is refused whole.
NTSTATUS StoreRegisterAccess(PropertyRequest& r) {
    const UCHAR* d = r.data;
    // Count and width are single bytes of the request; the product bounds the data: 32 items of
    // width 2 (64 bytes) pass, 20 items of width 4 (80 bytes) are refused with nothing stored.
    const ULONG count = d[kRegisterAccessCountOffset], width = d[kRegisterAccessWidthOffset];
    if (count > kRegisterAccessItems || count * width > kRegisterAccessDataBytes) return STATUS_INVALID_PARAMETER;
    RegisterAccessRequest& q = r.ctx->registerAccess;
    q.write = d[kRegisterAccessWriteOffset];
    q.operation = d[kRegisterAccessOperationOffset];
    q.count = static_cast<UCHAR>(count);
    q.width = static_cast<UCHAR>(width);
    std::memcpy(q.addresses, d + kRegisterAccessAddressOffset, count * sizeof(USHORT));
    std::memcpy(q.data, d + kRegisterAccessDataOffset, count * width);
    // Each 2-byte item has its two bytes swapped in place, so 0x12 0x34 in the request is kept as
    // 0x34 0x12.
    if (width == 2)
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR low = q.data[2 * i];
            q.data[2 * i] = q.data[2 * i + 1];
            q.data[2 * i + 1] = low;
        }
    r.returned = kRegisterAccessSize;
    return STATUS_SUCCESS;
}

NTSTATUS RunRegisterAccess(PropertyRequest& r) {
    RegisterAccessRequest& q = r.ctx->registerAccess;
    NTSTATUS status = STATUS_SUCCESS;
    // Items run in order, each on its own slice of q.data; the first failure is returned at once,
    // with earlier items already done and nothing copied back. A stored count of 0 runs nothing
    // and succeeds.
    for (ULONG i = 0; i < q.count; ++i) {
        status = BridgeCommand(&r.ctx->bridge, q.write, q.operation, q.width, q.addresses[i], q.data + i * q.width);
        if (!NT_SUCCESS(status)) return status;
    }
    // The data is copied back after all items run, so values that reads filled in reach the caller
    // in the request's layout.
    std::memcpy(r.data + kRegisterAccessDataOffset, q.data, static_cast<ULONG>(q.count) * q.width);
    r.returned = kRegisterAccessSize;
    return status;
}

struct ServiceEntry {
    ULONG id;
    ULONG size;  // 0: the frame-grab size
    NTSTATUS (*get)(PropertyRequest&);
    NTSTATUS (*set)(PropertyRequest&);
};

// Looked up by id, first match wins; a null get or set means that direction is refused with
// STATUS_NOT_SUPPORTED.
const ServiceEntry kServices[] = {
    {custom_service::SnapshotButton, kServiceSmallSize, &SnapshotButtonState, nullptr},
    {custom_service::Nothing, kServiceNothingSize,
     [](PropertyRequest& r) {
         r.returned = kServiceNothingSize;
         return STATUS_SUCCESS;
     },
     nullptr},
    {custom_service::FrameGrab, 0, &FrameGrab, nullptr},
    {custom_service::UnusedFlag, kServiceSmallSize, nullptr,
     [](PropertyRequest& r) {
         // Only stored; nothing in this table reads serviceFlag back.
         r.ctx->serviceFlag = r.data[kAnswerOffset];
         r.returned = kServiceSmallSize;
         return STATUS_SUCCESS;
     }},
    {custom_service::GetSingleRegister, kServiceSmallSize,
     [](PropertyRequest& r) {
         // The register address comes from BridgeDebugRegisterAddress, with false for reads and
         // true for the write service below.
         const auto reg = static_cast<USHORT>(BridgeDebugRegisterAddress(false));
         const NTSTATUS status = ReadRegister(r.ctx, reg, r.data + kAnswerOffset);
         if (NT_SUCCESS(status)) r.returned = kServiceSmallSize;
         return status;
     },
     nullptr},
    {custom_service::SetSingleRegister, kServiceSmallSize, nullptr,
     [](PropertyRequest& r) {
         const auto reg = static_cast<USHORT>(BridgeDebugRegisterAddress(true));
         UCHAR value = r.data[kAnswerOffset];
         const NTSTATUS status = BridgeCommand(&r.ctx->bridge, TRUE, BRIDGE_CMD_REGISTER_WRITE, 1, reg, &value);
         if (NT_SUCCESS(status)) r.returned = kServiceSmallSize;
         return status;
     }},
    {custom_service::Constant2, kServiceSmallSize,
     [](PropertyRequest& r) {
         r.data[kAnswerOffset] = kConstantAnswer;
         r.returned = kServiceSmallSize;
         return STATUS_SUCCESS;
     },
     nullptr},
    {custom_service::Eeprom, kEepromRequestSize, nullptr,
     [](PropertyRequest& r) {
         // A length past the EEPROM's end is refused there, with "Result" = 1.
         const NTSTATUS status = BridgeEepromOperation(&r.ctx->bridge, r.data[kAnswerOffset], r.data + kEepromDataOffset,
                                                       Get32(r.data, kEepromLengthOffset));
         if (NT_SUCCESS(status)) r.returned = kEepromRequestSize;
         return status;
     }},
    {custom_service::RegisterAccess, kRegisterAccessSize, &RunRegisterAccess,
     [](PropertyRequest& r) {
         // A non-zero store byte keeps the request for later; a zero byte runs the stored request
         // now, the same as a get.
         return r.data[kRegisterAccessStoreOffset] ? StoreRegisterAccess(r) : RunRegisterAccess(r);
     }},
    {custom_service::StreamingState, kServiceSmallSize,
     [](PropertyRequest& r) {
         CameraContext* ctx = r.ctx;
         // The size of the last format the framework accepted, else the one the stream opened with.
         const bool changed = ctx->acceptedWidth != 0 && ctx->acceptedHeight != 0;
         r.data[kAnswerOffset] = ctx->running;
         Put16(r.data, 26, changed ? ctx->acceptedWidth : static_cast<USHORT>(ctx->customWidth));
         Put16(r.data, 28, changed ? ctx->acceptedHeight : static_cast<USHORT>(ctx->customHeight));
         r.returned = kServiceSmallSize;
         return STATUS_SUCCESS;
     },
     nullptr},
    {custom_service::StatusDump, kStatusDumpSize,
     [](PropertyRequest& r) {
         // kStatusDumpBytes zero bytes from the answer offset; nothing from the device is read.
         std::memset(r.data + kAnswerOffset, 0, kStatusDumpBytes);
         r.returned = kStatusDumpSize;
         return STATUS_SUCCESS;
     },
     nullptr},
    {custom_service::ImageBufferSize, kServiceSmallSize,
     [](PropertyRequest& r) {
         Put32(r.data, kAnswerOffset, r.ctx->ImageBufferSize);
         r.returned = kServiceSmallSize;
         return STATUS_SUCCESS;
     },
     nullptr},
};

}  // namespace

// Finds the service by id, picks its set or get handler, and has NeedData check the data buffer
// before the handler runs. Unknown ids and a missing direction both give STATUS_NOT_SUPPORTED.
NTSTATUS HandleCustomService(PropertyRequest& r) {
    for (const ServiceEntry& s : kServices) {
        if (s.id != r.id) continue;
        NTSTATUS (*handler)(PropertyRequest&) = r.set ? s.set : s.get;
        if (!handler) return STATUS_NOT_SUPPORTED;
        // A size of 0 stands for the frame grab: with ImageBufferSize 614400 the request must hold
        // 614400 plus the header size.
        const NTSTATUS status = NeedData(r, s.size ? s.size : r.ctx->ImageBufferSize + kFrameGrabHeaderSize);
        if (!NT_SUCCESS(status)) return status;
        return handler(r);
    }
    return STATUS_NOT_SUPPORTED;
}
