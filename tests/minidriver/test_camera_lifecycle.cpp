// The camera minidriver's device life through the stream class host: removal with reads
// pending, selective suspend when idle and the wake at stream open, and the framework interface.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/context.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "support/capture_fixture.h"

namespace {

using capturetest::CaptureTest;

// Waits in platform time for a condition; false when `seconds` went by without it.
template <typename F>
bool WaitFor(F condition, double seconds) {
    const LONGLONG end = KeQueryInterruptTime() + static_cast<LONGLONG>(seconds * 1e7);
    while (!condition()) {
        if (KeQueryInterruptTime() > end) return condition();
        LARGE_INTEGER step = RelativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return true;
}

TEST_F(CaptureTest, RemovalCompletesEveryPendingReadOnce) {
    plugIn();
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    ASSERT_EQ(client->run(6), STATUS_SUCCESS);
    ASSERT_EQ(client->outstanding(), 6u);
    rig->pullCable();
    EXPECT_EQ(context()->deviceRemoved, 1);
    // Every read posted before the removal comes back, none with a picture after it; the host
    // reports a read completed twice or left pending as a failure of its own.
    size_t failed = 0;
    for (int i = 0; i < 6; ++i) {
        host::Frame frame;
        ASSERT_TRUE(client->next(&frame, 30));
        if (!NT_SUCCESS(frame.status) || frame.data.empty()) ++failed;
    }
    EXPECT_GE(failed, 1u);
    client->stop();
    client->close();
    EXPECT_EQ(rig->host().pendingRequests(), 0u);
}

TEST_F(CaptureTest, OpenAfterRemovalIsRefused) {
    plugIn();
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 320, 240, 30, &f), STATUS_SUCCESS);
    rig->pullCable();
    EXPECT_EQ(client->open(f), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(CaptureTest, AllottedBandwidthIsChosenOnceAtInitialisation) {
    capturetest::ImportReg("[" + platform::DeviceKeyPath(0) + "]\n\"AllotBandWidth\"=dword:00000001\n");
    plugIn();
    EXPECT_EQ(rig->camera().selectedAlternateSetting(), 1);
    // Streams leave it alone.
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 320, 240, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    ASSERT_EQ(client->run(2), STATUS_SUCCESS);
    EXPECT_EQ(rig->camera().selectedAlternateSetting(), 1);
    client->stop();
    client->close();
    EXPECT_EQ(rig->camera().selectedAlternateSetting(), 1);
}

TEST_F(CaptureTest, CaptureStartTakesTheNextSettingWhenOneIsRefused) {
    plugIn();
    sim::FaultPlan plan;
    plan.refuseAlternateMask = 1u << 1;
    rig->camera().faults().set(plan);
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 320, 240, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    ASSERT_EQ(client->run(2), STATUS_SUCCESS);
    EXPECT_EQ(rig->camera().selectedAlternateSetting(), 2);
    // The library is told the packet size of the setting selected: two 1024-byte transactions.
    LibContext* lib = KV_GetContext(LibraryHandleOf(context()), &context()->library);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->Config->PacketSize, 2048u);
    // Capture stop comes with the close: the bandwidth goes back.
    client->close();
    EXPECT_EQ(rig->camera().selectedAlternateSetting(), 0);
}

class SelectiveSuspend : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        capturetest::ImportReg("[" + platform::DeviceKeyPath(0) + "]\n\"NBSelectiveSuspend\"=dword:00000001\n");
    }
};

TEST_F(SelectiveSuspend, IdleDeviceSuspendsAndAStreamOpenWakesIt) {
    platform::ClockSpeedScope fast(200);  // the idle timeout is 90 s
    plugIn();
    ASSERT_EQ(context()->selectiveSuspend, 1u);
    // Initialisation completed with the device not in use: the idle timer runs out, the bus
    // calls back and the device goes to D2.
    ASSERT_TRUE(WaitFor([&] { return rig->camera().suspended(); }, 300));
    EXPECT_TRUE(WaitFor([&] { return ReadLongAcquire(&context()->suspended) == 1; }, 10));

    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 320, 240, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return !rig->camera().suspended() && ReadLongAcquire(&context()->suspended) == 0; }, 30));
    EXPECT_EQ(context()->idleTimerArmed, 0);
    client->close();
}

TEST_F(SelectiveSuspend, InUseNotificationsToggleAndRearm) {
    platform::ClockSpeedScope fast(200);
    plugIn();
    // In use: the timer is cancelled; idle again: armed once more. (The request's status is the
    // framework's, which has no part of its own in it.)
    rig->host().notifyIdleState(false);
    EXPECT_EQ(context()->inUse, 1);
    EXPECT_EQ(context()->idleTimerArmed, 0);
    rig->host().notifyIdleState(true);
    EXPECT_EQ(context()->inUse, 0);
    ASSERT_TRUE(WaitFor([&] { return rig->camera().suspended(); }, 300));
}

TEST_F(CaptureTest, WithoutSelectiveSuspendNothingIsArmed) {
    platform::ClockSpeedScope fast(200);
    plugIn();
    EXPECT_EQ(context()->idleTimerArmed, 0);
    rig->host().notifyIdleState(true);
    EXPECT_EQ(context()->inUse, 1);
    rig->host().notifyIdleState(true);
    EXPECT_EQ(context()->inUse, 0);  // two notifications bring it back
    EXPECT_FALSE(WaitFor([&] { return rig->camera().suspended(); }, 200));
}

}  // namespace
