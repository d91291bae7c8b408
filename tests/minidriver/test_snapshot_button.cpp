// The snapshot button, the indicator and the diagnostic raw dumps on the virtual camera, through
// the whole stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <atomic>

#include "framework/bulk.h"
#include "framework/device_event.h"
#include "imaging/registry_access.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "support/capture_fixture.h"
#include "support/system_root_scope.h"

namespace {

using capturetest::CaptureTest;
using host::Subtype;

// Runs a camera through the whole capture stack and checks three things. A button press raises the
// device event, sets the Snap status value and writes the next frame as a still file. An indicator
// mode makes the LED blink. The MPTest parameter decides whether raw dumps appear at frame 60.
// SnapshotTest adds start, which imports a sensor's installation, plugs in a simulated camera, and
// then opens and runs a 30-frame format, in that order. streamUntil pulls frames until a condition
// holds, bounded by platform time. The files are checked through a SystemRootScope, and
// StatusValue reads status values from the vendor key.
std::optional<ULONG> StatusValue(const char* name) {
    ULONG v = 0;
    if (!NT_SUCCESS(RegReadDword(libreg::VendorKey, name, &v))) return std::nullopt;
    return v;
}

class SnapshotTest : public CaptureTest {
protected:
    void start(const std::string& sensor, Subtype subtype, uint32_t w, uint32_t h) {
        capturetest::ImportInstallation(sensor);
        sim::CameraConfig c;
        c.sensor = *sim::ParseSensorKind(sensor);
        plugIn(c);
        std::vector<uint8_t> format;
        ASSERT_EQ(client->chooseFormat(subtype, w, h, 30, &format), STATUS_SUCCESS);
        ASSERT_EQ(client->open(format), STATUS_SUCCESS);
        ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    }
    // Reads frames until `done` holds; false when it does not within a minute of platform time
    // (a loaded machine drops frames for want of a free read, so no frame count bounds it).
    template <typename F>
    bool streamUntil(F done) {
        // KeQueryInterruptTime counts 100 ns units, so 60 * 10000000 is one minute.
        const LONGLONG end = KeQueryInterruptTime() + 60 * 10000000ll;
        while (!done()) {
            if (KeQueryInterruptTime() > end) return false;
            host::Frame f;
            // A read that returns no frame within its timeout of 10 also ends the wait with false.
            if (!client->next(&f, 10)) return false;
        }
        return true;
    }
    LibConfig* library() { return KV_GetConfig(nullptr, &context()->library); }
    // Written by the frame thread while the test reads it.
    LONG FrameCount() { return __atomic_load_n(&library()->FrameCount, __ATOMIC_RELAXED); }

