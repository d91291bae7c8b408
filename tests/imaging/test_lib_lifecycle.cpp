// Library context lifecycle: parameters, buffers, status values, library start and failures.
#include <gtest/gtest.h>

#include "imaging/kernels/kernels.h"
#include "imaging/library.h"
#include "imaging/snapshot/snap_routine.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/workitem.h"
#include "sensors/sensor_ops.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

// Start record for KV_InitalLibEx: the format code and frame size vary, while the frame rate of 30
// and packet size of 3072 are what a later test finds in the config after a start.
KV_StartRecord Start(ULONG formatCode, ULONG width = 640, ULONG height = 480) {
    return KV_StartRecord{2, formatCode, width, height, 30, 3072, 1};
}

// KV_Initialize prints its name first, reads the parameter key into the config, fills in defaults
// for absent values and writes the status values to the vendor key.
TEST(LibLifecycle, InitializeReadsParametersWithDefaultsAndWritesStatus) {
    LibBench bench;
    LibBench::SetParam("MPTest", 0x102);   // byte members keep the low byte
    LibBench::SetParam("SaDivitor", 7);
    LibBench::SetParam("DcOffset", 5);
    platform::DebugCapture dbg;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    EXPECT_EQ(dbg.lines().front(), "KV_Initialize");
    LibConfig* c = bench.config();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->MPTest, 2);
    EXPECT_EQ(c->SaDivitor, 7u);
    // SaBase is not set here, so 6 is its default; the fields from LensType down to SensorHeight
    // likewise show their defaults.
    EXPECT_EQ(c->SaBase, 6u);
    EXPECT_EQ(c->BrightOffset, 5);
    EXPECT_EQ(c->LensType, 12);
    EXPECT_EQ(c->GammaType, 1);
    EXPECT_EQ(c->SensorType, 36u);
    EXPECT_EQ(c->Timer1, 10u);
    EXPECT_EQ(c->Timer2, 90u);
    EXPECT_EQ(c->ImageSize, 1);
    EXPECT_EQ(c->SnapEnable, 1);
    EXPECT_EQ(c->SensorWidth, 640u);
    EXPECT_EQ(c->SensorHeight, 480u);
    // Initialization writes the status value Korvi03D as 1 and SURPRISE_REMOVAL as 0.
    EXPECT_EQ(LibBench::VendorValue("Korvi03D"), 1u);
    EXPECT_EQ(LibBench::VendorValue("SURPRISE_REMOVAL"), 0u);
    ULONG t1 = 0, t2 = 0;
    // KV_GetTimers returns the two timer defaults through the out pointers.
    EXPECT_EQ(KV_GetTimers(bench.handle(), &bench.block, &t1, &t2), 1);
    EXPECT_EQ(t1, 10u);
    EXPECT_EQ(t2, 90u);
}

// A second KV_Initialize on a live context keeps the same context, its buffers and the parameters
// read the first time, while resetting detection, streaming and the sensor size.
TEST(LibLifecycle, SecondInitializeKeepsParametersAndBuffers) {
    LibBench bench;
    LibBench::SetParam("CPU_TYPE", 2);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    LibContext* first = bench.context();
    UCHAR* ring = first->LineRing;
    bench.config()->SensorDetected = 0xFF;
    bench.config()->Streaming = 1;
    bench.config()->SensorWidth = 1280;
    // The changed CPU_TYPE must not be picked up by the second call.
    LibBench::SetParam("CPU_TYPE", 1);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    EXPECT_EQ(bench.context(), first);
    EXPECT_EQ(bench.context()->LineRing, ring);
    EXPECT_EQ(bench.config()->CpuType, 2u);
    // These runtime fields return to their start values: detection cleared, streaming off and the
    // width back to the 640 default.
    EXPECT_EQ(bench.config()->SensorDetected, 0);
    EXPECT_EQ(bench.config()->Streaming, 0u);
    EXPECT_EQ(bench.config()->SensorWidth, 640u);
}

// The shading map is allocated only when ShadeEnable equals 1; a value of 2 counts as off.
TEST(LibLifecycle, ShadeMapExistsExactlyWhenShadeEnableIsOne) {
    for (ULONG enable : {0u, 1u, 2u}) {
        LibBench bench;
        LibBench::SetParam("ShadeEnable", enable);
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        EXPECT_EQ(bench.context()->ShadeMap != nullptr, enable == 1) << enable;
    }
}

