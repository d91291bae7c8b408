// The framework against the virtual camera: at least 100 frames at 640x480 and at 1280x1024,
// with reads always waiting, must each arrive byte for byte as the camera sent them, none lost,
// at the rate the camera and the bus allow (what `tarnocam sim stream` measures with its own
// minimal host loop for the same camera and alternate setting).
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "sim/startup.h"
#include "sim/stream_host.h"
#include "sim/virtual_camera.h"
#include "support/stream_minidriver.h"

using namespace streamtest;

namespace {

uint64_t Fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct SentFrame {
    uint64_t sequence;
    size_t bytes;
    uint64_t hash;
};

// The rate `tarnocam sim stream` reports: the camera on its own bus with the minimal host loop.
double HostLoopRate(sim::SensorKind sensor, uint32_t width, uint32_t height) {
    platform::usb::UsbBus bus;
    sim::VirtualCamera camera({.sensor = sensor, .speed = platform::usb::LinkSpeed::High});
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    sim::ApplyStartupState(camera, width, height);
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 2.0, .highSpeed = true});
    bus.unplug(pdo);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return r.framesPerSecond;
}

struct Size {
    uint32_t width;
    uint32_t height;
};

class StreamCameraTest : public ::testing::TestWithParam<Size> {};

TEST_P(StreamCameraTest, HundredFramesArriveWholeAndInOrderAtTheCameraRate) {
    const Size size = GetParam();
    constexpr int kFrames = 100;
    constexpr int kWaiting = 6;  // reads kept waiting at all times
    const auto sensor = sim::SensorKind::OV9650;

    sim::VirtualCamera camera({.sensor = sensor, .speed = platform::usb::LinkSpeed::High});
    std::mutex sentMutex;
    std::deque<SentFrame> sent;
    camera.setFrameObserver([&](uint64_t sequence, const std::vector<uint8_t>& frame) {
        SentFrame f{sequence, frame.size(), Fnv1a(frame.data(), frame.size())};
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back(f);
    });

    MinidriverConfig config;
    {
        // The raw frame: the first packet's 4-byte header, the 2-byte prefix and the samples.
        sim::VirtualCamera probe({.sensor = sensor});
        sim::ApplyStartupState(probe, size.width, size.height);
        config.rawFrameSize = probe.frameWidth() * probe.frameHeight() + 2 + 4 + 4096;
    }
    config.alternateSetting = 1;
    StreamRig rig(camera, config);
    sim::ApplyStartupState(camera, size.width, size.height);
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto* stream = rig.open(VideoFormat(static_cast<LONG>(size.width), static_cast<LONG>(size.height),
                                        config.rawFrameSize, 166666),
                            &status);
    ASSERT_EQ(status, STATUS_SUCCESS);

    auto submit = [&] {
        Read r;
        r.buffer.assign(config.rawFrameSize, 0);
        r.request = rig.host().submitRead(stream, r.buffer.data(), config.rawFrameSize);
        return r;
    };
    ASSERT_EQ(rig.host().setStreamState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::deque<Read> waiting;
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(submit());
    ASSERT_EQ(rig.host().setStreamState(stream, KSSTATE_RUN), STATUS_SUCCESS);

    std::vector<uint64_t> sequences;
    LONGLONG firstTime = 0, lastTime = 0;
    while (static_cast<int>(sequences.size()) < kFrames) {
        Read r = std::move(waiting.front());
        waiting.pop_front();
        ASSERT_TRUE(WaitRead(rig.host(), r, 30)) << "frame " << sequences.size();
        waiting.push_back(submit());  // keep the queue full before looking at this one
        ASSERT_EQ(rig.host().requestStatus(r.request), STATUS_SUCCESS);
        const ULONG used = rig.host().streamHeader(r.request).DataUsed;
        ASSERT_GT(used, 4u);
        const uint64_t hash = Fnv1a(r.buffer.data() + 4, used - 4);
        uint64_t sequence = ~0ull;
        {
            std::lock_guard<std::mutex> lock(sentMutex);
            while (!sent.empty() && sequence == ~0ull) {
                if (sent.front().hash == hash && sent.front().bytes == used - 4) sequence = sent.front().sequence;
                sent.pop_front();
            }
        }
        ASSERT_NE(sequence, ~0ull) << "frame " << sequences.size() << " (" << used << " bytes) is not one the camera sent";
        if (!sequences.empty()) {
            ASSERT_EQ(sequence, sequences.back() + 1) << "a frame was lost while reads waited";
        }
        sequences.push_back(sequence);
        const LONGLONG now = KeQueryInterruptTime();
        if (sequences.size() == 1) firstTime = now;
        lastTime = now;
    }
    ASSERT_EQ(rig.host().setStreamState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    // Reads still waiting are cancelled; one whose frame was already with the frame thread
    // finishes normally.
    for (Read& r : waiting) {
        ASSERT_TRUE(WaitRead(rig.host(), r, 5));
        const NTSTATUS end = rig.host().requestStatus(r.request);
        EXPECT_TRUE(end == STATUS_CANCELLED || end == STATUS_SUCCESS) << end;
    }
    ASSERT_EQ(rig.host().closeStream(stream), STATUS_SUCCESS);

    // With no frame lost the driver runs at the camera's own rate; it is set against what the
    // minimal host loop gets from the same camera and alternate setting.
    const double rate = (kFrames - 1) / ((lastTime - firstTime) / 1e7);
    const double hostRate = HostLoopRate(sensor, size.width, size.height);
    std::printf("%ux%u: %.2f frames/s through the framework, %.2f frames/s with the minimal host loop\n",
                size.width, size.height, rate, hostRate);
#ifndef __SANITIZE_THREAD__  // instrumented, the camera's rendering is what limits both loops
    EXPECT_GT(rate, 0.9 * hostRate);
#endif
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamCameraTest, ::testing::Values(Size{640, 480}, Size{1280, 1024}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
