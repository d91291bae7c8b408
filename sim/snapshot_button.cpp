/*
 * Tracks a button whose press counter grows on each released-to-pressed edge, fires a scheduled
 * press and then its timed release as frame counts arrive, and hands out one pending press report
 * per interrupt transaction.
 */
#include "sim/snapshot_button.h"

namespace sim {

void SnapshotButton::set(bool pressed) {
    if (pressed && !pressed_) {
        ++presses_;
        ++unreported_;
    }
    pressed_ = pressed;
}

void SnapshotButton::schedule(uint64_t atFrame, uint64_t holdFrames) {
    pressAt_ = atFrame;
    hold_ = holdFrames;
    releaseAt_.reset();
}

std::optional<bool> SnapshotButton::onFramesSent(uint64_t framesSent) {
    const bool was = pressed_;
    // A due press wins, and its release is measured from this count, so the release can only fall
    // due on a later call.
    if (pressAt_ && framesSent >= *pressAt_) {
        set(true);
        releaseAt_ = framesSent + hold_;
        pressAt_.reset();
    } else if (releaseAt_ && framesSent >= *releaseAt_) {
        set(false);
        releaseAt_.reset();
    }
    if (pressed_ == was) return std::nullopt;
    return pressed_;
}

platform::usb::BulkResult SnapshotButton::interruptIn(std::span<UCHAR> data) {
    if (!unreported_ || data.empty()) return {USBD_STATUS_SUCCESS, 0, true};
    --unreported_;
    data[0] = kButtonPressReport;
    return {USBD_STATUS_SUCCESS, 1, false};
}

}  // namespace sim
