// Video from the virtual camera to the application through the whole stack: every sensor at
// every format its bus speed offers, stop and restart, and frames the camera gets wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/sync.h"
#include "support/capture_fixture.h"

namespace {

using capturetest::CaptureTest;
using host::Subtype;

// The luma of a picture: I420's first plane, YUY2's even bytes, RGB24's green.
std::vector<uint8_t> Luma(Subtype s, uint32_t w, uint32_t h, const std::vector<uint8_t>& p) {
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint8_t> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = s == Subtype::I420 ? p[i] : s == Subtype::YUY2 ? p[2 * i] : p[3 * i + 1];
    return y;
}

bool AllGrey(const std::vector<uint8_t>& p) {
    return std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0x80; });
}

// A picture of the lit chart: neither flat nor black nor white.
::testing::AssertionResult SanePicture(Subtype s, uint32_t w, uint32_t h, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> y = Luma(s, w, h, p);
    const double mean = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
    auto [lo, hi] = std::minmax_element(y.begin(), y.end());
    if (mean < 16 || mean > 240) return ::testing::AssertionFailure() << "mean luma " << mean;
    if (*hi - *lo < 40) return ::testing::AssertionFailure() << "luma spans only " << int(*lo) << ".." << int(*hi);
    return ::testing::AssertionSuccess();
}

class StreamTest : public CaptureTest {
protected:
    platform::DebugCapture debug;
    void plugInstalled(const std::string& sensor, bool high = true) {
        capturetest::ImportInstallation(sensor);
        sim::CameraConfig c;
        c.sensor = *sim::ParseSensorKind(sensor);
        c.speed = high ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
        plugIn(c);
    }
    // Collects `n` pictures (reads completed with a whole picture); fails on a read that
    // completes with anything else, or when none comes for 10 s of platform time.
    std::vector<std::vector<uint8_t>> pictures(size_t n) {
        std::vector<std::vector<uint8_t>> out;
        const LONGLONG end = KeQueryInterruptTime() + 60 * 10000000ll;
        uint64_t dropped = 0;
        while (out.size() < n) {
            host::Frame f;
            if (!client->next(&f, 10) || KeQueryInterruptTime() > end) {
                ADD_FAILURE() << "no picture after " << out.size() << " (" << dropped << " reads without one; camera sent "
                              << rig->camera().framesSent() << " frames, driver took " << FrameCount(&context()->parser.pictures)
                              << " and dropped " << FrameCount(&context()->parser.drops) << ")";
                // What the framework said about its transfers (the library's own lines left out).
                for (const std::string& l : debug.lines())
                    if (l.rfind("KV", 0) != 0 && l.rfind("SENSOR", 0) != 0) ADD_FAILURE() << l;
                break;
            }
            if (!NT_SUCCESS(f.status)) {  // a frame the driver dropped
                ++dropped;
                continue;
            }
            EXPECT_EQ(f.data.size(), client->imageSize());
            out.push_back(std::move(f.data));
        }
        return out;
    }
    // Pictures delivered while the camera sends `frames` more frames (at most 20 s of platform
    // time).
    uint64_t deliveredWhileCameraSends(uint64_t frames) {
        const uint64_t target = rig->camera().framesSent() + frames;
        const LONGLONG end = KeQueryInterruptTime() + 20 * 10000000ll;
        uint64_t delivered = 0;
        while (rig->camera().framesSent() < target && KeQueryInterruptTime() < end) {
            host::Frame f;
            if (client->next(&f, 1) && NT_SUCCESS(f.status) && !f.data.empty()) ++delivered;
        }
        EXPECT_GE(rig->camera().framesSent(), target) << "the camera stopped sending";
        return delivered;
    }
};

