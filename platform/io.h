// I/O requests between drivers: driver and device objects, IRPs with their stack locations,
// completion routines, cancellation, and the calls that pass an IRP down a device stack.
//
// The shape follows the kernel's: a driver allocates an IRP with one stack location per driver
// below it (IoAllocateIrp(lower->StackSize, FALSE)), fills the next location (major function,
// IOCTL code, arguments), sets a completion routine there and sends the IRP with IoCallDriver.
// The lower driver completes it with IoCompleteRequest; completion routines run from the lowest
// upwards, and one that returns STATUS_MORE_PROCESSING_REQUIRED keeps the IRP (the caller then
// reuses or frees it). An IRP built by IoBuildDeviceIoControlRequest belongs to the system: when
// its completion reaches the top, the status is copied to the caller's I/O status block, the
// caller's event is signalled and the IRP is freed.
//
// The emulated USB bus (platform/usb/usb_bus.h) is the lowest driver of a camera's stack; it
// completes every request at DISPATCH_LEVEL, so completion routines run there.
#pragma once
#include "platform/list.h"
#include "platform/status.h"
#include "platform/sync.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;

using ULONG_PTR = uintptr_t;
using CCHAR = signed char;

// ---- Globally unique identifiers and the query-interface record ------------------------------

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);

// Standard header of an interface returned through IRP_MN_QUERY_INTERFACE; a specific interface
// record begins with these fields and appends its routines.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};

// ---- Major and minor function codes ---------------------------------------------------------

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// IRP_MJ_PNP
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
// IRP_MJ_POWER
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// ---- Power states (carried by IRP_MJ_POWER; requested through platform/power.h) -------------

enum SYSTEM_POWER_STATE : LONG {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};

enum DEVICE_POWER_STATE : LONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

enum POWER_STATE_TYPE : LONG { SystemPowerState = 0, DevicePowerState = 1 };

// ---- I/O status and stack locations ---------------------------------------------------------

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

// Returns STATUS_MORE_PROCESSING_REQUIRED to keep the IRP (completion stops there), anything
// else to let completion go on upwards. Runs at the level of the completing driver
// (DISPATCH_LEVEL for everything the USB bus completes).
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp, PVOID context);
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp);
// Called with the cancel spin lock held (at DISPATCH_LEVEL); must release it with
// IoReleaseCancelSpinLock(irp->CancelIrql).
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* deviceObject, IRP* irp);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driverObject);

// IO_STACK_LOCATION.Control
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// One per driver the IRP passes. Unlike the kernel's, the parameter forms do not overlap: an
// internal device control request sets DeviceIoControl.IoControlCode and Others.Argument1
// (the URB, or the port-status word, or the idle callback record) without aliasing.
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;  // SL_* bits
    struct {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;  // IOCTL_INTERNAL_USB_SUBMIT_URB: the URB
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
        } Power;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            INTERFACE* Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;  // the device this location was sent to
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

// ---- IRP ------------------------------------------------------------------------------------

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    volatile BOOLEAN Cancel;     // set by IoCancelIrp; cleared by the owner before reuse
    KIRQL CancelIrql;            // level to restore when a cancel routine releases the lock
    BOOLEAN PendingReturned;     // a lower driver returned STATUS_PENDING for this location
    BOOLEAN ChargeQuota;
    CCHAR StackCount;
    CCHAR CurrentLocation;       // StackCount + 1 while the IRP is with its allocator
    PDRIVER_CANCEL volatile CancelRoutine;
    IO_STATUS_BLOCK* UserIosb;   // IoBuildDeviceIoControlRequest: filled at completion
    KEVENT* UserEvent;           // IoBuildDeviceIoControlRequest: signalled at completion
    PVOID SystemBuffer;          // buffered I/O (device control requests)
    PVOID UserBuffer;            // buffered I/O: where the output is copied back at the top
    ULONG UserBufferLength;
    // For the driver that currently owns the IRP (queueing, cancel bookkeeping).
    LIST_ENTRY ListEntry;
    PVOID DriverContext[4];
    // Internal to io.cpp.
    USHORT Size;                 // bytes of this allocation
    UCHAR AllocationFlags;
    volatile LONG InFlight;      // sent and not yet completed back to its owner
    IO_STACK_LOCATION* CurrentStackLocation;
    IO_STACK_LOCATION Stack[1];  // StackCount locations; Stack[StackCount - 1] is the first used
};

constexpr USHORT IoSizeOfIrp(CCHAR stackSize) {
    return static_cast<USHORT>(sizeof(IRP) +
                               (stackSize > 1 ? stackSize - 1 : 0) * sizeof(IO_STACK_LOCATION));
}

