// The isochronous pipeline end to end: a scripted camera on the emulated bus, the stream class
// host, the framework and a test minidriver with the product packet callback. Frames are
// checked byte for byte against what the camera sent.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "framework/cam_stream.h"
#include "framework/iso.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "support/stream_device.h"
#include "support/stream_fixture.h"

using namespace streamtest;
using platform::streamclass::HostStream;

namespace {

class StreamPipelineTest : public StreamTest {};

// A packet callback for a frame that never ends: a packet that finds no read being assembled
// begins a frame, so the oldest waiting read becomes current and stays so. (A hole in the packet
// stream sends it back to the head of its queue; the next packet makes it current again.)
ULONG StartWhenIdleThenAppend(DEVICE_OBJECT*, PVOID, PVOID frameContext, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                              USBD_ISO_PACKET_DESCRIPTOR* packet, PVOID, BOOLEAN* frameStart, ULONG*, ULONG*) {
    if (!frameContext) *frameStart = TRUE;
    return packet->Length < 16 ? packet->Length : 16;
}
MinidriverConfig EndlessFrame() {
    MinidriverConfig config;
    config.rawFrameSize = 8192;
    config.processPacket = StartWhenIdleThenAppend;
    return config;
}

TEST_F(StreamPipelineTest, ConsecutiveFramesArriveByteExactWhileRequestsWait) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<Read> reads;
    for (int i = 0; i < 12; ++i) reads.push_back(submit());
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    uint64_t previous = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        ASSERT_TRUE(WaitRead(rig->host(), reads[i])) << i;
        const uint64_t sequence = expectWholeFrame(reads[i]);
        // Requests were waiting for every one of these frames: none may be skipped, and
        // several of them come from one transfer.
        if (i) {
            EXPECT_EQ(sequence, previous + 1) << i;
        }
        previous = sequence;
    }
    const auto frames = rig->minidriver().rawFrames();
    ASSERT_EQ(frames.size(), reads.size());
    for (const RawFrameCall& f : frames) {
        EXPECT_EQ(f.packetCount, 3u);
        EXPECT_EQ(f.assembledLength, camera->frameBytes());
        EXPECT_EQ(f.rawBufferSize, frameSize);
    }
    EXPECT_EQ(rig->minidriver().newFrameCalls.load(), reads.size());
    EXPECT_EQ(rig->minidriver().nullFrameContexts.load(), 0u);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamPipelineTest, FramesWithoutAWaitingRequestAreLostWholeNotDeliveredInPart) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    letTransfersPass(3);  // many frame starts find no request
    EXPECT_TRUE(rig->minidriver().rawFrames().empty());
    Read late = submit();
    ASSERT_TRUE(WaitRead(rig->host(), late));
    expectWholeFrame(late);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamPipelineTest, PayloadBeyondTheRawBufferIsDroppedAndTheFrameDeliveredWithWhatFitted) {
    // The raw buffer holds the first two packets but not the third; the parser lets the frame
    // run, so the framework's own bound is what stops the copy.
    MinidriverConfig config;
    config.rawFrameSize = 1024 + 1020 + 200;
    config.maxRawFrame = 1u << 30;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config, 1u << 16));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read r = submit(1u << 16);
    ASSERT_TRUE(WaitRead(rig->host(), r));
    EXPECT_EQ(status(r), STATUS_SUCCESS);
    ASSERT_EQ(header(r).DataUsed, 2044u);
    const uint64_t sequence = ScriptedCamera::SequenceOf(r.buffer.data());
    std::vector<uint8_t> expected = camera->expectedFrame(sequence);
    EXPECT_TRUE(std::equal(r.buffer.begin(), r.buffer.begin() + 2044, expected.begin()));
    EXPECT_EQ(r.buffer[2044], 0xCD);  // nothing written past what fitted
    const auto frames = rig->minidriver().rawFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].packetCount, 2u);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamPipelineTest, ScriptedFramesEachBeginAtAnEmptyPacketAndEndAtTheNext) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, MinidriverConfig{.rawFrameSize = 4096}));
    camera->holdScript();
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<Read> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(submit());
    ASSERT_NO_FATAL_FAILURE(waitForSteadyStreaming());
    auto packet = [](std::vector<uint8_t> bytes) { return ScriptedPacket{std::move(bytes), USBD_STATUS_SUCCESS}; };
    // Z | empty | A: [FF 01 00 00 a a] [FF 99 99 99 b b b] | empty | B: [FF 02 00 00 c] | empty | C: [FF 03 00 00]
    // Z has no frame start before it and is lost; every empty packet after a frame starts the
    // next one (with no payload of its own), so A, B and C land in the three reads, all in the
    // same transfer.
    camera->setScript({packet({0xFF, 9, 9, 9, 0x99}), packet({}), packet({0xFF, 1, 0, 0, 0xA1, 0xA2}),
                       packet({0xFF, 0x99, 0x99, 0x99, 0xB1, 0xB2, 0xB3}), packet({}), packet({0xFF, 2, 0, 0, 0xC1}),
                       packet({}), packet({0xFF, 3, 0, 0})});
    const std::vector<std::vector<uint8_t>> expected = {
        {0xFF, 1, 0, 0, 0xA1, 0xA2, 0xB1, 0xB2, 0xB3}, {0xFF, 2, 0, 0, 0xC1}, {0xFF, 3, 0, 0}};
    for (size_t i = 0; i < reads.size(); ++i) {
        ASSERT_TRUE(WaitRead(rig->host(), reads[i])) << i;
        EXPECT_EQ(status(reads[i]), STATUS_SUCCESS);
        const ULONG used = header(reads[i]).DataUsed;
        EXPECT_EQ(std::vector<uint8_t>(reads[i].buffer.begin(), reads[i].buffer.begin() + used), expected[i]) << i;
    }
    EXPECT_EQ(rig->minidriver().newFrameCalls.load(), 3u);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Two transfers through the packet loop by hand (the stream is prepared but paused, so nothing
// of it is on the bus): frame A begins at the end of the first and ends in the second, frame B
// follows. When the second transfer does not begin where the first ended, A has a hole and must
// not be delivered; its read takes B instead.
struct HoleCase {
    const char* name;
    ULONG gap;                              // (micro)frames between the two transfers
    std::vector<uint64_t> framesAssembled;  // sequences handed to the raw-frame callback
    ULONG dropped;                          // frames the dropped-frames count grows by
};

class PacketLoopHoleTest : public StreamTest, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(PacketLoopHoleTest, AFrameWithAHoleIsNeverDelivered) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, MinidriverConfig{.rawFrameSize = 4096}));
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<Read> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(submit());
    CamDevice* device = rig->device();
    CamStream* s = rig->stream(stream);
    const ULONG n = device->PacketsPerTransfer;
    ASSERT_GE(n, 8u);

    // Packets by index: empty, or data whose first byte is the header mark and bytes 1..3 the
    // frame sequence.
    using Packets = std::vector<std::pair<ULONG, std::vector<uint8_t>>>;
    auto data = [](uint8_t sequence, uint8_t fill) { return std::vector<uint8_t>{0xFF, sequence, 0, 0, fill, fill}; };
    auto run = [&](TransferRecord* t, ULONG startFrame, const Packets& packets) {
        auto& urb = static_cast<URB*>(t->dataUrb)->UrbIsochronousTransfer;
        urb.StartFrame = startFrame;
        for (ULONG i = 0; i < n; ++i) {
            urb.IsoPacket[i].Length = 0;
            urb.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
        for (const auto& [index, bytes] : packets) {
            std::copy(bytes.begin(), bytes.end(), t->dataArea + urb.IsoPacket[index].Offset);
            urb.IsoPacket[index].Length = static_cast<ULONG>(bytes.size());
        }
        AssembleTransfer(device, s, t);
    };
    // Z ends at n-5 (its end begins A for the first read); A: n-4 .. n-1, then packet 0 of the
    // second transfer; B: packets 2 and 3, ended by packet 4.
    run(&s->transfers[0], 1000, {{n - 6, data(9, 0x99)}, {n - 4, data(1, 0xA0)}, {n - 3, data(1, 0xA1)},
                                 {n - 2, data(1, 0xA2)}, {n - 1, data(1, 0xA3)}});
    run(&s->transfers[1], 1000 + n + GetParam().gap, {{0, data(1, 0xA4)}, {2, data(2, 0xB0)}, {3, data(2, 0xB1)}});

    const size_t delivered = GetParam().framesAssembled.size();
    for (size_t i = 0; i < delivered; ++i) ASSERT_TRUE(WaitRead(rig->host(), reads[i])) << i;
    std::vector<uint64_t> sequences;
    for (const RawFrameCall& f : rig->minidriver().rawFrames()) sequences.push_back(f.sequence);
    EXPECT_EQ(sequences, GetParam().framesAssembled);
    // The read that held A is not lost: it took B, or, without a hole, A itself.
    EXPECT_FALSE(rig->host().isCompleted(reads[delivered].request));
    EXPECT_NE(s->currentRequest, nullptr);
    // A, abandoned, is counted as dropped.
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped;
    std::memset(&dropped, 0xA5, sizeof dropped);
    ULONG bytes = 0;
    ASSERT_EQ(rig->host().streamProperty(stream, false, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                         &dropped, sizeof dropped, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(dropped.DropCount, GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(Transfers, PacketLoopHoleTest,
                         ::testing::Values(HoleCase{"Consecutive", 0, {1, 2}, 0}, HoleCase{"OneFrameApart", 1, {2}, 1},
                                           HoleCase{"ATransferApart", 256, {2}, 1}),
                         [](const ::testing::TestParamInfo<HoleCase>& info) { return std::string(info.param.name); });

TEST_F(StreamPipelineTest, StopWithTransfersInFlightCompletesEveryRequestOnceAndWellWithinTheLimit) {
    platform::DebugCapture debug;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, EndlessFrame()));
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);  // the reads wait before the first frame start
    std::vector<Read> reads;
    for (int i = 0; i < 5; ++i) reads.push_back(submit());
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    letTransfersPass(8);  // the first read is current by now, the others wait
    EXPECT_NE(rig->stream(stream)->currentRequest, nullptr);
    for (const Read& r : reads) EXPECT_FALSE(rig->host().isCompleted(r.request));
    const LONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
    const LONGLONG elapsed = KeQueryInterruptTime() - before;
    EXPECT_LT(elapsed, 8 * 10'000'000LL);  // the handshake ended; the 8 s limit was not reached
    EXPECT_FALSE(debug.contains("StopIsoTransfers: stop handshake timed out"));
    for (const Read& r : reads) {
        ASSERT_TRUE(rig->host().isCompleted(r.request));
        EXPECT_EQ(status(r), STATUS_CANCELLED);
        EXPECT_EQ(header(r).DataUsed, 0u);
    }
    CamStream* s = rig->stream(stream);
    EXPECT_EQ(s->streaming.load(), 0);
    EXPECT_TRUE(IsoTransfersIdle(rig->device(), s));
    EXPECT_EQ(rig->bus().pendingRequests(rig->physicalDevice()), 0u);
    // Nothing can go back to the bus after the stop: a transfer returns only through its
    // restart timer, and once the DPCs queued so far have run none is set.
    const uint64_t calls = camera->isoCalls();
    KeFlushQueuedDpcs();
    for (ULONG i = 0; i < rig->device()->TransferCount; ++i)
        EXPECT_EQ(s->transfers[i].restartTimer.Inserted, 0) << "transfer " << i;
    EXPECT_TRUE(IsoTransfersIdle(rig->device(), s));
    EXPECT_EQ(camera->isoCalls(), calls);
    // Every raw buffer went back to the pool.
    EXPECT_EQ(rig->device()->rawBufferCount, 5u);
    for (RawBufferNode* node = rig->device()->rawBufferList; node; node = node->next) EXPECT_EQ(node->freeFlag, 1u);
}

TEST_F(StreamPipelineTest, PauseCancelsCompletionsAndRunResumesThem) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read first = submit();
    ASSERT_TRUE(WaitRead(rig->host(), first));
    expectWholeFrame(first);

    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(rig->host().getStreamState(stream, &state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    // A paused stream keeps assembling frames, but every completion reports cancellation.
    Read paused = submit();
    ASSERT_TRUE(WaitRead(rig->host(), paused));
    EXPECT_EQ(status(paused), STATUS_CANCELLED);

    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(rig->host().getStreamState(stream, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);
    Read resumed = submit();
    ASSERT_TRUE(WaitRead(rig->host(), resumed));
    expectWholeFrame(resumed);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamPipelineTest, CancellingTheCurrentAndAQueuedRequest) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, EndlessFrame()));
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);  // the reads wait before the first frame start
    Read current = submit();
    Read queued = submit();
    Read last = submit();
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    letTransfersPass(4);
    CamStream* s = rig->stream(stream);
    ASSERT_NE(s->currentRequest, nullptr);

    rig->host().cancelRequest(queued.request);
    ASSERT_TRUE(rig->host().isCompleted(queued.request));
    EXPECT_EQ(status(queued), STATUS_CANCELLED);
    EXPECT_EQ(header(queued).DataUsed, 0u);

    rig->host().cancelRequest(current.request);
    ASSERT_TRUE(rig->host().isCompleted(current.request));
    EXPECT_EQ(status(current), STATUS_CANCELLED);
    EXPECT_FALSE(rig->host().isCompleted(last.request));

    // Both raw buffers are free again: two new reads take them without a new allocation.
    const ULONG buffers = rig->device()->rawBufferCount;
    Read again1 = submit();
    Read again2 = submit();
    EXPECT_EQ(rig->device()->rawBufferCount, buffers);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
    for (const Read* r : {&last, &again1, &again2}) {
        ASSERT_TRUE(rig->host().isCompleted(r->request));
        EXPECT_EQ(status(*r), STATUS_CANCELLED);
    }
}