// Every sensor's camera at every format its high-speed list offers: each picture whole, the
// first four after the start the library's grey fill, then the lit scene. The MT9D111 has no
// sensor operations in the library, so every picture of it is the grey fill.
struct SensorCase {
    const char* sensor;
    bool scene;
};
class EverySensor : public StreamTest, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(EverySensor, DeliversEveryOfferedFormatAtHighSpeed) {
    plugInstalled(GetParam().sensor);
    std::vector<host::OfferedFormat> offered;
    ASSERT_EQ(client->offeredFormats(&offered), STATUS_SUCCESS);
    ASSERT_FALSE(offered.empty());
    for (const host::OfferedFormat& o : offered) {
        SCOPED_TRACE(std::string(host::SubtypeName(o.subtype)) + " " + std::to_string(o.width) + "x" +
                     std::to_string(o.height));
        std::vector<uint8_t> format;
        ASSERT_EQ(client->chooseFormat(o.subtype, o.width, o.height, 30, &format), STATUS_SUCCESS);
        ASSERT_EQ(client->open(format), STATUS_SUCCESS);
        ASSERT_EQ(client->imageSize(), host::PictureBytes(o.subtype, o.width, o.height));
        ASSERT_EQ(client->run(3), STATUS_SUCCESS);
        auto got = pictures(6);
        ASSERT_EQ(got.size(), 6u);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(AllGrey(got[i])) << "picture " << i;
        if (GetParam().scene) {
            EXPECT_TRUE(SanePicture(o.subtype, o.width, o.height, got[5]));
        } else {
            EXPECT_TRUE(AllGrey(got[5]));
        }
        ASSERT_EQ(client->stop(), STATUS_SUCCESS);
        ASSERT_EQ(client->close(), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, EverySensor,
                         ::testing::Values(SensorCase{"ov7660", true}, SensorCase{"ov7670", true},
                                           SensorCase{"ov7725", true}, SensorCase{"ov9650", true},
                                           SensorCase{"po1030", true}, SensorCase{"s5k4aafx", true},
                                           SensorCase{"s5k83afx", true}, SensorCase{"s5k4b1fx04", true},
                                           SensorCase{"soc360", true}, SensorCase{"mt9d111", false}),
                         [](const auto& info) { return std::string(info.param.sensor); });

// The sizes and formats that only the other "ImageSize" lists offer (800x600, 1024x768,
// 1280x800, 1600x1200; RGB24 at full speed), for one sensor of each pipeline. Each gives whole
// pictures of the format's size: the grey start-up pictures, then the scene; except the sizes its
// pipeline does not make, which give the grey pictures and then nothing (the library drops
// what it cannot make rather than hand out an untouched buffer).
struct ListCase {
    const char* sensor;
    unsigned imageSize;
    bool high;
    std::vector<std::string> notMade;  // "YUY2 1600x1200"
};
class OtherLists : public StreamTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(OtherLists, SizesBeyondTheDefaultListDeliver) {
    const ListCase& k = GetParam();
    capturetest::ImportInstallation(k.sensor);
    capturetest::SetLibraryParameter("ImageSize", k.imageSize);
    sim::CameraConfig c;
    c.sensor = *sim::ParseSensorKind(k.sensor);
    c.speed = k.high ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
    plugIn(c);
    std::vector<host::OfferedFormat> offered;
    ASSERT_EQ(client->offeredFormats(&offered), STATUS_SUCCESS);
    auto inDefaultList = [&](const host::OfferedFormat& o) {
        const bool small = o.width <= 640;
        if (!k.high) return o.subtype != Subtype::RGB24 && small;
        return small || (o.subtype == Subtype::YUY2 && o.width == 1280 && o.height == 1024);
    };
    int tried = 0;
    for (const host::OfferedFormat& o : offered) {
        if (inDefaultList(o)) continue;
        ++tried;
        const std::string name =
            std::string(host::SubtypeName(o.subtype)) + " " + std::to_string(o.width) + "x" + std::to_string(o.height);
        SCOPED_TRACE(name);
        const bool made = std::find(k.notMade.begin(), k.notMade.end(), name) == k.notMade.end();
        std::vector<uint8_t> format;
        ASSERT_EQ(client->chooseFormat(o.subtype, o.width, o.height, 30, &format), STATUS_SUCCESS);
        ASSERT_EQ(client->open(format), STATUS_SUCCESS);
        ASSERT_EQ(client->imageSize(), host::PictureBytes(o.subtype, o.width, o.height));
        ASSERT_EQ(client->run(3), STATUS_SUCCESS);
        auto got = pictures(made ? 6 : 4);
        ASSERT_EQ(got.size(), made ? 6u : 4u);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(AllGrey(got[i])) << "picture " << i;
        if (made) {
            EXPECT_TRUE(SanePicture(o.subtype, o.width, o.height, got[5]));
        } else {
            EXPECT_EQ(deliveredWhileCameraSends(8), 0u);
        }
        ASSERT_EQ(client->stop(), STATUS_SUCCESS);
        ASSERT_EQ(client->close(), STATUS_SUCCESS);
    }
    EXPECT_GT(tried, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, OtherLists,
    ::testing::Values(ListCase{"ov7670", 6, true, {"RGB24 800x600", "YUY2 1024x768", "YUY2 1600x1200"}},
                      ListCase{"ov7660", 5, true, {"YUY2 1600x1200"}},
                      ListCase{"ov9650", 6, true, {"YUY2 1600x1200"}},
                      ListCase{"s5k4aafx", 7, true, {}}, ListCase{"s5k4b1fx04", 6, true, {}},
                      ListCase{"po1030", 3, false, {}}),
    [](const auto& info) { return std::string(info.param.sensor) + "_ImageSize" + std::to_string(info.param.imageSize); });

// At full speed only the PO1030 has a picture to give (its own 320x240 pipeline).
struct FullSpeedCase {
    const char* sensor;
    bool delivers;
};
class FullSpeed : public StreamTest, public ::testing::WithParamInterface<FullSpeedCase> {};

TEST_P(FullSpeed, OnlyThePo1030Delivers) {
    plugInstalled(GetParam().sensor, false);
    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(Subtype::I420, 320, 240, 30, &format), STATUS_SUCCESS);
    ASSERT_EQ(client->open(format), STATUS_SUCCESS);
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    if (GetParam().delivers) {
        // Whole 320x240 pictures (their content is the library's, checked with the table above).
        EXPECT_EQ(pictures(6).size(), 6u);
    } else {
        // Frames arrive and are all dropped: no read ever completes with a picture.
        EXPECT_EQ(deliveredWhileCameraSends(12), 0u);
        EXPECT_GT(FrameCount(&context()->parser.drops), 0u);
    }
    client->stop();
}

INSTANTIATE_TEST_SUITE_P(Sensors, FullSpeed,
                         ::testing::Values(FullSpeedCase{"po1030", true}, FullSpeedCase{"ov7670", false},
                                           FullSpeedCase{"ov9650", false}),
                         [](const auto& info) { return std::string(info.param.sensor); });

// Capture starts with the open and stops with the close (the stream is prepared there): a stop
// and run again goes on with the running library, a close and open starts it afresh with its
// four grey pictures.
TEST_F(StreamTest, StopAndRestart) {
    plugInstalled("ov7670");
    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(Subtype::YUY2, 320, 240, 30, &format), STATUS_SUCCESS);
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        ASSERT_EQ(client->open(format), STATUS_SUCCESS);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(client->run(3), STATUS_SUCCESS);
            auto got = pictures(6);
            ASSERT_EQ(got.size(), 6u);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(AllGrey(got[i]), round == 0) << "picture " << i;
            EXPECT_TRUE(SanePicture(Subtype::YUY2, 320, 240, got[5]));
            ASSERT_EQ(client->stop(), STATUS_SUCCESS);
            EXPECT_EQ(client->outstanding(), 0u);
        }
        EXPECT_EQ(client->close(), STATUS_SUCCESS);
    }
}

