// Video compression (the quality steps of the current bus speed) and video control (the frame
// rates each frame size offers and the actual frame rate).
#include "minidriver/formats.h"
#include "minidriver/properties.h"
#include "minidriver/property_request.h"
#include "minidriver/settings_points.h"

namespace {

constexpr ULONG kStreamIndexOffset = 24, kValueOffset = 28;
constexpr ULONG kInfoKeyFrameOffset = 28, kInfoPFrameOffset = 32, kInfoQualityOffset = 36, kInfoCapsOffset = 44;
constexpr ULONG kWidthOffset = 32, kActualIntervalOffset = 40, kMaxIntervalOffset = 48;
constexpr ULONG kDefaultKeyFrameRate = 30, kDefaultPFrameRate = 1, kQualityWithoutSteps = 10000;
constexpr ULONG kQualityCanBeSet = 1;
constexpr LONGLONG kMaxAvailableInterval = 333333;

VideoCompressionRecord& CurrentRecord(CameraContext* ctx) { return ctx->videoCompression[ctx->highSpeed ? 0 : 1]; }
bool HasSteps(const VideoCompressionRecord& c) { return c.StepCount >= 1 && c.StepCount <= kCompressionSteps; }
ULONG CurrentQuality(const VideoCompressionRecord& c) {
    // A current step from the registry beyond the ten values reads as no steps at all.
    return HasSteps(c) && c.CurrentStep < kCompressionSteps ? c.StepValues[c.CurrentStep] : kQualityWithoutSteps;
}

// The steps are in decreasing order: a quality selects the step it reaches first; only an exact
// value succeeds, but the step changes either way.
NTSTATUS SelectQuality(VideoCompressionRecord& c, ULONG quality) {
    if (quality >= c.StepValues[0]) {
        c.CurrentStep = 0;
        return quality == c.StepValues[0] ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 1; i < c.StepCount; ++i) {
        if (quality < c.StepValues[i]) continue;
        c.CurrentStep = quality == c.StepValues[i] ? i : i - 1;
        return quality == c.StepValues[i] ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    c.CurrentStep = c.StepCount - 1;
    return STATUS_INVALID_PARAMETER;
}

// The last entry of the current frame-rate list with that width (the height is not compared).
const FrameRateEntry* EntryOfWidth(CameraContext* ctx, ULONG width) {
    ULONG entries = 0;
    const FrameRateEntry* list = GetFrameRateList(ctx, &entries);
    const FrameRateEntry* found = nullptr;
    for (ULONG e = 0; list && e < entries; ++e)
        if (list[e].Width == width) found = &list[e];
    return found;
}

}  // namespace

NTSTATUS HandleVideoCompression(PropertyRequest& r) {
    ULONG size = 0;
    switch (r.id) {
        case kCompressionGetInfo: size = kCompressionInfoSize; break;
        case kCompressionKeyFrameRate:
        case kCompressionPFrames: size = kCompressionValueSize; break;
        case kCompressionQuality: size = kCompressionValueSize; break;
        default: return STATUS_NOT_SUPPORTED;
    }
    if (r.set && r.id != kCompressionQuality) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = NeedData(r, size);
    if (!NT_SUCCESS(status)) return status;
    if (Get32(r.data, kStreamIndexOffset) != 0) return STATUS_INVALID_PARAMETER;
    VideoCompressionRecord& c = CurrentRecord(r.ctx);
    if (r.set) {
        if (!HasSteps(c)) return STATUS_NOT_SUPPORTED;
        status = SelectQuality(c, Get32(r.data, kValueOffset));
        WriteCompressionSetting(r.ctx);
        if (NT_SUCCESS(status)) r.returned = size;
        return status;
    }
    switch (r.id) {
        case kCompressionGetInfo: {
            const bool steps = HasSteps(c);
            // The number of quality settings is left as the caller's buffer held it.
            Put32(r.data, kInfoKeyFrameOffset, steps ? kDefaultKeyFrameRate : 0);
            Put32(r.data, kInfoPFrameOffset, steps ? kDefaultPFrameRate : 0);
            Put32(r.data, kInfoQualityOffset, CurrentQuality(c));
            Put32(r.data, kInfoCapsOffset, steps ? kQualityCanBeSet : 0);
            break;
        }
        case kCompressionKeyFrameRate: Put32(r.data, kValueOffset, kDefaultKeyFrameRate); break;
        case kCompressionPFrames: Put32(r.data, kValueOffset, kDefaultPFrameRate); break;
        default: Put32(r.data, kValueOffset, CurrentQuality(c)); break;
    }
    r.returned = size;
    return STATUS_SUCCESS;
}

NTSTATUS HandleVideoControl(PropertyRequest& r) {
    if (r.set && r.id != kVideoControlMode) return STATUS_NOT_SUPPORTED;
    switch (r.id) {
        case kVideoControlCaps:
        case kVideoControlMode: {
            NTSTATUS status = NeedData(r, kVideoControlValueSize);
            if (!NT_SUCCESS(status)) return status;
            if (!r.set) Put32(r.data, kValueOffset, 0);  // setting the mode changes nothing
            r.returned = kVideoControlValueSize;
            return STATUS_SUCCESS;
        }
        case kVideoControlActualFrameRate: {
            // The size asked about travels in the property buffer, which a size query also has.
            if (!HasPropertyBytes(r, kWidthOffset + sizeof(ULONG))) return STATUS_INVALID_PARAMETER;
            if (!EntryOfWidth(r.ctx, Get32(r.property, kWidthOffset))) return STATUS_NOT_SUPPORTED;
            NTSTATUS status = NeedData(r, kActualFrameRateSize);
            if (!NT_SUCCESS(status)) return status;
            Put64(r.data, kActualIntervalOffset, static_cast<ULONGLONG>(r.ctx->avgTimePerFrame));
            Put64(r.data, kMaxIntervalOffset, static_cast<ULONGLONG>(kMaxAvailableInterval));
            r.returned = kActualFrameRateSize;
            return STATUS_SUCCESS;
        }
        case kVideoControlFrameRates: {
            if (!HasPropertyBytes(r, kWidthOffset + sizeof(ULONG))) return STATUS_INVALID_PARAMETER;
            const FrameRateEntry* entry = EntryOfWidth(r.ctx, Get32(r.property, kWidthOffset));
            if (!entry) return STATUS_NOT_SUPPORTED;
            const ULONG n = entry->RateCount < kRatesPerEntry ? entry->RateCount : kRatesPerEntry;
            NTSTATUS status = NeedData(r, kMultipleItemHeaderSize + 8 * n);
            if (!NT_SUCCESS(status)) return status;
            Put32(r.data, 0, 8 * n);  // the size of the items alone
            Put32(r.data, 4, n);
            // Longest interval first: from the entry's last rate to its first. A rate of 0 in
            // the registry list gives interval 0 rather than a division by zero.
            for (ULONG i = 0; i < n; ++i)
                Put64(r.data, kMultipleItemHeaderSize + 8 * i, static_cast<ULONGLONG>(IntervalOfRate(entry->Rates[n - 1 - i])));
            r.returned = kMultipleItemHeaderSize + 8 * n;
            return STATUS_SUCCESS;
        }
        default: return STATUS_NOT_SUPPORTED;
    }
}
