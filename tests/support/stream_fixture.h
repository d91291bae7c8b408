// The fixture of the streaming tests: a scripted camera, the rig and helpers for reads.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/cam_stream.h"
#include "framework/iso.h"
#include "platform/sync.h"
#include "support/stream_device.h"
#include "support/stream_minidriver.h"

namespace streamtest {

using platform::streamclass::HostStream;

constexpr LONGLONG kFrameTime = 333333;  // 30 frames a second, 100 ns units

class StreamTest : public ::testing::Test {
protected:
    void start(GeneratorConfig gen, MinidriverConfig config = {}, ULONG imageSize = 0) {
        camera = std::make_unique<ScriptedCamera>(platform::usb::LinkSpeed::High, 1024, gen);
        if (!config.rawFrameSize) config.rawFrameSize = camera->frameBytes();
        frameSize = config.rawFrameSize;
        rig = std::make_unique<StreamRig>(*camera, config);
        ASSERT_EQ(rig->plugIn(), STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        stream = rig->open(VideoFormat(640, 480, imageSize ? imageSize : frameSize, kFrameTime), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override {
        rig.reset();
        camera.reset();
        SetRecoveryScheduler(nullptr);
    }

    NTSTATUS setState(KSSTATE state) { return rig->host().setStreamState(stream, state); }

    Read submit(ULONG size = 0) {
        Read r;
        r.buffer.assign(size ? size : frameSize, 0xCD);
        r.request = rig->host().submitRead(stream, r.buffer.data(), static_cast<ULONG>(r.buffer.size()));
        return r;
    }
    const KSSTREAM_HEADER& header(const Read& r) { return rig->host().streamHeader(r.request); }
    NTSTATUS status(const Read& r) { return rig->host().requestStatus(r.request); }

    // The read holds exactly frame `sequence` as the camera sent it; returns the sequence.
    uint64_t expectWholeFrame(const Read& r) {
        EXPECT_EQ(status(r), STATUS_SUCCESS);
        const ULONG used = header(r).DataUsed;
        EXPECT_EQ(used, camera->frameBytes());
        if (used < 4) return ~0ull;
        const uint64_t sequence = ScriptedCamera::SequenceOf(r.buffer.data());
        std::vector<uint8_t> expected = camera->expectedFrame(sequence);
        std::vector<uint8_t> got(r.buffer.begin(), r.buffer.begin() + used);
        EXPECT_TRUE(got == expected) << "frame " << sequence << " differs";
        return sequence;
    }

    // Waits (platform time) until the camera has served `n` more isochronous transfers.
    void letTransfersPass(uint64_t n) {
        const uint64_t target = camera->isoCalls() + n;
        LARGE_INTEGER step = RelativeMs(5);
        for (int i = 0; i < 4000 && camera->isoCalls() < target; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
        ASSERT_GE(camera->isoCalls(), target);
    }

    // Waits (platform time) until the stream's transfers go round with no error and no recovery
    // under way, then for one more transfer: from then on everything the camera sends reaches
    // the packet loop. (On a busy machine the first start frame can be missed; the rig's
    // recovery then restarts the transfers, and what the camera sent meanwhile is not looked at.)
    void waitForSteadyStreaming() {
        CamStream* s = rig->stream(stream);
        volatile LONG* recovery = &rig->device()->recoveryCount[s->streamNumber];
        auto steady = [&] {
            return __atomic_load_n(recovery, __ATOMIC_SEQ_CST) < 0 && s->errorPending.load() == 0 &&
                   __atomic_load_n(recovery, __ATOMIC_SEQ_CST) < 0;
        };
        LARGE_INTEGER step = RelativeMs(5);
        for (int i = 0; i < 4000 && !steady(); ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
        ASSERT_TRUE(steady());
        letTransfersPass(1);
    }

    std::unique_ptr<ScriptedCamera> camera;
    std::unique_ptr<StreamRig> rig;
    HostStream* stream = nullptr;
    ULONG frameSize = 0;
};

// Small frames: 3 packets of 1 KB and 2 empty packets, 51 frames in every transfer of 256
// microframes, so one transfer holds many frame starts.
constexpr GeneratorConfig kSmallFrames{3, 1024, 700, 2};

}  // namespace streamtest
