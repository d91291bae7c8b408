// Still frames from the video stream, the device event, and bulk and interrupt transfers: the
// bulk-fed stream, other drivers' own bulk reads and writes, and the interrupt read that raises
// the device event.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/bulk.h"
#include "framework/device_event.h"
#include "framework/stream_util.h"
#include "platform/clock.h"
#include "platform/irql.h"
#include "support/stream_fixture.h"

using namespace streamtest;

namespace {

// ---- Still frames on the shared pipe ----
//
// A packet's first byte says what the packet callback reports: 0x01 a frame starts here, 0x04
// the frame starting here goes to the still stream, 0x08 the frame being assembled is also a
// still frame. The payload is the rest of the packet.
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kToStill = 0x04;
constexpr uint8_t kAlsoStill = 0x08;

ULONG StillMarkedPacket(DEVICE_OBJECT*, PVOID, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                        USBD_ISO_PACKET_DESCRIPTOR* packet, PVOID payload, BOOLEAN* frameStart, ULONG* packetFlags,
                        ULONG* validDataOffset) {
    if (!payload || packet->Length == 0) return 0;
    const uint8_t mark = *static_cast<const uint8_t*>(payload);
    if (mark & kStart) *frameStart = TRUE;
    if (mark & kToStill) *packetFlags |= kPacketStillStart;
    if (mark & kAlsoStill) *packetFlags |= kPacketAlsoStill;
    *validDataOffset = 1;
    return packet->Length - 1;
}

ScriptedPacket Marked(uint8_t mark, std::vector<uint8_t> payload) {
    payload.insert(payload.begin(), mark);
    return ScriptedPacket{payload, USBD_STATUS_SUCCESS};
}

class StillTest : public StreamTest {
protected:
    // The video stream and the still stream sharing its pipe, both running, the camera sending
    // only empty packets until a test gives it a script.
    void startBoth() {
        MinidriverConfig config;
        config.rawFrameSize = 4096;
        config.processPacket = StillMarkedPacket;
        config.sharedStillPipe = true;
        config.options = CAM_OPTION_DEVICE_EVENTS;
        ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
        camera->holdScript();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        still = rig->open(VideoFormat(640, 480, frameSize, kFrameTime), &status, 1);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(rig->host().enableDeviceEvent(DEVICE_EVENT_SET_GUID, DEVICE_EVENT_ID, true), STATUS_SUCCESS);
        ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig->host().setStreamState(still, KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(rig->host().setStreamState(still, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(waitForSteadyStreaming());
    }
    Read submitStill(ULONG size) {
        Read r;
        r.buffer.assign(size, 0xCD);
        r.request = rig->host().submitRead(still, r.buffer.data(), size);
        return r;
    }
    void stopBoth() {
        EXPECT_EQ(rig->host().setStreamState(still, KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(rig->host().closeStream(still), STATUS_SUCCESS);
    }
    HostStream* still = nullptr;
};

// A frame flagged as also a still frame reaches the still request as a copy of the processed
// video frame, with the video request's status and byte count, and raises the device event.
TEST_F(StillTest, AlsoStillFrameIsCopiedToTheStillRequest) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    Read first = submit();
    Read second = submit();
    Read s = submitStill(2);
    camera->setScript({Marked(kStart | kAlsoStill, {0xA0, 0xA1, 0xA2}), Marked(0, {0xA3}),
                       Marked(kStart, {0xB0}), Marked(kAlsoStill, {0xB1}), Marked(kStart, {})});
    ASSERT_TRUE(WaitRead(rig->host(), first));
    EXPECT_EQ(status(first), STATUS_SUCCESS);
    ASSERT_EQ(header(first).DataUsed, 4u);
    // The still request was too small for the first frame: it stayed for the next still frame
    // (two bytes, flagged during the frame), which it receives with the video request's status
    // and byte count.
    ASSERT_TRUE(WaitRead(rig->host(), second));
    ASSERT_TRUE(WaitRead(rig->host(), s));
    EXPECT_EQ(rig->host().requestStatus(s.request), status(second));
    ASSERT_EQ(rig->host().streamHeader(s.request).DataUsed, header(second).DataUsed);
    ASSERT_EQ(header(second).DataUsed, 2u);
    EXPECT_EQ(s.buffer, (std::vector<uint8_t>{0xB0, 0xB1}));
    // Both flagged frames raised the device event.
    EXPECT_EQ(rig->host().deviceEventsSignalled(), 2u);
    stopBoth();
}

TEST_F(StillTest, StillStartFrameGoesToTheStillStreamAlone) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    Read s = submitStill(4096);
    Read video = submit();
    camera->setScript({Marked(kStart | kToStill, {0xC0, 0xC1}), Marked(kStart, {0xD0}), Marked(kStart, {})});
    ASSERT_TRUE(WaitRead(rig->host(), s));
    EXPECT_EQ(rig->host().requestStatus(s.request), STATUS_SUCCESS);
    ASSERT_EQ(rig->host().streamHeader(s.request).DataUsed, 2u);
    EXPECT_EQ(s.buffer[0], 0xC0);
    ASSERT_TRUE(WaitRead(rig->host(), video));
    ASSERT_EQ(header(video).DataUsed, 1u);
    EXPECT_EQ(video.buffer[0], 0xD0);
    EXPECT_EQ(rig->host().deviceEventsSignalled(), 0u);  // only a copied still frame raises it
    stopBoth();
}

// The still stream closes while every video frame is also a still frame: the video pipe's
// assembly and the frame thread's copy reach the still stream through the device, so the close
// must not free it under them, and the video stream goes on.
TEST_F(StillTest, StillStreamClosesWhileStillFramesFlow) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::vector<ScriptedPacket> script;
    for (uint8_t k = 0; k < 200; ++k) script.push_back(Marked(kStart | kAlsoStill, {k, k, k}));
    std::vector<Read> stills;
    for (int k = 0; k < 4; ++k) stills.push_back(submitStill(16));
    std::vector<Read> videos;
    for (int k = 0; k < 4; ++k) videos.push_back(submit());
    camera->setScript(std::move(script));
    ASSERT_TRUE(WaitRead(rig->host(), stills[0]));
    EXPECT_EQ(rig->host().setStreamState(still, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(rig->host().closeStream(still), STATUS_SUCCESS);
    // Every still request ended by the time the close returned.
    for (Read& r : stills) EXPECT_TRUE(WaitRead(rig->host(), r));
    for (Read& r : videos) ASSERT_TRUE(WaitRead(rig->host(), r));
    Read after = submit();
    camera->setScript({Marked(kStart | kAlsoStill, {0xE0}), Marked(kStart, {})});
    ASSERT_TRUE(WaitRead(rig->host(), after));
    EXPECT_EQ(status(after), STATUS_SUCCESS);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- A camera with bulk and interrupt endpoints ----
//
// Frames of kBulkFrame bytes come out of the bulk IN endpoint in 64-byte packets, the last one
// short; like a real device it cannot send a whole packet into a buffer that has room for less
// (the transfer ends in an overrun). The bulk OUT endpoint keeps what it is sent; the interrupt
// endpoint has one report per press.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kInterruptIn = 0x83;
constexpr ULONG kBulkPipe = 0, kInterruptPipe = 2;  // pipe 1, the bulk OUT, is reached only by a write
constexpr uint16_t kBulkPacket = 64;
constexpr ULONG kBulkFrame = 1000;

uint8_t FrameByte(uint64_t sequence, size_t i) {
    if (i < 4) return static_cast<uint8_t>(sequence >> (8 * i));
    return static_cast<uint8_t>(sequence * 7 + i);
}

class BulkCamera : public platform::usb::UsbFunction {
public:
    platform::usb::LinkSpeed linkSpeed() const override { return platform::usb::LinkSpeed::High; }
    platform::usb::ControlResult getDescriptor(UCHAR type, UCHAR, USHORT, std::span<UCHAR> out) override {
        std::vector<uint8_t> d;
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            d = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x4C, 0x7A, 0x02, 0x0C, 0, 1, 0, 0, 0, 1};
        } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 39, 0, 1, 1, 0, 0x80, 50,
                 9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0,
                 7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkIn, USB_ENDPOINT_TYPE_BULK, kBulkPacket, 0, 0,
                 7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkOut, USB_ENDPOINT_TYPE_BULK, kBulkPacket, 0, 0,
                 7, USB_ENDPOINT_DESCRIPTOR_TYPE, kInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 8, 0, 4};
        } else {
            return {USBD_STATUS_STALL_PID, 0};
        }
        const size_t n = std::min(d.size(), out.size());
        std::memcpy(out.data(), d.data(), n);
        return {USBD_STATUS_SUCCESS, static_cast<ULONG>(n)};
    }
    platform::usb::ControlResult controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<UCHAR>) override {
        return {USBD_STATUS_SUCCESS, 0};
    }
    USBD_STATUS setConfiguration(UCHAR) override { return USBD_STATUS_SUCCESS; }
    USBD_STATUS setInterface(UCHAR, UCHAR alternate) override {
        return alternate == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    }
    void isochronousIn(UCHAR, ULONGLONG, std::span<platform::usb::IsoPacketSlot> packets) override {
        for (auto& p : packets) p.status = USBD_STATUS_STALL_PID;
    }
    platform::usb::BulkResult bulkOrInterrupt(UCHAR endpoint, ULONGLONG, std::span<UCHAR> data) override {
        std::lock_guard lock(mutex);
        if (endpoint == kInterruptIn) {
            if (!reports || data.empty()) return {USBD_STATUS_SUCCESS, 0, true};
            --reports;
            data[0] = 0x01;
            return {USBD_STATUS_SUCCESS, 1, false};
        }
        if (endpoint == kBulkOut) {
            written.insert(written.end(), data.begin(), data.end());
            return {USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size()), false};
        }
        if (endpoint != kBulkIn) return {USBD_STATUS_STALL_PID, 0, false};
        // Whole packets while the frame lasts, then its short last packet.
        const size_t left = kBulkFrame - position;
        size_t n = std::min(data.size() - data.size() % kBulkPacket, left);
        if (n == 0) {
            if (left >= kBulkPacket || left > data.size()) return {USBD_STATUS_DATA_OVERRUN, 0, false};
            n = left;
        }
        for (size_t i = 0; i < n; ++i) data[i] = FrameByte(sequence, position + i);
        position += n;
        if (position == kBulkFrame) {
            position = 0;
            ++sequence;
        }
        return {USBD_STATUS_SUCCESS, static_cast<ULONG>(n), false};
    }

