// The device event: offered (with options 0x8) as one event set of one item, enabled and
// disabled by applications through the stream class, and signalled when a still picture was
// taken (a still frame, an interrupt report of the camera's button).
#pragma once
#include "framework/cam_device.h"

inline constexpr GUID DEVICE_EVENT_SET_GUID{0xDB47DE20, 0xF628, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
constexpr ULONG DEVICE_EVENT_ID = 0;

// The set as the stream information offers it.
const KSEVENT_SET* DeviceEventSet();
// The stream class's event routine: counts enables and disables in `eventEnableCount`.
NTSTATUS DeviceEventRoutine(PVOID eventDescriptor);
// Signals the event to whoever has it enabled; nothing while nobody has.
void SignalDeviceEvent(CamDevice* device);
