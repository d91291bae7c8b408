// Device power changes and pauses of the video pipe through the whole stack: D3 and back to D0
// mid-stream, pause and resume through the framework interface, and their edge cases.
#include <gtest/gtest.h>

#include "framework/cam_stream.h"
#include "framework/framework_interface.h"
#include "framework/iso.h"
#include "minidriver/device_context.h"
#include "platform/debug.h"
#include "platform/irql.h"
#include "support/stream_faults.h"

namespace {

using faulttest::FaultStreamTest;

constexpr ULONG kD0 = 1, kD2 = 3, kD3 = 4;

class PowerStates : public FaultStreamTest {
protected:
    platform::ClockSpeedScope speed{4};

    CamStream* video() const { return device()->streams[0]; }
    // While the pipe is stopped only a frame finished before may still come; the reads waiting
    // for the next frames stay queued: none is failed or cancelled.
    bool readsWaitThrough() {
        const uint64_t endedBefore = tally.failed + tally.cancelled;
        for (unsigned i = 0; i < kReads && collectOne(1); ++i) {
        }
        return tally.failed + tally.cancelled == endedBefore && client->outstanding() == kReads;
    }
    NTSTATUS setPipe(ULONG state) {
        const FrameworkInterface& fw = context()->framework;
        return fw.SetIsoPipeState(fw.Context, state);
    }
    // Waits (platform time) until the video stream's pause flag reads `paused`.
    bool waitPaused(UCHAR paused) {
        LARGE_INTEGER step = RelativeMs(5);
        for (int i = 0; i < 2000 && video()->pausedByMinidriver.load() != paused; ++i)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        return video()->pausedByMinidriver.load() == paused;
    }
};

// Reads posted before the power-down wait through it and get pictures after the power-up; the
// capture is stopped at D3 and started again at D0.
TEST_F(PowerStates, D3ThenD0MidStreamResumes) {
    startStreaming();
    ASSERT_TRUE(morePictures(2));
    platform::DebugCapture trace;
    ASSERT_EQ(rig->host().changePowerState(kD3), STATUS_SUCCESS);
    EXPECT_TRUE(rig->camera().suspended());
    EXPECT_EQ(video()->pausedByMinidriver.load(), 1);
    EXPECT_TRUE(trace.contains("KV_UnInitalLib"));
    EXPECT_TRUE(readsWaitThrough());

    ASSERT_EQ(rig->host().changePowerState(kD0), STATUS_SUCCESS);
    EXPECT_FALSE(rig->camera().suspended());
    EXPECT_EQ(device()->powerState, kD0);
    EXPECT_TRUE(trace.contains("KV_InitalLibEx"));
    EXPECT_TRUE(morePictures(3));
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_EQ(tally.corrupt, 0u);
    EXPECT_EQ(client->stop(), STATUS_SUCCESS);
}

// At power-up the transfers of an open video stream start again even if it was not running.
TEST_F(PowerStates, PowerUpStartsTheTransfersOfAnOpenStream) {
    capturetest::ImportInstallation("ov7670");
    plugIn();
    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, kWidth, kHeight, 30, &format), STATUS_SUCCESS);
    ASSERT_EQ(client->open(format), STATUS_SUCCESS);
    EXPECT_EQ(video()->streaming.load(), 0);
    ASSERT_EQ(rig->host().changePowerState(kD3), STATUS_SUCCESS);
    ASSERT_EQ(rig->host().changePowerState(kD0), STATUS_SUCCESS);
    EXPECT_EQ(video()->streaming.load(), 1);
    // Running now finds the stream streaming and pictures come.
    ASSERT_EQ(client->run(kReads), STATUS_SUCCESS);
    EXPECT_TRUE(morePictures(2));
}

// The power states a request can name, in order: what each answers and what the device records.
TEST_F(PowerStates, ChangesAnswerAndRecord) {
    startStreaming();
    struct Step {
        ULONG state;
        NTSTATUS status;
    };
    const Step steps[] = {
        {kD0, STATUS_SUCCESS},           // the state in force: nothing changes
        {kD2, STATUS_SUCCESS},           // D1 and D2 are only recorded
        {kD2, STATUS_SUCCESS},
        {kD0, STATUS_SUCCESS},           // from D2 nothing is done
        {7, STATUS_INVALID_PARAMETER},   // recorded all the same
        {kD0, STATUS_SUCCESS},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        EXPECT_EQ(rig->host().changePowerState(s.state), s.status);
        EXPECT_EQ(device()->powerState, s.state);
    }
    // None of them touched the running stream.
    EXPECT_EQ(video()->pausedByMinidriver.load(), 0);
    EXPECT_TRUE(morePictures(2));
}