TEST_F(StreamPipelineTest, CloseWithQueuedRequestsCancelsEachBeforeTheCloseEnds) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    camera->holdScript();  // only empty packets: nothing completes the reads
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<Read> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(submit());
    letTransfersPass(2);
    ASSERT_EQ(rig->host().closeStream(stream), STATUS_SUCCESS);
    for (const Read& r : reads) {
        ASSERT_TRUE(rig->host().isCompleted(r.request));
        EXPECT_EQ(status(r), STATUS_CANCELLED);
        EXPECT_EQ(header(r).DataUsed, 0u);
    }
    stream = nullptr;
}

TEST_F(StreamPipelineTest, SurpriseRemovalCancelsWaitingRequestsAndRefusesNewOnes) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    camera->holdScript();
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read waiting = submit();
    letTransfersPass(1);
    rig->bus().surpriseRemove(rig->physicalDevice());
    EXPECT_EQ(rig->host().surpriseRemoval(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitRead(rig->host(), waiting, 5));
    EXPECT_EQ(status(waiting), STATUS_CANCELLED);
    Read refused = submit();
    ASSERT_TRUE(rig->host().isCompleted(refused.request));
    EXPECT_EQ(status(refused), STATUS_CANCELLED);
}

std::atomic<int> g_recoveryRequests{0};
void CountRecovery(CamDevice*, CamStream*) { g_recoveryRequests++; }

