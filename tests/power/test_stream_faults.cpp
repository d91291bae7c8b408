// Every fault the virtual camera can inject while the video stream runs: the stream survives it
// and pictures come again once the camera behaves, nothing reaches the application corrupt, and
// a removal ends every read with an error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/pool.h"
#include "support/stream_faults.h"

namespace {

using faulttest::FaultStreamTest;

struct FaultCase {
    const char* name;
    // The plan to set, given the frames the camera has sent so far.
    std::function<void(sim::FaultPlan&, uint64_t sent)> inject;
    bool needsRecovery;   // the pipeline's recovery must have run and succeeded
    bool failsRequests;   // a recovery that could not succeed must have failed the waiting reads
};

const FaultCase kFaults[] = {
    {"PacketErrors", [](sim::FaultPlan& p, uint64_t) { p.packetErrorRate = 0.01; }, false, false},
    {"FailedTransfers", [](sim::FaultPlan& p, uint64_t) { p.failTransfers = 3; }, true, false},
    {"StalledControlRequests", [](sim::FaultPlan& p, uint64_t) { p.failControlRequests = 20; }, false, false},
    {"UnansweredControlRequests", [](sim::FaultPlan& p, uint64_t) { p.hangControlRequests = 2; }, false, false},
    {"StalledInterruptPipe", [](sim::FaultPlan& p, uint64_t) { p.stallInterrupt = 5; }, false, false},
    {"StalledDescriptorReads", [](sim::FaultPlan& p, uint64_t) { p.failDescriptorReads = 3; }, false, false},
    // Capture cannot restart while every streaming setting is refused: the recovery fails the
    // waiting reads; once the camera accepts again the next recovery brings the pictures back.
    {"RefusedAlternateSettings",
     [](sim::FaultPlan& p, uint64_t) {
         p.refuseAlternateMask = 0xE;
         p.failTransfers = 1;
     },
     true, true},
    {"CorruptHeaders", [](sim::FaultPlan& p, uint64_t) { p.corruptHeaderRate = 0.5; }, false, false},
    {"ShortFrames", [](sim::FaultPlan& p, uint64_t) { p.frameLengthDelta = -100; }, false, false},
    {"LongFrames", [](sim::FaultPlan& p, uint64_t) { p.frameLengthDelta = 648; }, false, false},
    {"DisabledPort", [](sim::FaultPlan& p, uint64_t sent) { p.disablePortAfterFrames = static_cast<int64_t>(sent) + 1; },
     true, false},
};

class StreamFaults : public FaultStreamTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    platform::ClockSpeedScope speed{4};
};

TEST_P(StreamFaults, StreamSurvivesAndPicturesResume) {
    const size_t poolBefore = platform::PoolOutstandingCount();
    startStreaming();
    ASSERT_TRUE(morePictures(2)) << "no pictures before the fault";

    sim::FaultPlan plan;
    GetParam().inject(plan, rig->camera().framesSent());
    rig->camera().faults().set(plan);
    collectWhileCameraSends(8);
    if (GetParam().failsRequests) {
        // Until the camera accepts a streaming setting again, reads end with an error.
        collectUntil([&] { return tally.failed != 0; });
        EXPECT_GT(tally.failed, 0u);
        EXPECT_GT(recovery().requestsFailed.load(), 0u);
        EXPECT_GT(recovery().failed.load(), 0u);
    }
    rig->camera().faults().set(sim::FaultPlan{});

    EXPECT_TRUE(morePictures(4)) << "pictures did not resume";
    EXPECT_EQ(tally.corrupt, 0u);
    if (GetParam().needsRecovery) {
        // The recovery counts its success after the restart, which pictures may already follow.
        collectUntil([&] { return recovery().succeeded.load() != 0; });
        EXPECT_GT(recovery().succeeded.load(), 0u);
    }
    if (!GetParam().failsRequests) {
        EXPECT_EQ(tally.failed, 0u);
    }
    EXPECT_EQ(client->stop(), STATUS_SUCCESS);
    EXPECT_EQ(client->close(), STATUS_SUCCESS);
    client.reset();
    rig.reset();
    EXPECT_EQ(platform::PoolOutstandingCount(), poolBefore) << platform::PoolLeakReport();
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

class Removal : public FaultStreamTest {
protected:
    platform::ClockSpeedScope speed{4};
};

// The cable is pulled by the camera itself mid-stream: the host hears of it from the bus and
// every read ends exactly once (the host checks) with an error; new reads end at once.
TEST_F(Removal, EveryReadEndsWithAnError) {
    startStreaming();
    ASSERT_TRUE(morePictures(2));
    sim::FaultPlan plan;
    plan.removeAfterFrames = static_cast<int64_t>(rig->camera().framesSent()) + 1;
    rig->camera().faults().set(plan);
    // Every read posted before and after the removal comes back with an error status.
    const LONGLONG end = KeQueryInterruptTime() + 60 * 10000000ll;
    // Frames the camera finished before the cable went may still arrive, at most one per read.
    const uint64_t picturesBefore = tally.pictures + kReads;
    auto ended = [&] { return tally.failed + tally.cancelled; };
    while (ended() < 3 * kReads && KeQueryInterruptTime() < end) ASSERT_TRUE(collectOne(20));
    EXPECT_EQ(tally.corrupt, 0u);
    EXPECT_GE(ended(), 3u * kReads);
    EXPECT_LE(tally.pictures, picturesBefore);
    EXPECT_EQ(device()->surpriseRemoved.load(), 1);
    client->stop();
    EXPECT_EQ(client->outstanding(), 0u);
}

}  // namespace
