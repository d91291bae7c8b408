// The framework's services to the minidriver (vendor requests, registry values, alternate
// settings, synchronous URBs and their time-out) and the class host's completion checking.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "framework/cam_stream.h"
#include "support/fw_rig.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/verifier.h"

using fwtest::DeviceScript;
using fwtest::FwRig;

namespace {

struct VendorResult {
    KEVENT done;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<int> calls{0};
};

void OnVendorDone(PVOID, PVOID context, NTSTATUS status) {
    auto* r = static_cast<VendorResult*>(context);
    r->status = status;
    r->calls++;
    KeSetEvent(&r->done, 0, FALSE);
}

TEST(VendorCommand, AtDispatchLevelItIsDeferredAndReportsThroughItsCompletion) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    rig.camera.setReg(0x8123, 0x5A);
    VendorResult result;
    KeInitializeEvent(&result.done, NotificationEvent, FALSE);
    UCHAR value = 0;
    ULONG length = 1;
    NTSTATUS immediate = STATUS_SUCCESS;
    RunAtIrql(DISPATCH_LEVEL, [&] {
        immediate = VendorCommand(rig.context(), 0x04, 0x0014, 0x8123, &value, &length, TRUE, &OnVendorDone, &result);
    });
    EXPECT_EQ(immediate, STATUS_PENDING);
    ASSERT_EQ(KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(result.status.load(), STATUS_SUCCESS);
    EXPECT_EQ(result.calls.load(), 1);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(length, 1u);
}

// Holds the deferred request's completion until uninitialisation has begun, then notes whether
// the minidriver had already been told to uninitialise.
struct LateCompletion {
    FwRig* rig;
    std::atomic<int> uninitializeCallsSeen{-1};
};

void OnLateVendorDone(PVOID, PVOID context, NTSTATUS) {
    auto* late = static_cast<LateCompletion*>(context);
    // Bounded (60 s of platform time): if uninitialisation never begins, the test fails below
    // instead of hanging.
    for (int i = 0; i < 60000 && late->rig->device()->started.load() != 0; ++i) {
        LARGE_INTEGER pause = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    late->uninitializeCallsSeen = static_cast<int>(late->rig->context()->uninitializeCalls);
}

TEST(VendorCommand, UninitialisationWaitsForDeferredRequests) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    LateCompletion late{&rig};
    UCHAR value = 0;
    ULONG length = 1;
    NTSTATUS immediate = STATUS_SUCCESS;
    RunAtIrql(DISPATCH_LEVEL, [&] {
        immediate = VendorCommand(rig.context(), 0x04, 0x0014, 0x8140, &value, &length, TRUE, &OnLateVendorDone, &late);
    });
    ASSERT_EQ(immediate, STATUS_PENDING);
    ASSERT_EQ(rig.host->uninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(late.uninitializeCallsSeen.load(), 0);  // ran, and before the minidriver let go
    EXPECT_EQ(rig.device()->deferredVendorRequests, 0);
}

TEST(VendorCommand, AtPassiveLevelItRunsAtOnceAndStillCallsTheCompletion) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    VendorResult result;
    KeInitializeEvent(&result.done, NotificationEvent, FALSE);
    UCHAR out = 0x77;
    ULONG length = 1;
    EXPECT_EQ(VendorCommand(rig.context(), 0x04, 0x0013, 0x8101, &out, &length, FALSE, &OnVendorDone, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(result.calls.load(), 1);
    EXPECT_EQ(rig.camera.reg(0x8101), 0x77);
}

TEST(QueryRegistryValue, CopiesTheFirstBytesAndZeroFillsAShortValue) {
    platform::RegistryReset();
    const char* key = "\\Registry\\Machine\\SOFTWARE\\FwTest";
    ASSERT_EQ(RegWriteDword(key, "Four", 0x11223344), STATUS_SUCCESS);
    HANDLE h = nullptr;
    ASSERT_EQ(ZwOpenKey(&h, key), STATUS_SUCCESS);
    UCHAR eight[8];
    std::memset(eight, 0xEE, sizeof eight);
    EXPECT_EQ(QueryRegistryValue(h, "Four", 5, eight, sizeof eight), STATUS_SUCCESS);
    const UCHAR want[8] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(eight, want, 8), 0);
    UCHAR two[2] = {};
    EXPECT_EQ(QueryRegistryValue(h, "Four", 5, two, sizeof two), STATUS_SUCCESS);
    EXPECT_EQ(two[0], 0x44);
    EXPECT_EQ(two[1], 0x33);
    EXPECT_EQ(QueryRegistryValue(h, "Missing", 8, two, sizeof two), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(h);
}

TEST(AlternateSetting, SelectionReplacesThePipeInformation) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    CamDevice* d = rig.device();
    std::vector<UCHAR> buffer(d->interfaceInfoLength);
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(buffer.data());
    std::memcpy(info, d->interfaceInfo, d->interfaceInfoLength);
    info->AlternateSetting = 1;
    ASSERT_EQ(SelectAlternateInterface(rig.context(), info), STATUS_SUCCESS);
    EXPECT_EQ(info->Pipes[0].MaximumPacketSize, 1024);
    EXPECT_EQ(d->interfaceInfo->AlternateSetting, 1);
    EXPECT_EQ(d->interfaceInfo->Pipes[0].MaximumPacketSize, 1024);

    // A description with more pipes than the interface was configured with is refused.
    std::vector<UCHAR> bigger(GET_USBD_INTERFACE_SIZE(3));
    auto* wide = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bigger.data());
    std::memcpy(wide, d->interfaceInfo, d->interfaceInfoLength);
    wide->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(3));
    wide->NumberOfPipes = 3;
    EXPECT_EQ(SelectAlternateInterface(rig.context(), wide), STATUS_INVALID_PARAMETER);
}

