// The raw-frame callback on its own: only a whole frame of the started sensor size reaches the
// library and becomes a picture; short, long and headerless frames and buffers too small for
// the picture are dropped without touching the client's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "imaging/context.h"
#include "imaging/library.h"
#include "minidriver/control_set.h"
#include "minidriver/raw_frame.h"
#include "platform/registry.h"

namespace {

class RawFrameCallback : public ::testing::Test {
protected:
    void SetUp() override {
        platform::RegistryReset();
        ctx = std::make_unique<CameraContext>();
        LibDeviceHandle h = LibraryHandleOf(ctx.get());
        ASSERT_EQ(KV_Initialize(h, &ctx->library), 1);
        KV_StartRecord start{2, 2, 640, 480, 30, 3072, 1};
        ASSERT_EQ(KV_InitalLibEx(h, &ctx->library, &start), 1);
        ctx->formatCode = kFormatCodeI420High;
        ctx->resolutionCode = 0;
        raw.assign(2731008, 0x40);
    }
    void TearDown() override {
        KV_UnInitialize(LibraryHandleOf(ctx.get()), &ctx->library);
        platform::RegistryReset();
    }
    // The assembled length of a whole 640x480 sensor frame: header, prefix, samples and margins.
    static constexpr ULONG kWhole = 4 + 2 + 648 * 484;

    NTSTATUS call(ULONG assembled, std::vector<uint8_t>& out, ULONG* bytes) {
        *bytes = assembled;
        return CameraProcessRawFrame(nullptr, ctx.get(), nullptr, out.data(), static_cast<ULONG>(out.size()),
                                     raw.data(), static_cast<ULONG>(raw.size()), 100, bytes, assembled, 0);
    }

    std::unique_ptr<CameraContext> ctx;
    std::vector<uint8_t> raw;
};

TEST_F(RawFrameCallback, AWholeFrameBecomesAPicture) {
    std::vector<uint8_t> out(460800, 0xEE);
    ULONG bytes = 0;
    EXPECT_EQ(call(kWhole, out, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 460800u);
    EXPECT_EQ(ctx->parser.pictures, 1u);
    EXPECT_EQ(ctx->parser.drops, 0u);
}

TEST_F(RawFrameCallback, AnyOtherLengthIsDroppedUntouched) {
    struct Case {
        const char* name;
        ULONG assembled;
        size_t outBytes;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"short by one byte", kWhole - 1, 460800, STATUS_CANCELLED},
        {"short by a line", kWhole - 648, 460800, STATUS_CANCELLED},
        {"long by a line", kWhole + 648, 460800, STATUS_CANCELLED},
        {"header only", 4, 460800, STATUS_CANCELLED},
        {"not even a header", 3, 460800, STATUS_CANCELLED},
        {"more than the raw buffer", 2731009, 460800, STATUS_CANCELLED},
        {"client buffer too small", kWhole, 460799, STATUS_BUFFER_TOO_SMALL},
    };
    ULONGLONG drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(c.outBytes, 0xEE);
        ULONG bytes = 0;
        EXPECT_EQ(call(c.assembled, out, &bytes), c.status);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(out.size()));
        EXPECT_EQ(ctx->parser.drops, ++drops);
    }
    EXPECT_EQ(ctx->parser.pictures, 0u);
}

TEST_F(RawFrameCallback, LongerFormsOnlyForTheSensorsThatSendThem) {
    LibConfig* c = KV_GetContext(LibraryHandleOf(ctx.get()), &ctx->library)->Config;
    struct Case {
        ULONG sensorType;
        ULONG rawSize;
        bool fits;
    };
    const Case cases[] = {
        {74, 648 * 484 + 2, true},   {74, 648 * 486 + 2, false}, {74, 648 * 506 + 2, false},
        {71, 648 * 486 + 2, true},   {71, 648 * 485 + 2, false}, {67, 648 * 506 + 2, true},
        {67, 648 * 505 + 2, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.sensorType << " " << k.rawSize);
        c->SensorType = k.sensorType;
        EXPECT_EQ(RawFrameLengthFits(ctx.get(), k.rawSize), k.fits);
    }
}

// The frame works on a copy of the controls. What its routine reported (a white-balance gain)
// goes back; a value a request set while the frame was being made is not undone.
TEST_F(RawFrameCallback, FrameReportsGoBackWithoutUndoingARequest) {
    ControlSet taken;
    CopyControlsOut(ctx.get(), &taken);
    ControlSet after = taken;
    after.custom[4].CurVal = taken.custom[4].CurVal + 17;
    ctx->customSettings[9].CurVal = taken.custom[9].CurVal + 1;
    ctx->pictureControls[picture_control::Brightness].CurVal = 77;
    ReturnFrameReports(ctx.get(), taken, after);
    EXPECT_EQ(ctx->customSettings[4].CurVal, taken.custom[4].CurVal + 17);
    EXPECT_EQ(ctx->customSettings[9].CurVal, taken.custom[9].CurVal + 1);
    EXPECT_EQ(ctx->pictureControls[picture_control::Brightness].CurVal, 77);
}

TEST_F(RawFrameCallback, StagedPictureReachesTheClient) {
    std::vector<uint8_t> staging(kStagingBufferSize, 0x11);
    ctx->customSettings[18].Enable = 1;
    ctx->stagingBuffer = staging.data();
    std::vector<uint8_t> out(460800, 0xEE);
    ULONG bytes = 0;
    EXPECT_EQ(call(kWhole, out, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 460800u);
    // The library's first pictures after a start are its grey fill: that, not what the buffer
    // held, is what the client gets.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x80), static_cast<long>(out.size()));
    ctx->stagingBuffer = nullptr;
}

TEST_F(RawFrameCallback, StagingWithoutItsBufferDropsInsteadOfConverting) {
    ctx->customSettings[18].Enable = 1;
    ctx->stagingBuffer = nullptr;  // its allocation failed at initialisation
    std::vector<uint8_t> out(460800, 0xEE);
    ULONG bytes = 0;
    EXPECT_EQ(call(kWhole, out, &bytes), STATUS_CANCELLED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(ctx->parser.drops, 1u);
}

TEST_F(RawFrameCallback, OutputSizesFollowFormatAndResolution) {
    struct Case {
        ULONG format, resolution, w, h, bytes;
    };
    const Case cases[] = {
        {kFormatCodeI420High, 0, 0, 0, 460800},    {kFormatCodeRgb24High, 1, 0, 0, 304128},
        {kFormatCodeYuy2High, 3, 0, 0, 50688},     {kFormatCodeYuy2High, 8, 0, 0, 2621440},
        {kFormatCodeYuy2High, 10, 1280, 800, 2048000}, {kFormatCodeI420Full, 7, 0, 0, 720000},
        {kFormatCodeI420Full, 8, 0, 0, 0},         // 1280x1024 does not exist at full speed
        {0, 0, 0, 0, 0},                           // no format accepted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.resolution);
        EXPECT_EQ(OutputSizeOf(c.format, c.resolution, c.w, c.h), c.bytes);
    }
}

}  // namespace