// The dropped-frames property as an application reads it from the camera: frames that began
// while no read was waiting (lost in the framework, before the library) count with those the
// library rejected; the count starts again when the stream is run anew.
TEST_F(StreamTest, DroppedFramesPropertyCountsFramesNoReadWasWaitingFor) {
    plugInstalled("ov7670");
    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(Subtype::I420, 320, 240, 30, &format), STATUS_SUCCESS);
    ASSERT_EQ(client->open(format), STATUS_SUCCESS);
    auto dropped = [&] {
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S d;
        std::memset(&d, 0xA5, sizeof d);  // a mark, so that every value read is one the driver wrote
        ULONG bytes = 0;
        EXPECT_EQ(rig->host().streamProperty(client->stream(), false, PROPSETID_VIDCAP_DROPPEDFRAMES,
                                             KSPROPERTY_DROPPEDFRAMES_CURRENT, &d, sizeof d, &bytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(bytes, 48u);
        return d;
    };
    // One read, never posted again once it completes: the frames after it find none.
    ASSERT_EQ(client->run(1), STATUS_SUCCESS);
    const uint64_t target = rig->camera().framesSent() + 10;
    const LONGLONG end = KeQueryInterruptTime() + 20 * 10000000ll;
    LARGE_INTEGER step = RelativeMs(5);
    while (rig->camera().framesSent() < target && KeQueryInterruptTime() < end)
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    ASSERT_GE(rig->camera().framesSent(), target) << "the camera stopped sending";
    const KSPROPERTY_DROPPEDFRAMES_CURRENT_S lost = dropped();
    EXPECT_GE(lost.DropCount, 8);
    EXPECT_LE(lost.DropCount, static_cast<LONGLONG>(rig->camera().framesSent()));
    EXPECT_EQ(lost.AverageFrameSize, client->imageSize());

    ASSERT_EQ(client->stop(), STATUS_SUCCESS);
    // Read at once: three reads wait, so the new run has had no reason to drop a frame yet (on a
    // slow machine the frames while the pictures are collected may drop as many as the first run).
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    EXPECT_LT(dropped().DropCount, lost.DropCount);
    ASSERT_EQ(pictures(3).size(), 3u);
    ASSERT_EQ(client->stop(), STATUS_SUCCESS);
    EXPECT_EQ(client->close(), STATUS_SUCCESS);
}

// A new format for the open stream. Pictures of the old size that were on their way may still
// come; after the first of the new size every picture has it, and the library, started afresh
// for it, gives its four grey pictures and then the scene.
class FormatChange : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        plugInstalled("ov7670");
        // The minidriver hands a format to the framework only when it offers its pipe pause.
        ASSERT_NE(context()->framework.Version, 0u);
        ASSERT_EQ(client->chooseFormat(Subtype::I420, 640, 480, 30, &vga), STATUS_SUCCESS);
        ASSERT_EQ(client->chooseFormat(Subtype::YUY2, 320, 240, 30, &qvga), STATUS_SUCCESS);
        ASSERT_EQ(client->open(vga), STATUS_SUCCESS);
    }
    void expectNewPictures(const std::vector<uint8_t>& format) {
        KS_DATAFORMAT_VIDEOINFOHEADER f;
        std::memcpy(&f, format.data(), sizeof f);
        const KS_BITMAPINFOHEADER& b = f.VideoInfoHeader.bmiHeader;
        std::vector<std::vector<uint8_t>> got;
        const LONGLONG end = KeQueryInterruptTime() + 60 * 10000000ll;
        while (got.size() < 6 && KeQueryInterruptTime() < end) {
            host::Frame frame;
            ASSERT_TRUE(client->next(&frame, 10)) << "no frame after " << got.size() << " new pictures";
            if (!NT_SUCCESS(frame.status) || frame.data.empty()) continue;
            if (frame.data.size() != b.biSizeImage) {
                ASSERT_TRUE(got.empty()) << "a picture of " << frame.data.size() << " bytes after the new ones";
                continue;
            }
            got.push_back(std::move(frame.data));
        }
        ASSERT_EQ(got.size(), 6u);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(AllGrey(got[i])) << "picture " << i;
        const Subtype s = b.biCompression == 0 ? Subtype::RGB24 : b.biBitCount == 12 ? Subtype::I420 : Subtype::YUY2;
        EXPECT_TRUE(SanePicture(s, b.biWidth, b.biHeight, got[5]));
        EXPECT_EQ(context()->acceptedWidth, b.biWidth);
        EXPECT_EQ(context()->acceptedHeight, b.biHeight);
    }
    std::vector<uint8_t> vga, qvga;
};