TEST(AlternateSetting, SettingWithFewerPipesDoesNotShrinkTheNextSelection) {
    DeviceScript script;
    script.alternates = {{{0x81, 0x01, 0}, {0x82, 0x03, 8, 8}}, {{0x81, 0x01, 512}}, {{0x81, 0x01, 1024}, {0x82, 0x03, 8, 8}}};
    FwRig rig(script);
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    CamDevice* d = rig.device();
    std::vector<UCHAR> buffer(d->interfaceInfoLength);
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(buffer.data());
    for (UCHAR alternate : {1, 2}) {
        std::memcpy(info, d->interfaceInfo, d->interfaceInfoLength);
        info->Length = static_cast<USHORT>(d->interfaceInfoLength);
        info->NumberOfPipes = 2;
        info->AlternateSetting = alternate;
        ASSERT_EQ(SelectAlternateInterface(rig.context(), info), STATUS_SUCCESS) << int(alternate);
        EXPECT_EQ(d->interfaceInfo->NumberOfPipes, alternate == 1 ? 1u : 2u);
    }
    EXPECT_EQ(d->interfaceInfo->Pipes[0].MaximumPacketSize, 1024);
}

TEST(AlternateSetting, FrameNumberAndPipeRequestsReachTheBus) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    ULONG first = GetCurrentFrameNumber(rig.device());
    EXPECT_NE(first, 0u);
    EXPECT_EQ(AbortPipe(rig.device(), rig.device()->interfaceInfo->Pipes[0].PipeHandle), STATUS_SUCCESS);
}

// A lower device that holds every request until it is cancelled.
struct BlackHole {
    static void Cancel(DEVICE_OBJECT*, IRP* irp) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, &Cancel);
        return STATUS_PENDING;
    }
};

// A started device record by hand over a lower device whose driver is `dispatch`: what the
// framework's USB requests need of a device, and nothing else.
struct HandMadeDevice {
    HandMadeDevice(const char* name, PDRIVER_DISPATCH dispatch) {
        IoInitializeDriverObject(&driver, name);
        driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
        EXPECT_EQ(IoCreateDevice(&driver, 0, &lower), STATUS_SUCCESS);
        device.lowerDevice = lower;
        device.started.store(2);
        KeInitializeSemaphore(&device.usbRequestLock, 1, 1);
    }
    ~HandMadeDevice() {
        if (lower) IoDeleteDevice(lower);
    }
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT* lower = nullptr;
    CamDevice device{};
};

