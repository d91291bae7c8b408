// The stream class host on its own, with a hand-written driver: stream requests, request
// time-outs, cancellation, the master clock, and requests left behind by a closing stream.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/streamclass/host.h"
#include "platform/usb/usb_bus.h"
#include "platform/verifier.h"
#include "support/fw_test_device.h"

namespace {

// These counters and the held request are shared between the hand-written driver callbacks and the
// tests, and SetUp resets them before each test.
std::atomic<int> g_timeouts{0};
std::atomic<int> g_cancels{0};
// The last read the driver received and kept unanswered. Only the most recent one is remembered.
HW_STREAM_REQUEST_BLOCK* g_held = nullptr;

// Stream requests end only through the stream notification; the device notification is reserved
// for device requests, and one test checks that misuse is reported.
void Complete(HW_STREAM_REQUEST_BLOCK* srb, NTSTATUS status) {
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void HoldData(HW_STREAM_REQUEST_BLOCK* srb) { g_held = srb; }  // completes later, or never
void ControlNow(HW_STREAM_REQUEST_BLOCK* srb) { Complete(srb, STATUS_SUCCESS); }

// Answers every device request with success. Initialise reports a 120-byte stream descriptor, and
// opening a stream installs the data and control handlers.
void Adapter(HW_STREAM_REQUEST_BLOCK* srb) {
    if (srb->Command == SRB_INITIALIZE_DEVICE) srb->CommandData.ConfigInfo->StreamDescriptorSize = 120;
    if (srb->Command == SRB_OPEN_STREAM) {
        srb->StreamObject->ReceiveDataPacket = &HoldData;
        srb->StreamObject->ReceiveControlPacket = &ControlNow;
    }
    srb->Status = STATUS_SUCCESS;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Reloading the counter from its original value keeps the request pending, so the routine fires
// again each time the counter runs out.
void OnTimeout(HW_STREAM_REQUEST_BLOCK* srb) {
    g_timeouts++;
    srb->TimeoutCounter = srb->TimeoutOriginal;
}

// Only the held read is completed as cancelled; a cancel for any other request is just counted.
void OnCancel(HW_STREAM_REQUEST_BLOCK* srb) {
    g_cancels++;
    if (srb == g_held) {
        g_held = nullptr;
        Complete(srb, STATUS_CANCELLED);
    }
}

class Host : public ::testing::Test {
protected:
    // The adapter must be registered before the host starts against the camera's PDO, and stream 0
    // is opened last, after a successful plug-in.
    void SetUp() override {
        g_timeouts = 0;
        g_cancels = 0;
        g_held = nullptr;
        IoInitializeDriverObject(&driver, "host-test");
        HW_INITIALIZATION_DATA data{};
        data.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_VALUE;
        data.HwReceivePacket = &Adapter;
        data.HwCancelPacket = &OnCancel;
        data.HwRequestTimeoutHandler = &OnTimeout;
        data.DeviceExtensionSize = 64;
        data.PerRequestExtensionSize = 32;
        data.PerStreamExtensionSize = 32;
        ASSERT_EQ(StreamClassRegisterAdapter(&driver, "\\Registry\\Machine\\SYSTEM\\HostTest", &data), STATUS_SUCCESS);
        pdo = bus.plugIn(camera);
        host = std::make_unique<platform::streamclass::StreamClassHost>(&driver, pdo);
        ASSERT_EQ(host->plugIn(), STATUS_SUCCESS);
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        format.DataFormat.FormatSize = sizeof format;
        ASSERT_EQ(host->openStream(0, &format, sizeof format, &stream), STATUS_SUCCESS);
    }
    // Undoes SetUp in reverse order: the host goes before the PDO is unplugged, and the adapter is
    // unregistered last.
    void TearDown() override {
        host.reset();
        bus.unplug(pdo);
        platform::streamclass::UnregisterAdapter(&driver);
    }
    platform::usb::UsbBus bus;
    fwtest::TestBridgeDevice camera;
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT* pdo = nullptr;
    std::unique_ptr<platform::streamclass::StreamClassHost> host;
    platform::streamclass::HostStream* stream = nullptr;
};

// A registration record of size 44 is refused, and no adapter is left registered for that driver
// object.
TEST_F(Host, RegistrationRecordIsChecked) {
    HW_INITIALIZATION_DATA bad{};
    bad.HwInitializationDataSize = 44;
    bad.HwReceivePacket = &Adapter;
    DRIVER_OBJECT other{};
    EXPECT_EQ(StreamClassRegisterAdapter(&other, "", &bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(platform::streamclass::RegisteredAdapter(&other), nullptr);
}

TEST_F(Host, TimeoutRoutineIsCalledAsTheCounterRunsOutAndCancelEndsTheRequest) {
    platform::ClockSpeedScope fast(100);
    char buffer[16];
    platform::streamclass::HostRequest* read = host->submitRead(stream, buffer, sizeof buffer);
    ASSERT_NE(read, nullptr);
    // Both the counter and its reload value are set to 2. The loop waits up to 2000 short sleeps
    // for at least two time-outs, and the read must still be pending afterwards.
    host->srb(read)->TimeoutCounter = host->srb(read)->TimeoutOriginal = 2;
    for (int i = 0; i < 2000 && g_timeouts.load() < 2; ++i) {
        LARGE_INTEGER tick = RelativeMs(100);
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
    EXPECT_GE(g_timeouts.load(), 2);
    EXPECT_FALSE(host->isCompleted(read));
    host->cancelRequest(read);
    EXPECT_EQ(g_cancels.load(), 1);
    ASSERT_TRUE(host->waitRequest(read, 0));
    EXPECT_EQ(host->requestStatus(read), STATUS_CANCELLED);
    host->releaseRequest(read);
}

// Closing the stream while its read is held is reported once; completing that read afterwards is
// reported again.
TEST_F(Host, ARequestLeftPendingByACloseAndCompletedLaterIsReported) {
    platform::VerifierCapture verifier;
    char buffer[16];
    platform::streamclass::HostRequest* read = host->submitRead(stream, buffer, sizeof buffer);
    ASSERT_NE(g_held, nullptr);
    HW_STREAM_REQUEST_BLOCK* late = g_held;
    EXPECT_EQ(host->closeStream(stream), STATUS_SUCCESS);
    EXPECT_TRUE(verifier.contains("SRB_READ_DATA left pending when its stream was closed"));
    Complete(late, STATUS_SUCCESS);
    EXPECT_TRUE(verifier.contains("completed after its stream was closed"));
    host->releaseRequest(read);
}

// Completing a stream request through the device notification is flagged, and so is completing a
// request block the host never sent.
TEST_F(Host, StreamRequestsEndOnlyThroughStreamCompletion) {
    platform::VerifierCapture verifier;
    char buffer[16];
    host->submitRead(stream, buffer, sizeof buffer);
    HW_STREAM_REQUEST_BLOCK* held = g_held;
    StreamClassDeviceNotification(DeviceRequestComplete, held->HwDeviceExtension, held);
    EXPECT_TRUE(verifier.contains("DeviceRequestComplete used for the stream request SRB_READ_DATA"));
    HW_STREAM_REQUEST_BLOCK stranger{};
    StreamClassStreamNotification(StreamRequestComplete, nullptr, &stranger);
    EXPECT_TRUE(verifier.contains("never sent"));
}

// Stream time is in 100 ns units, so a 2 ms sleep must advance it by at least 20000. Moving the
// clock back by the current time plus 10000000, one second, would make it negative, and it reads 0
// instead.
TEST_F(Host, MasterClockRunsOnThePlatformClockAndCanBeSetBack) {
    EXPECT_EQ(host->indicateMasterClock(stream, true), STATUS_SUCCESS);
    HW_TIME_CONTEXT t{};
    t.Function = TIME_GET_STREAM_TIME;
    StreamClassQueryMasterClockSync(host->masterClockHandle(), &t);
    ULONGLONG first = t.Time;
    LARGE_INTEGER pause = RelativeMs(2);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    StreamClassQueryMasterClockSync(host->masterClockHandle(), &t);
    EXPECT_GE(t.Time, first + 20000);
    host->adjustMasterClock(-static_cast<LONGLONG>(t.Time) - 10000000);
    StreamClassQueryMasterClockSync(host->masterClockHandle(), &t);
    EXPECT_EQ(t.Time, 0u);  // never negative
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(host->getStreamState(stream, &state), STATUS_SUCCESS);
}

}  // namespace
