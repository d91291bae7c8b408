// USB configuration at device initialisation, pipe roles, synchronous requests, alternate
// settings, pipe and port resets, and the link-speed probe.
#include <cstring>

#include "framework/bulk.h"
#include "framework/cam_device.h"
#include "framework/cam_stream.h"
#include "platform/pool.h"
#include "platform/sync.h"

namespace {

constexpr ULONG kDescriptorUrbSize = 80;
constexpr ULONG kFrameNumberUrbSize = 20;
constexpr ULONG kPipeUrbSize = 24;
constexpr int kDeviceDescriptorAttempts = 10;
constexpr ULONG kFirstConfigurationRead = 64;
constexpr LONGLONG kSyncRequestLimit = -50000000;  // 5 s, relative

template <class T>
T* AllocZeroed(POOL_TYPE type, size_t bytes) {
    void* p = ExAllocatePoolWithTag(type, bytes, TAG_WDM);
    if (p) std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}

void FreeIf(void* p) {
    if (p) ExFreePool(p);
}

NTSTATUS SyncCompletion(DEVICE_OBJECT*, IRP*, PVOID context) {
    KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PVOID Ctx(CamDevice* device) { return ContextFromDevice(device); }

// Tells the minidriver the configuration failed, so that it drops what it set up.
void ConfigureFailed(CamDevice* device) {
    if (IsExtendedForm(device)) {
        if (device->callbacks.extended.Configure)
            device->callbacks.extended.Configure(device->lowerDevice, Ctx(device), nullptr, nullptr, 0, nullptr, nullptr);
    } else if (device->callbacks.basic.Configure) {
        device->callbacks.basic.Configure(device->lowerDevice, Ctx(device), nullptr, nullptr, nullptr, nullptr);
    }
}

// Pipe roles from the minidriver's pipe configuration words (extended form).
NTSTATUS AssignPipeRoles(CamDevice* device) {
    device->sharedStillPipe = 0;
    device->isoDataPipeIndex = device->syncPipeIndex = device->bulkDataPipeIndex = -1;
    device->isoStreamNumber = device->bulkStreamNumber = -1;
    ULONG tally = 0;
    for (ULONG j = 0; j < device->pipeRecordCount; ++j) {
        const PipeRecord& p = device->pipeRecords[j];
        UCHAR role = static_cast<UCHAR>(p.pipeConfig >> 8);
        UCHAR association = static_cast<UCHAR>(p.pipeConfig & 0xFF);
        if (role & PIPE_ROLE_IGNORE) continue;
        if (role == PIPE_ROLE_DATA) {
            // Only the video or the still stream can own a data pipe of its own.
            if ((association != PIPE_ASSOC_VIDEO && association != PIPE_ASSOC_STILL) || !p.isIn) continue;
            signed char stream = association == PIPE_ASSOC_VIDEO ? 0 : 1;
            if (p.pipeType & 1) {  // isochronous; an interrupt pipe has the bit too
                device->isoDataPipeIndex = static_cast<LONG>(j);
                device->isoStreamNumber = stream;
            } else if (p.pipeType & 2) {
                device->bulkDataPipeIndex = static_cast<LONG>(j);
                device->bulkStreamNumber = stream;
            }
            tally += 1;
        } else if (role == PIPE_ROLE_SHARED_DATA) {
            if (!(association & 3) || !p.isIn) continue;
            if (p.pipeType & 1) {
                device->isoDataPipeIndex = static_cast<LONG>(j);
                device->isoStreamNumber = 0;
            } else if (p.pipeType & 2) {
                device->bulkDataPipeIndex = static_cast<LONG>(j);
                device->bulkStreamNumber = 0;
            }
            tally += 2;
            device->sharedStillPipe = 1;
        } else if (role == PIPE_ROLE_SYNC) {
            if ((p.pipeType & 1) && p.isIn) {
                // The pipeline gives each sync packet one byte; a wider sync pipe would write
                // past it, so such a configuration is refused. 0 is a setting without
                // bandwidth (the first usually is); the pipeline checks again for exactly 1
                // once a setting with bandwidth is selected.
                if (p.maxPacketSize > 1) return STATUS_INVALID_PARAMETER;
                device->syncPipeIndex = static_cast<LONG>(j);
            }
        }
    }
    if (tally != 0) device->streamCount = tally;
    if ((device->isoDataPipeIndex < 0 && device->bulkDataPipeIndex < 0) || tally > 2) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS SelectConfiguration(CamDevice* device, USB_CONFIGURATION_DESCRIPTOR* c, ULONG length) {
    ULONG interfaces = c->bNumInterfaces;
    auto* list = AllocZeroed<USBD_INTERFACE_LIST_ENTRY>(PagedPool, (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG listed = 0;  // the list ends at its first missing interface
    for (ULONG i = 0; i < interfaces; ++i) {
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, length, c, static_cast<LONG>(i), -1, -1, -1, -1);
        if (listed == i && list[i].InterfaceDescriptor) listed = i + 1;
    }
    list[interfaces].InterfaceDescriptor = nullptr;
    // No interface 0: nothing of ours to select. More interfaces than a selection can carry: a
    // configuration no request can select, which is the device's fault, not the pool's.
    if (!list[0].InterfaceDescriptor || listed > USBD_MAX_CONFIGURATION_INTERFACES) {
        ExFreePool(list);
        return STATUS_DEVICE_DATA_ERROR;
    }
    URB* urb = USBD_CreateConfigurationRequestEx(c, list);
    if (!urb) {
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    USBD_INTERFACE_INFORMATION* info = list[0].Interface;  // only interface 0 is the camera's
    ExFreePool(list);
    if (!info) {
        ExFreePool(urb);
        return STATUS_DEVICE_DATA_ERROR;
    }

    ULONG pipes = info->NumberOfPipes;
    USHORT* pipeConfig = nullptr;
    // Read once: the pipe configuration words exist only for the extended form, and the
    // records below must be built for the form Configure was called in.
    const bool extended = IsExtendedForm(device);
    NTSTATUS configured;
    if (extended) {
        pipeConfig = AllocZeroed<USHORT>(PagedPool, (pipes ? pipes : 1) * sizeof(USHORT));
        if (!pipeConfig) {
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        CbConfigureExt cb = device->callbacks.extended.Configure;
        configured = cb ? cb(device->lowerDevice, Ctx(device), info, c, pipes, pipeConfig, device->deviceDescriptor)
                        : STATUS_UNSUCCESSFUL;
    } else {
        CbConfigureBasic cb = device->callbacks.basic.Configure;
        configured = cb ? cb(device->lowerDevice, Ctx(device), info, c, &device->isoDataPipeIndex, &device->syncPipeIndex)
                        : STATUS_UNSUCCESSFUL;
        device->isoStreamNumber = 0;
        device->bulkStreamNumber = -1;
        device->bulkDataPipeIndex = -1;
        device->sharedStillPipe = 0;
    }

    NTSTATUS status;
    if (!NT_SUCCESS(configured)) {
        status = configured;  // the minidriver's own reason
    } else {
        status = SubmitUrbSync(device, urb);
        if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            // The bus opens a pipe only for each endpoint descriptor actually present; an
            // interface that claims more endpoints than it carries gets fewer pipes than the
            // request was built for, and only those pipes exist.
            if (info->NumberOfPipes < pipes) pipes = info->NumberOfPipes;
            if (extended) {
                device->pipeRecords = AllocZeroed<PipeRecord>(NonPagedPool, (pipes ? pipes : 1) * sizeof(PipeRecord));
                if (!device->pipeRecords) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    device->pipeRecordCount = pipes;
                    for (ULONG j = 0; j < pipes; ++j) {
                        PipeRecord& r = device->pipeRecords[j];
                        const USBD_PIPE_INFORMATION& p = info->Pipes[j];
                        r.pipeType = static_cast<UCHAR>(p.PipeType & 3);
                        r.isIn = (p.EndpointAddress & 0x80) ? 1 : 0;
                        r.maxPacketSize = p.MaximumPacketSize;
                        r.pipeConfig = pipeConfig[j];
                        KeInitializeSpinLock(&r.lock);
                        InitializeListHead(&r.activeTransfers);
                        InitializeListHead(&r.heldTransfers);
                    }
                    status = AssignPipeRoles(device);
                }
            } else {
                // The basic Configure names the pipes itself; they must exist.
                if (device->isoDataPipeIndex < 0 || static_cast<ULONG>(device->isoDataPipeIndex) >= pipes ||
                    device->syncPipeIndex >= static_cast<LONG>(pipes))
                    status = STATUS_INVALID_PARAMETER;
            }
            device->configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
            device->interfaceInfo = AllocZeroed<USBD_INTERFACE_INFORMATION>(NonPagedPool, info->Length);
            if (device->interfaceInfo) {
                std::memcpy(device->interfaceInfo, info, info->Length);
                device->interfaceInfoLength = info->Length;
            } else if (NT_SUCCESS(status)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    ExFreePool(urb);
    FreeIf(pipeConfig);
    return status;
}

NTSTATUS ReadAndSelectConfiguration(CamDevice* device) {
    auto* urb = AllocZeroed<URB>(NonPagedPool, kDescriptorUrbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG length = kFirstConfigurationRead;
    UCHAR* buffer = nullptr;
    ULONG received = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // A descriptor longer than the first read is read once more at its full length; a device
    // that claims yet more the second time is not believed.
    for (int attempt = 0;; ++attempt) {
        buffer = AllocZeroed<UCHAR>(NonPagedPool, length);
        if (!buffer) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        UsbBuildGetDescriptorRequest(urb, kDescriptorUrbSize, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr,
                                     length, nullptr);
        status = SubmitUrbSync(device, urb);
        if (!NT_SUCCESS(status)) break;
        received = urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (received > length) received = length;
        if (received == 0) break;
        ULONG total = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer)->wTotalLength;
        if (length >= total) break;
        if (attempt == 1) {
            status = STATUS_DEVICE_DATA_ERROR;
            break;
        }
        ExFreePool(buffer);
        buffer = nullptr;
        length = total;
    }
    ExFreePool(urb);
    if (NT_SUCCESS(status)) {
        auto* c = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
        // The descriptor comes from the device: it must at least be one, and say no more than
        // was read, before anything walks it.
        if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR) || c->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
            c->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || c->wTotalLength > received || c->bNumInterfaces == 0)
            status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration(device, reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer), received);
        if (NT_SUCCESS(status)) {
            CbInitialize init = IsExtendedForm(device) ? device->callbacks.extended.Initialize : device->callbacks.basic.Initialize;
            if (init) status = init(device->lowerDevice, Ctx(device));
        }
    }
    FreeIf(buffer);
    device->rawBufferCount = 0;
    device->rawBufferList = nullptr;
    return status;
}

// Bulk transfers are taken off their pipes around a selection and put back after it, on the
// pipe handles the selection gives.
bool HoldBulkTransfers(CamDevice* device) { return NT_SUCCESS(CancelAllPipeTransfers(device, TRUE)); }

NTSTATUS PipeRequest(CamDevice* device, USHORT function, USBD_PIPE_HANDLE handle) {
    auto* urb = AllocZeroed<URB>(NonPagedPool, kPipeUrbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildPipeRequest(urb, function, handle);
    NTSTATUS status = SubmitUrbSync(device, urb);
    ExFreePool(urb);
    return status;
}

}  // namespace

void FreeConfiguration(CamDevice* device) {
    if (device->deviceDescriptor) {
        ExFreePool(device->deviceDescriptor);
        device->deviceDescriptor = nullptr;
    }
    if (device->interfaceInfo) {
        ExFreePool(device->interfaceInfo);
        device->interfaceInfo = nullptr;
        device->interfaceInfoLength = 0;
    }
    // Bulk transfers cannot be running: nothing in this framework starts them yet.
    if (IsExtendedForm(device) && device->pipeRecords) {
        ExFreePool(device->pipeRecords);
        device->pipeRecords = nullptr;
        device->pipeRecordCount = 0;
    }
}

NTSTATUS ConfigureDevice(CamDevice* device) {
    KeInitializeSemaphore(&device->deviceLock, 1, 1);
    KeInitializeSemaphore(&device->usbRequestLock, 1, 1);

    NTSTATUS status;
    auto* urb = AllocZeroed<URB>(NonPagedPool, kDescriptorUrbSize);
    auto* descriptor = AllocZeroed<USB_DEVICE_DESCRIPTOR>(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR));
    if (!urb || !descriptor) {
        FreeIf(descriptor);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = STATUS_UNSUCCESSFUL;
        for (int attempt = 0; attempt < kDeviceDescriptorAttempts; ++attempt) {
            UsbBuildGetDescriptorRequest(urb, kDescriptorUrbSize, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, nullptr,
                                         sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
            status = SubmitUrbSync(device, urb);
            if (NT_SUCCESS(status)) {
                device->deviceDescriptor = descriptor;
                break;
            }
            // The next attempt's result is what counts; a port that will not reset shows there.
            (void)ResetPort(device->lowerDevice);
        }
        if (!device->deviceDescriptor) ExFreePool(descriptor);
    }
    FreeIf(urb);

    if (device->deviceDescriptor) {
        status = ReadAndSelectConfiguration(device);
        if (status == STATUS_SUCCESS) {
            for (int i = 0; i < CAM_MAX_STREAMS; ++i) {
                device->openCount[i] = 0;
                device->recoveryCount[i] = -1;
            }
        }
    }
    if (status != STATUS_SUCCESS) {
        FreeConfiguration(device);
        ConfigureFailed(device);
    }

    ULONG highSpeed = 0;
    if (!NT_SUCCESS(ProbeBusSpeed(device, &highSpeed))) highSpeed = 0;
    device->highSpeed = highSpeed ? 1 : 0;
    device->PacketsPerTransfer = highSpeed ? 256 : 32;
    device->TransferCount = highSpeed ? 4 : 2;
    return status;
}

NTSTATUS SubmitUrbSync(CamDevice* device, URB* urb) {
    KeWaitForSingleObject(&device->usbRequestLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status;
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    IRP* irp = device->lowerDevice ? IoAllocateIrp(device->lowerDevice->StackSize, FALSE) : nullptr;
    if (!irp) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, &SyncCompletion, &done, TRUE, TRUE, TRUE);
        if (device->started.load() == 0) {
            status = STATUS_DEVICE_DATA_ERROR;
        } else {
            status = IofCallDriver(device->lowerDevice, irp);
            if (status == STATUS_PENDING) {
                LARGE_INTEGER limit{kSyncRequestLimit};
                if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
                    IoCancelIrp(irp);
                    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                    status = STATUS_IO_TIMEOUT;
                } else {
                    status = irp->IoStatus.Status;
                }
            }
        }
        IoFreeIrp(irp);
    }
    KeReleaseSemaphore(&device->usbRequestLock, 0, 1, FALSE);
    return status;
}

NTSTATUS ResetPort(DEVICE_OBJECT* lowerDevice) {
    KEVENT done;
    IO_STATUS_BLOCK io{};
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, lowerDevice, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &io);
    if (!irp) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = IofCallDriver(lowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

namespace {
NTSTATUS SelectInterface(CamDevice* device, USBD_INTERFACE_INFORMATION* info);
}  // namespace

NTSTATUS SelectAlternateInterface(PVOID deviceContext, USBD_INTERFACE_INFORMATION* info) {
    CamDevice* device = DeviceFromContext(deviceContext);
    if (IsExtendedForm(device) && !HoldBulkTransfers(device)) {
        // What was held before the hold failed goes back on the pipes it came from.
        ResubmitHeldTransfers(device);
        return STATUS_DEVICE_DATA_ERROR;
    }
    const NTSTATUS status = SelectInterface(device, info);
    // Whether or not the selection went through, the held transfers go back on the pipes.
    if (IsExtendedForm(device)) ResubmitHeldTransfers(device);
    return status;
}

namespace {
NTSTATUS SelectInterface(CamDevice* device, USBD_INTERFACE_INFORMATION* info) {
    if (!device->interfaceInfo || !info) return STATUS_INVALID_DEVICE_STATE;
    // The copy of the interface was sized for the pipes first configured; a setting that
    // describes more pipes could not be held in it and is refused.
    ULONG callerLength = info->Length;
    if (callerLength < sizeof(USBD_INTERFACE_INFORMATION) || callerLength > device->interfaceInfoLength ||
        GET_USBD_INTERFACE_SIZE(info->NumberOfPipes) > callerLength)
        return STATUS_INVALID_PARAMETER;
    // Sized for the copy's capacity, not for the pipes of the setting now selected: after a
    // setting with fewer pipes, a request naming as many pipes as the first must still fit.
    ULONG urbSize = static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface)) + device->interfaceInfoLength;
    auto* urb = AllocZeroed<URB>(NonPagedPool, urbSize);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(&urb->UrbSelectInterface.Interface, info, callerLength);
    urb->UrbHeader.Length = static_cast<USHORT>(urbSize);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = device->configurationHandle;
    NTSTATUS status = SubmitUrbSync(device, urb);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        const USBD_INTERFACE_INFORMATION& r = urb->UrbSelectInterface.Interface;
        if (r.Length > callerLength || GET_USBD_INTERFACE_SIZE(r.NumberOfPipes) > r.Length) {
            status = STATUS_DEVICE_DATA_ERROR;
        } else {
            std::memcpy(device->interfaceInfo, &r, r.Length);
            std::memcpy(info, &r, r.Length);
        }
    }
    ExFreePool(urb);
    return status;
}
}  // namespace