// Pause and resume through the framework interface: the reads wait through the pause; asking
// for the state in force is refused; from DISPATCH_LEVEL the change is made by a work item.
TEST_F(PowerStates, PauseAndResumeThroughTheInterface) {
    startStreaming();
    ASSERT_TRUE(morePictures(2));
    ASSERT_NE(context()->framework.SetIsoPipeState, nullptr);
    EXPECT_EQ(setPipe(0), STATUS_INVALID_PARAMETER);  // running already
    ASSERT_EQ(setPipe(1), STATUS_SUCCESS);
    EXPECT_EQ(video()->streaming.load(), 0);
    EXPECT_EQ(setPipe(1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(readsWaitThrough());
    ASSERT_EQ(setPipe(0), STATUS_SUCCESS);
    EXPECT_TRUE(morePictures(2));

    NTSTATUS deferred = STATUS_UNSUCCESSFUL;
    RunAtIrql(DISPATCH_LEVEL, [&] { deferred = setPipe(1); });
    EXPECT_EQ(deferred, STATUS_PENDING);
    ASSERT_TRUE(waitPaused(1));
    RunAtIrql(DISPATCH_LEVEL, [&] { deferred = setPipe(0); });
    EXPECT_EQ(deferred, STATUS_PENDING);
    ASSERT_TRUE(waitPaused(0));
    EXPECT_TRUE(morePictures(2));
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_EQ(tally.corrupt, 0u);
    EXPECT_EQ(client->stop(), STATUS_SUCCESS);
}

// A resumption asked for from DISPATCH_LEVEL and the stream closed at once: the close waits for
// the work item (which would otherwise restart the transfers half way through the close, or
// reach the stream after it is freed), ends whole, and the stream opens and streams again.
TEST_F(PowerStates, CloseRightAfterADeferredResumptionWaitsForIt) {
    startStreaming();
    ASSERT_TRUE(morePictures(1));
    ASSERT_EQ(setPipe(1), STATUS_SUCCESS);
    NTSTATUS deferred = STATUS_UNSUCCESSFUL;
    RunAtIrql(DISPATCH_LEVEL, [&] { deferred = setPipe(0); });
    EXPECT_EQ(deferred, STATUS_PENDING);
    EXPECT_EQ(client->close(), STATUS_SUCCESS);
    EXPECT_EQ(InterlockedCompareExchange(&device()->pendingPipeStateWork, 0, 0), 0);
    EXPECT_EQ(video(), nullptr);

    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, kWidth, kHeight, 30, &format), STATUS_SUCCESS);
    ASSERT_EQ(client->open(format), STATUS_SUCCESS);
    ASSERT_EQ(client->run(kReads), STATUS_SUCCESS);
    EXPECT_TRUE(morePictures(2));
    EXPECT_EQ(client->stop(), STATUS_SUCCESS);
}

TEST_F(PowerStates, PipeStateWithoutAnOpenStreamSucceeds) {
    plugIn();
    EXPECT_EQ(setPipe(1), STATUS_SUCCESS);
    EXPECT_EQ(setPipe(0), STATUS_SUCCESS);
}

// Two transfer errors in quick succession ask for recovery twice, as the completion routine
// does (at DISPATCH_LEVEL, through the pipeline's hook); one recovery runs and streaming goes on.
TEST_F(PowerStates, TwoErrorsQueueOneRecovery) {
    startStreaming();
    ASSERT_TRUE(morePictures(2));
    const ULONG requestedBefore = recovery().requested.load();
    const ULONG runBefore = recovery().run.load();
    RunAtIrql(DISPATCH_LEVEL, [&] {
        video()->errorPending.store(1);
        RequestStreamRecovery(device(), video());
        RequestStreamRecovery(device(), video());
    });
    // Frames already in flight may still bring pictures before the queued recovery runs, so
    // the reads are collected until it has run; the pictures after it show streaming went on.
    collectUntil([&] { return recovery().run.load() != runBefore; });
    ASSERT_NE(recovery().run.load(), runBefore) << "the queued recovery never ran";
    EXPECT_TRUE(morePictures(3));
    EXPECT_GE(recovery().requested.load() - requestedBefore, 2u);
    EXPECT_EQ(recovery().run.load() - runBefore, 1u);
    EXPECT_EQ(recovery().succeeded.load(), recovery().run.load());
}

}  // namespace
