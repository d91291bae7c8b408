// A long run of the whole stack with the camera misbehaving every few seconds: the stream
// survives every fault, pictures keep coming, no read is lost or delivered corrupt, nothing
// leaks, and the cable pulled at the end ends every read with an error.
//
// The length is bus time: TARNOCAM_SOAK_SECONDS (default 600), run at a clock speed factor of
// TARNOCAM_SOAK_SPEED (default 4).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "platform/pool.h"
#include "support/stream_faults.h"

namespace {

using faulttest::FaultStreamTest;

double EnvOr(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return *end == '\0' && d > 0 ? d : fallback;
}

struct Fault {
    const char* name;
    std::function<void(sim::FaultPlan&, uint64_t sent, std::mt19937&)> set;
};

// What the camera does wrong for one window of a few seconds (rates and refusals last for the
// window; counted faults are spent as they happen).
const Fault kFaults[] = {
    {"fail-transfers", [](sim::FaultPlan& p, uint64_t, std::mt19937& r) { p.failTransfers = 1 + r() % 3; }},
    {"packet-errors", [](sim::FaultPlan& p, uint64_t, std::mt19937&) { p.packetErrorRate = 0.005; }},
    {"corrupt-headers", [](sim::FaultPlan& p, uint64_t, std::mt19937&) { p.corruptHeaderRate = 0.3; }},
    {"short-frames", [](sim::FaultPlan& p, uint64_t, std::mt19937&) { p.frameLengthDelta = -64; }},
    {"long-frames", [](sim::FaultPlan& p, uint64_t, std::mt19937&) { p.frameLengthDelta = 648; }},
    {"stalled-control", [](sim::FaultPlan& p, uint64_t, std::mt19937& r) { p.failControlRequests = 1 + r() % 8; }},
    {"unanswered-control", [](sim::FaultPlan& p, uint64_t, std::mt19937&) { p.hangControlRequests = 1; }},
    {"disabled-port", [](sim::FaultPlan& p, uint64_t sent, std::mt19937&) {
         p.disablePortAfterFrames = static_cast<int64_t>(sent) + 1;
     }},
    {"refused-alternates", [](sim::FaultPlan& p, uint64_t, std::mt19937&) {
         p.refuseAlternateMask = 0xE;
         p.failTransfers = 1;
     }},
};

class Soak : public FaultStreamTest {};

TEST_F(Soak, StreamSurvivesRandomFaults) {
    const double busSeconds = EnvOr("TARNOCAM_SOAK_SECONDS", 600);
    platform::ClockSpeedScope speed(EnvOr("TARNOCAM_SOAK_SPEED", 4));
    const size_t poolBefore = platform::PoolOutstandingCount();
    startStreaming();
    ASSERT_TRUE(morePictures(2, 60));

    std::mt19937 random(20261216);
    const LONGLONG start = KeQueryInterruptTime();
    const LONGLONG end = start + static_cast<LONGLONG>(busSeconds * 1e7);
    LONGLONG nextFault = start;
    uint64_t windows = 0, quietWindows = 0;
    uint64_t picturesAtWindow = tally.pictures;
    while (KeQueryInterruptTime() < end) {
        if (KeQueryInterruptTime() >= nextFault) {
            // Each fault and the quiet stretch after it together must have brought pictures: the
            // stream came back.
            if (windows > 0 && windows % 2 == 0) {
                if (tally.pictures == picturesAtWindow) ++quietWindows;
                picturesAtWindow = tally.pictures;
            }
            sim::FaultPlan plan;
            plan.seed = static_cast<uint32_t>(random());
            // Every other window the camera behaves, so that each fault is followed by a stretch
            // in which pictures must come.
            if (windows % 2 == 0) {
                const Fault& f = kFaults[random() % std::size(kFaults)];
                f.set(plan, rig->camera().framesSent(), random);
            }
            rig->camera().faults().set(plan);
            // Faults last 2 to 6 s; the quiet stretches 6 to 10 s, longer than the longest wait
            // between recoveries (8 s).
            const LONGLONG seconds = (windows % 2 == 0 ? 2 : 6) + random() % 5;
            ++windows;
            nextFault = KeQueryInterruptTime() + seconds * 10000000ll;
        }
        ASSERT_TRUE(collectOne(60)) << "no read completed for 60 s of bus time";
    }
    rig->camera().faults().set(sim::FaultPlan{});
    EXPECT_TRUE(morePictures(3));

    // The cable is pulled: every read ends, with an error.
    sim::FaultPlan removal;
    removal.removeAfterFrames = static_cast<int64_t>(rig->camera().framesSent()) + 1;
    rig->camera().faults().set(removal);
    const uint64_t endedBefore = tally.failed + tally.cancelled;
    while (tally.failed + tally.cancelled < endedBefore + 2 * kReads) ASSERT_TRUE(collectOne(60));
    // The bus ends the transfers before the host's worker tells the driver of the removal, so on
    // a loaded machine the reads can all have ended first: new reads keep ending at once until it
    // has (bounded in platform time).
    const LONGLONG told = KeQueryInterruptTime() + 60 * 10000000ll;
    while (!device()->surpriseRemoved.load() && KeQueryInterruptTime() < told) ASSERT_TRUE(collectOne(60));
    EXPECT_EQ(device()->surpriseRemoved.load(), 1);

    const RecoveryCounters& r = recovery();
    std::printf("soak: %.0f s of bus time, %llu fault windows; %llu pictures, %llu reads completed "
                "(%llu dropped frames, %llu failed); recovery: %u asked for, %u run, %u succeeded, %u failed, "
                "%u held back\n",
                busSeconds, static_cast<unsigned long long>(windows), static_cast<unsigned long long>(tally.pictures),
                static_cast<unsigned long long>(tally.completed()), static_cast<unsigned long long>(tally.cancelled),
                static_cast<unsigned long long>(tally.failed), r.requested.load(), r.run.load(), r.succeeded.load(),
                r.failed.load(), r.deferred.load());
    EXPECT_EQ(tally.corrupt, 0u);
    EXPECT_EQ(quietWindows, 0u) << "a quiet window after a fault brought no picture";
    EXPECT_GT(r.succeeded.load(), 0u);
    client->stop();
    EXPECT_EQ(client->outstanding(), 0u);
    client->close();
    client.reset();
    rig.reset();
    EXPECT_EQ(platform::PoolOutstandingCount(), poolBefore) << platform::PoolLeakReport();
}

}  // namespace
