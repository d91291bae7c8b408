// Still snapshots and raw dumps as files, and the button and indicator routines' life.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "imaging/library.h"
#include "imaging/snapshot/snap_routine.h"
#include "imaging/snapshot/snapshot_files.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "support/lib_fake_device.h"
#include "support/system_root_scope.h"

using testsupport::LibBench;
using testsupport::SystemRootScope;

namespace {

// One still format: its writer, frame size, the three header bytes expected before the frame, and
// the frame's byte count.
struct SnapCase {
    const char* name;
    OpSaveSnapshot writer;
    ULONG width, height;
    std::vector<uint8_t> header;
    size_t frameBytes;
};

class SnapshotWriter : public ::testing::TestWithParam<SnapCase> {};

// The writer is called with null first two arguments. The file must be exactly the header followed
// by the frame bytes, unconverted.
TEST_P(SnapshotWriter, WritesHeaderAndFrameAsDelivered) {
    SystemRootScope root;
    const SnapCase& k = GetParam();
    std::vector<UCHAR> frame(k.frameBytes);
    // A pattern that changes from byte to byte, so a shifted, truncated or reordered copy fails
    // the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<UCHAR>(i * 7);
    ASSERT_EQ(k.writer(nullptr, nullptr, frame.data(), k.width, k.height), STATUS_SUCCESS);
    auto file = root.read("KvSnap.pre");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 3 + k.frameBytes);
    EXPECT_EQ(std::vector<uint8_t>(file->begin(), file->begin() + 3), k.header);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), file->begin() + 3));
}

// Frame sizes: YUY2 at 2 bytes per pixel gives 640 x 480 x 2 = 614400 and 1600 x 1200 x 2 =
// 3840000; I420 at 1.5 gives 320 x 240 x 1.5 = 115200; RGB24 gives 160 x 120 x 3 = 57600.
INSTANTIATE_TEST_SUITE_P(
    Formats, SnapshotWriter,
    ::testing::Values(SnapCase{"Yuy2Vga", KV_SaveSnapYuy2, 640, 480, {0x03, 0x50, 0x3C}, 614400},
                      SnapCase{"Yuy2Uxga", KV_SaveSnapYuy2, 1600, 1200, {0x03, 0xC8, 0x96}, 3840000},
                      SnapCase{"I420Qvga", KV_SaveSnapI420, 320, 240, {0x01, 0x28, 0x1E}, 115200},
                      SnapCase{"Rgb24Qqvga", KV_SaveSnapRgb, 160, 120, {0x00, 0x14, 0x0F}, 57600}),
    [](const auto& info) { return std::string(info.param.name); });

// A BMP file has a 54-byte header: 'BM', little-endian width at byte 18, height at byte 22, and
// bits per pixel at byte 28, followed by the pixels.
TEST(SnapshotFiles, RgbStillAlsoBecomesABitmap) {
    SystemRootScope root;
    std::vector<UCHAR> frame(176 * 144 * 3, 0x5A);
    ASSERT_EQ(KV_SaveSnapRgb(nullptr, nullptr, frame.data(), 176, 144), STATUS_SUCCESS);
    auto bmp = root.read("KvSnap.bmp");
    ASSERT_TRUE(bmp);
    ASSERT_EQ(bmp->size(), 54 + frame.size());
    EXPECT_EQ((*bmp)[0], 'B');
    EXPECT_EQ((*bmp)[1], 'M');
    EXPECT_EQ((*bmp)[18] | (*bmp)[19] << 8, 176);
    EXPECT_EQ((*bmp)[22] | (*bmp)[23] << 8, 144);  // positive height: bottom-up, as delivered
    EXPECT_EQ((*bmp)[28], 24);
}

