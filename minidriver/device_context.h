// The camera minidriver's per-device state: the device context that follows the framework's
// CamDevice in the device extension (the stream class allocates it zeroed). It holds the packet
// parser, the bridge protocol state, the library block, the control blocks the library reads
// every frame, the format and capture state, and the selective-suspend machinery.
//
// Every routine of the minidriver finds its context from the framework's device extension with
// CameraContextOf; the framework hands the same pointer to every callback as `deviceContext`.
#pragma once
#include "framework/cam_device.h"
#include "framework/framework_interface.h"
#include "imaging/context.h"
#include "imaging/control_block.h"
#include "minidriver/bridge.h"
#include "minidriver/packet.h"
#include "platform/io.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "platform/types.h"
#include "platform/workitem.h"

// ---- Records shared with the settings and the format lists -----------------------------------

// Video-compression record, one per bus speed: the step count (1 to 10), the current step and
// the step values (stored value x 100).
constexpr unsigned kCompressionSteps = 10;
struct VideoCompressionRecord {
    ULONG StepCount;
    ULONG CurrentStep;
    ULONG StepValues[kCompressionSteps];
};
enum class BusSpeedIndex : unsigned { High = 0, Full = 1 };
constexpr unsigned kBusSpeedCount = 2;

// One entry of a frame-rate list (process-wide, one list per bus speed): a frame size, how many
// rates it offers, the index of the rate last used, and the rates in frames per second.
constexpr unsigned kFrameRateEntries = 10;
constexpr unsigned kRatesPerEntry = 10;
struct FrameRateEntry {
    ULONG Width;
    ULONG Height;
    ULONG RateCount;
    ULONG CurrentIndex;
    ULONGLONG Rates[kRatesPerEntry];
};

// Format record: one format with up to ten sizes, each stored as width / 8 and height / 8.
constexpr ULONG kFormatIdRgb24 = 1;
constexpr ULONG kFormatIdI420 = 2;
constexpr ULONG kFormatIdYuy2 = 3;
constexpr unsigned kSizesPerFormat = 10;
constexpr unsigned kFormatRecordsPerSpeed = 5;
struct FormatRecord {
    ULONG FormatId;  // 1 RGB24, 2 I420, 3 YUY2, anything else: no format
    ULONG SizeCount; // 0 to 10
    struct {
        ULONG Width8;
        ULONG Height8;
    } Sizes[kSizesPerFormat];
};

// The minidriver's format codes (by bus speed) and resolution codes.
constexpr ULONG kFormatCodeI420Full = 18, kFormatCodeRgb24Full = 19, kFormatCodeYuy2Full = 20;
constexpr ULONG kFormatCodeI420High = 27, kFormatCodeRgb24High = 28, kFormatCodeYuy2High = 29;
constexpr ULONG kResolutionCustom = 10;

// The stored request of the custom register-access property: up to 32 items of one width, at
// most 64 data bytes in all, run through BridgeCommand one item after the other.
constexpr unsigned kRegisterAccessItems = 32;
constexpr unsigned kRegisterAccessDataBytes = 64;
struct RegisterAccessRequest {
    UCHAR write;
    UCHAR operation;
    UCHAR count;
    UCHAR width;
    USHORT addresses[kRegisterAccessItems];
    UCHAR data[kRegisterAccessDataBytes];
};

// Post-processing stage slots (conversion and finishing). This camera has none: the slots stay
// empty and the stages' operations do nothing (see raw_frame.h).
struct PostStage;

// ---- The device context ----------------------------------------------------------------------

struct CameraContext {
    // Packet parser (state, frame bytes, maximum raw frame, empty-packet run, header check,
    // pictures and drops); its `library` points at `library` below once Initialize ran.
    PacketParser parser;
    UCHAR highSpeed;                       // 1 when the bus runs at high speed
    USBD_INTERFACE_INFORMATION* interfaceCopy;  // kept by Configure
    ULONG interfaceCopyLength;
    LONGLONG avgTimePerFrame;              // 100 ns units, from the open stream's format
    UCHAR formatAccepted;                  // between a successful open and close or stop
    UCHAR running;                         // the stream is in the run state
    DEVICE_OBJECT* busDevice;              // below the camera, from Initialize
    DEVICE_OBJECT* classDevice;            // target of the framework interface query
    DEVICE_OBJECT* registryDevice;         // opens the device's driver key
    DEVICE_OBJECT* physicalDevice;