// ImageSize picks between a small and a large set of four buffers, and KV_GetBufferSizes reports
// the raw and image sizes that go with that set.
TEST(LibLifecycle, ImageSizeChoosesTheBufferSet) {
    struct Case {
        ULONG imageSize;
        bool large;
    };
    // 5 offers 1600 x 1200 like 6 and 7, and a 1600 x 1200 frame needs the large set.
    for (Case k : {Case{1, false}, Case{5, true}, Case{6, true}, Case{7, true}, Case{8, false}, Case{0x106, true}}) {
        LibBench bench;
        LibBench::SetParam("ImageSize", k.imageSize);
        const size_t before = platform::PoolOutstandingBytes(TAG_WDM);
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        // Subtracting the context, the four 256-byte tables and the three records from the pool
        // bytes leaves just the four buffers.
        const size_t buffers = platform::PoolOutstandingBytes(TAG_WDM) - before - sizeof(LibContext) -
                               4 * 256 - sizeof(SensorOps) - sizeof(LibConfig) - sizeof(GainRecord);
        // Large: 19456 + 3904512 + 8192 + 15360 = 3947520 bytes; small: 16384 + 2675712 + 7168 +
        // 12288 = 2711552 bytes.
        const size_t expected = k.large ? 19456 + 3904512 + 8192 + 15360 : 16384 + 2675712 + 7168 + 12288;
        EXPECT_EQ(buffers, expected) << k.imageSize;
        ULONG raw = 0, image = 0;
        ASSERT_EQ(KV_GetBufferSizes(bench.handle(), &bench.block, &raw, &image), 1);
        EXPECT_EQ(raw, k.large ? 3931136u : 2731008u) << k.imageSize;
        EXPECT_EQ(image, k.large ? 5896192u : 3933184u) << k.imageSize;
    }
}

// KV_UnInitialize prints its name, drops the context, returns every pool byte taken since before
// initialization (the shading map included) and zeroes the status values.
TEST(LibLifecycle, UnInitializeWritesStatusAndFreesEverything) {
    LibBench bench;
    const size_t before = platform::PoolOutstandingBytes(TAG_WDM);
    LibBench::SetParam("ShadeEnable", 1);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    platform::DebugCapture dbg;
    EXPECT_EQ(KV_UnInitialize(bench.handle(), &bench.block), 1);
    EXPECT_TRUE(dbg.contains("KV_UnInitialize"));
    EXPECT_EQ(bench.context(), nullptr);
    EXPECT_EQ(platform::PoolOutstandingBytes(TAG_WDM), before);
    EXPECT_EQ(LibBench::VendorValue("Korvi03D"), 0u);
    EXPECT_EQ(LibBench::VendorValue("StartPreview"), 0u);
    EXPECT_EQ(LibBench::VendorValue("Snap"), 0u);
}

// With RegVer 1 the status values go to the service key instead of the vendor key, and
// KV_SurpriseRemoval sets SURPRISE_REMOVAL to 1.
TEST(LibLifecycle, RegVerMovesStatusValuesIntoTheServiceKey) {
    LibBench bench;
    LibBench::SetParam("RegVer", 1);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    EXPECT_EQ(KV_SurpriseRemoval(bench.handle(), &bench.block), 1);
    EXPECT_EQ(LibBench::ServiceValue("Korvi03D"), 1u);
    EXPECT_EQ(LibBench::ServiceValue("SURPRISE_REMOVAL"), 1u);
    EXPECT_FALSE(LibBench::VendorValue("Korvi03D").has_value());
    EXPECT_FALSE(LibBench::VendorValue("SURPRISE_REMOVAL").has_value());
}

// KV_InitalLibEx maps the record's format code to OutFormat (1 to 0, 2 to 1, 3 to 3, and 5 or 0 to
// 2), and the kernel slots follow OutFormat.
TEST(LibLifecycle, InitalLibExMapsTheFormatCode) {
    struct Case {
        ULONG code;
        ULONG outFormat;
    };
    for (Case k : {Case{1, 0}, Case{2, 1}, Case{3, 3}, Case{5, 2}, Case{0, 2}}) {
        LibBench bench;
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        platform::DebugCapture dbg;
        KV_StartRecord start = Start(k.code);
        EXPECT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
        EXPECT_EQ(dbg.lines().front(), "KV_InitalLibEx");
        EXPECT_EQ(bench.config()->OutFormat, k.outFormat) << k.code;
        const SensorOps* ops = bench.context()->Ops;
        if (k.outFormat == 2) {
            // No conversion: the kernel slots keep routines that do nothing.
            EXPECT_EQ(ops->convertFull, &sensor_defaults::KernelNothing);
            EXPECT_EQ(ops->convertHalfFlip, &sensor_defaults::KernelNothing);
        }
        // OutFormats 0 and 1 both use the I420 kernels.
        if (k.outFormat == 0 || k.outFormat == 1) {
            EXPECT_EQ(ops->convertFull, &KV_RawToI420);
            EXPECT_EQ(ops->convertPaddedFlip, &KV_RawToI420PadFlip);
            EXPECT_EQ(ops->convertHalf, &KV_HalfToI420);
        }
        // OutFormat 3 uses the YUY2 kernels.
        if (k.outFormat == 3) {
            EXPECT_EQ(ops->convertFull, &KV_RawToYuy2);
            EXPECT_EQ(ops->convertFullFlip, &KV_RawToYuy2Flip);
            EXPECT_EQ(ops->convertHalfFlip, &KV_HalfToYuy2Flip);
        }
    }
}

