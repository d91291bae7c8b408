// The camera's formats through the stream class host: the offered data ranges by bus speed and
// format list, the data intersection (sizes, intervals, buffers too small, malformed ranges),
// and which formats a stream can be opened with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "support/capture_fixture.h"

namespace {

using capturetest::CaptureTest;
using host::Subtype;

// One expected offered format, with its subtype and picture size, compared in list order.
struct Offer {
    Subtype subtype;
    uint32_t w, h;
};

// Uses the default camera configuration except for the bus link speed.
sim::CameraConfig Speed(bool high) {
    sim::CameraConfig c;
    c.speed = high ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
    return c;
}

// One parameter set: the name becomes the test name, the ImageSize library parameter selects the
// format list, and offers holds the expected formats in the order they must be offered.
struct RangeCase {
    const char* name;
    bool high;
    unsigned imageSize;
    std::vector<Offer> offers;
};

constexpr Subtype I = Subtype::I420, Y = Subtype::YUY2, R = Subtype::RGB24;

class OfferedRanges : public CaptureTest, public ::testing::WithParamInterface<RangeCase> {};

// ImageSize is set before plugIn; then each offered format must match its expected subtype and
// size in order, with both the sample size and the bitmap image size equal to the picture bytes of
// that subtype and size.
TEST_P(OfferedRanges, FollowTheFormatListOfTheBusSpeed) {
    const RangeCase& c = GetParam();
    capturetest::SetLibraryParameter("ImageSize", c.imageSize);
    plugIn(Speed(c.high));
    std::vector<host::OfferedFormat> offered;
    ASSERT_EQ(client->offeredFormats(&offered), STATUS_SUCCESS);
    ASSERT_EQ(offered.size(), c.offers.size());
    for (size_t i = 0; i < offered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(offered[i].subtype, c.offers[i].subtype);
        EXPECT_EQ(offered[i].width, c.offers[i].w);
        EXPECT_EQ(offered[i].height, c.offers[i].h);
        EXPECT_EQ(offered[i].sampleSize, host::PictureBytes(c.offers[i].subtype, c.offers[i].w, c.offers[i].h));
        EXPECT_EQ(offered[i].range.VideoInfoHeader.bmiHeader.biSizeImage, offered[i].sampleSize);
    }
}

const std::vector<Offer> kStd5 = {{R, 640, 480}, {R, 352, 288}, {R, 320, 240}, {R, 176, 144}, {R, 160, 120}};
// Builds offers of one subtype, keeping the order of the sizes.
std::vector<Offer> As(Subtype s, std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    std::vector<Offer> out;
    for (auto [w, h] : sizes) out.push_back({s, w, h});
    return out;
}
// Concatenates the parts in order, because the offered list is compared position by position.
std::vector<Offer> Cat(std::initializer_list<std::vector<Offer>> parts) {
    std::vector<Offer> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const std::vector<std::pair<uint32_t, uint32_t>> kFive = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};
// The full-speed order starts at 320x240 and puts 640x480 last, unlike kFive, which runs from
// largest to smallest.
const std::vector<std::pair<uint32_t, uint32_t>> kFullFive = {{320, 240}, {352, 288}, {176, 144}, {160, 120}, {640, 480}};

// ImageSize 1 is the default; at high speed it gives five RGB24, five I420 and six YUY2 formats,
// sixteen in all, the count the next test relies on.
INSTANTIATE_TEST_SUITE_P(
    Lists, OfferedRanges,
    ::testing::Values(
        RangeCase{"HighDefault", true, 1,
                  Cat({As(R, kFive), As(I, kFive), As(Y, {{1280, 1024}, {640, 480}, {352, 288}, {320, 240},
                                                          {176, 144}, {160, 120}})})},
        // The RGB24 record between them offers nothing while the library's list byte is 0.
        RangeCase{"FullDefault", false, 1, Cat({As(I, kFullFive), As(Y, kFullFive)})},
        RangeCase{"HighList0", true, 0, Cat({As(R, kFive), As(I, kFive)})},
        RangeCase{"FullList8", false, 8, As(I, kFive)},
        RangeCase{"HighList5", true, 5,
                  Cat({As(R, {{640, 480}, {352, 288}, {176, 144}, {160, 120}, {320, 240}}),
                       As(Y, {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}, {1280, 800}, {1280, 1024},
                              {1600, 1200}}),
                       As(I, kFive)})},
        RangeCase{"FullList3", false, 3, Cat({As(I, kFive), As(R, {{320, 240}, {352, 288}, {176, 144}, {160, 120}})})}),
    [](const auto& info) { return std::string(info.param.name); });

