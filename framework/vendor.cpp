// Vendor control requests and registry value reads for the minidriver.
#include <cstring>
#include <string_view>

#include "framework/cam_device.h"
#include "platform/irql.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/workitem.h"

namespace {

constexpr ULONG kControlUrbSize = 80;
// A control transfer's data stage is at most 65535 bytes (wLength).
constexpr ULONG kMaxControlLength = 0xFFFF;

struct VendorWork {
    WORK_QUEUE_ITEM item;
    PVOID deviceContext;
    UCHAR request;
    USHORT value;
    USHORT index;
    PVOID buffer;
    ULONG* length;
    BOOLEAN read;
    VendorCompletionRoutine completion;
    PVOID completionContext;
};

NTSTATUS PerformVendorRequest(CamDevice* device, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                              ULONG* length, BOOLEAN read) {
    ULONG bytes = length ? *length : 0;
    if (bytes > kMaxControlLength || (bytes && !buffer)) return STATUS_INVALID_PARAMETER;
    // One block: the URB first (keeps it aligned), the data copy behind it.
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kControlUrbSize + bytes, TAG_WDM));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, kControlUrbSize + bytes);
    URB* urb = reinterpret_cast<URB*>(block);
    UCHAR* data = block + kControlUrbSize;
    if (!read && bytes) std::memcpy(data, buffer, bytes);
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, kControlUrbSize,
                          read ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, request, value, index,
                          bytes ? data : nullptr, nullptr, bytes, nullptr);
    NTSTATUS status = SubmitUrbSync(device, urb);
    if (NT_SUCCESS(status)) {
        // The device reports how much moved; never more than was asked for.
        ULONG moved = urb->UrbControlVendorClassRequest.TransferBufferLength;
        if (moved > bytes) moved = bytes;
        if (length) *length = moved;
        if (read && moved) std::memcpy(buffer, data, moved);
    }
    ExFreePool(block);
    return status;
}

void VendorWorker(PVOID parameter) {
    auto* work = static_cast<VendorWork*>(parameter);
    NTSTATUS status = PerformVendorRequest(DeviceFromContext(work->deviceContext), work->request, work->value,
                                           work->index, work->buffer, work->length, work->read);
    if (work->completion) work->completion(work->deviceContext, work->completionContext, status);
    CamDevice* device = DeviceFromContext(work->deviceContext);
    ExFreePool(work);
    // The last touch of the device: uninitialisation waits for the count to reach 0 and then
    // for this lock, so the event is set before it can go on and free the device.
    KIRQL irql;
    KeAcquireSpinLock(&device->vendorCountLock, &irql);
    if (InterlockedDecrement(&device->deferredVendorRequests) == 0) KeSetEvent(&device->vendorRequestsDone, 0, FALSE);
    KeReleaseSpinLock(&device->vendorCountLock, irql);
}

}  // namespace

NTSTATUS VendorCommand(PVOID deviceContext, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG* length,
                       BOOLEAN read, VendorCompletionRoutine completion, PVOID completionContext) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        auto* work = static_cast<VendorWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VendorWork), TAG_WDM));
        if (!work) return STATUS_INSUFFICIENT_RESOURCES;
        *work = VendorWork{{}, deviceContext, request, value, index, buffer, length, read, completion, completionContext};
        ExInitializeWorkItem(&work->item, &VendorWorker, work);
        InterlockedIncrement(&DeviceFromContext(deviceContext)->deferredVendorRequests);
        ExQueueWorkItem(&work->item, DelayedWorkQueue);
        return STATUS_PENDING;
    }
    NTSTATUS status =
        PerformVendorRequest(DeviceFromContext(deviceContext), request, value, index, buffer, length, read);
    if (completion) completion(deviceContext, completionContext, status);
    return status;
}

NTSTATUS QueryRegistryValue(HANDLE key, const char* valueName, ULONG valueNameLength, PVOID destination,
                            ULONG destinationLength) {
    if (!valueName || valueNameLength == 0 || (destinationLength && !destination)) return STATUS_INVALID_PARAMETER;
    std::string_view name(valueName, strnlen(valueName, valueNameLength));
    // Room for the value's data as a full-information record would carry it.
    ULONG room = valueNameLength + destinationLength + 24;
    auto* record = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, room, TAG_WDM));
    if (!record) return STATUS_NO_MEMORY;
    ULONG type = 0, needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, name, &type, record, room, &needed);
    if (status == STATUS_BUFFER_OVERFLOW && needed > room) {
        ExFreePool(record);
        record = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, needed, TAG_WDM));
        if (!record) return STATUS_NO_MEMORY;
        room = needed;
        status = ZwQueryValueKey(key, name, &type, record, room, &needed);
    }
    if (NT_SUCCESS(status)) {
        // A value shorter than the destination fills what it has; the rest reads as zero.
        ULONG have = needed < destinationLength ? needed : destinationLength;
        if (destinationLength) {
            std::memcpy(destination, record, have);
            std::memset(static_cast<UCHAR*>(destination) + have, 0, destinationLength - have);
        }
    }
    ExFreePool(record);
    return status;
}