// KV_InitalLibEx returns 0 and prints a failure line both before any context exists and when given
// a null start record.
TEST(LibLifecycle, InitalLibExWithoutContextOrRecordFails) {
    LibBench bench;
    KV_StartRecord start = Start(2);
    platform::DebugCapture dbg;
    EXPECT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 0);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    EXPECT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, nullptr), 0);
    EXPECT_EQ(dbg.count("KV_InitalLibEx Failed"), 2u);
}

// A library start copies the size, rate and packet size from the record, resets per-stream
// counters and gains, writes four bridge registers first in a fixed order and writes the preview
// status values.
TEST(LibLifecycle, LibraryStartResetsPerStreamStateAndWritesTheBridge) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    LibConfig* c = bench.config();
    // BridgeMode 12 is the value the fourth bridge write must carry to 0x8100.
    c->BridgeMode = 12;
    c->LibStarted = 1;
    c->BrightOffset = 9;
    c->ExposureSettle = 3;
    // A non-default white-balance gain that the start must put back to 256.
    bench.context()->Gains->WbGainR = 700;
    bench.device.clearLog();
    KV_StartRecord start = Start(2, 320, 240);
    ASSERT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
    // Only the first four bridge writes are checked, for address, value and order.
    const auto writes = bench.device.bridgeWrites();
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0], (std::pair<uint16_t, uint8_t>{0x8115, 0x00}));
    EXPECT_EQ(writes[1], (std::pair<uint16_t, uint8_t>{0x8114, 0xB0}));
    EXPECT_EQ(writes[2], (std::pair<uint16_t, uint8_t>{0x8160, 0xC0}));
    EXPECT_EQ(writes[3], (std::pair<uint16_t, uint8_t>{0x8100, 12}));
    EXPECT_EQ(c->OutWidth, 320u);
    EXPECT_EQ(c->OutHeight, 240u);
    EXPECT_EQ(c->FrameRate, 30u);
    EXPECT_EQ(c->PacketSize, 3072u);
    // Counters start at -1 and the luma error at -40; the BrightOffset of 9 and the ExposureSettle
    // of 3 set above are reset.
    EXPECT_EQ(c->FrameCount, -1);
    EXPECT_EQ(c->LumaError, -40);
    EXPECT_EQ(c->BrightOffset, 0);
    EXPECT_EQ(c->ExposureSettle, -1);
    EXPECT_EQ(c->FlipCode, -1);
    EXPECT_EQ(c->Gamma, 1u);  // a full start increments it once
    EXPECT_EQ(c->Streaming, 1u);
    EXPECT_EQ(bench.context()->Gains->WbGainR, 256u);
    EXPECT_EQ(bench.context()->Gains->AwbPeriod, 2u);
    EXPECT_EQ(bench.context()->Ops->LightFrequency, 2u);
    // AeWeight reads as an 8-wide grid: row 2, column 2 weighs 2, while entry 0 weighs 1.
    EXPECT_EQ(bench.context()->Ops->AeWeight[2 * 8 + 2], 2u);
    EXPECT_EQ(bench.context()->Ops->AeWeight[0], 1u);
    EXPECT_EQ(LibBench::VendorValue("BodyName2"), 29714u);
    // PreviewSize records the output width, 320.
    EXPECT_EQ(LibBench::VendorValue("PreviewSize"), 320u);
    EXPECT_EQ(LibBench::VendorValue("StartPreview"), 1u);

    platform::DebugCapture dbg;
    // KV_UnInitalLib prints its name, turns streaming off and clears StartPreview.
    EXPECT_EQ(KV_UnInitalLib(bench.handle(), &bench.block), 1);
    EXPECT_TRUE(dbg.contains("KV_UnInitalLib"));
    EXPECT_EQ(c->Streaming, 0u);
    EXPECT_EQ(LibBench::VendorValue("StartPreview"), 0u);
}