TEST_F(FormatChange, WhileRunningThePipePausesAndCaptureRestarts) {
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    ASSERT_EQ(pictures(5).size(), 5u);
    // A proposal is only a question: the stream goes on as it was.
    EXPECT_EQ(client->proposeFormat(qvga), STATUS_SUCCESS);
    EXPECT_EQ(pictures(2).size(), 2u);
    ASSERT_EQ(client->setFormat(qvga), STATUS_SUCCESS);
    expectNewPictures(qvga);
    ASSERT_EQ(client->setFormat(vga), STATUS_SUCCESS);
    expectNewPictures(vga);
    EXPECT_EQ(client->stop(), STATUS_SUCCESS);
    EXPECT_EQ(client->outstanding(), 0u);
}

TEST_F(FormatChange, WhileStoppedTheNextRunHasIt) {
    ASSERT_EQ(client->setFormat(qvga), STATUS_SUCCESS);
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    expectNewPictures(qvga);
}

TEST_F(FormatChange, AFormatNotOfferedChangesNothing) {
    std::vector<uint8_t> odd = vga;
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    std::memcpy(&f, odd.data(), sizeof f);
    f.VideoInfoHeader.bmiHeader.biWidth = 600;
    f.VideoInfoHeader.bmiHeader.biSizeImage = 600 * 480 * 3 / 2;
    std::memcpy(odd.data(), &f, sizeof f);
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    EXPECT_EQ(client->proposeFormat(odd), STATUS_NO_MATCH);
    EXPECT_EQ(client->setFormat(odd), STATUS_NO_MATCH);
    // The pictures keep the open format (pictures() checks their size).
    EXPECT_EQ(pictures(6).size(), 6u);
}