// A null frame fails with insufficient resources. The two raw dumps write exactly the byte count
// they are given, with no header.
TEST(SnapshotFiles, NoFrameIsInsufficientResourcesAndDumpsHaveNoHeader) {
    SystemRootScope root;
    EXPECT_EQ(KV_SaveSnapI420(nullptr, nullptr, nullptr, 320, 240), STATUS_INSUFFICIENT_RESOURCES);
    const std::vector<UCHAR> raw = {1, 2, 3, 4, 5};
    ASSERT_EQ(KV_DumpRaw(raw.data(), 5), STATUS_SUCCESS);
    ASSERT_EQ(KV_DumpRawCorrected(raw.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(root.read("snap.raw"), std::vector<uint8_t>({1, 2, 3, 4, 5}));
    EXPECT_EQ(root.read("snapCorrect.raw"), std::vector<uint8_t>({1, 2, 3, 4}));
    HANDLE h = nullptr;
    // A path that climbs out of SystemRoot through ".." is refused as an invalid name.
    EXPECT_EQ(KV_OpenFile(L"\\SystemRoot\\..\\escape", FALSE, &h), STATUS_OBJECT_NAME_INVALID);
}

// ---- the routines ----

ULONG Alive(LibConfig* c) { return __atomic_load_n(&c->SnapThreadAlive, __ATOMIC_ACQUIRE); }

// The parameter is the SnapItem value: 1 names the button routine and 2 the indicator routine.
class SnapRoutine : public ::testing::TestWithParam<ULONG> {
protected:
    // A started library with the routine SnapItem names running.
    void StartWith(ULONG item) {
        LibBench::SetParam("SnapItem", item);
        bench.device.pins = 0x40;  // button released
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
        // DspInit, not Initialize, starts the routine. After it the alive flag and the context's
        // routine pointer must both be set.
        ASSERT_EQ(Alive(bench.config()), 1u);
        ASSERT_NE(bench.context()->SnapRoutine, nullptr);
    }
    // Declared before the bench, so it is destroyed after it and still holds while the bench tears
    // down.
    platform::ClockSpeedScope fast{20};
    LibBench bench;
};

// A new initialisation of the library ends the old routine before anything else: the routine
// the next DSP start-up starts never runs beside it.
TEST_P(SnapRoutine, NewInitializationWaitsForTheOldRoutine) {
    StartWith(GetParam());
    // The second Initialize must have stopped and waited for the routine by the time it returns:
    // alive, active and the pointer are all cleared.
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    EXPECT_EQ(Alive(bench.config()), 0u);
    EXPECT_EQ(bench.config()->SnapRoutineActive, 0u);
    EXPECT_EQ(bench.context()->SnapRoutine, nullptr);
    ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
    EXPECT_EQ(Alive(bench.config()), 1u);
    EXPECT_EQ(KV_UnInitialize(bench.handle(), &bench.block), 1);  // stops and waits, then frees
}

// The state save stops and waits; the restore starts the routine again.
TEST_P(SnapRoutine, StateSaveStopsAndRestoreRestarts) {
    StartWith(GetParam());
    // After the save the routine must have ended and snapshots must be disabled.
    ASSERT_EQ(KV_SaveState(bench.handle(), &bench.block), 1);
    EXPECT_EQ(Alive(bench.config()), 0u);
    EXPECT_EQ(bench.config()->SnapEnable, 0);
    // Capture starts here, so only the restore's debug lines are seen.
    platform::DebugCapture dbg;
    ASSERT_EQ(KV_RestoreState(bench.handle(), &bench.block), 1);
    EXPECT_EQ(Alive(bench.config()), 1u);
    const bool announced = std::find(dbg.lines().begin(), dbg.lines().end(), "StartSnapRoutine") != dbg.lines().end();
    // Only the button item announces its start.
    EXPECT_EQ(announced, GetParam() == 1);
}

INSTANTIATE_TEST_SUITE_P(Items, SnapRoutine, ::testing::Values(1u, 2u),
                         [](const auto& info) { return info.param == 1 ? "Button" : "Indicator"; });

TEST(SnapRoutineStop, ButtonStopDropsAPendingStill) {
    platform::ClockSpeedScope fast{20};
    LibBench bench;
    LibBench::SetParam("SnapItem", 1);
    bench.device.pins = 0x40;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
    // A still is requested and the routine is stopped before it can serve the request, so the stop
    // itself must clear the request.
    KV_SetSnapshotRequest(bench.config(), 1);
    KV_StopSnapRoutine(bench.handle(), &bench.block);
    EXPECT_FALSE(KV_SnapshotRequested(bench.config()));
    EXPECT_EQ(Alive(bench.config()), 0u);
}

// With no SnapItem set, DspInit starts no routine.
TEST(SnapRoutineStop, NoRoutineWithoutSnapItem) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
    EXPECT_EQ(bench.context()->SnapRoutine, nullptr);
    EXPECT_EQ(Alive(bench.config()), 0u);
}

}  // namespace