// With OutFormat 3 and a 1600 x 1200 frame, the YUY2 kernels are installed only when ImageSize
// gives the large set; otherwise both slots hold the routine that does nothing.
TEST(LibLifecycle, FrameTooWideForTheBufferSetLeavesTheKernelsIdle) {
    // A 1600-wide sensor frame needs the large buffers (ImageSize 6 or 7); with the small set the
    // kernels would write past the line ring and the rotating rows.
    for (ULONG imageSize : {1u, 6u}) {
        LibBench bench;
        LibBench::SetParam("ImageSize", imageSize);
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        LibConfig* c = bench.config();
        // MT9D111 installs no frame size of its own, so the 1600-wide frame stays; the
        // S5K4B1FX04 would choose its 800 x 600 frame with the small set.
        c->SensorType = 230;
        c->SensorWidth = 1600;
        c->SensorHeight = 1200;
        c->LibStarted = 1;
        // Format code 3 maps to OutFormat 3, the YUY2 path.
        KV_StartRecord start = Start(3, 1600, 1200);
        ASSERT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
        const SensorOps* ops = bench.context()->Ops;
        if (imageSize == 1) {
            EXPECT_EQ(ops->convertFull, &sensor_defaults::KernelNothing);
            EXPECT_EQ(ops->convertHalfFlip, &sensor_defaults::KernelNothing);
        } else {
            EXPECT_EQ(ops->convertFull, &KV_RawToYuy2);
            EXPECT_EQ(ops->convertHalfFlip, &KV_HalfToYuy2Flip);
        }
    }
}

// AgcGainType comes from the vendor key at library start; values above 10 and a missing value are
// both stored as 0.
TEST(LibLifecycle, AgcGainTypeOutsideZeroToTenIsStoredAsZero) {
    struct Case {
        std::optional<ULONG> registry;
        ULONG stored;
    };
    for (Case k : {Case{std::nullopt, 0}, Case{0, 0}, Case{4, 4}, Case{10, 10}, Case{11, 0}, Case{0xFFFFFFFFu, 0}}) {
        LibBench bench;
        if (k.registry) LibBench::SetVendor("AgcGainType", *k.registry);
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        bench.config()->LibStarted = 1;
        KV_StartRecord start = Start(2);
        ASSERT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
        EXPECT_EQ(bench.context()->Ops->AgcGainType, k.stored);
    }
}

TEST(LibLifecycle, EveryLibraryStartReadsGammaTypeAfreshWithItsDefault) {
    // A value left by an earlier start (the OV9650 at 1280 wide forces 0) does not stand in for
    // the registry: missing means 1, present means its low byte.
    struct Case {
        std::optional<ULONG> registry;
        UCHAR stored;
    };
    for (Case k : {Case{std::nullopt, 1}, Case{0, 0}, Case{0x103, 3}}) {
        LibBench bench;
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        // A leftover 0 in the config, which a missing registry value must not keep.
        bench.config()->GammaType = 0;
        if (k.registry) LibBench::SetParam("GammaType", *k.registry);
        KV_StartRecord start = Start(2);
        ASSERT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
        EXPECT_EQ(bench.config()->GammaType, k.stored);
    }
}

// KV_DspInit prints its entry line and the detected sensor name, rewrites SensorType from the
// detection, marks detection and library start, and sets a preview format without touching gamma
// or the preview status.
TEST(LibLifecycle, DspInitDetectsPreparesAndMarksTheLibraryStarted) {
    LibBench bench;
    LibBench::SetParam("SensorType", 46);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    platform::DebugCapture dbg;
    ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
    const auto lines = dbg.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "KV_DspInit 02");
    EXPECT_EQ(lines[1], "SENSOR_OV7670");
    LibConfig* c = bench.config();
    // The parameter 46 ends up as 74 after detection, the type that goes with the SENSOR_OV7670
    // line.
    EXPECT_EQ(c->SensorType, 74u);
    EXPECT_EQ(c->SensorDetected, 0xFF);
    EXPECT_EQ(c->LibStarted, 1u);
    EXPECT_EQ(c->OutWidth, 640u);
    EXPECT_EQ(c->OutFormat, 0u);
    EXPECT_EQ(c->BusMode, 2u);
    EXPECT_EQ(c->PacketSize, 1024u);
    EXPECT_EQ(c->FrameRate, 15u);
    EXPECT_EQ(c->Gamma, 0u);  // only a full start touches the tables
    EXPECT_EQ(LibBench::VendorValue("StartPreview"), 0u);
    EXPECT_FALSE(LibBench::VendorValue("BodyName2").has_value());
}

