// The library context: all of the image library's state for one camera, and the three records
// attached to it (config record, sensor ops table, gain record). The minidriver owns a library
// block whose first word points to the context and passes handle and block to every library
// routine; KV_GetContext turns the pair into the context (null: the library is not initialised
// and every routine returns at once).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "imaging/colour_state.h"
#include "imaging/device_handle.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/tables/tone_curves.h"
#include "platform/sync.h"
#include "platform/types.h"

struct LibContext;
struct LibConfig;
struct GainRecord;
struct SensorOps;
struct ExposureEntry;  // clock divider, shutter lines, gain; tables end with divider 0xFF

// The small block inside the minidriver's device context. Only its first word is the library's.
struct LibBlock {
    LibContext* context;
};

inline LibContext* KV_GetContext(LibDeviceHandle /*handle*/, LibBlock* block) {
    return block ? block->context : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Buffer sizes. ImageSize 6 or 7 selects the large set (sensors beyond 1280 x 1024).
namespace libsize {
constexpr size_t ShadeMap = 2665472;
constexpr size_t LineRingSmall = 16384, LineRingLarge = 19456;
constexpr size_t WorkFrameSmall = 2675712, WorkFrameLarge = 3904512;
constexpr size_t RowBuf5Small = 7168, RowBuf5Large = 8192;
constexpr size_t RowBuf9Small = 12288, RowBuf9Large = 15360;
constexpr size_t RawLut = 256;
constexpr size_t RawFrameBufferSmall = 2731008, RawFrameBufferLarge = 3931136;
constexpr size_t ImageBufferSmall = 3933184, ImageBufferLarge = 5896192;

constexpr size_t RingPhaseWords = 25;   // five phases x five line offsets
constexpr size_t MaxLines = 1664;       // source / output luma lines
constexpr size_t MaxChromaLines = 864;  // output chroma lines
constexpr size_t MaxScaleColumns = 1664;  // widest output 1600 plus margins
constexpr size_t ShadeRows = 1664;

// Per-kernel work rows, carved up by the kernels and the scalers as they need.
constexpr size_t WorkRowBytes = 4096;
constexpr size_t WorkRows = 64;

// Every ImageSize whose format lists offer 1600 x 1200 (5, 6, 7; the byte value counts) takes
// the large set: a 1600 x 1200 frame does not fit the small buffers.
constexpr bool LargeSet(unsigned imageSize) {
    const unsigned b = imageSize & 0xFF;
    return b == 5 || b == 6 || b == 7;
}
constexpr size_t LineRing(unsigned imageSize) { return LargeSet(imageSize) ? LineRingLarge : LineRingSmall; }
constexpr size_t WorkFrame(unsigned imageSize) { return LargeSet(imageSize) ? WorkFrameLarge : WorkFrameSmall; }
constexpr size_t RowBuf5(unsigned imageSize) { return LargeSet(imageSize) ? RowBuf5Large : RowBuf5Small; }
constexpr size_t RowBuf9(unsigned imageSize) { return LargeSet(imageSize) ? RowBuf9Large : RowBuf9Small; }
}  // namespace libsize

// ---------------------------------------------------------------------------------------------
// Operation signatures. Every operation takes the device handle and the library block first.
using LibHandle = LibDeviceHandle;

// The conversion kernels and their dispatchers: width, height, destination, source, mode flag,
// saturation level (unused by the kernels), sharpness level. They return 1.
using KV_KernelFn = int (*)(LibHandle handle, LibBlock* block, ULONG width, ULONG height,
                            UCHAR* destination, const UCHAR* source, ULONG mode, LONG saturation,
                            LONG sharpness);

using OpStepExposure = int (*)(LibHandle, LibBlock*, SensorOps* ops, GainRecord* gains, LONG lumaError);
using OpStepWhiteBalance = void (*)(LibHandle, LibBlock*, LibConfig* config, SensorOps* ops, GainRecord* gains);
using OpResetExposure = void (*)(LibHandle, LibBlock*, SensorOps* ops, LibConfig* config, GainRecord* gains);
using OpApplyDebugExposure = void (*)(LibHandle, LibBlock*, LONG luma);
using OpPlain = void (*)(LibHandle, LibBlock*);
using OpIsStatisticsFrame = int (*)(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
using OpGetExposureTarget = LONG (*)(LibHandle, LibBlock*, LONG brightness);
using OpUpdateColorTables = void (*)(LibHandle, LibBlock*, LibConfig* config, GainRecord* gains);
using OpRawInPlace = int (*)(LibHandle, LibBlock*, UCHAR* raw, ULONG width, ULONG height);
using OpWithOps = void (*)(LibHandle, LibBlock*, SensorOps* ops);
using OpSetColorMatrix = void (*)(LibHandle, LibBlock*, LONG value);
using OpMeasure = int (*)(LibHandle, LibBlock*, GainRecord* gains, const UCHAR* raw);
// Sensor frame routine: brightness, saturation, sharpness, the constant 2, gamma, custom block 1,
// custom block 0, raw size, raw data, out buffer, orientation (custom 2), low light (custom 7).
// The low half of the result is 1 when a frame was produced, 0 when it was dropped.
using OpProcessFrame = ULONGLONG (*)(LibHandle, LibBlock*, LONG brightness, LONG saturation,
                                     LONG sharpness, LONG two, LONG gamma, LONG custom1,
                                     LONG custom0, ULONG rawSize, UCHAR* raw, UCHAR* out,
                                     LONG orientation, LONG custom7);
using OpSaveSnapshot = NTSTATUS (*)(LibHandle, LibBlock*, const UCHAR* out, ULONG width, ULONG height);
using OpSetWhiteBalancePreset = void (*)(LibHandle, LibBlock*, SensorOps* ops, GainRecord* gains, ULONG preset);

// ---------------------------------------------------------------------------------------------
// Sensor ops table: exposure state, then 33 operation slots in their fixed order. A slot always
// holds a routine after KV_Initialize; callers never test for emptiness.
struct SensorOps {
    UCHAR ClockDivider;
    USHORT ExposureGain;
    ULONG Shutter;
    ULONG LightFrequency;  // 0 none, 1 50 Hz, 2 60 Hz
    LONG ExposureIndex;
    LONG ExposureCount;
    ULONG AgcGainType;     // 0..10
    std::array<ULONG, 64> AeWeight;  // 8 x 8, row-major
    ULONG MeanWindowLuma;
    ULONG GainWritten;
    ULONG ClockWritten;
    ULONG AeSettled;
    const ExposureEntry* ExposureTable;
    ULONG AutoExposure;
    LONG ExposureMin;
    LONG ExposureMax;
    LONG ExposureValue;
    LONG LowLightIndex;

    OpStepExposure stepExposure;              // 1
    OpStepWhiteBalance stepWhiteBalance;      // 2
    OpResetExposure resetExposure;            // 3
    OpApplyDebugExposure applyDebugExposure;  // 4
    OpPlain debugRegisterWrite;               // 5
    OpIsStatisticsFrame isStatisticsFrame;    // 6
    OpGetExposureTarget getExposureTarget;    // 7
    OpUpdateColorTables updateColorTables;    // 8
    OpRawInPlace applyColorTables;            // 9
    OpPlain spare10;                          // 10, never called
    OpWithOps initDemosaicThreshold;          // 11
    OpWithOps initSharpenThreshold;           // 12
    OpPlain spareHook;                        // 13, never called
    OpSetColorMatrix setColorMatrix;          // 14
    KV_KernelFn convertFull;                  // 15
    KV_KernelFn convertFullFlip;              // 16
    KV_KernelFn convertPadded;                // 17
    KV_KernelFn convertPaddedFlip;            // 18
    KV_KernelFn convertHalf;                  // 19
    KV_KernelFn convertHalfFlip;              // 20
    OpMeasure measureExposure;                // 21
    OpRawInPlace filterFrame;                 // 22
    OpWithOps holdExposure;                   // 23
    OpPlain spare24;                          // 24, never called
    OpWithOps applyPendingExposure;           // 25
    OpPlain spare26;                          // 26, never called
    OpPlain sleepSensor;                      // 27
    OpPlain spare28;                          // 28, never called
    OpProcessFrame processFrame;              // 29
    OpProcessFrame processFrameAlt;           // 30
    OpPlain spare31;                          // 31, never called
    OpSaveSnapshot saveSnapshot;              // 32
    OpMeasure measureWhiteBalance;            // 33
    // Beyond the numbered slots: the sensor's colour matrix for a dark-scene amount b (the frame
    // routines' dark-scene adaptation; b = 0 builds what setColorMatrix builds).
    OpSetColorMatrix setSceneColorMatrix;
};

// ---------------------------------------------------------------------------------------------
// Gain record: white-balance gains (256 = 1.0) and the statistics of the last measured frame.
struct GainRecord {
    ULONG AwbPeriod;
    ULONG WbGainR, WbGainG, WbGainB;
    ULONG WbPreset;
    LONG AeMeanG, AeMeanB, AeMeanR;
    ULONG MeanG, MeanB, MeanR;
    std::array<LONG, 64> AeWinR;
    std::array<LONG, 64> AeWinG;
    std::array<LONG, 64> AeWinB;
    std::array<LONG, 64> AeWinLuma;
    OpSetWhiteBalancePreset setWhiteBalancePreset;
};

// ---------------------------------------------------------------------------------------------
// Config record: settings and per-stream state shared by the library and the sensor code.
struct LibConfig {
    ULONG OutWidth, OutHeight;
    ULONG OutFormat;  // 0 RGB24, 1 I420, 2 no conversion, 3 YUY2
    ULONG SensorWidth, SensorHeight;
    UCHAR SensorDetected;
    UCHAR BridgeMode;
    ULONG RawFrameSize;
    LONG FrameCount;  // counted by the frame thread only; other threads read it (ReadLongAcquire)
    LONG ExposureSettle, ClockSettle, FlipSettle;  // SettleLoad / SettleStore only
    ULONG BusMode;  // 2 high speed, 1 full speed
    ULONG SensorType;
    ULONG PacketSize;
    LONG LumaError;
    ULONG FrameRate;
    LONG SharpLevel;
    ULONG PinBit;
    ULONG PinRef;
    LONG SatLevel;
    ULONG Gamma;
    ULONG WbAuto;
    ULONG GainR, GainG, GainB;
    ULONG ColorEnable;
    ULONG BacklightComp;
    LONG FlipCode;
    ULONG ControlMirror9;  // written by the frame thread, read by the indicator routine
    ULONG BoardType;
    ULONG SnapRoutineActive;
    ULONG SnapThreadAlive;
    ULONG ButtonLatch;
    ULONG Streaming;  // the button and indicator routines read it and SnapEnable: atomic access
    ULONG SnapshotRequest;
    UCHAR SnapItem;
    UCHAR MPTest;
    UCHAR LensType;
    UCHAR ButtonBit;
    UCHAR Adc;
    UCHAR FormatList;  // read by the minidriver's format lists; the library keeps it 0
    UCHAR SnapEnable;
    ULONG Custom14;
    ULONG Custom14Seen;
    ULONG LowLightMode;
    ULONG AeTarget;
    ULONG EffectMode;
    LONG BrightOffset;
    ULONG DcLevel;
    ULONG GamaOffset;
    UCHAR ImageSize;
    ULONG SaBase, SaDivitor;
    ULONG Zoom;
    ULONG Timer1, Timer2;
    ULONG ShadeEnable, ShadeParam;
    std::array<ULONG, 17> ShadeGainR;
    std::array<ULONG, 17> ShadeGainG;
    std::array<ULONG, 17> ShadeGainB;
    USHORT PanX;
    USHORT TiltHigh;  // high half of the zoom-offset control on its way to TiltY
    ULONG TiltY;
    LONG ROffset, BOffset, GOffset;
    UCHAR GammaType;
    ULONG CpuType;
    ULONG HueSave;
    ULONG RegVer;
    ULONG LibStarted;
    USHORT SensorRegCache;
};

// Settle countdowns: KV_FrameTick decrements them on the packet path while the frame routine and
// the statistics gate read them and the sensor code sets them on the frame thread, so every
// access is atomic.
inline LONG SettleLoad(const LONG& settle) { return __atomic_load_n(&settle, __ATOMIC_ACQUIRE); }
inline void SettleStore(LONG& settle, LONG value) { __atomic_store_n(&settle, value, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------------------------------------
// Kernel scratch: tables the per-frame stages look up, built once per full library start.
struct KernelScratch {
    std::array<USHORT*, libsize::ShadeRows> ShadeRowPtr;  // 16-bit lens-shading rows
    std::array<USHORT, libsize::MaxScaleColumns> ScaleIndex;  // quotient, one per output column
    std::array<USHORT, libsize::MaxScaleColumns> ScaleFrac;   // remainder
    // Rows for the kernels' and scalers' own use: WorkRows rows of WorkRowBytes bytes.
    alignas(16) UCHAR WorkRows[libsize::WorkRows][libsize::WorkRowBytes];
};

// The library context. Buffers are separate pool allocations; the pointers are null when not
// allocated (ShadeMap unless ShadeEnable is 1).
// The control loops after the last frame, as readers on other threads see them (a trace, a
// status line): the frame thread publishes a copy with every frame it hands to the sensor's
// routine (KV_ReadLoopReport).
struct LoopReport {
    LONG frameCount;
    LONG exposureIndex;
    ULONG clockDivider;
    ULONG shutter;
    ULONG exposureGain;
    LONG lumaError;
    LONG exposureTarget;  // at brightness 0
    ULONG wbGainR, wbGainG, wbGainB;
};

// ---------------------------------------------------------------------------------------------
struct LibContext {
    USHORT* ShadeMap;   // libsize::ShadeMap bytes, per-pixel lens-shading gains
    size_t ShadeMapBytes;  // as allocated (a larger sensor frame gets a larger map)
    // The raw frame size the map was built for; 0 x 0 until a map is built. The shading reads
    // the map only for a frame of exactly that size.
    ULONG ShadeMapWidth, ShadeMapHeight;
    // With lens shading the white-balance gains are applied with the shading gain; these carry
    // the rest of the red and blue tables (manual gain, offset, curve), built with RawLut.
    std::array<UCHAR, 256> ShadeLutR;
    std::array<UCHAR, 256> ShadeLutB;
    UCHAR* LineRing;    // six luma lines of 2 x (w + 4) bytes
    UCHAR* WorkFrame;   // intermediate frame of two-pass processing
    UCHAR* RowBuf5;     // five rows of stride SensorWidth + 8
    UCHAR* RowBuf9;     // nine rows of stride SensorWidth + 8
    UCHAR* RawLut;      // green (or all samples)
    UCHAR* RawLutR;
    UCHAR* RawLutB;
    UCHAR* RawLutAux;   // allocated and freed, no other use
    std::array<size_t, libsize::RingPhaseWords> RingPhase;  // [phase * 5 + k] byte offset
    std::array<UCHAR*, 5> Row5Ptr;
    std::array<UCHAR*, 9> Row9Ptr;
    std::array<const UCHAR*, libsize::MaxLines> RawLinePtr;
    std::array<UCHAR*, libsize::MaxLines> RingLinePtr;  // line i uses LineRing line i mod 6
    std::array<UCHAR*, libsize::MaxLines> YLinePtr;
    std::array<UCHAR*, libsize::MaxChromaLines> ULinePtr;
    std::array<UCHAR*, libsize::MaxChromaLines> VLinePtr;
    KernelScratch Scratch;
    // The three records, in the last three words.
    SensorOps* Ops;
    LibConfig* Config;
    GainRecord* Gains;
    // This device's kernel constants (thresholds, strength, working matrix, masks): another
    // camera's frames never change them.
    kernels::KernelConstants Kernel;
    // This device's colour-matrix bank, built from its own sensor's matrix, and the tone-curve
    // bank its sensor and GammaType chose (null: the stored curves).
    colour::ColourState Colour;
    const kvtables::ToneBank* ToneBank;
    // The button or indicator routine while it runs (imaging/snapshot/snap_routine.h).
    struct SnapRoutineRecord* SnapRoutine;
    // The last published LoopReport, under ReportLock.
    KSPIN_LOCK ReportLock;
    LoopReport Report;

    // Sizes of the buffers as allocated (the set ImageSize chose at the first KV_Initialize).
    size_t LineRingBytes() const;
    size_t WorkFrameBytes() const;
    size_t RowBuf5Bytes() const;
    size_t RowBuf9Bytes() const;
};

inline size_t LibContext::LineRingBytes() const { return libsize::LineRing(Config->ImageSize); }
inline size_t LibContext::WorkFrameBytes() const { return libsize::WorkFrame(Config->ImageSize); }
inline size_t LibContext::RowBuf5Bytes() const { return libsize::RowBuf5(Config->ImageSize); }
inline size_t LibContext::RowBuf9Bytes() const { return libsize::RowBuf9(Config->ImageSize); }

// Shortcuts for routines that already hold handle and block.
inline LibConfig* KV_GetConfig(LibHandle h, LibBlock* b) {
    LibContext* c = KV_GetContext(h, b);
    return c ? c->Config : nullptr;
}
inline SensorOps* KV_GetOps(LibHandle h, LibBlock* b) {
    LibContext* c = KV_GetContext(h, b);
    return c ? c->Ops : nullptr;
}
inline GainRecord* KV_GetGains(LibHandle h, LibBlock* b) {
    LibContext* c = KV_GetContext(h, b);
    return c ? c->Gains : nullptr;
}
