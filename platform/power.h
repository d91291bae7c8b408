// Device power requests through the power manager. A driver asks for a device power state
// (D0 working, D2 suspended, D3 off) on a physical device object; the power manager sends an
// IRP_MJ_POWER / IRP_MN_SET_POWER request (Parameters.Power.Type = DevicePowerState, State) to
// the top of that device's stack and, when it completes, calls the requester's completion
// function at the completing driver's level (DISPATCH_LEVEL when the USB bus completes it).
// The request IRP belongs to the power manager and is freed after the completion function.
#pragma once
#include "platform/io.h"

using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT* deviceObject, UCHAR minorFunction,
                                         POWER_STATE powerState, PVOID context,
                                         IO_STATUS_BLOCK* ioStatus);

// minorFunction: IRP_MN_SET_POWER (or IRP_MN_QUERY_POWER). Returns STATUS_PENDING when the
// request was sent (the completion function is always called then, possibly before this
// returns), STATUS_INSUFFICIENT_RESOURCES or STATUS_INVALID_PARAMETER otherwise (then it is
// not called). `irp`, when not null, receives the request IRP (valid until completion).
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, IRP** irp);

// Passing a power IRP down the stack; the same as IoCallDriver here.
inline NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IofCallDriver(device, irp); }
// Kept for drivers written against the older rule that each power IRP must be released.
inline void PoStartNextPowerIrp(IRP*) {}
// Records a device's new power state (for diagnostics); returns the previous one.
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
