/*
 * Implements device objects, IRPs and power requests over pool memory. IoCreateDevice puts a
 * device and its extension in one allocation, and attaching makes each device's StackSize one more
 * than the device below it. IofCallDriver consumes an IRP's stack locations from the end downward
 * and runs the dispatch routine. IofCompleteRequest walks back up, running completion routines,
 * until one returns STATUS_MORE_PROCESSING_REQUIRED or the top is reached; there system-owned IRPs
 * copy out results, signal their event and free themselves. AllocationFlags records who owns the
 * IRP and its buffer and marks it freed, so double frees and use after free are reported. Power
 * requests build such an IRP, and its completion routine frees it.
 */
#include "platform/io.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/pool.h"
#include "platform/power.h"
#include "platform/verifier.h"

namespace {

constexpr ULONG TAG_IRP = PoolTag("Irp ");
constexpr ULONG TAG_DEVICE = PoolTag("Devo");

// IRP::AllocationFlags
constexpr UCHAR IRP_FROM_POOL = 0x01;        // IoAllocateIrp: IoFreeIrp returns it to pool
constexpr UCHAR IRP_SYSTEM_OWNED = 0x02;     // IoBuildDeviceIoControlRequest: freed at the top
constexpr UCHAR IRP_OWNS_SYSTEM_BUFFER = 0x04;  // SystemBuffer is pool memory, copied back to UserBuffer at the top
constexpr UCHAR IRP_FREED = 0x80;            // poisoned by IoFreeIrp

// Taken by IoCancelIrp and handed on, still held, into the driver's cancel routine, which must
// release it.
KSPIN_LOCK g_cancelLock{};

// CurrentLocation starts at StackCount + 1 and drops by one per IofCallDriver. With StackCount 2,
// a fresh IRP has 3 (not held) and after one call 2 (held).
bool HeldByADriver(const IRP* irp) { return irp->CurrentLocation <= irp->StackCount; }

IO_STACK_LOCATION* StackBase(IRP* irp) { return &irp->Stack[0]; }

}  // namespace

// ---- Device objects -------------------------------------------------------------------------

void IoInitializeDriverObject(DRIVER_OBJECT* driver, const char* name) {
    // Zeroing leaves every MajorFunction entry null, so IofCallDriver answers
    // STATUS_INVALID_DEVICE_REQUEST until the driver fills them in.
    std::memset(driver, 0, sizeof(*driver));
    driver->DriverName = name;
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, DEVICE_OBJECT** device) {
    if (!device) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    // Rounds the header up to a multiple of 16 so the extension's offset is aligned: 200 bytes
    // becomes (200 + 15) & ~15 = 208.
    const size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
    auto* memory = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, head + extensionSize, TAG_DEVICE));
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(memory, 0, head + extensionSize);
    auto* d = reinterpret_cast<DEVICE_OBJECT*>(memory);
    d->DriverObject = driver;
    // An extension size of zero leaves DeviceExtension null.
    d->DeviceExtension = extensionSize ? memory + head : nullptr;
    d->DeviceExtensionSize = extensionSize;
    // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises this for devices
    // above.
    d->StackSize = 1;
    d->Flags = DO_DEVICE_INITIALIZING;
    *device = d;
    return STATUS_SUCCESS;
}

void IopForgetPowerState(const DEVICE_OBJECT* device);

