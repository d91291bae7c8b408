// The framework's interface, returned to other drivers (and to the camera minidriver itself)
// through IRP_MN_QUERY_INTERFACE: the standard header followed by five entries.
#pragma once
#include "framework/cam_device.h"

inline constexpr GUID FRAMEWORK_INTERFACE_GUID{0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
constexpr USHORT FRAMEWORK_INTERFACE_VERSION = 0x200;

using PFN_WAIT_DEVICE_EVENT = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                                           VendorCompletionRoutine completion, PVOID completionContext,
                                           BOOLEAN repeat);
using PFN_BULK_TRANSFER = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                                       VendorCompletionRoutine completion, PVOID completionContext);
using PFN_SET_VIDEO_FORMAT = BOOLEAN (*)(PVOID deviceContext, HW_STREAM_REQUEST_BLOCK* srb);
using PFN_SET_ISO_PIPE_STATE = NTSTATUS (*)(PVOID deviceContext, ULONG state);
using PFN_CANCEL_BULK_TRANSFER = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex);

struct FrameworkInterface {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PFN_WAIT_DEVICE_EVENT WaitDeviceEvent;
    PFN_BULK_TRANSFER BulkTransfer;
    PFN_SET_VIDEO_FORMAT SetVideoFormat;
    PFN_SET_ISO_PIPE_STATE SetIsoPipeState;
    PFN_CANCEL_BULK_TRANSFER CancelBulkTransfer;
};
// The record's size on this platform is what a query must ask for (with 32-bit pointers the
// same record is 36 bytes).
constexpr USHORT FRAMEWORK_INTERFACE_SIZE = sizeof(FrameworkInterface);
static_assert(offsetof(FrameworkInterface, WaitDeviceEvent) == sizeof(INTERFACE));

// The interface query the framework answers (SRB_UNKNOWN_DEVICE_COMMAND carrying IRP_MJ_PNP).
NTSTATUS AnswerInterfaceQuery(CamDevice* device, IRP* irp);