TEST(SubmitUrbSync, RequestNotFinishedInFiveSecondsIsCancelledAsTimeout) {
    platform::ClockSpeedScope fast(100);
    HandMadeDevice hand("black-hole", &BlackHole::Dispatch);
    CamDevice& device = hand.device;
    URB urb{};
    UsbBuildGetCurrentFrameNumberRequest(&urb);
    LONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(SubmitUrbSync(&device, &urb), STATUS_IO_TIMEOUT);
    EXPECT_GE(KeQueryInterruptTime() - start, 50000000);  // never early on the platform clock
    // The lock was released: a device that is not started is refused at once.
    device.started.store(0);
    EXPECT_EQ(SubmitUrbSync(&device, &urb), STATUS_DEVICE_DATA_ERROR);
}

// ---- What the device says it moved ----

// A lower device that answers every vendor read at once with success, filling the bytes it was
// given room for and reporting `reported` bytes moved, however many that is: a device (or a
// stack below) that lies about its transfer length.
struct LengthLiar {
    static inline std::atomic<ULONG> reported{0};
    static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
        URB* urb = static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        auto& v = urb->UrbControlVendorClassRequest;
        if (v.TransferBuffer) std::memset(v.TransferBuffer, 0xAB, v.TransferBufferLength);
        v.TransferBufferLength = reported.load();
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
};

struct ReportedLengthCase {
    const char* name;
    ULONG reported;  // what the device says it moved of the 4 bytes asked for
    ULONG length;    // what the caller is told
};
class VendorReadLength : public ::testing::TestWithParam<ReportedLengthCase> {};

