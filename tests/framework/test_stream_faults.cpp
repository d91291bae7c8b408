// Faults in the streaming framework that only show when something goes wrong: what a packet
// callback reports beyond its packet, frames the minidriver drops or fails, a prepare that fails
// half way, the watchdog's period, a stop whose transfers never come back, and what reaches a
// stream after it stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/cam_stream.h"
#include "framework/iso.h"
#include "framework/power.h"
#include "framework/stream_util.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/irql.h"
#include "platform/timer.h"
#include "sim/startup.h"
#include "sim/virtual_camera.h"
#include "support/stream_fixture.h"

using namespace streamtest;

namespace {

class StreamFaultTest : public StreamTest {
protected:
    // Runs one transfer's packets through the packet loop by hand (the stream is prepared but
    // not streaming, so nothing of it is on the bus). Packets are laid out one slot apart, as a
    // rebuilt transfer lays them; packets not given are empty.
    void runTransfer(const std::vector<std::vector<uint8_t>>& packets, ULONG startFrame = 1000) {
        CamDevice* device = rig->device();
        CamStream* s = rig->stream(stream);
        TransferRecord* t = &s->transfers[0];
        const ULONG n = device->PacketsPerTransfer;
        auto& urb = static_cast<URB*>(t->dataUrb)->UrbIsochronousTransfer;
        urb.StartFrame = startFrame;
        urb.NumberOfPackets = n;
        for (ULONG i = 0; i < n; ++i) {
            urb.IsoPacket[i].Offset = i * slot();
            urb.IsoPacket[i].Length = i < packets.size() ? static_cast<ULONG>(packets[i].size()) : 0;
            urb.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            if (i < packets.size()) std::copy(packets[i].begin(), packets[i].end(), t->dataArea + i * slot());
        }
        RunAtIrql(DISPATCH_LEVEL, [&] { AssembleTransfer(device, s, t); });
    }
    // Bytes of one packet's slot in a transfer's buffer block ((slot + 1) x N bytes: the sync
    // bytes, then the slots).
    ULONG slot() const {
        const TransferRecord& t = rig->stream(stream)->transfers[0];
        return t.bufferSize / rig->device()->PacketsPerTransfer - 1;
    }
};

// ---- A packet callback driven by the test ----
//
// The packet's first byte says what the callback reports: 0x01 a frame starts here, 0x02 drop
// the frame being assembled. The payload is the rest of the packet, unless the test asks for
// another offset and count for packets marked 0x80.
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kDrop = 0x02;
constexpr uint8_t kForced = 0x80;
std::atomic<ULONG> g_forcedOffset{0};
std::atomic<ULONG> g_forcedCount{0};

ULONG MarkedPacket(DEVICE_OBJECT*, PVOID, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID, USBD_ISO_PACKET_DESCRIPTOR* packet,
                   PVOID payload, BOOLEAN* frameStart, ULONG* packetFlags, ULONG* validDataOffset) {
    if (!payload || packet->Length == 0) return 0;
    const uint8_t mark = *static_cast<const uint8_t*>(payload);
    if (mark & kStart) *frameStart = TRUE;
    if (mark & kDrop) *packetFlags |= kPacketDropFrame;
    if (mark & kForced) {
        *validDataOffset = g_forcedOffset.load();
        return g_forcedCount.load();
    }
    *validDataOffset = 1;
    return packet->Length - 1;
}

MinidriverConfig Marked(ULONG rawFrameSize = 4096) {
    MinidriverConfig config;
    config.rawFrameSize = rawFrameSize;
    config.processPacket = MarkedPacket;
    return config;
}

std::vector<uint8_t> Packet(uint8_t mark, std::vector<uint8_t> payload) {
    payload.insert(payload.begin(), mark);
    return payload;
}

// A frame the minidriver marks for dropping reaches its read as success with no bytes and never
// reaches the raw-frame callback; the next frame is delivered as usual.
TEST_F(StreamFaultTest, DroppedFrameCompletesItsReadWithNothing) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, Marked()));
    ASSERT_EQ(setState(KSSTATE_ACQUIRE), STATUS_SUCCESS);  // reads wait; the transfers are not on the bus
    Read dropped = submit();
    Read next = submit();
    runTransfer({Packet(kStart, {0xA0, 0xA1}), Packet(kDrop, {0xA2}), Packet(kStart, {0xB0, 0xB1, 0xB2}),
                 Packet(kStart, {})});
    ASSERT_TRUE(WaitRead(rig->host(), dropped));
    ASSERT_TRUE(WaitRead(rig->host(), next));
    EXPECT_EQ(status(dropped), STATUS_SUCCESS);
    EXPECT_EQ(header(dropped).DataUsed, 0u);
    EXPECT_EQ(status(next), STATUS_SUCCESS);
    ASSERT_EQ(header(next).DataUsed, 3u);
    EXPECT_EQ(std::vector<uint8_t>(next.buffer.begin(), next.buffer.begin() + 3), (std::vector<uint8_t>{0xB0, 0xB1, 0xB2}));
    const auto frames = rig->minidriver().rawFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].assembledLength, 3u);
}

