// The camera's device property sets: the picture controls, camera controls, video compression,
// twenty custom settings, the custom device services (snapshot button, frame grab, register and
// EEPROM access) and video control, reported with the stream information and served for
// SRB_GET_DEVICE_PROPERTY and SRB_SET_DEVICE_PROPERTY.
//
// A property request is outside input. Every item checks the sizes of the buffers it was given
// before it reads or writes a byte of them: a data buffer of size 0 is a size query (
// STATUS_BUFFER_OVERFLOW with the needed size in ActualBytesTransferred), a shorter one
// STATUS_BUFFER_TOO_SMALL (the needed size reported the same way), and a property buffer too
// short for the header or for the request fields an item reads STATUS_INVALID_PARAMETER. A set
// that is refused changes neither the control block nor the device.
//
// Byte positions count from the start of the data buffer, whose first 24 bytes are the
// property header. All routines run at PASSIVE_LEVEL from stream-class requests, one at a time.
#pragma once
#include "minidriver/device_context.h"
#include "platform/streamclass/ks.h"
#include "platform/streamclass/streamclass.h"

// The sets in the order they are reported.
inline constexpr GUID PROPSETID_VIDCAP_CAMERACONTROL{0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP{0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCOMPRESSION{0xC6E13343, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_CAMERA_CUSTOM_SETTINGS{0xA7974C56, 0xA77E, 0x4B90, {0x8C, 0xBF, 0x1C, 0x71, 0xEC, 0x30, 0xB7, 0xE4}};
inline constexpr GUID PROPSETID_CAMERA_CUSTOM_SERVICES{0xEB9639A2, 0x9773, 0x4AF4, {0xAF, 0x2B, 0x30, 0x32, 0xDC, 0x22, 0xB7, 0xE4}};
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCONTROL{0x6A2E0670, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr ULONG kDevicePropertySetCount = 6;

// Sizes of the requests (header included).
constexpr ULONG kPropertyHeaderSize = sizeof(KSPROPERTY);  // 24
constexpr ULONG kControlPropertySize = 40;                 // sets 1 and 2: value 24, flags 28, capabilities 32
constexpr ULONG kCustomSettingPropertySize = 56;           // set 4: the eight block values from byte 24
constexpr ULONG kCompressionInfoSize = 48;
constexpr ULONG kCompressionValueSize = 32;                // stream index 24, value 28
constexpr ULONG kVideoControlValueSize = 32;               // stream index 24, value 28
constexpr ULONG kActualFrameRateSize = 56;                 // width 32, interval 40, maximum interval 48
constexpr ULONG kFrameRatesPropertySize = 40;              // width 32 of the property buffer
constexpr ULONG kMultipleItemHeaderSize = 8;               // {size of the items, count}

// Video compression ids.
constexpr ULONG kCompressionGetInfo = 0, kCompressionKeyFrameRate = 1, kCompressionPFrames = 2, kCompressionQuality = 3;
// Video control ids.
constexpr ULONG kVideoControlCaps = 0, kVideoControlActualFrameRate = 1, kVideoControlFrameRates = 2,
                kVideoControlMode = 3;

// Custom services ids and their sizes.
namespace custom_service {
constexpr ULONG SnapshotButton = 32, Nothing = 33, FrameGrab = 34, UnusedFlag = 35, GetSingleRegister = 50,
                SetSingleRegister = 51, Constant2 = 52, Eeprom = 53, RegisterAccess = 54, StreamingState = 56,
                StatusDump = 60, ImageBufferSize = 61;
}
constexpr ULONG kServiceSmallSize = 32;
constexpr ULONG kServiceNothingSize = 40;
constexpr ULONG kFrameGrabHeaderSize = 40;                 // the frame follows from byte 40
constexpr ULONG kEepromRequestSize = 4128;                 // operation 24, data 25..4120, length 4124
constexpr ULONG kEepromDataOffset = 25, kEepromLengthOffset = 4124;
constexpr ULONG kRegisterAccessSize = 160;
constexpr ULONG kStatusDumpSize = 176;

// Frame-grab results at byte 24.
constexpr UCHAR kGrabDone = 0, kGrabTimedOut = 1, kGrabBusy = 2, kGrabNoBuffer = 3, kGrabNotRunning = 4;
// Snapshot-button answers at byte 24.
constexpr UCHAR kButtonUp = 0, kButtonPressedStreaming = 1, kButtonPressedIdle = 11;

// Register-access request layout (id 54).
constexpr ULONG kRegisterAccessStoreOffset = 24, kRegisterAccessWriteOffset = 25, kRegisterAccessOperationOffset = 26,
                kRegisterAccessCountOffset = 27, kRegisterAccessWidthOffset = 28, kRegisterAccessAddressOffset = 30,
                kRegisterAccessDataOffset = 94;

// The six sets with their item tables brought up to date from the device's control blocks
// (support flags, stepping ranges and defaults, the frame-grab size). The tables are
// process-wide, like the stream descriptions.
const KSPROPERTY_SET* DevicePropertySets(CameraContext* ctx);

// SRB_GET_DEVICE_PROPERTY (set FALSE) and SRB_SET_DEVICE_PROPERTY (set TRUE): dispatches by set
// and id, stores the status and ActualBytesTransferred in the request and returns the status.
// The caller completes the request.
NTSTATUS HandleDeviceProperty(BOOLEAN set, DEVICE_OBJECT* busDevice, CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb);