// Index 10 is the first YUY2 entry after five RGB24 and five I420 entries: 1280x1024 at 2 bytes a
// pixel is 2621440 bytes, and its rates are the template's rate divided by 307200 (640x480) pixels
// times 1280x1024, that is 480 x 1310720 = 629145600.
TEST_F(CaptureTest, RangesCarryTheScaledRatesOfTheirTemplate) {
    plugIn();
    std::vector<host::OfferedFormat> offered;
    ASSERT_EQ(client->offeredFormats(&offered), STATUS_SUCCESS);
    ASSERT_EQ(offered.size(), 16u);
    const KS_DATARANGE_VIDEO& sxga = offered[10].range;
    EXPECT_EQ(offered[10].subtype, Subtype::YUY2);
    EXPECT_EQ(sxga.DataRange.SampleSize, 2621440u);
    EXPECT_EQ(sxga.ConfigCaps.MaxBitsPerSecond, static_cast<LONG>(147456000u / 307200 * 1024 * 1280));
    EXPECT_EQ(sxga.ConfigCaps.MaxOutputSize.cx, 1280);
    EXPECT_EQ(sxga.VideoInfoHeader.dwBitRate, 147456000u / 307200 * 1024 * 1280);
    // Index 14 is the fifth YUY2 entry: 176 x 144 x 2 = 50688.
    EXPECT_EQ(offered[14].range.DataRange.SampleSize, 50688u);  // YUY2 176x144
    EXPECT_EQ(offered[0].range.VideoInfoHeader.bmiHeader.biBitCount, 24);
    EXPECT_EQ(offered[5].range.VideoInfoHeader.bmiHeader.biCompression, 0x30323449u);  // "I420"
}

// ---- Data intersection -------------------------------------------------------------------------

class Intersection : public CaptureTest {
protected:
    // The imported setting gives 640x480 its own rate list before plugIn; the I420 640x480 range
    // is then picked out of the offers.
    void SetUp() override {
        CaptureTest::SetUp();
        // The 640x480 entry of the high-speed frame-rate list: 30, 20, 15, 12, 10, 5 fps, the
        // rate in use at index 2.
        const std::string key = platform::DeviceKeyPath(0) + "\\Settings\\MulFrameRate\\HighSpeed\\Setting2";
        capturetest::ImportReg("[" + key + "]\n\"DimenX\"=dword:00000280\n\"DimenY\"=dword:000001e0\n" +
                               "\"FrSetp\"=hex:06,02,1e,14,0f,0c,0a,05,00,00,00,00\n");
        plugIn();
        std::vector<host::OfferedFormat> offered;
        ASSERT_EQ(client->offeredFormats(&offered), STATUS_SUCCESS);
        for (const auto& o : offered)
            if (o.subtype == Subtype::I420 && o.width == 640) vga = o.range;
        // vga stays zeroed if no such range was offered, so this check also proves it was found.
        ASSERT_EQ(vga.DataRange.FormatSize, sizeof(KS_DATARANGE_VIDEO));
    }
    KS_DATARANGE_VIDEO vga{};
};

TEST_F(Intersection, AnswersSizeQueryThenFormat) {
    uint32_t bytes = 0;
    // A query with no buffer reports the 152 bytes the answer needs, the same as the FormatSize it
    // will carry.
    EXPECT_EQ(client->intersect(vga, nullptr, 0, &bytes), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bytes, 152u);

    // One byte short: refused, and nothing written into the buffer at all.
    std::vector<uint8_t> buffer(152 + 16, 0xEE);
    EXPECT_EQ(client->intersect(vga, buffer.data(), 151, &bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(buffer.size()));

    // Exactly 152 bytes are written, leaving the 16 guard bytes after them; the I420 sample is 640
    // x 480 x 1.5 = 460800 bytes.
    EXPECT_EQ(client->intersect(vga, buffer.data(), 152, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 152u);
    EXPECT_EQ(std::count(buffer.begin() + 152, buffer.end(), 0xEE), 16);
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    std::memcpy(&f, buffer.data(), sizeof f);
    EXPECT_EQ(f.DataFormat.FormatSize, 152u);
    EXPECT_EQ(f.DataFormat.SampleSize, 460800u);
    EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biSizeImage, 460800u);
    EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biWidth, 640);
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.SubFormat, MEDIASUBTYPE_I420));
}

// Intervals are in 100 ns units: a request faster than the fastest listed rate gets 30 fps
// (333333), one slower than the slowest gets 5 fps (2000000), and one inside the list is kept.
TEST_F(Intersection, IntervalIsBoundedByTheSizesRates) {
    struct Case {
        LONGLONG asked, answered;
    };
    const Case cases[] = {
        {200000, 333333},    // 50 fps: the fastest listed rate, 30 fps
        {5000000, 2000000},  // 2 fps: the last listed rate, 5 fps, whatever the rate in use
        {666666, 666666},    // 15 fps lies inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        KS_DATARANGE_VIDEO r = vga;
        r.VideoInfoHeader.AvgTimePerFrame = c.asked;
        std::vector<uint8_t> out(152);
        uint32_t bytes = 0;
        ASSERT_EQ(client->intersect(r, out.data(), 152, &bytes), STATUS_SUCCESS);
        KS_DATAFORMAT_VIDEOINFOHEADER f;
        std::memcpy(&f, out.data(), sizeof f);
        EXPECT_EQ(f.VideoInfoHeader.AvgTimePerFrame, c.answered);
    }
}