// Whatever offset and count the packet callback reports, only bytes inside the packet's slot
// are copied; a report that reaches past it (or wraps) is not copied at all.
struct SlotCase {
    const char* name;
    // The valid data offset and the count, each as (slots x the slot size) + bytes, in 32 bits.
    ULONG offsetSlots, offsetBytes;
    ULONG countSlots, countBytes;
    bool copied;
};
class PayloadSlotTest : public StreamFaultTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(PayloadSlotTest, OnlyBytesInsideThePacketsSlotAreCopied) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, Marked(1u << 16), 1u << 16));
    ASSERT_EQ(setState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    Read r = submit(1u << 16);
    const SlotCase& c = GetParam();
    const ULONG offset = c.offsetSlots * slot() + c.offsetBytes;
    const ULONG count = c.countSlots * slot() + c.countBytes;
    g_forcedOffset = offset;
    g_forcedCount = count;
    // The forced packet begins the frame, a packet of 4 payload bytes follows, the third packet
    // ends the frame.
    runTransfer({Packet(kStart | kForced, std::vector<uint8_t>(64, 0x5A)), Packet(0, {1, 2, 3, 4}), Packet(kStart, {})});
    ASSERT_TRUE(WaitRead(rig->host(), r));
    EXPECT_EQ(status(r), STATUS_SUCCESS);
    EXPECT_EQ(header(r).DataUsed, (c.copied ? count : 0) + 4u);
}