TEST_F(StreamPipelineTest, FailedTransfersRestAndAskForRecovery) {
    g_recoveryRequests = 0;
    MinidriverConfig config;
    config.recovery = false;
    config.hostForwardsRemoval = false;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    SetRecoveryScheduler(CountRecovery);
    camera->holdScript();
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read waiting = submit();
    letTransfersPass(2);
    // The cable is pulled but nobody has told the driver yet: every transfer comes back with a
    // URB error, rests, and recovery is asked for; the watchdog asks again while it stays so.
    rig->bus().surpriseRemove(rig->physicalDevice());
    CamStream* s = rig->stream(stream);
    LARGE_INTEGER step = RelativeMs(10);
    for (int i = 0; i < 300 && g_recoveryRequests.load() < 2; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_GE(g_recoveryRequests.load(), 2);
    EXPECT_EQ(s->errorPending.load(), 1);
    EXPECT_TRUE(IsoTransfersIdle(rig->device(), s));
    EXPECT_EQ(rig->bus().pendingRequests(rig->physicalDevice()), 0u);
    EXPECT_EQ(rig->host().surpriseRemoval(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitRead(rig->host(), waiting, 5));
    EXPECT_EQ(status(waiting), STATUS_CANCELLED);
}

TEST_F(StreamPipelineTest, BasicCallbackFormTakesPayloadFromThePacketStart) {
    MinidriverConfig config;
    config.basicTable = true;
    // A late registration from inside Configure is refused: the form Configure was called in
    // stays the one in force (the pipe records are built for it).
    config.registerInConfigure = true;
    platform::DebugCapture debug;
    config.rawFrameSize = 8192;
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames, config));
    EXPECT_FALSE(IsExtendedForm(rig->device()));
    EXPECT_TRUE(debug.contains("RegisterExtendedCallbacks: refused outside device initialisation"));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Read r = submit();
    ASSERT_TRUE(WaitRead(rig->host(), r));
    EXPECT_EQ(status(r), STATUS_SUCCESS);
    // Without a valid-data offset each later packet's count is taken from its start: the
    // header stays in and the packet's last 4 bytes are left out.
    ASSERT_EQ(header(r).DataUsed, camera->frameBytes());
    const std::vector<uint8_t> secondHeader = {0xFF, 0xEE, 1, 0x77};
    EXPECT_TRUE(std::equal(secondHeader.begin(), secondHeader.end(), r.buffer.begin() + 1024));
    EXPECT_EQ(rig->minidriver().rawFrames().size(), 1u);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
