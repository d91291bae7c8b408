// The ranged controls: camera and picture controls (value, flags, capabilities) and the twenty
// custom settings (the whole control block). Values take effect through the image library,
// which reads the blocks with every frame, or through the settings-file sections at the next
// capture start; custom setting 19 goes to the bridge at once.
#include "minidriver/capture_control.h"
#include "minidriver/properties.h"
#include "minidriver/property_request.h"
#include "platform/sync.h"

namespace {

constexpr ULONG kValueOffset = 24, kFlagsOffset = 28, kCapabilitiesOffset = 32;
constexpr ULONG kBlockOffset = 24;                      // custom settings: the block from byte 24
constexpr ULONG kCustomFlagsOffset = kBlockOffset + offsetof(ControlBlock, AutoFg);   // 28
constexpr ULONG kCustomValueOffset = kBlockOffset + offsetof(ControlBlock, CurVal);   // 52
constexpr unsigned kSettingBridgeBits = 19;

bool InRange(const ControlBlock& b, LONG value) { return value >= b.MinVal && value <= b.MaxVal; }

}  // namespace

// The frame thread reads the blocks while requests change them (see ControlSet): every access
// here is under the controls lock.
NTSTATUS HandleControlProperty(PropertyRequest& r, ControlBlock* blocks, ULONG count) {
    if (r.id >= count) return STATUS_NOT_SUPPORTED;
    SpinLockGuard hold(&r.ctx->controlsLock);
    // A control the item table reports as not offered is not served either.
    if (!blocks[r.id].Enable) return STATUS_NOT_SUPPORTED;
    ControlBlock& b = blocks[r.id];
    NTSTATUS status = NeedData(r, kControlPropertySize);
    if (!NT_SUCCESS(status)) return status;
    if (r.set) {
        const LONG value = static_cast<LONG>(Get32(r.data, kValueOffset));
        if (!InRange(b, value)) return STATUS_INVALID_PARAMETER;
        b.CurVal = value;
        b.AutoFg = static_cast<LONG>(Get32(r.data, kFlagsOffset));
    } else {
        Put32(r.data, kValueOffset, static_cast<ULONG>(b.CurVal));
        Put32(r.data, kFlagsOffset, static_cast<ULONG>(b.AutoFg));
        Put32(r.data, kCapabilitiesOffset, static_cast<ULONG>(b.AutoCb));
    }
    r.returned = kControlPropertySize;
    return STATUS_SUCCESS;
}

NTSTATUS HandleCustomSetting(PropertyRequest& r) {
    if (r.id >= CustomSettingCount) return STATUS_NOT_SUPPORTED;
    bool toBridge = false;
    LONG bridgeBits = 0;
    {
        SpinLockGuard hold(&r.ctx->controlsLock);
        if (!r.ctx->customSettings[r.id].Enable) return STATUS_NOT_SUPPORTED;
        ControlBlock& b = r.ctx->customSettings[r.id];
        NTSTATUS status = NeedData(r, kCustomSettingPropertySize);
        if (!NT_SUCCESS(status)) return status;
        if (r.set) {
            const LONG value = static_cast<LONG>(Get32(r.data, kCustomValueOffset));
            // A refused value leaves the block and the bridge as they were.
            if (!InRange(b, value)) return STATUS_INVALID_PARAMETER;
            b.CurVal = value;
            b.AutoFg = static_cast<LONG>(Get32(r.data, kCustomFlagsOffset));
            if (r.id == kSettingBridgeBits) {
                toBridge = true;
                bridgeBits = value;
            }
        } else {
            std::memcpy(r.data + kBlockOffset, &b, sizeof b);
        }
    }
    // The bridge write waits for the bus, so it happens after the lock is let go.
    if (toBridge) {
        r.ctx->customSetting19 = static_cast<ULONG>(bridgeBits);
        UpdateSetting19Bits(r.ctx, static_cast<ULONG>(bridgeBits));
    }
    r.returned = kCustomSettingPropertySize;
    return STATUS_SUCCESS;
}
