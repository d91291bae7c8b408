// The device event set and its routine.
#include "framework/device_event.h"

#include "platform/streamclass/streamclass.h"

namespace {

// One item, for event id DEVICE_EVENT_ID; the set built on it is what GetStreamInfo offers when
// the device-event option is on.
const KSEVENT_ITEM kDeviceEventItems[] = {{DEVICE_EVENT_ID, 0, 0}};
const KSEVENT_SET kDeviceEventSet{&DEVICE_EVENT_SET_GUID, 1, kDeviceEventItems};

}  // namespace

const KSEVENT_SET* DeviceEventSet() { return &kDeviceEventSet; }

NTSTATUS DeviceEventRoutine(PVOID eventDescriptor) {
    auto* d = static_cast<HW_EVENT_DESCRIPTOR*>(eventDescriptor);
    if (!d || !d->DeviceExtension) return STATUS_INVALID_PARAMETER;
    auto* device = static_cast<CamDevice*>(d->DeviceExtension);
    // Each enable adds one and each disable takes one away, so the count is the number of enables
    // still in force, and SignalDeviceEvent sends nothing while it is 0.
    if (d->Enable)
        InterlockedIncrement(&device->eventEnableCount);
    else
        InterlockedDecrement(&device->eventEnableCount);
    return STATUS_SUCCESS;
}

void SignalDeviceEvent(CamDevice* device) {
    // A compare-exchange of 0 with 0 only reads the count atomically; it never changes it.
    if (InterlockedCompareExchange(&device->eventEnableCount, 0, 0) == 0) return;
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, device, &DEVICE_EVENT_SET_GUID, DEVICE_EVENT_ID);
}