// Frames the camera gets wrong never reach the application as a picture.
struct BadFrameCase {
    const char* name;
    int32_t lengthDelta;
    double corruptHeaderRate;
    bool reachesCallback;  // the frame is assembled and refused by the raw-frame callback
};
class BadFrames : public StreamTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrames, AreDroppedNeverDelivered) {
    plugInstalled("ov7670");
    sim::FaultPlan plan;
    plan.frameLengthDelta = GetParam().lengthDelta;
    plan.corruptHeaderRate = GetParam().corruptHeaderRate;
    rig->camera().faults().set(plan);
    std::vector<uint8_t> format;
    ASSERT_EQ(client->chooseFormat(Subtype::I420, 640, 480, 30, &format), STATUS_SUCCESS);
    ASSERT_EQ(client->open(format), STATUS_SUCCESS);
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    uint64_t delivered = deliveredWhileCameraSends(10);
    if (GetParam().reachesCallback) {
        // On a loaded machine some frames find no read waiting and are lost before the
        // callback: the camera goes on sending until five have been refused there (or 60 more
        // frames came).
        for (int i = 0; i < 12 && FrameCount(&context()->parser.drops) < 5; ++i) delivered += deliveredWhileCameraSends(5);
        EXPECT_GE(FrameCount(&context()->parser.drops), 5u);
    }
    EXPECT_EQ(delivered, 0u);
    client->stop();
    // The same stream delivers again once the camera sends whole frames.
    rig->camera().faults().set(sim::FaultPlan{});
    ASSERT_EQ(client->run(3), STATUS_SUCCESS);
    EXPECT_EQ(pictures(5).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Faults, BadFrames,
                         ::testing::Values(BadFrameCase{"Short", -100, 0, true}, BadFrameCase{"Long", 648, 0, true},
                                           BadFrameCase{"CorruptFirstHeader", 0, 1.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