ULONG GetCurrentFrameNumber(CamDevice* device) {
    auto* urb = AllocZeroed<URB>(NonPagedPool, kFrameNumberUrbSize);
    if (!urb) return 0;
    UsbBuildGetCurrentFrameNumberRequest(urb);
    NTSTATUS status = SubmitUrbSync(device, urb);
    ULONG frame = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status) ? urb->UrbGetCurrentFrameNumber.FrameNumber : 0;
    ExFreePool(urb);
    return frame;
}

NTSTATUS AbortPipe(CamDevice* device, USBD_PIPE_HANDLE pipeHandle) {
    return PipeRequest(device, URB_FUNCTION_ABORT_PIPE, pipeHandle);
}

NTSTATUS ResetStreamPipes(CamDevice* device, CamStream* stream, USBD_INTERFACE_INFORMATION* info, BOOLEAN abort) {
    if (!info || stream->dataPipeIndex < 0 || static_cast<ULONG>(stream->dataPipeIndex) >= info->NumberOfPipes)
        return STATUS_INVALID_PARAMETER;
    USHORT function = abort ? URB_FUNCTION_ABORT_PIPE : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    NTSTATUS status = PipeRequest(device, function, info->Pipes[stream->dataPipeIndex].PipeHandle);
    if (NT_SUCCESS(status) && stream->syncPipeIndex >= 0) {
        if (static_cast<ULONG>(stream->syncPipeIndex) >= info->NumberOfPipes) return STATUS_INVALID_PARAMETER;
        status = PipeRequest(device, function, info->Pipes[stream->syncPipeIndex].PipeHandle);
    }
    return status;
}

NTSTATUS ProbeBusSpeed(CamDevice* device, ULONG* highSpeed) {
    // One block: the URB first, the byte read behind it.
    auto* block = AllocZeroed<UCHAR>(NonPagedPool, kDescriptorUrbSize + 1);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    URB* urb = reinterpret_cast<URB*>(block);
    UCHAR* value = block + kDescriptorUrbSize;
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, kDescriptorUrbSize, USBD_TRANSFER_DIRECTION_IN, 0, 0x04,
                          0x14, 0x8140, value, nullptr, 1, nullptr);
    NTSTATUS status = SubmitUrbSync(device, urb);
    if (NT_SUCCESS(status) && urb->UrbControlVendorClassRequest.TransferBufferLength < 1)
        status = STATUS_DEVICE_DATA_ERROR;  // no byte came back: nothing to judge the speed by
    if (NT_SUCCESS(status) && highSpeed) *highSpeed = (*value & 0x40) ? 0 : 1;
    ExFreePool(block);
    return status;
}
