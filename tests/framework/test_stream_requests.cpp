// Read and control requests of a stream: refusals, stream states, presentation times with and
// without a master clock, the stream properties, time-outs and the raw buffer pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/stream.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "support/stream_fixture.h"

using namespace streamtest;

namespace {

class StreamRequestTest : public StreamTest {
protected:
    // Completes `n` reads one after another and returns their headers and frame information.
    struct Done {
        NTSTATUS status;
        KSSTREAM_HEADER header;
        KS_FRAME_INFO info;
    };
    std::vector<Done> readFrames(int n) {
        std::vector<Done> done;
        for (int i = 0; i < n; ++i) {
            Read r = submit();
            EXPECT_TRUE(WaitRead(rig->host(), r));
            done.push_back({status(r), header(r), rig->host().frameInfo(r.request)});
        }
        return done;
    }
};

TEST_F(StreamRequestTest, ReadsRefusedBeforeAnyFrame) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    // Stopped stream: completed at once, successfully, with nothing.
    Read stopped = submit();
    ASSERT_TRUE(rig->host().isCompleted(stopped.request));
    EXPECT_EQ(status(stopped), STATUS_SUCCESS);
    EXPECT_EQ(header(stopped).DataUsed, 0u);
    EXPECT_EQ(header(stopped).OptionsFlags, 0u);

    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // A buffer smaller than the format's image.
    Read small = submit(frameSize - 1);
    ASSERT_TRUE(rig->host().isCompleted(small.request));
    EXPECT_EQ(status(small), STATUS_INSUFFICIENT_RESOURCES);
    // Time-out counters: 9 seconds for the video stream, and the handler puts them back.
    Read waiting = submit();
    HW_STREAM_REQUEST_BLOCK* srb = rig->host().srb(waiting.request);
    EXPECT_EQ(srb->TimeoutOriginal, 9u);
    srb->TimeoutCounter = 0;
    RequestTimeout(srb);
    EXPECT_EQ(srb->TimeoutCounter, 9u);
    EXPECT_EQ(rig->host().closeStream(stream), STATUS_SUCCESS);
    ASSERT_TRUE(rig->host().isCompleted(waiting.request));
    EXPECT_EQ(status(waiting), STATUS_CANCELLED);
    stream = nullptr;
}

TEST_F(StreamRequestTest, StreamStatesAsTheClientSetsThem) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    struct Step {
        KSSTATE set;
        NTSTATUS setStatus;
        NTSTATUS getStatus;
        LONG streaming;
    };
    const Step steps[] = {
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, STATUS_SUCCESS, 0},
        {KSSTATE_PAUSE, STATUS_SUCCESS, STATUS_NO_DATA_DETECTED, 0},
        {KSSTATE_RUN, STATUS_SUCCESS, STATUS_SUCCESS, 1},
        {KSSTATE_RUN, STATUS_SUCCESS, STATUS_SUCCESS, 1},  // already streaming
        {KSSTATE_PAUSE, STATUS_SUCCESS, STATUS_NO_DATA_DETECTED, 1},
        {KSSTATE_STOP, STATUS_SUCCESS, STATUS_SUCCESS, 0},
        {static_cast<KSSTATE>(7), STATUS_NOT_IMPLEMENTED, STATUS_SUCCESS, 0},
    };
    KSSTATE recorded = KSSTATE_STOP;
    for (const Step& step : steps) {
        EXPECT_EQ(setState(step.set), step.setStatus) << step.set;
        if (NT_SUCCESS(step.setStatus)) recorded = step.set;  // a failed change records nothing
        KSSTATE state = KSSTATE_STOP;
        EXPECT_EQ(rig->host().getStreamState(stream, &state), step.getStatus) << step.set;
        EXPECT_EQ(state, recorded);
        EXPECT_EQ(rig->stream(stream)->streaming.load(), step.streaming) << step.set;
    }
}