// ---- Driver and device objects --------------------------------------------------------------

struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];  // null: invalid request
    PDRIVER_UNLOAD DriverUnload;
    PVOID DriverExtension;     // for the class driver that owns the object (registration data)
    const char* DriverName;    // for diagnostics
};

// DEVICE_OBJECT.Flags
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;

struct DEVICE_OBJECT {
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* AttachedDevice;   // the device above in the stack, or null at the top
    DEVICE_OBJECT* LowerDevice;      // the next-lower device this one sends IRPs to, or null
    PVOID DeviceExtension;           // zeroed, DeviceExtensionSize bytes, owned by the driver
    ULONG DeviceExtensionSize;
    ULONG Flags;
    CCHAR StackSize;                 // stack locations an IRP needs to go through this stack
    PVOID BusContext;                // the lowest (bus) device: the bus's port record
};

// Creates a device object whose extension is `extensionSize` zeroed bytes, StackSize 1.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
// Puts `source` on top of the stack that `target` belongs to; returns the device that was on
// top (the one `source` sends IRPs to), and sets source->StackSize one above it.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* lower);
// The top of the stack that `device` belongs to.
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);
// Fills a driver object (all major functions null) with a name for diagnostics.
void IoInitializeDriverObject(DRIVER_OBJECT* driver, const char* name);

// ---- IRP allocation and reuse ---------------------------------------------------------------

// From non-paged pool; null on failure. The IRP is initialised (IoInitializeIrp).
IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
// Sets up an IRP in caller-provided memory of `packetSize` (>= IoSizeOfIrp(stackSize)) bytes.
void IoInitializeIrp(IRP* irp, USHORT packetSize, CCHAR stackSize);
// Puts a completed IRP back into its freshly allocated state with IoStatus.Status = status.
void IoReuseIrp(IRP* irp, NTSTATUS status);
// Freeing an IRP that a driver still holds is a verifier failure.
void IoFreeIrp(IRP* irp);

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation; }
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation - 1; }
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);  // without the completion routine
void IoSkipCurrentIrpStackLocation(IRP* irp);        // the lower driver gets this location
inline void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Sets the completion routine in the next stack location, called on the outcomes asked for.
// Completion spends every location it passes (as the kernel does): before an IRP is sent again,
// its owner sets the next location and the completion routine again.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);

// ---- Sending, completing, cancelling --------------------------------------------------------

// Moves the IRP to its next stack location and calls the driver of `device` for that
// location's major function. Returns what the driver returns (STATUS_PENDING: it completes
// later). A driver without a routine for the function completes with
// STATUS_INVALID_DEVICE_REQUEST. Running out of stack locations is a verifier failure.
NTSTATUS IofCallDriver(DEVICE_OBJECT* device, IRP* irp);
inline NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IofCallDriver(device, irp); }

// Completes the IRP at the current location: runs the completion routines upwards (each at the
// caller's level) until one returns STATUS_MORE_PROCESSING_REQUIRED or the top is reached.
// Completing an IRP twice is a verifier failure.
void IofCompleteRequest(IRP* irp, CCHAR priorityBoost);
inline void IoCompleteRequest(IRP* irp, CCHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }
constexpr CCHAR IO_NO_INCREMENT = 0;

// Sets Cancel and, if the owning driver set a cancel routine, calls it (with the cancel spin
// lock held). Returns true when a cancel routine was called.
BOOLEAN IoCancelIrp(IRP* irp);
// Reads Cancel as IoCancelIrp writes it (under the cancel lock), from code that does not hold
// that lock; owners that reuse an IRP clear it with __atomic_store_n likewise.
inline BOOLEAN IoIrpCancelled(const IRP* irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE); }
// Returns the previous routine; a driver clears it (null) before completing a queued IRP.
inline PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&irp->CancelRoutine), reinterpret_cast<PVOID>(routine)));
}
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// Builds an IRP_MJ_DEVICE_CONTROL (or, with `internal`, IRP_MJ_INTERNAL_DEVICE_CONTROL) request
// for `device` with the code and buffers in its next stack location (the input buffer is also
// Type3InputBuffer). The system owns it: at completion the status goes to *ioStatus, `event`
// is signalled (KeSetEvent) and the IRP is freed; the caller never frees it. Callers of
// internal USB requests put their argument into IoGetNextIrpStackLocation(irp)->Parameters.
// Others.Argument1 before sending. Null on allocation failure.
IRP* IoBuildDeviceIoControlRequest(ULONG ioControlCode, DEVICE_OBJECT* device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internal, KEVENT* event,
                                   IO_STATUS_BLOCK* ioStatus);

// ---- Device I/O control codes ---------------------------------------------------------------

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