void IoDeleteDevice(DEVICE_OBJECT* device) {
    if (!device) return;
    // The power entry is keyed by address, so it is dropped before a later device can reuse the
    // same memory.
    IopForgetPowerState(device);
    // An attached device is only reported; the memory is freed anyway.
    if (device->AttachedDevice)
        platform::VerifierFail("IoDeleteDevice: a device is still attached above %p", static_cast<void*>(device));
    ExFreePool(device);
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
    while (device && device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
    if (!source || !target) return nullptr;
    // Attaches above the current top, which may be above target. If that top has StackSize 2,
    // source gets 3, and the top is returned as source's lower device.
    DEVICE_OBJECT* top = IoGetAttachedDevice(target);
    top->AttachedDevice = source;
    source->LowerDevice = top;
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

void IoDetachDevice(DEVICE_OBJECT* lower) {
    if (!lower || !lower->AttachedDevice) return;
    // Only the link between lower and the device directly above it is cut.
    lower->AttachedDevice->LowerDevice = nullptr;
    lower->AttachedDevice = nullptr;
}

// ---- IRPs -----------------------------------------------------------------------------------

void IoInitializeIrp(IRP* irp, USHORT packetSize, CCHAR stackSize) {
    // A buffer too small for the requested locations is refused without being written.
    if (stackSize < 1 || packetSize < IoSizeOfIrp(stackSize)) {
        platform::VerifierFail("IoInitializeIrp: %u bytes cannot hold %d stack locations", packetSize, stackSize);
        return;
    }
    std::memset(irp, 0, packetSize);
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // No location is current yet, so the first IofCallDriver steps down onto Stack[stackSize - 1].
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->CurrentStackLocation = StackBase(irp) + stackSize;
    InitializeListHead(&irp->ListEntry);
}

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    // A stack size below 1 is raised to 1, not refused.
    if (stackSize < 1) stackSize = 1;
    const USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<IRP*>(ExAllocatePoolWithTag(NonPagedPool, size, TAG_IRP));
    if (!irp) return nullptr;
    IoInitializeIrp(irp, size, stackSize);
    // Set after IoInitializeIrp, which zeroes the whole packet.
    irp->AllocationFlags = IRP_FROM_POOL;
    irp->ChargeQuota = chargeQuota;
    return irp;
}

void IoReuseIrp(IRP* irp, NTSTATUS status) {
    if (HeldByADriver(irp)) {
        platform::VerifierFail("IoReuseIrp: IRP %p is still held by a driver", static_cast<void*>(irp));
        return;
    }
    // Flags and quota survive the reinitialization, which would zero them; the status is written
    // last for the same reason.
    const UCHAR flags = irp->AllocationFlags;
    const BOOLEAN quota = irp->ChargeQuota;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->AllocationFlags = flags;
    irp->ChargeQuota = quota;
    irp->IoStatus.Status = status;
}

void IoFreeIrp(IRP* irp) {
    if (!irp) return;
    // For IRPs not from pool the memory stays with the caller, and this flag catches a second
    // free.
    if (irp->AllocationFlags & IRP_FREED) {
        platform::VerifierFail("IoFreeIrp: IRP %p freed twice", static_cast<void*>(irp));
        return;
    }
    if (HeldByADriver(irp)) {
        platform::VerifierFail("IoFreeIrp: IRP %p is still held by a driver", static_cast<void*>(irp));
        return;
    }
    if (irp->SystemBuffer && (irp->AllocationFlags & IRP_OWNS_SYSTEM_BUFFER)) ExFreePool(irp->SystemBuffer);
    // Read before IRP_FREED is set and the packet is freed.
    const bool fromPool = irp->AllocationFlags & IRP_FROM_POOL;
    irp->AllocationFlags |= IRP_FREED;
    if (fromPool) ExFreePool(irp);
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
    IO_STACK_LOCATION* cur = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *cur;
    // Clearing the routine keeps the lower location from running the current driver's completion
    // routine a second time.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

void IoSkipCurrentIrpStackLocation(IRP* irp) {
    // Undoes the step IofCallDriver is about to take, so the next driver reuses the current
    // location: 2 becomes 3, then the call brings it back to 2.
    irp->CurrentLocation++;
    irp->CurrentStackLocation++;
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
    // The routine sits in the lower location and runs when completion leaves that location, on the
    // way back up to this driver.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IofCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    if (!device || !irp) {
        platform::VerifierFail("IofCallDriver: null %s", device ? "IRP" : "device object");
        return STATUS_INVALID_PARAMETER;
    }
    if (irp->AllocationFlags & IRP_FREED) {
        platform::VerifierFail("IofCallDriver: IRP %p was freed", static_cast<void*>(irp));
        return STATUS_INVALID_PARAMETER;
    }
    // At 1 the lowest location is current; another call would step below Stack[0].
    if (irp->CurrentLocation <= 1) {
        platform::VerifierFail("IofCallDriver: IRP %p has no stack location left for device %p",
                               static_cast<void*>(irp), static_cast<void*>(device));
        return STATUS_INVALID_PARAMETER;
    }
    irp->CurrentLocation--;
    irp->CurrentStackLocation--;
    IO_STACK_LOCATION* stack = irp->CurrentStackLocation;
    stack->DeviceObject = device;
    PDRIVER_DISPATCH dispatch = nullptr;
    // A missing driver object or an out-of-range major function is treated like an empty dispatch
    // entry.
    if (device->DriverObject && stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION)
        dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    // Completed here so the callers' completion routines still run.
    if (!dispatch) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(device, irp);
}

void IofCompleteRequest(IRP* irp, CCHAR) {
    // A completed or never-sent IRP has CurrentLocation above StackCount, which HeldByADriver
    // rejects.
    if (!irp || (irp->AllocationFlags & IRP_FREED) || !HeldByADriver(irp)) {
        platform::VerifierFail("IoCompleteRequest: IRP %p completed twice or never sent", static_cast<void*>(irp));
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        platform::VerifierFail("IoCompleteRequest: IRP %p completed with STATUS_PENDING", static_cast<void*>(irp));
        return;
    }
    if (irp->CancelRoutine) {
        platform::VerifierFail("IoCompleteRequest: IRP %p still has a cancel routine", static_cast<void*>(irp));
        irp->CancelRoutine = nullptr;
    }
    // Each pass leaves one location, starting with the completing driver's and moving upward.
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION* stack = irp->CurrentStackLocation;
        // PendingReturned reflects the location being left, so the routine sees whether the driver
        // below marked the IRP pending.
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        irp->CurrentLocation++;
        irp->CurrentStackLocation++;
        const NTSTATUS status = irp->IoStatus.Status;
        // The cancel test is separate from the status tests: a failed, cancelled IRP with only
        // SL_INVOKE_ON_CANCEL still runs the routine.
        const bool invoke = stack->CompletionRoutine &&
                            ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                             (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                             (IoIrpCancelled(irp) && (stack->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The location is spent: a reused IRP must be set up again by its owner.
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (invoke) {
            // The routine receives the device whose location is now current, the one that set it;
            // at the top it gets null.
            DEVICE_OBJECT* above = irp->CurrentLocation <= irp->StackCount
                                       ? irp->CurrentStackLocation->DeviceObject
                                       : nullptr;
            // STATUS_MORE_PROCESSING_REQUIRED stops the walk and leaves the IRP to whoever set the
            // routine.
            if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    // Reached the top.
    if (irp->AllocationFlags & IRP_SYSTEM_OWNED) {
        if ((irp->AllocationFlags & IRP_OWNS_SYSTEM_BUFFER) && irp->SystemBuffer && irp->UserBuffer &&
            NT_SUCCESS(irp->IoStatus.Status)) {
            // Copies no more than the driver reported or the caller's buffer holds.
            const size_t n = std::min<size_t>(irp->IoStatus.Information, irp->UserBufferLength);
            std::memcpy(irp->UserBuffer, irp->SystemBuffer, n);
        }
        if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
        // The event is read before IoFreeIrp and set only afterwards, so a woken waiter finds the
        // IRP already freed.
        KEVENT* event = irp->UserEvent;
        IoFreeIrp(irp);
        if (event) KeSetEvent(event, 0, FALSE);
        return;
    }
    // A driver-allocated IRP that falls off the top is left unfreed.
    platform::VerifierFail(
        "IoCompleteRequest: IRP %p allocated by a driver reached the top of its stack; its completion "
        "routine must return STATUS_MORE_PROCESSING_REQUIRED",
        static_cast<void*>(irp));
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

BOOLEAN IoCancelIrp(IRP* irp) {
    if (!irp || (irp->AllocationFlags & IRP_FREED)) {
        platform::VerifierFail("IoCancelIrp: IRP %p was freed", static_cast<void*>(irp));
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Written under the cancel lock but read by completions that do not take it.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    // A null previous routine means the IRP cannot be cancelled right now; the Cancel flag stays
    // set for the driver to see later.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Saved so the cancel routine can release the cancel lock back to this IRQL.
    irp->CancelIrql = irql;
    DEVICE_OBJECT* device = HeldByADriver(irp) ? irp->CurrentStackLocation->DeviceObject : nullptr;
    routine(device, irp);  // releases the cancel lock
    return TRUE;
}

IRP* IoBuildDeviceIoControlRequest(ULONG ioControlCode, DEVICE_OBJECT* device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
    if (!device) return nullptr;
    // The device's StackSize gives one location to each device from it downward.
    IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    irp->AllocationFlags |= IRP_SYSTEM_OWNED;
    irp->UserEvent = event;
    irp->UserIosb = ioStatus;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    // The low two bits of the control code select the transfer method.
    const ULONG method = ioControlCode & 3;
    // Buffered external requests get a zeroed pool copy of size max(in, out). With 16 bytes in and
    // 64 out, a 64-byte buffer holds the input and is copied back to outputBuffer on success.
    if (!internal && method == METHOD_BUFFERED && (inputBufferLength || outputBufferLength)) {
        const ULONG size = std::max(inputBufferLength, outputBufferLength);
        irp->SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, TAG_IRP);
        if (!irp->SystemBuffer) {
            IoFreeIrp(irp);
            return nullptr;
        }
        std::memset(irp->SystemBuffer, 0, size);
        irp->AllocationFlags |= IRP_OWNS_SYSTEM_BUFFER;
        if (inputBuffer && inputBufferLength) std::memcpy(irp->SystemBuffer, inputBuffer, inputBufferLength);
        if (outputBuffer && outputBufferLength) {
            irp->UserBuffer = outputBuffer;
            irp->UserBufferLength = outputBufferLength;
        }
    } else {
        // Other methods pass the caller's pointers through unchanged.
        irp->SystemBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
        irp->UserBufferLength = outputBufferLength;
    }
    return irp;
}

// ---- Power ----------------------------------------------------------------------------------

namespace {

constexpr ULONG TAG_POWER = PoolTag("Powr");

struct PowerRequest {
    DEVICE_OBJECT* device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// Status is copied before the IRP is freed. STATUS_MORE_PROCESSING_REQUIRED then keeps
// IofCompleteRequest from touching the freed packet.
NTSTATUS PowerRequestDone(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* request = static_cast<PowerRequest*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    if (request->completion)
        request->completion(request->device, request->minor, request->state, request->context, &status);
    ExFreePool(request);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

std::mutex g_powerMutex;
// Keyed by device address; IoDeleteDevice erases the entry.
std::map<const DEVICE_OBJECT*, POWER_STATE> g_powerStates;

}  // namespace

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, IRP** irpOut) {
    if (irpOut) *irpOut = nullptr;
    if (!deviceObject || (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER))
        return STATUS_INVALID_PARAMETER;
    // Only device states D0 through D3 are accepted.
    if (powerState.DeviceState < PowerDeviceD0 || powerState.DeviceState > PowerDeviceD3)
        return STATUS_INVALID_PARAMETER;
    // The IRP goes to the top of the stack, while the completion callback is given the original
    // deviceObject.
    DEVICE_OBJECT* top = IoGetAttachedDevice(deviceObject);
    auto* request = static_cast<PowerRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), TAG_POWER));
    if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ExFreePool(request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *request = PowerRequest{deviceObject, minorFunction, powerState, completionFunction, context};
    // A stack in which no driver sets a status reports STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = powerState;
    // All three flags are set so PowerRequestDone runs on every outcome and always frees the
    // request and the IRP.
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    if (irpOut) *irpOut = irp;
    IofCallDriver(top, irp);
    // The result of IofCallDriver is not passed on; the outcome reaches the caller only through
    // the completion callback.
    return STATUS_PENDING;
}

void IopForgetPowerState(const DEVICE_OBJECT* device) {
    std::lock_guard lock(g_powerMutex);
    g_powerStates.erase(device);
}

POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE, POWER_STATE state) {
    std::lock_guard lock(g_powerMutex);
    POWER_STATE previous{};
    // A device that was never set reports D0 as its previous state.
    previous.DeviceState = PowerDeviceD0;
    auto it = g_powerStates.find(device);
    if (it != g_powerStates.end()) previous = it->second;
    // The state type is ignored; only the state is recorded.
    g_powerStates[device] = state;
    return previous;
}