// Each case changes one field of the offered range: mismatches give STATUS_NO_MATCH, a bitmap
// header that claims more than the range holds gives STATUS_INVALID_PARAMETER, and either way
// bytes is set back from 7 to 0 and no output byte is written.
TEST_F(Intersection, RefusesWhatItDoesNotOffer) {
    struct Case {
        const char* name;
        void (*change)(KS_DATARANGE_VIDEO&);
        NTSTATUS status;
    };
    const Case cases[] = {
        {"size not offered",
         [](KS_DATARANGE_VIDEO& r) {
             r.VideoInfoHeader.bmiHeader.biWidth = 800;
             r.VideoInfoHeader.bmiHeader.biHeight = 600;
         },
         STATUS_NO_MATCH},
        {"other subtype", [](KS_DATARANGE_VIDEO& r) { r.DataRange.SubFormat = KSDATAFORMAT_TYPE_VIDEO; }, STATUS_NO_MATCH},
        {"capabilities differ", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MaxOutputSize.cx = 1; }, STATUS_NO_MATCH},
        {"range shorter than a video range", [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize = 64; },
         STATUS_NO_MATCH},
        // The range has room for a 40-byte bitmap header only.
        {"bitmap header claims more", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 4000; },
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KS_DATARANGE_VIDEO r = vga;
        c.change(r);
        std::vector<uint8_t> out(4200, 0xEE);
        uint32_t bytes = 7;
        EXPECT_EQ(client->intersect(r, out.data(), static_cast<uint32_t>(out.size()), &bytes), c.status);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(out.size()));
    }
}

// ---- Opening the stream ------------------------------------------------------------------------

TEST_F(CaptureTest, OpenTakesOnlyOfferedWellFormedFormats) {
    plugIn();
    std::vector<uint8_t> good;
    ASSERT_EQ(client->chooseFormat(Subtype::YUY2, 320, 240, 30, &good), STATUS_SUCCESS);
    struct Case {
        const char* name;
        void (*change)(std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"size not offered", [](std::vector<uint8_t>& f) {
             reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data())->VideoInfoHeader.bmiHeader.biWidth = 330;
         }},
        {"image size wrong", [](std::vector<uint8_t>& f) {
             reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data())->VideoInfoHeader.bmiHeader.biSizeImage += 2;
         }},
        {"no frame interval", [](std::vector<uint8_t>& f) {
             reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data())->VideoInfoHeader.AvgTimePerFrame = 0;
         }},
        {"format shorter than its header", [](std::vector<uint8_t>& f) {
             // 100 is less than the 152 bytes that the format header itself takes.
             reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data())->DataFormat.FormatSize = 100;
         }},
        {"bitmap header past the format", [](std::vector<uint8_t>& f) {
             // The format has room for a 40-byte bitmap header only, so 41 runs past it.
             reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data())->VideoInfoHeader.bmiHeader.biSize = 41;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        c.change(f);
        EXPECT_EQ(client->open(f), STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(client->isOpen());
    }
    ASSERT_EQ(client->open(good), STATUS_SUCCESS);
    EXPECT_EQ(context()->resolutionCode, 2u);
    EXPECT_EQ(context()->formatCode, 29u);  // YUY2 at high speed
    // 320 x 240 x 2 bytes for YUY2.
    EXPECT_EQ(context()->averageFrameSize, 153600u);
    EXPECT_EQ(client->close(), STATUS_SUCCESS);
}

// ImageSize 5 offers YUY2 1280x800, a size the open maps to resolution code 10 and carries in the
// custom width and height.
TEST_F(CaptureTest, AnUnlistedSizeIsACustomResolution) {
    capturetest::SetLibraryParameter("ImageSize", 5);
    plugIn();
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(Subtype::YUY2, 1280, 800, 15, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    EXPECT_EQ(context()->resolutionCode, 10u);
    EXPECT_EQ(context()->customWidth, 1280u);
    EXPECT_EQ(context()->customHeight, 800u);
}

TEST_F(CaptureTest, FullSpeedOpensOnlyItsOwnFormats) {
    plugIn(Speed(false));
    std::vector<uint8_t> f;
    // 1280x1024 YUY2 appears only in the high-speed lists, so the full-speed choice finds no
    // match.
    EXPECT_EQ(client->chooseFormat(Subtype::YUY2, 1280, 1024, 15, &f), STATUS_NO_MATCH);
    ASSERT_EQ(client->chooseFormat(Subtype::I420, 176, 144, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    EXPECT_EQ(context()->formatCode, 18u);  // I420 at full speed
    EXPECT_EQ(context()->highSpeed, 0);
}

}  // namespace