INSTANTIATE_TEST_SUITE_P(Reports, PayloadSlotTest,
                         ::testing::Values(SlotCase{"WholeSlot", 0, 0, 1, 0, true},
                                           SlotCase{"LastByte", 1, ~0u, 0, 1, true},
                                           SlotCase{"OneByteTooMany", 0, 0, 1, 1, false},
                                           SlotCase{"EndPastTheSlot", 1, ~9u, 0, 11, false},
                                           SlotCase{"OffsetPastTheSlot", 1, 1, 0, 1, false},
                                           SlotCase{"OffsetAndCountWrap", 0, 0xFFFFFFF0u, 0, 0x20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the raw-frame callback makes of a frame ----

// The minidriver's verdict on a frame is the read's status.
TEST_F(StreamFaultTest, RawFrameErrorIsTheReadsStatus) {
    MinidriverConfig config;
    config.rawFrameStatus = STATUS_DEVICE_DATA_ERROR;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read r = submit();
    ASSERT_TRUE(WaitRead(rig->host(), r));
    EXPECT_EQ(status(r), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rig->minidriver().rawFrames().size(), 1u);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

// With raw delivery the frame is assembled straight into the client's buffer and handed over as
// it came, without the raw-frame callback.
TEST_F(StreamFaultTest, RawDeliveryAssemblesIntoTheClientsBuffer) {
    MinidriverConfig config;
    config.options = CAM_OPTION_RAW_DELIVERY_STREAM0;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        Read r = submit();
        ASSERT_TRUE(WaitRead(rig->host(), r));
        expectWholeFrame(r);
    }
    EXPECT_TRUE(rig->minidriver().rawFrames().empty());
    EXPECT_EQ(rig->device()->rawBufferCount, 0u);  // no raw buffer was ever borrowed
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- The capture stop and the frame thread ----

// The library has no locks: the capture stop (which stops the library) must not run while the
// frame thread is still processing a frame. The close waits for the frame thread first.
TEST_F(StreamFaultTest, CaptureStopsOnlyAfterTheFrameInHandIsProcessed) {
    std::atomic<int> framesEntered{0};
    std::atomic<bool> inFrame{false}, stoppedDuringFrame{false};
    MinidriverConfig config;
    config.onRawFrame = [&] {
        if (framesEntered++ != 0) return;
        inFrame = true;
        // The first frame is held while the stream closes, until the capture stops or 10 s of
        // platform time have passed: a capture stop can come meanwhile only if the close did not
        // wait for the frame thread.
        LARGE_INTEGER step = RelativeMs(10);
        for (int i = 0; i < 1000 && rig->minidriver().captureStops.load() == 0; ++i)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        inFrame = false;
    };
    config.stopCapture = [&](PVOID) -> NTSTATUS {
        if (inFrame.load()) stoppedDuringFrame = true;
        return STATUS_SUCCESS;
    };
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read r = submit();
    {
        // The hold runs on a fast clock; the run before it does not, as its 30 ms port request
        // would be too short a real time on a slow machine.
        platform::ClockSpeedScope fast(20);
        LARGE_INTEGER step = RelativeMs(10);
        for (int i = 0; i < 3000 && framesEntered.load() == 0; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
        ASSERT_GT(framesEntered.load(), 0);
        EXPECT_EQ(rig->host().closeStream(stream), STATUS_SUCCESS);
        stream = nullptr;
    }
    EXPECT_EQ(rig->minidriver().captureStops.load(), 1u);
    EXPECT_FALSE(stoppedDuringFrame.load());
}

// A pause is followed by a new format, powering down or the resumption, each of which stops or
// restarts the capture (and the library behind it): it returns only once the frame in hand is
// processed. The frame is held until the pause returns or 10 s of platform time have passed.
TEST_F(StreamFaultTest, PauseReturnsOnlyAfterTheFrameInHandIsProcessed) {
    std::atomic<int> framesEntered{0};
    std::atomic<bool> inFrame{false}, paused{false};
    MinidriverConfig config;
    config.onRawFrame = [&] {
        if (framesEntered++ != 0) return;
        inFrame = true;
        LARGE_INTEGER step = RelativeMs(10);
        for (int i = 0; i < 1000 && !paused.load(); ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
        inFrame = false;
    };
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read first = submit();
    {
        platform::ClockSpeedScope fast(20);  // for the hold only (see the test above)
        LARGE_INTEGER step = RelativeMs(10);
        for (int i = 0; i < 3000 && !inFrame.load(); ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
        ASSERT_TRUE(inFrame.load());
        EXPECT_EQ(SetIsoPipeState(ContextFromDevice(rig->device()), 1), STATUS_SUCCESS);
        EXPECT_FALSE(inFrame.load()) << "the pause returned with a frame in the minidriver's hands";
        paused = true;
    }
    ASSERT_TRUE(WaitRead(rig->host(), first));
    // The resumption restarts the capture and pictures come again.
    EXPECT_EQ(SetIsoPipeState(ContextFromDevice(rig->device()), 0), STATUS_SUCCESS);
    Read next = submit();
    ASSERT_TRUE(WaitRead(rig->host(), next));
    expectWholeFrame(next);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- A prepare that fails half way ----

// Whatever step fails, the open gives back what it took before it: the capture started is
// stopped, the bandwidth allocated is freed (the bus has none reserved afterwards), and the
// stream opens once the fault is gone.
struct PrepareFault {
    const char* name;
    void (*inject)(MinidriverConfig& config);
    uint64_t captureStops;  // what the failed open must have given back
    uint64_t bandwidthFrees;
};
class FailedPrepareTest : public StreamFaultTest, public ::testing::WithParamInterface<PrepareFault> {};

TEST_P(FailedPrepareTest, GivesBackCaptureAndBandwidth) {
    camera = std::make_unique<ScriptedCamera>(platform::usb::LinkSpeed::High, 1024, kSmallFrames);
    MinidriverConfig config;
    config.rawFrameSize = frameSize = camera->frameBytes();
    GetParam().inject(config);
    rig = std::make_unique<StreamRig>(*camera, config);
    ASSERT_EQ(rig->plugIn(), STATUS_SUCCESS);
    NTSTATUS failed = STATUS_SUCCESS;
    EXPECT_EQ(rig->open(VideoFormat(640, 480, frameSize, kFrameTime), &failed), nullptr);
    EXPECT_FALSE(NT_SUCCESS(failed));
    TestMinidriver& md = rig->minidriver();
    EXPECT_EQ(md.captureStops.load(), GetParam().captureStops);
    EXPECT_EQ(md.bandwidthFrees.load(), GetParam().bandwidthFrees);
    EXPECT_EQ(rig->bus().reservedHighSpeedBytes(), 0u);
    EXPECT_EQ(rig->device()->streams[0], nullptr);

    md.config = MinidriverConfig{};
    md.config.rawFrameSize = frameSize;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    stream = rig->open(VideoFormat(640, 480, frameSize, kFrameTime), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read r = submit();
    ASSERT_TRUE(WaitRead(rig->host(), r));
    expectWholeFrame(r);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedPrepareTest,
    ::testing::Values(
        PrepareFault{"NoBandwidth", [](MinidriverConfig& c) { c.alternateSetting = 9; }, 0, 0},
        PrepareFault{"CaptureStartFails",
                     [](MinidriverConfig& c) { c.startCapture = [](PVOID) -> NTSTATUS { return STATUS_DEVICE_NOT_READY; }; },
                     0, 1},
        PrepareFault{"NoRawFrameSize", [](MinidriverConfig& c) { c.rawFrameSize = 0; }, 1, 1},
        PrepareFault{"NoPacketsOnTheDataPipe", [](MinidriverConfig& c) { c.alternateSetting = 0; }, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The watchdog's period ----

std::atomic<int> g_recoveryRequests{0};
void CountRecovery(CamDevice*, CamStream*) { g_recoveryRequests++; }

// A platform timer whose DPC notes how many recoveries had been asked for when it ran. Timers
// expire in the order of their due times and DPCs run one at a time in the order they were
// queued, so what it notes is exactly what the watchdog did before that moment.
struct RecoveryProbe {
    KTIMER timer;
    KDPC dpc;
    KEVENT ran;
    std::atomic<int> seen{-1};
    static void Run(KDPC*, PVOID context, PVOID, PVOID) {
        auto* probe = static_cast<RecoveryProbe*>(context);
        probe->seen = g_recoveryRequests.load();
        KeSetEvent(&probe->ran, 0, FALSE);
    }
    explicit RecoveryProbe(LONG ms) {
        KeInitializeEvent(&ran, NotificationEvent, FALSE);
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(&dpc, &Run, this);
        KeSetTimer(&timer, RelativeMs(ms), &dpc);
    }
};

// An error on the video stream is acted on at the watchdog's next tick, a quarter of a second
// away at most: recovery has been asked for before a timer set at the same moment for 1 s runs.
TEST_F(StreamFaultTest, WatchdogActsOnAnErrorWithinAQuarterSecond) {
    platform::ClockSpeedScope fast(10);
    MinidriverConfig config;
    config.recovery = false;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    g_recoveryRequests = 0;
    SetRecoveryScheduler(CountRecovery);
    // A stream that runs with an error pending and nothing of it on the bus: what the watchdog
    // turns into a recovery request.
    CamStream* s = rig->stream(stream);
    s->streaming.store(1);
    s->errorPending.store(1);
    RecoveryProbe probe(1000);
    ASSERT_EQ(KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(probe.seen.load(), 1);
    s->errorPending.store(0);
    s->streaming.store(0);
}

// ---- A stop whose transfers do not come back ----

// A lower device that answers every URB at once with success, except isochronous transfers,
// which it keeps, through aborts and all, until the test gives them back: a bus that loses track
// of its transfers.
struct HoldingBus {
    static inline std::mutex mutex;
    static inline std::vector<IRP*> held;
    static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
        URB* urb = static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            IoMarkIrpPending(irp);
            std::lock_guard<std::mutex> lock(mutex);
            held.push_back(irp);
            return STATUS_PENDING;
        }
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size();
    }
    // Completes every held transfer as a bus would: each packet received whole and well.
    static void giveBack() {
        std::vector<IRP*> irps;
        {
            std::lock_guard<std::mutex> lock(mutex);
            irps.swap(held);
        }
        for (IRP* irp : irps) {
            URB* urb = static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
            auto& iso = urb->UrbIsochronousTransfer;
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                iso.IsoPacket[i].Length = 8;
                iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            }
            iso.Hdr.Status = USBD_STATUS_SUCCESS;
            irp->IoStatus.Status = STATUS_SUCCESS;
            RunAtIrql(DISPATCH_LEVEL, [&] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
        }
    }
};

std::atomic<uint64_t> g_packetsOffered{0};
ULONG CountedParse(DEVICE_OBJECT*, PVOID context, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                   USBD_ISO_PACKET_DESCRIPTOR* packet, PVOID payload, BOOLEAN* frameStart, ULONG* packetFlags,
                   ULONG* validDataOffset) {
    g_packetsOffered++;
    return ParsePacket(&static_cast<TestDeviceContext*>(context)->parser, packet, static_cast<const UCHAR*>(payload),
                       frameStart, packetFlags, validDataOffset);
}

// The stop handshake runs out of time (its transfers never came back): the stop still ends, the
// transfers that come back after it are not looked at and rest, and the stream can run again.
TEST_F(StreamFaultTest, StopThatTimesOutLeavesAStreamThatRunsAgain) {
    platform::DebugCapture debug;
    MinidriverConfig config;
    config.processPacket = CountedParse;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    DRIVER_OBJECT driver{};
    IoInitializeDriverObject(&driver, "holding-bus");
    driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &HoldingBus::Dispatch;
    DEVICE_OBJECT* holding = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver, 0, &holding), STATUS_SUCCESS);
    CamDevice* device = rig->device();
    CamStream* s = rig->stream(stream);
    DEVICE_OBJECT* bus = device->lowerDevice;

    device->lowerDevice = holding;
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(HoldingBus::count(), device->TransferCount);
    {
        platform::ClockSpeedScope fast(100);  // the 8 s limit
        EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
    }
    EXPECT_TRUE(debug.contains("StopIsoTransfers: stop handshake timed out"));
    EXPECT_EQ(s->streaming.load(), 0);

    // The transfers come back now, to a stopped stream.
    const uint64_t offered = g_packetsOffered.load();
    HoldingBus::giveBack();
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_packetsOffered.load(), offered);
    EXPECT_TRUE(IsoTransfersIdle(device, s));

    device->lowerDevice = bus;
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read r = submit();
    ASSERT_TRUE(WaitRead(rig->host(), r, 120));
    expectWholeFrame(r);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
    IoDeleteDevice(holding);
}

// ---- A wider alternate setting under a prepared stream ----

// The transfers are built while the stream is prepared, at the setting chosen then; a wider
// setting selected later (as a resume or a recovery may) must still find room for whole
// packets: the frames after it arrive whole, none lost to packets cut at their slot.
TEST(WiderSetting, SelectedUnderAPreparedStreamStillDeliversWholeFrames) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .speed = platform::usb::LinkSpeed::High});
    MinidriverConfig config;
    config.rawFrameSize = 400000;
    config.alternateSetting = 3;  // one 1024-byte packet a microframe
    StreamRig rig(camera, config);
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    sim::ApplyStartupState(camera, 640, 480);
    const ULONG frameBytes = 4 + 2 + 648 * 484;  // the first packet's header, the prefix, the samples
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HostStream* stream = rig.open(VideoFormat(640, 480, config.rawFrameSize, kFrameTime), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto readOne = [&](const char* when) {
        ASSERT_EQ(rig.host().setStreamState(stream, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<uint8_t> buffer(config.rawFrameSize);
        platform::streamclass::HostRequest* read =
            rig.host().submitRead(stream, buffer.data(), static_cast<ULONG>(buffer.size()));
        ASSERT_TRUE(rig.host().waitRequest(read, 30 * 10'000'000LL)) << when;
        EXPECT_EQ(rig.host().requestStatus(read), STATUS_SUCCESS) << when;
        EXPECT_EQ(rig.host().streamHeader(read).DataUsed, frameBytes) << when;
        ASSERT_EQ(rig.host().setStreamState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    };
    readOne("at the setting the stream was prepared with");

    CamDevice* device = rig.device();
    const USHORT narrow = device->interfaceInfo->Pipes[0].MaximumPacketSize;
    std::vector<uint8_t> copy(device->interfaceInfo->Length);
    std::memcpy(copy.data(), device->interfaceInfo, copy.size());
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(copy.data());
    info->AlternateSetting = 1;  // three 1024-byte packets a microframe
    ASSERT_EQ(SelectAlternateInterface(ContextFromDevice(device), info), STATUS_SUCCESS);
    ASSERT_NE(device->interfaceInfo->Pipes[0].MaximumPacketSize, narrow);
    readOne("after the wider setting");
    EXPECT_EQ(rig.host().closeStream(stream), STATUS_SUCCESS);
}

// ---- Read time-outs ----

// The class driver's time-out of a read: 9 s on the video stream, 4100 s on the still stream.
TEST_F(StreamFaultTest, ReadTimeOutsFollowTheStream) {
    MinidriverConfig config;
    config.sharedStillPipe = true;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HostStream* still = rig->open(VideoFormat(640, 480, frameSize, kFrameTime), &status, 1);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(still, nullptr);
    ASSERT_EQ(setState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(rig->host().setStreamState(still, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(frameSize);
    struct Case {
        HostStream* stream;
        ULONG seconds;
    };
    for (const Case& c : {Case{stream, 9}, Case{still, 4100}}) {
        platform::streamclass::HostRequest* read =
            rig->host().submitRead(c.stream, buffer.data(), static_cast<ULONG>(buffer.size()));
        ASSERT_FALSE(rig->host().isCompleted(read));
        EXPECT_EQ(rig->host().srb(read)->TimeoutOriginal, c.seconds);
        EXPECT_EQ(rig->host().srb(read)->TimeoutCounter, c.seconds);
    }
    EXPECT_EQ(rig->host().closeStream(still), STATUS_SUCCESS);
}

}  // namespace
