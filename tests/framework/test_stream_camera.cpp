// The framework against the virtual camera: at least 100 frames at 640x480 and at 1280x1024.
// Every frame the camera sent while a read was waiting, and that reached the packet loop whole,
// must arrive byte for byte and in order; every frame that arrives must be one the camera sent.
// Frames the driver could not deliver (no read was waiting as the frame began, or the bus was
// not listening for part of it) are told apart through what the packet loop was offered, never
// through timing. The rate is shown in bus time: over the stretch of (micro)frames the stream
// covered, the camera sent at the rate the minimal host loop of `tarnocam sim stream` measures
// for the same camera and alternate setting, and each of those frames is accounted for.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "sim/startup.h"
#include "sim/stream_host.h"
#include "sim/virtual_camera.h"
#include "support/stream_minidriver.h"

using namespace streamtest;

namespace {

struct FrameId {
    uint64_t bytes;
    uint64_t hash;
    bool operator==(const FrameId&) const = default;
};

// Frames per second of bus time that the minimal host loop receives from the same camera.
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

// Index of the first frame in sent[from..] that is `id`, or sent.size().
size_t FindSent(const std::vector<FrameId>& sent, size_t from, const FrameId& id) {
    while (from < sent.size() && !(sent[from] == id)) ++from;
    return from;
}

struct Size {
    uint32_t width;
    uint32_t height;
};

class StreamCameraTest : public ::testing::TestWithParam<Size> {};

TEST_P(StreamCameraTest, HundredFramesArriveWholeAndInOrderAtTheCameraRate) {
    const Size size = GetParam();
    constexpr size_t kFrames = 100;
    constexpr int kWaiting = 6;  // reads kept queued
    constexpr double kBusFramesPerSecond = 8000;
    const auto sensor = sim::SensorKind::OV9650;

    // Every frame the camera sends, by sequence number (frames into the void included).
    sim::VirtualCamera camera({.sensor = sensor, .speed = platform::usb::LinkSpeed::High});
    std::mutex sentMutex;
    std::vector<FrameId> sent;
    camera.setFrameObserver([&](uint64_t sequence, const std::vector<uint8_t>& frame) {
        const FrameId id{frame.size(), Fnv1a(frame.data(), frame.size())};
        std::lock_guard<std::mutex> lock(sentMutex);
        if (sent.size() <= sequence) sent.resize(sequence + 1, FrameId{~0ull, 0});
        sent[sequence] = id;
    });

    MinidriverConfig config;
    {
        // The raw frame: the first packet's 4-byte header, the 2-byte prefix and the samples.
        sim::VirtualCamera probe({.sensor = sensor});
        sim::ApplyStartupState(probe, size.width, size.height);
        config.rawFrameSize = probe.frameWidth() * probe.frameHeight() + 2 + 4 + 4096;
    }
    config.alternateSetting = 1;
    config.logFrames = true;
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

    std::vector<FrameId> delivered;
    while (delivered.size() < kFrames) {
        Read r = std::move(waiting.front());
        waiting.pop_front();
        ASSERT_TRUE(WaitRead(rig.host(), r, 30)) << "frame " << delivered.size() << " never came";
        waiting.push_back(submit());  // keep the queue full before looking at this one
        ASSERT_EQ(rig.host().requestStatus(r.request), STATUS_SUCCESS);
        const ULONG used = rig.host().streamHeader(r.request).DataUsed;
        ASSERT_GT(used, 4u);
        delivered.push_back(FrameId{used - 4, Fnv1a(r.buffer.data() + 4, used - 4)});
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
    std::vector<FrameId> sentFrames;
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        sentFrames = sent;
    }

    // Every frame that arrived is one the camera sent, byte for byte, in the order it was sent.
    std::vector<size_t> sequences;
    for (size_t i = 0; i < delivered.size(); ++i) {
        const size_t from = sequences.empty() ? 0 : sequences.back() + 1;
        const size_t s = FindSent(sentFrames, from, delivered[i]);
        ASSERT_LT(s, sentFrames.size()) << "frame " << i << " (" << delivered[i].bytes
                                        << " bytes) is not one the camera sent, or came out of order";
        sequences.push_back(s);
    }

    // What the packet loop was offered, matched to the camera's frames; a frame it saw only in
    // part cannot be matched and counts as not whole.
    std::vector<const FrameSeen*> seenAs(sentFrames.size(), nullptr);
    const std::vector<FrameSeen> seen = rig.minidriver().framesSeen();
    size_t cursor = 0;
    for (const FrameSeen& f : seen) {
        if (!f.whole) continue;
        const size_t s = FindSent(sentFrames, cursor, FrameId{f.bytes, f.hash});
        ASSERT_LT(s, sentFrames.size()) << "the packet loop was offered a whole frame the camera never sent";
        seenAs[s] = &f;
        cursor = s + 1;
    }

    // Over the stretch from the first frame delivered to the last, each frame the camera sent
    // was delivered, or had no read waiting as it began, or did not reach the packet loop whole.
    size_t arrived = 0, noReadWaiting = 0, notWhole = 0;
    size_t next = 0;
    for (size_t s = sequences.front(); s <= sequences.back(); ++s) {
        if (next < sequences.size() && sequences[next] == s) {
            ++arrived;
            ++next;
            EXPECT_NE(seenAs[s], nullptr) << "frame " << s << " arrived but never reached the packet loop whole";
        } else if (!seenAs[s]) {
            ++notWhole;
        } else if (!seenAs[s]->readCurrent) {
            ++noReadWaiting;
        } else {
            ADD_FAILURE() << "frame " << s << " was lost while a read waited";
        }
    }
    EXPECT_EQ(arrived, kFrames);

    // The camera's rate over that stretch, in bus time, is the bus-limited rate the host loop
    // gets from the same camera and alternate setting.
    const FrameSeen* first = seenAs[sequences.front()];
    const FrameSeen* last = seenAs[sequences.back()];
    ASSERT_TRUE(first && last);
    const double busSeconds = static_cast<double>(last->firstBusFrame - first->firstBusFrame) / kBusFramesPerSecond;
    ASSERT_GT(busSeconds, 0);
    const double cameraRate = static_cast<double>(sequences.back() - sequences.front()) / busSeconds;
    const double hostRate = HostLoopRate(sensor, size.width, size.height);
    std::printf("%ux%u: %zu frames sent over %.2f s of bus time (%.2f frames/s; host loop %.2f): %zu arrived, "
                "%zu with no read waiting, %zu not whole on the bus\n",
                size.width, size.height, sequences.back() - sequences.front() + 1, busSeconds, cameraRate, hostRate,
                arrived, noReadWaiting, notWhole);
    // One-sided: a host loop that lost packets itself (a bus running behind on a loaded machine)
    // only measures less.
    EXPECT_GT(cameraRate, 0.9 * hostRate);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamCameraTest, ::testing::Values(Size{640, 480}, Size{1280, 1024}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