// KV_FrameTick counts each settle counter down by one and stops at -1, so 1 goes to 0, 0 goes to
// -1, and -1 stays.
TEST(LibLifecycle, SmallHelpersFollowTheContext) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    LibConfig* c = bench.config();
    c->ExposureSettle = 1;
    c->ClockSettle = 0;
    c->FlipSettle = -1;
    EXPECT_EQ(KV_FrameTick(bench.handle(), &bench.block), 1);
    EXPECT_EQ(c->ExposureSettle, 0);
    EXPECT_EQ(c->ClockSettle, -1);
    EXPECT_EQ(c->FlipSettle, -1);

    struct Case {
        ULONG sensor, width, height, rawSize;
    };
    // Sensor 74 adds 8 columns and 4 rows (648 x 484), and 231 does the same at 1600 x 1200 (1608
    // x 1204); 230 and 255 get 312336 whatever the size, and the argument 99 shows in no result.
    for (Case k : {Case{74, 640, 480, 648 * 484}, Case{231, 1600, 1200, 1608 * 1204}, Case{230, 1600, 1200, 312336},
                   Case{255, 640, 480, 312336}}) {
        c->SensorType = k.sensor;
        c->SensorWidth = k.width;
        c->SensorHeight = k.height;
        EXPECT_EQ(KV_SetRawFrameSize(bench.handle(), &bench.block, 99), 1);
        EXPECT_EQ(c->RawFrameSize, k.rawSize) << k.sensor;
    }
}

// KV_SaveState stops the button routine, waits until its thread is gone and disables snapshots;
// KV_RestoreState re-enables them and restarts the thread.
TEST(LibLifecycle, SaveStateStopsTheRoutineAndWaitsForItsEnd) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    LibConfig* c = bench.config();
    c->SnapItem = 1;
    // The thread flag must be up before saving, or there would be nothing to wait for.
    KV_StartButtonRoutine(bench.handle(), &bench.block);
    ASSERT_EQ(c->SnapThreadAlive, 1u);
    EXPECT_EQ(KV_SaveState(bench.handle(), &bench.block), 1);
    EXPECT_EQ(c->SnapThreadAlive, 0u);
    EXPECT_EQ(c->SnapEnable, 0);
    EXPECT_EQ(KV_RestoreState(bench.handle(), &bench.block), 1);
    EXPECT_EQ(c->SnapEnable, 1);
    EXPECT_EQ(c->SnapThreadAlive, 1u);
}

// 1 context + 4 tables + 3 records + 4 buffers + 1 shading map gives the 13 allocations, each of
// which is failed once.
TEST(LibLifecycle, AllocationFailureLeavesNoContextAndLaterCallsDoNothing) {
    // KV_Initialize allocates the context, four tables, three records and four buffers, and the
    // shading map: fail each of them in turn.
    for (unsigned long n = 1; n <= 13; ++n) {
        LibBench bench;
        LibBench::SetParam("ShadeEnable", 1);
        const size_t before = platform::PoolOutstandingBytes(TAG_WDM);
        platform::PoolFailNth(n, TAG_WDM);
        EXPECT_EQ(KV_Initialize(bench.handle(), &bench.block), 0) << n;
        // Faults are turned off before the follow-up calls, so that their results reflect only the
        // missing context.
        platform::PoolFaultsOff();
        EXPECT_EQ(bench.context(), nullptr) << n;
        // Each partial allocation must be released before KV_Initialize returns 0.
        EXPECT_EQ(platform::PoolOutstandingBytes(TAG_WDM), before) << n;

        platform::DebugCapture dbg;
        KV_StartRecord start = Start(2);
        EXPECT_EQ(KV_DspInit(bench.handle(), &bench.block), 0);
        EXPECT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 0);
        EXPECT_EQ(KV_UnInitalLib(bench.handle(), &bench.block), 0);
        EXPECT_EQ(KV_FrameTick(bench.handle(), &bench.block), 0);
        EXPECT_EQ(KV_GetBufferSizes(bench.handle(), &bench.block, nullptr, nullptr), 0);
        EXPECT_EQ(KV_SurpriseRemoval(bench.handle(), &bench.block), 0);
        EXPECT_EQ(KV_UnInitialize(bench.handle(), &bench.block), 0);
        // Of all these calls, only KV_InitalLibEx prints, first its entry line and then its
        // failure line, and none of them touches the device.
        EXPECT_EQ(dbg.lines(), (std::vector<std::string>{"KV_InitalLibEx", "KV_InitalLibEx Failed"}));
        EXPECT_TRUE(bench.device.log.empty());
    }
}

}  // namespace