// The caller learns how many bytes came, never more than it asked for, and nothing past its
// buffer is written.
TEST_P(VendorReadLength, IsWhatCameAndNeverMoreThanAsked) {
    HandMadeDevice hand("length-liar", &LengthLiar::Dispatch);
    LengthLiar::reported = GetParam().reported;
    std::vector<UCHAR> buffer(64, 0x11);
    ULONG length = 4;
    EXPECT_EQ(VendorCommand(ContextFromDevice(&hand.device), 0x04, 0x0012, 0, buffer.data(), &length, TRUE, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(length, GetParam().length);
    for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i < length ? 0xAB : 0x11) << i;
}

INSTANTIATE_TEST_SUITE_P(Device, VendorReadLength,
                         ::testing::Values(ReportedLengthCase{"Nothing", 0, 0}, ReportedLengthCase{"Short", 2, 2},
                                           ReportedLengthCase{"Whole", 4, 4}, ReportedLengthCase{"MoreThanAsked", 4096, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Completion checking ----

// Broken on purpose: completes SRB_PAGING_OUT_DRIVER a second time, never completes
// SRB_OPEN_DEVICE_INSTANCE and completes SRB_GET_DATA_INTERSECTION without a status.
void BrokenAdapterHandler(HW_STREAM_REQUEST_BLOCK* srb) {
    if (srb->Command == SRB_GET_DATA_INTERSECTION) {
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
        return;
    }
    if (srb->Command == SRB_PAGING_OUT_DRIVER) {
        PVOID extension = srb->HwDeviceExtension;
        AdapterDispatch(srb, nullptr, nullptr, TRUE);
        StreamClassDeviceNotification(DeviceRequestComplete, extension, srb);
        return;
    }
    if (srb->Command == SRB_OPEN_DEVICE_INSTANCE) return;
    BridgeOnlyAdapterHandler(srb);
}

TEST(CompletionChecking, DoubleAndMissingCompletionsAreLoudFailures) {
    platform::ClockSpeedScope fast(100);
    platform::usb::UsbBus bus;
    fwtest::TestBridgeDevice camera;
    DRIVER_OBJECT driver{};
    IoInitializeDriverObject(&driver, "broken");
    MinidriverDescription broken = kBridgeOnlyMinidriver;
    broken.adapterHandler = &BrokenAdapterHandler;
    ASSERT_EQ(DriverEntry(&driver, "\\Registry\\Machine\\SYSTEM\\Broken", broken), STATUS_SUCCESS);
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    platform::VerifierCapture verifier;
    {
        platform::streamclass::HostOptions options;
        options.synchronousLimitSeconds = 2;
        platform::streamclass::StreamClassHost host(&driver, pdo, options);
        ASSERT_EQ(host.plugIn(), STATUS_SUCCESS);
        EXPECT_TRUE(verifier.messages().empty());

        EXPECT_EQ(host.deviceRequest(SRB_PAGING_OUT_DRIVER, nullptr), STATUS_SUCCESS);
        EXPECT_TRUE(verifier.contains("SRB_PAGING_OUT_DRIVER completed twice"));

        host.deviceRequest(SRB_GET_DATA_INTERSECTION, nullptr);
        EXPECT_TRUE(verifier.contains("SRB_GET_DATA_INTERSECTION completed with STATUS_PENDING"));

        EXPECT_EQ(host.deviceRequest(SRB_OPEN_DEVICE_INSTANCE, nullptr), STATUS_IO_TIMEOUT);
        EXPECT_TRUE(verifier.contains("not completed"));
        EXPECT_EQ(host.pendingRequests(), 1u);
        ASSERT_EQ(host.uninitialize(), STATUS_SUCCESS);
        EXPECT_TRUE(verifier.contains("left pending when the device was uninitialised"));
    }
    bus.unplug(pdo);
    platform::streamclass::UnregisterAdapter(&driver);
}

}  // namespace

namespace {

// ---- Control-request serialisation ----

struct ControlOrder {
    std::vector<ULONG> handled;                   // request tags in the order the handler saw them
    std::vector<HW_STREAM_REQUEST_BLOCK*> nested;  // arrive, in this order, while the first is handled
};
ControlOrder* g_order = nullptr;

// Takes every request; while handling the first it lets the others arrive for the same stream.
void RecordingControlHandler(HW_STREAM_REQUEST_BLOCK* srb, PVOID, BOOLEAN* taken) {
    g_order->handled.push_back(srb->NumberOfBuffers);
    *taken = TRUE;
    std::vector<HW_STREAM_REQUEST_BLOCK*> arriving;
    arriving.swap(g_order->nested);
    for (HW_STREAM_REQUEST_BLOCK* next : arriving) {
        StreamControlEntry(next);  // arrives while the stream is busy: queued, not run here
        g_order->handled.push_back(1000 + next->NumberOfBuffers);
    }
}

// Several requests arrive while one is handled: the caller that holds the stream busy handles
// them after it, oldest first.
TEST(StreamControl, RequestsArrivingWhileBusyAreHandledAfterwardsByTheSameCallerInArrivalOrder) {
    auto device = std::make_unique<CamDevice>();
    auto stream = std::make_unique<CamStream>();
    for (auto& q : device->controlQueue) InitializeListHead(&q);
    KeInitializeSpinLock(&device->controlLock);
    stream->streamNumber = 0;
    stream->minidriverControlHandler = &RecordingControlHandler;
    HW_STREAM_OBJECT object{};
    object.HwStreamExtension = stream.get();
    constexpr int kRequests = 5;
    std::vector<std::vector<UCHAR>> extensions(kRequests, std::vector<UCHAR>(kRequestExtensionSize + 8));
    HW_STREAM_REQUEST_BLOCK srbs[kRequests]{};
    for (int i = 0; i < kRequests; ++i) {
        srbs[i].Command = SRB_GET_STREAM_STATE;
        srbs[i].HwDeviceExtension = device.get();
        srbs[i].StreamObject = &object;
        srbs[i].SRBExtension = extensions[i].data();
        srbs[i].NumberOfBuffers = static_cast<ULONG>(i + 1);  // a tag for the test
    }
    ControlOrder order;
    g_order = &order;
    order.nested = {&srbs[1], &srbs[2], &srbs[3]};
    StreamControlEntry(&srbs[0]);
    EXPECT_EQ(order.handled, (std::vector<ULONG>{1, 1002, 1003, 1004, 2, 3, 4}));
    EXPECT_EQ(device->controlBusy[0], 0u);
    StreamControlEntry(&srbs[4]);
    EXPECT_EQ(order.handled.back(), 5u);
    g_order = nullptr;
}

}  // namespace