    testsupport::SystemRootScope root;
};

// Counts only completions that succeed; a failed or cancelled read leaves the counter alone.
void CountReport(PVOID, PVOID context, NTSTATUS status) {
    if (NT_SUCCESS(status)) static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// A press of the button raises the device event (through a client's interrupt read), "Snap",
// and the next frame is written as the still.
TEST_F(SnapshotTest, ButtonPressGivesTheEventSnapAndTheStillFile) {
    start("ov7670", Subtype::I420, 320, 240);
    auto* device = static_cast<CamDevice*>(rig->host().deviceExtension());
    LONG interruptPipe = -1;
    // If there are several interrupt pipes, the last one found is used.
    for (ULONG j = 0; j < device->interfaceInfo->NumberOfPipes; ++j)
        if (device->interfaceInfo->Pipes[j].PipeType == UsbdPipeTypeInterrupt) interruptPipe = static_cast<LONG>(j);
    ASSERT_GE(interruptPipe, 0);
    ASSERT_EQ(rig->host().enableDeviceEvent(DEVICE_EVENT_SET_GUID, DEVICE_EVENT_ID, true), STATUS_SUCCESS);
    UCHAR report[8] = {};
    std::atomic<int> reports{0};
    ASSERT_EQ(WaitDeviceEvent(ContextFromDevice(device), static_cast<ULONG>(interruptPipe), report, sizeof report,
                              CountReport, &reports, TRUE),
              STATUS_SUCCESS);
    ASSERT_TRUE(streamUntil([&] { return FrameCount() >= 5; }));
    // Before the press, Snap is 0 and no still file exists.
    EXPECT_EQ(StatusValue("Snap"), 0u);
    EXPECT_FALSE(root.exists("KvSnap.pre"));
    rig->camera().pressButton(true);
    ASSERT_TRUE(streamUntil([&] { return StatusValue("Snap") == 1u && root.exists("KvSnap.pre"); }));
    // Exactly one event and one completed report are expected for the single press.
    ASSERT_TRUE(streamUntil([&] { return rig->host().deviceEventsSignalled() == 1 && reports.load() == 1; }));
    rig->camera().pressButton(false);
    // The pending interrupt read points at the local report buffer and counter, so it is cancelled
    // before they go out of scope.
    EXPECT_EQ(CancelBulkTransfer(ContextFromDevice(device), static_cast<ULONG>(interruptPipe)), STATUS_SUCCESS);
    auto still = root.read("KvSnap.pre");
    ASSERT_TRUE(still);
    // Three header bytes plus one 320 by 240 I420 frame: 320 * 240 * 1.5 = 115200.
    ASSERT_EQ(still->size(), 3u + 115200u);
    EXPECT_EQ((*still)[0], 0x01);
    EXPECT_EQ((*still)[1], 0x28);
    EXPECT_EQ((*still)[2], 0x1E);
    client->stop();
}

// The indicator routine blinks the LED while streaming with an indicator mode set.
TEST_F(SnapshotTest, IndicatorBlinksWhileStreaming) {
    capturetest::ImportInstallation("ov7660");
    capturetest::SetLibraryParameter("SnapItem", 2);  // over the installation's button routine
    plugIn(sim::CameraConfig{.sensor = sim::SensorKind::OV7660});
    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(Subtype::I420, 320, 240, 30, &format), STATUS_SUCCESS);
    ASSERT_EQ(client->open(format), STATUS_SUCCESS);
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    // Written straight into the context while the stream runs.
    context()->customSettings[9].CurVal = 1;  // indicator mode: blink
    bool lit = false, darkAfterLit = false;
    ASSERT_TRUE(streamUntil(
        [&] {
            const bool now = rig->camera().indicatorLit();
            // The wait ends only when the light is seen on and then off, which is a blink and not
            // a steady light.
            if (lit && !now) darkAfterLit = true;
            lit = lit || now;
            return darkAfterLit;
        }));
    client->stop();
}

// One raw-dump case: the test name, the sensor, the MPTest value to set and whether both dump
// files are expected.
struct DumpCase {
    const char* name;
    const char* sensor;
    unsigned mpTest;
    bool dumps;
};
class RawDumps : public SnapshotTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(RawDumps, AppearAtFrame60AsTheParameterSays) {
    const DumpCase& k = GetParam();
    capturetest::ImportInstallation(k.sensor);
    capturetest::SetLibraryParameter("MPTest", k.mpTest);
    start(k.sensor, Subtype::I420, 320, 240);
    ASSERT_TRUE(streamUntil([&] { return FrameCount() > 60; }));
    // Computed before stopping, from the sensor size; a 640 by 480 sensor would give 648 * 484 =
    // 313632 bytes.
    const ULONG bytes = (library()->SensorWidth + 8) * (library()->SensorHeight + 4);
    client->stop();
    // Both dump files appear together or neither does.
    EXPECT_EQ(root.exists("snap.raw"), k.dumps);
    EXPECT_EQ(root.exists("snapCorrect.raw"), k.dumps);
    if (!k.dumps) return;
    auto raw = root.read("snap.raw");
    auto corrected = root.read("snapCorrect.raw");
    ASSERT_TRUE(raw && corrected);
    EXPECT_EQ(raw->size(), bytes);
    EXPECT_EQ(corrected->size(), bytes);
}

// MPTest 2 gives dumps on ov7725 but not on ov7660, so the outcome depends on the sensor as well
// as the value.
INSTANTIATE_TEST_SUITE_P(Sensors, RawDumps,
                         ::testing::Values(DumpCase{"Ov7670MpTest1", "ov7670", 1, true},
                                           DumpCase{"Ov7670MpTest0", "ov7670", 0, false},
                                           DumpCase{"Ov7725MpTest2", "ov7725", 2, true},
                                           DumpCase{"Ov7660MpTest2", "ov7660", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