    std::mutex mutex;
    uint64_t sequence = 0;
    size_t position = 0;
    unsigned reports = 0;
    std::vector<uint8_t> written;
};

NTSTATUS SharedBulkPipe(DEVICE_OBJECT*, PVOID, USBD_INTERFACE_INFORMATION* info, USB_CONFIGURATION_DESCRIPTOR*,
                        ULONG pipeCount, USHORT* pipeConfig, USB_DEVICE_DESCRIPTOR*) {
    if (!info) return STATUS_SUCCESS;
    for (ULONG j = 0; j < pipeCount; ++j)
        pipeConfig[j] = j == kBulkPipe ? PipeConfigWord(PIPE_ROLE_SHARED_DATA, PIPE_ASSOC_BOTH)
                                       : PipeConfigWord(PIPE_ROLE_IGNORE, 0);
    return STATUS_SUCCESS;
}

// What a client driver's completion routine saw.
struct Completions {
    std::mutex mutex;
    std::vector<NTSTATUS> statuses;
    size_t count() {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
    static void Record(PVOID, PVOID context, NTSTATUS status) {
        auto* self = static_cast<Completions*>(context);
        std::lock_guard lock(self->mutex);
        self->statuses.push_back(status);
    }
};

template <typename F>
bool WaitUntil(F done, double seconds = 30) {
    const LONGLONG end = KeQueryInterruptTime() + static_cast<LONGLONG>(seconds * 1e7);
    LARGE_INTEGER step = RelativeMs(2);
    while (!done()) {
        if (KeQueryInterruptTime() > end) return false;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return true;
}

class BulkTest : public ::testing::Test {
protected:
    void SetUp() override {
        MinidriverConfig config;
        config.rawFrameSize = kBulkFrame;
        config.alternateSetting = 0;
        config.configure = SharedBulkPipe;
        config.options = CAM_OPTION_DEVICE_EVENTS;
        config.recovery = false;
        rig = std::make_unique<StreamRig>(camera, config);
        ASSERT_EQ(rig->plugIn(), STATUS_SUCCESS);
    }
    void TearDown() override { rig.reset(); }
    PVOID context() { return ContextFromDevice(rig->device()); }

    BulkCamera camera;
    std::unique_ptr<StreamRig> rig;
};

// The bulk-fed stream reads frame after frame into its two raw buffers and hands each to a
// waiting read through the raw-frame callback.
TEST_F(BulkTest, BulkFedStreamDeliversWholeFramesInOrder) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HostStream* stream = rig->open(VideoFormat(640, 480, kBulkFrame, kFrameTime), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(rig->stream(stream)->pipeKind, kPipeKindBulk);
    ASSERT_EQ(rig->host().setStreamState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<Read> reads(4);
    for (Read& r : reads) {
        r.buffer.assign(kBulkFrame, 0xCD);
        r.request = rig->host().submitRead(stream, r.buffer.data(), kBulkFrame);
    }
    ASSERT_EQ(rig->host().setStreamState(stream, KSSTATE_RUN), STATUS_SUCCESS);
    uint64_t previous = 0;
    for (size_t k = 0; k < reads.size(); ++k) {
        ASSERT_TRUE(WaitRead(rig->host(), reads[k]));
        ASSERT_EQ(rig->host().requestStatus(reads[k].request), STATUS_SUCCESS);
        ASSERT_EQ(rig->host().streamHeader(reads[k].request).DataUsed, kBulkFrame);
        const uint64_t sequence = reads[k].buffer[0] | reads[k].buffer[1] << 8;
        for (size_t i = 0; i < kBulkFrame; ++i) ASSERT_EQ(reads[k].buffer[i], FrameByte(sequence, i)) << i;
        if (k) {
            EXPECT_GT(sequence, previous);
        }
        previous = sequence;
    }
    ASSERT_EQ(rig->host().setStreamState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(rig->host().closeStream(stream), STATUS_SUCCESS);
}

// A client's bulk read: a length that is not a multiple of the packet ends with a packet read
// into the bounce buffer whose bytes land where they belong; a read longer than what the
// device has finishes at its short packet; nothing beyond the length is written.
struct ReadCase {
    const char* name;
    ULONG length;
    ULONG moved;
};
class ClientBulkRead : public BulkTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ClientBulkRead, BytesLandInPlaceAndNothingBeyond) {
    const ReadCase& k = GetParam();
    std::vector<uint8_t> buffer(k.length + 16, 0xEE);
    Completions done;
    ASSERT_EQ(BulkTransfer(context(), kBulkPipe, buffer.data(), k.length, Completions::Record, &done), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.statuses[0], STATUS_SUCCESS);
    for (ULONG i = 0; i < k.moved; ++i) ASSERT_EQ(buffer[i], FrameByte(0, i)) << i;
    for (size_t i = k.length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ClientBulkRead,
                         ::testing::Values(ReadCase{"TailBounced", 100, 100}, ReadCase{"WholePackets", 256, 256},
                                           ReadCase{"ShortPacketEndsIt", 2048, kBulkFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BulkTest, ClientTransfersAreCheckedAndDeferredAtDispatchLevel) {
    uint8_t buffer[64];
    Completions done;
    EXPECT_EQ(BulkTransfer(context(), 7, buffer, 64, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BulkTransfer(context(), kInterruptPipe, buffer, 64, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BulkTransfer(context(), kBulkPipe, nullptr, 64, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WaitDeviceEvent(context(), kBulkPipe, buffer, 64, nullptr, nullptr, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WaitDeviceEvent(context(), kInterruptPipe, buffer, 4, nullptr, nullptr, FALSE), STATUS_INVALID_PARAMETER);
    NTSTATUS deferred = STATUS_UNSUCCESSFUL;
    RunAtIrql(DISPATCH_LEVEL, [&] { deferred = BulkTransfer(context(), kBulkPipe, buffer, 64, Completions::Record, &done); });
    EXPECT_EQ(deferred, STATUS_PENDING);
    ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(buffer[4], FrameByte(0, 4));
}

// The interrupt read with repeat: one read pending at all times, the device event after each
// completion while an application has it enabled; cancelling reports STATUS_CANCELLED once.
TEST_F(BulkTest, InterruptReadRaisesTheDeviceEventUntilCancelled) {
    uint8_t report[8] = {};
    Completions done;
    ASSERT_EQ(WaitDeviceEvent(context(), kInterruptPipe, report, 8, Completions::Record, &done, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(WaitDeviceEvent(context(), kInterruptPipe, report, 8, nullptr, nullptr, TRUE), STATUS_INVALID_PARAMETER);
    {
        std::lock_guard lock(camera.mutex);
        camera.reports = 1;  // before any application listens: no event
    }
    ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(rig->host().deviceEventsSignalled(), 0u);
    ASSERT_EQ(rig->host().enableDeviceEvent(DEVICE_EVENT_SET_GUID, DEVICE_EVENT_ID, true), STATUS_SUCCESS);
    EXPECT_EQ(rig->device()->eventEnableCount, 1);
    {
        std::lock_guard lock(camera.mutex);
        camera.reports = 2;
    }
    ASSERT_TRUE(WaitUntil([&] { return done.count() == 3 && rig->host().deviceEventsSignalled() == 2; }));
    EXPECT_EQ(report[0], 0x01);
    ASSERT_EQ(CancelBulkTransfer(context(), kInterruptPipe), STATUS_SUCCESS);
    ASSERT_EQ(done.count(), 4u);
    EXPECT_EQ(done.statuses[3], STATUS_CANCELLED);
    ASSERT_EQ(rig->host().enableDeviceEvent(DEVICE_EVENT_SET_GUID, DEVICE_EVENT_ID, false), STATUS_SUCCESS);
    EXPECT_EQ(rig->device()->eventEnableCount, 0);
}

// Selecting the alternate setting again while an interrupt read waits holds it and puts it
// back on the new pipe handle: the next report still completes it, once.
TEST_F(BulkTest, InterfaceSelectionHoldsAndRestartsAWaitingTransfer) {
    uint8_t report[8] = {};
    Completions done;
    ASSERT_EQ(WaitDeviceEvent(context(), kInterruptPipe, report, 8, Completions::Record, &done, FALSE), STATUS_SUCCESS);
    CamDevice* device = rig->device();
    std::vector<uint8_t> info(device->interfaceInfoLength);
    std::memcpy(info.data(), device->interfaceInfo, info.size());
    ASSERT_EQ(SelectAlternateInterface(context(), reinterpret_cast<USBD_INTERFACE_INFORMATION*>(info.data())),
              STATUS_SUCCESS);
    EXPECT_EQ(done.count(), 0u);
    {
        std::lock_guard lock(camera.mutex);
        camera.reports = 1;
    }
    ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.statuses[0], STATUS_SUCCESS);
}

// A write request on the still stream goes out through the bulk OUT pipe and completes with
// the transfer's status.
TEST_F(BulkTest, StillStreamWriteGoesOutOnTheBulkPipe) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HostStream* video = rig->open(VideoFormat(640, 480, kBulkFrame, kFrameTime), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    HostStream* still = rig->open(VideoFormat(640, 480, kBulkFrame, kFrameTime), &status, 1);
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    platform::streamclass::HostRequest* w = rig->host().submitWrite(still, data.data(), 200);
    ASSERT_TRUE(rig->host().waitRequest(w, 300000000));
    EXPECT_EQ(rig->host().requestStatus(w), STATUS_SUCCESS);
    rig->host().releaseRequest(w);
    {
        std::lock_guard lock(camera.mutex);
        EXPECT_EQ(camera.written, data);
    }
    EXPECT_EQ(rig->host().closeStream(still), STATUS_SUCCESS);
    EXPECT_EQ(rig->host().closeStream(video), STATUS_SUCCESS);
}

}  // namespace