// A run that cannot start (the device went away under a paused stream) leaves the stream
// paused, as the client sees it: not running, its waiting read still waiting until the close.
TEST_F(StreamRequestTest, FailedRunIsNotRecordedAsRunning) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Read waiting = submit();
    rig->bus().surpriseRemove(rig->physicalDevice());
    EXPECT_FALSE(NT_SUCCESS(setState(KSSTATE_RUN)));
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(rig->host().getStreamState(stream, &state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    EXPECT_EQ(rig->stream(stream)->streaming.load(), 0);
    rig->host().closeStream(stream);  // the device is gone: the close may report it
    stream = nullptr;
    ASSERT_TRUE(rig->host().isCompleted(waiting.request));
    EXPECT_EQ(status(waiting), STATUS_CANCELLED);
}

// The format is replaced (as the minidriver does through the framework's interface) while
// frames complete on the frame thread: every completion reads one whole format, the old or the
// new, and never a freed copy (the sanitizer build checks the latter).
TEST_F(StreamRequestTest, FormatReplacedWhileFramesCompleteIsReadWhole) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    constexpr LONGLONG kOther = 666666;
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done.load(); ++i) {
            KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(640, 480, frameSize, i % 2 ? kOther : kFrameTime);
            HW_STREAM_REQUEST_BLOCK srb{};
            srb.StreamObject = rig->host().streamObject(stream);
            srb.CommandData.OpenFormat = &format.DataFormat;
            ASSERT_TRUE(SetVideoFormat(nullptr, &srb));
        }
    });
    for (const Done& d : readFrames(20)) {
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        EXPECT_TRUE(d.header.Duration == kFrameTime || d.header.Duration == kOther) << d.header.Duration;
    }
    done = true;
    changer.join();
    ASSERT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamRequestTest, WithoutAMasterClockTimesAreZeroAndNotMarkedValid) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    for (const Done& d : readFrames(3)) {
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        EXPECT_EQ(d.header.PresentationTime.Time, 0);
        EXPECT_EQ(d.header.PresentationTime.Numerator, 1u);
        EXPECT_EQ(d.header.PresentationTime.Denominator, 1u);
        EXPECT_EQ(d.header.Duration, kFrameTime);
        EXPECT_EQ(d.header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT);
        EXPECT_EQ(d.info.PictureNumber, 0);
        EXPECT_EQ(d.info.DropCount, 0);
        EXPECT_EQ(d.info.dwFrameFlags, 0u);
        EXPECT_EQ(d.info.ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
    }
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamRequestTest, WithAMasterClockTimesCountFromTheStartAndNeverGoBack) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    ASSERT_EQ(rig->host().indicateMasterClock(stream, true), STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);  // from stop: a new clock start
    const LONGLONG clockBefore = KeQueryInterruptTime();
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<Done> done = readFrames(4);
    LONGLONG previous = 0;
    for (const Done& d : done) {
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        EXPECT_GE(d.header.PresentationTime.Time, previous);
        EXPECT_LE(d.header.PresentationTime.Time, KeQueryInterruptTime() - clockBefore);
        EXPECT_EQ(d.header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                                             KSSTREAM_HEADER_OPTIONSF_DURATIONVALID);
        EXPECT_EQ(d.info.PictureNumber, d.header.PresentationTime.Time / kFrameTime);
        previous = d.header.PresentationTime.Time;
    }
    // A clock that suddenly reads earlier: the next frame repeats the last time.
    rig->host().adjustMasterClock(-100'000'000LL);
    Done back = readFrames(1)[0];
    EXPECT_EQ(back.header.PresentationTime.Time, previous);
    rig->host().adjustMasterClock(0);

    // Pausing from run keeps counting; stop, pause and run start again near 0.
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Done kept = readFrames(1)[0];
    EXPECT_GE(kept.header.PresentationTime.Time, previous);
    ASSERT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const LONGLONG restart = KeQueryInterruptTime();
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    Done fresh = readFrames(1)[0];
    EXPECT_LE(fresh.header.PresentationTime.Time, KeQueryInterruptTime() - restart);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamRequestTest, StreamPropertiesAndMasterClockOnlyForTheVideoStream) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    KSALLOCATOR_FRAMING framing{};
    ULONG bytes = 0;
    ASSERT_EQ(rig->host().streamProperty(stream, false, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                         &framing, sizeof framing, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000003u);
    EXPECT_EQ(framing.PoolType, 1u);
    EXPECT_EQ(framing.Frames, 5u);
    EXPECT_EQ(framing.FrameSize, frameSize);
    EXPECT_EQ(framing.FileAlignment, 0u);

    // Filled with a mark first, so that the zero below is one the framework wrote.
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped;
    std::memset(&dropped, 0xA5, sizeof dropped);
    ASSERT_EQ(rig->host().streamProperty(stream, false, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                         &dropped, sizeof dropped, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, 48u);
    EXPECT_EQ(dropped.DropCount, 0);
    EXPECT_EQ(dropped.AverageFrameSize, frameSize);

    ULONG other = 0;
    EXPECT_EQ(rig->host().streamProperty(stream, false, KSPROPSETID_Connection, 1, &other, sizeof other, &bytes),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(rig->host().streamProperty(stream, false, KSCATEGORY_VIDEO, 0, &other, sizeof other, &bytes),
              STATUS_NOT_IMPLEMENTED);
}

// The minidriver's statuses reach the client as they were: a capture start that fails fails the
// open with its own status, and a capture stop that fails is what the close reports (after
// bandwidth has still been given back).
TEST_F(StreamRequestTest, CaptureStartAndStopStatusesReachTheClient) {
    MinidriverConfig config;
    bool failStart = true;
    config.startCapture = [&](PVOID) -> NTSTATUS { return failStart ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS; };
    config.stopCapture = [](PVOID) -> NTSTATUS { return STATUS_DEVICE_BUSY; };
    camera = std::make_unique<ScriptedCamera>(platform::usb::LinkSpeed::High, 1024, kSmallFrames);
    config.rawFrameSize = camera->frameBytes();
    frameSize = config.rawFrameSize;
    rig = std::make_unique<StreamRig>(*camera, config);
    ASSERT_EQ(rig->plugIn(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(rig->open(VideoFormat(640, 480, frameSize, kFrameTime), &status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);

    failStart = false;
    stream = rig->open(VideoFormat(640, 480, frameSize, kFrameTime), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(stream, nullptr);
    const uint64_t freesBefore = rig->minidriver().bandwidthFrees.load();
    EXPECT_EQ(rig->host().closeStream(stream), STATUS_DEVICE_BUSY);
    EXPECT_EQ(rig->minidriver().bandwidthFrees.load(), freesBefore + 1);
    stream = nullptr;
}

TEST_F(StreamRequestTest, DroppedFramesCountFramesNoReadWasWaitingFor) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    auto dropCount = [&] {
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped;
        std::memset(&dropped, 0xA5, sizeof dropped);
        ULONG bytes = 0;
        EXPECT_EQ(rig->host().streamProperty(stream, false, PROPSETID_VIDCAP_DROPPEDFRAMES,
                                             KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped, sizeof dropped, &bytes),
                  STATUS_SUCCESS);
        return dropped.DropCount;
    };
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    // Two whole transfers of 256 (micro)frames, five per camera frame, with no read waiting:
    // every frame that began in them is lost.
    // (The camera has served a transfer before the packet loop has seen it, so the count is
    // waited for, a transfer at a time.)
    ASSERT_NO_FATAL_FAILURE(letTransfersPass(3));
    for (int i = 0; i < 4 && dropCount() < 2 * 256 / 5; ++i) ASSERT_NO_FATAL_FAILURE(letTransfersPass(1));
    const LONGLONG lost = dropCount();
    EXPECT_GE(lost, 2 * 256 / 5);
    EXPECT_EQ(readFrames(1)[0].status, STATUS_SUCCESS);
    EXPECT_GE(dropCount(), lost);
    // A new run from stop counts afresh.
    ASSERT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(setState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(dropCount(), 0);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamRequestTest, RawBuffersAreReusedByExactSize) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    CamDevice* device = rig->device();
    UCHAR* a = GetRawBuffer(device, 1000);
    UCHAR* b = GetRawBuffer(device, 2000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const ULONG count = device->rawBufferCount;
    PutRawBuffer(device, a);
    UCHAR* c = GetRawBuffer(device, 999);  // a new size: a new buffer, never the free 1000-byte one
    EXPECT_NE(c, a);
    EXPECT_EQ(device->rawBufferCount, count + 1);
    EXPECT_EQ(GetRawBuffer(device, 1000), a);  // the same size again: reused
    EXPECT_EQ(device->rawBufferCount, count + 1);
    PutRawBuffer(device, c);
    PutRawBuffer(device, b);
    PutRawBuffer(device, nullptr);  // not in the pool: ignored

    // Streaming: after the first frames no read allocates.
    ASSERT_EQ(setState(KSSTATE_RUN), STATUS_SUCCESS);
    readFrames(2);
    const ULONG settled = device->rawBufferCount;
    readFrames(6);
    EXPECT_EQ(device->rawBufferCount, settled);
    EXPECT_EQ(setState(KSSTATE_STOP), STATUS_SUCCESS);

    // The 1000-byte buffer taken again above is never returned: uninitialisation frees it
    // anyway (the program's leak check sees to that) and says so.
    platform::DebugCapture debug;
    rig.reset();
    EXPECT_TRUE(debug.contains("FreeRawBufferPool: 1 raw buffers never returned"));
}

// A close while the stream's recovery is still queued waits for it, and the recovery's end wakes
// the close at once: the close would otherwise look again only after a second and say so.
TEST_F(StreamRequestTest, CloseWaitsForAPendingRecoveryAndEndsWithIt) {
    ASSERT_NO_FATAL_FAILURE(start(kSmallFrames));
    CamDevice* device = rig->device();
    const ULONG number = rig->stream(stream)->streamNumber;
    platform::DebugCapture debug;
    InterlockedIncrement(&device->recoveryCount[number]);  // a recovery queued and not yet run
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(rig->host().closeStream(stream), STATUS_SUCCESS);
        closed = true;
    });
    // The close has let go of the stream's opening and waits for the recovery.
    LARGE_INTEGER step = RelativeMs(1);
    for (int i = 0; i < 60000 && device->openCount[number] != 0; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_FALSE(closed.load());
    EndRecovery(device, number);
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(debug.contains("ReleaseStream: stream " + std::to_string(number) + " waiting for its recovery"));
    stream = nullptr;
}

}  // namespace