    // Selective suspend.
    WORK_QUEUE_ITEM* powerWorkItem;
    KEVENT* powerWaitEvent;
    volatile LONG suspended;
    KTIMER idleTimer;
    KDPC idleDpc;
    volatile LONG idleTimerArmed;
    volatile LONG waking;
    volatile LONG idleRequestPending;
    IRP* volatile idleRequest;
    ULONG selectiveSuspend;                // NBSelectiveSuspend
    PVOID idleCallbackRecord;
    volatile LONG inUse;
    volatile LONG uninitialised;
    KEVENT idleDone;
    ULONG idleTimeoutSeconds;              // 90

    ULONG averageFrameSize;                // image size of the open format
    ULONG numberOfStreams;                 // 1 after Configure
    ULONG numberOfDataRanges;
    ULONG ImageBufferSize;
    ULONG RawFrameBufferSize;
    // The framework's interface as the query returned it (sizeof the record on this platform);
    // Version 0 marks it absent.
    FrameworkInterface framework;
    USHORT acceptedWidth;                  // size accepted by the framework's SetVideoFormat
    USHORT acceptedHeight;

    // Script selectors derived at capture start.
    ULONG contrastSelector;
    ULONG brightnessSelector;
    ULONG saturationSelector;
    ULONG sharpnessSelector;
    UCHAR whiteBalancePreset;
    UCHAR flickerMode;

    // The controls the library reads every frame (index names in imaging/control_block.h).
    // Property requests and capture start read and write them under `controlsLock`; the frame
    // thread works on a copy taken under it and writes back what the frame routine reported
    // (FrameControls in raw_frame.h).
    KSPIN_LOCK controlsLock;
    ControlBlock pictureControls[PictureControlCount];
    ControlBlock cameraControls[CameraControlCount];
    UCHAR cameraControlsReserved[64];
    ControlBlock customSettings[CustomSettingCount];
    VideoCompressionRecord videoCompression[kBusSpeedCount];  // high speed, full speed

    // Bridge protocol: transaction flag, device-gone flag, library device handle.
    BridgeState bridge;

    // The stream's format. Format requests write it while the frame thread may be sizing a
    // picture by it: writes go through SetStreamFormat, the frame thread reads StreamFormatNow.
    ULONG formatCode;                      // 18..20 full speed, 27..29 high speed; 0 none yet
    ULONG resolutionCode;                  // 0 to 10
    ULONG customWidth;                     // frame size when the resolution code is 10
    ULONG customHeight;
    volatile LONG settingsLoaded;
    volatile LONG settingsLoading;

    // Frame grab: a copy of the next output frame.
    volatile LONG frameGrabArmed;
    volatile LONG frameGrabBusy;
    KEVENT frameGrabEvent;
    UCHAR* frameGrabBuffer;                // ImageBufferSize bytes
    ULONG frameGrabLength;
    UCHAR frameGrabFormat;                 // 4 I420, 0 RGB24, 5 YUY2
    UCHAR frameGrabResolution;
    ULONG frameGrabHeight;
    ULONG frameGrabWidth;
    ULONG buttonState;

    // Format records of both bus speeds (kFormatRecordsPerSpeed each) and their counts.
    FormatRecord* formatsHigh;
    FormatRecord* formatsFull;
    ULONG formatsHighCount;
    ULONG formatsFullCount;

    volatile LONG deviceRemoved;           // set by surprise removal (device gone is in `bridge`)
    LibBlock library;                      // the library's block: its first word is the context
    PostStage* conversionStage;
    PostStage* finishingStage;
    UCHAR* stagingBuffer;                  // kStagingBufferSize bytes while custom setting 18 is on
    volatile LONG firstReadAfterOpen;      // the next custom-settings read resets 17 and 18
    volatile LONG streamOpen;
    ULONG customSetting19;
    ULONG AllotBandWidth;                  // bandwidth mode

    // Work this device queued that may still reach the context (idle work, power requests);
    // Uninitialize waits for it to drain before the context goes away.
    volatile LONG pendingWork;

    // Custom services: the stored register-access request, and the flag its id 35 keeps.
    RegisterAccessRequest registerAccess;
    ULONG serviceFlag;
};

constexpr ULONG kStagingBufferSize = 1280 * 1024 * 3;

inline CameraContext* CameraContextOf(PVOID deviceExtension) {
    return static_cast<CameraContext*>(ContextFromDevice(static_cast<CamDevice*>(deviceExtension)));
}
inline LibDeviceHandle LibraryHandleOf(CameraContext* ctx) { return BridgeHandle(&ctx->bridge); }
inline const VideoCompressionRecord& CurrentCompression(const CameraContext* ctx) {
    return ctx->videoCompression[ctx->highSpeed ? 0 : 1];
}
