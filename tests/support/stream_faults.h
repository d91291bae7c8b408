// Streaming through the whole stack while the virtual camera misbehaves: a fixture that brings
// up an OV7670 camera with its installation, streams small I420 pictures, and sorts every read
// that comes back into what the application would see.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/cam_device.h"
#include "platform/clock.h"
#include "support/capture_fixture.h"

namespace faulttest {

// What the application got back from its reads.
struct Tally {
    uint64_t pictures = 0;  // success with a whole picture
    uint64_t empty = 0;      // success with no data
    uint64_t cancelled = 0;  // cancelled with no data (also the minidriver's word for a dropped frame)
    uint64_t failed = 0;     // completed with another error status
    uint64_t corrupt = 0;    // success with a byte count that is not a picture's

    uint64_t completed() const { return pictures + empty + cancelled + failed + corrupt; }
};

class FaultStreamTest : public capturetest::CaptureTest {
protected:
    static constexpr uint32_t kWidth = 320;
    static constexpr uint32_t kHeight = 240;
    static constexpr unsigned kReads = 4;

    // An OV7670 camera with its installation, streaming I420 at 320x240 with four reads posted.
    void startStreaming() {
        capturetest::ImportInstallation("ov7670");
        sim::CameraConfig c;
        c.sensor = sim::SensorKind::OV7670;
        plugIn(c);
        if (HasFatalFailure()) return;
        std::vector<uint8_t> format;
        ASSERT_EQ(client->chooseFormat(host::Subtype::I420, kWidth, kHeight, 30, &format), STATUS_SUCCESS);
        ASSERT_EQ(client->open(format), STATUS_SUCCESS);
        ASSERT_EQ(client->run(kReads), STATUS_SUCCESS);
    }

    CamDevice* device() const { return static_cast<CamDevice*>(rig->host().deviceExtension()); }
    const RecoveryCounters& recovery() const { return device()->recoveryCounters[0]; }

    // Takes the next completed read into the tally; false when none completed within `seconds`
    // of platform time.
    bool collectOne(double seconds = 10) {
        host::Frame f;
        if (!client->next(&f, seconds)) return false;
        if (f.status == STATUS_CANCELLED && f.data.empty()) {
            ++tally.cancelled;
        } else if (!NT_SUCCESS(f.status)) {
            ++tally.failed;
        } else if (f.data.empty()) {
            ++tally.empty;
        } else if (f.data.size() == client->imageSize()) {
            ++tally.pictures;
        } else {
            ++tally.corrupt;
        }
        return true;
    }

    // Collects reads until `n` more whole pictures came back; false when the stream went quiet
    // for `quietSeconds` or `limitSeconds` of platform time passed.
    bool morePictures(uint64_t n, double quietSeconds = 60, double limitSeconds = 300) {
        const uint64_t target = tally.pictures + n;
        const LONGLONG end = KeQueryInterruptTime() + static_cast<LONGLONG>(limitSeconds * 1e7);
        while (tally.pictures < target) {
            if (KeQueryInterruptTime() > end || !collectOne(quietSeconds)) return false;
        }
        return true;
    }

    // Collects reads until `done()` holds or `limitSeconds` of platform time pass; what it
    // waits for may follow the pictures that reads bring.
    template <class Done>
    void collectUntil(Done done, double limitSeconds = 60) {
        const LONGLONG end = KeQueryInterruptTime() + static_cast<LONGLONG>(limitSeconds * 1e7);
        while (!done() && KeQueryInterruptTime() < end) collectOne(1);
    }

    // Collects reads while the camera sends `frames` more frames (or `limitSeconds` pass).
    void collectWhileCameraSends(uint64_t frames, double limitSeconds = 60) {
        const uint64_t target = rig->camera().framesSent() + frames;
        collectUntil([&] { return rig->camera().framesSent() >= target; }, limitSeconds);
    }

    Tally tally;
};

}  // namespace faulttest
