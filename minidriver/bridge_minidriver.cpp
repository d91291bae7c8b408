/*
 * Brings a USB camera up for register access alone. At device initialisation the adapter handler
 * sets up the bridge state and registers three callbacks; at initialisation complete it queries
 * the framework's interface, and at surprise removal it marks the bridge gone; every other request
 * is passed on. On configuration, Configure records the pipe count and lets the process-wide pipe
 * plan fill the pipe configuration words. The callbacks otherwise only count their calls.
 */
#include "minidriver/bridge_minidriver.h"

#include <cstring>

#include "platform/io.h"
#include "platform/pool.h"

namespace {

// Holds the pipe plan that every device of this minidriver shares; it starts as the default, and
// BridgeOnlySetPipePlan replaces it or, given null, restores the default.
struct BridgeOnlyGlobals {
    BridgeOnlyPipePlan pipePlan = &BridgeOnlyDefaultPipePlan;
};
BridgeOnlyGlobals g_bridgeOnly;

NTSTATUS Initialize(DEVICE_OBJECT*, PVOID context) {
    static_cast<BridgeOnlyContext*>(context)->initializeCalls++;
    return STATUS_SUCCESS;
}

NTSTATUS Uninitialize(DEVICE_OBJECT*, PVOID context) {
    static_cast<BridgeOnlyContext*>(context)->uninitializeCalls++;
    return STATUS_SUCCESS;
}

// A null info is the callback after a failed configuration: it is only counted, touches neither
// pipeCount nor the plan, and still reports success.
NTSTATUS Configure(DEVICE_OBJECT*, PVOID context, USBD_INTERFACE_INFORMATION* info, USB_CONFIGURATION_DESCRIPTOR* c,
                   ULONG pipeCount, USHORT* pipeConfig, USB_DEVICE_DESCRIPTOR*) {
    auto* ctx = static_cast<BridgeOnlyContext*>(context);
    if (!info) {
        ctx->configureFailedCalls++;
        return STATUS_SUCCESS;
    }
    ctx->configureCalls++;
    ctx->pipeCount = pipeCount;
    g_bridgeOnly.pipePlan(c, pipeCount, pipeConfig);
    return STATUS_SUCCESS;
}

// Only Initialize, Uninitialize and Configure are filled in; every other slot of the extended
// table is null.
const DeviceCallbacksExtended kCallbacks{
    nullptr, &Initialize, &Uninitialize, nullptr, nullptr, nullptr, nullptr,
    nullptr, &Configure,  nullptr,       nullptr, nullptr, nullptr,
};

// The IRP from IoBuildDeviceIoControlRequest is only a carrier: its next stack location is
// rewritten into a PnP query-interface request, and the answer lands in ctx->framework. The event
// is waited on only when the call pends, and then the result comes from the status block.
NTSTATUS QueryFrameworkInterface(BridgeOnlyContext* ctx, DEVICE_OBJECT* classDevice) {
    KEVENT done;
    IO_STATUS_BLOCK io{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IRP* irp = IoBuildDeviceIoControlRequest(0, classDevice, nullptr, 0, nullptr, 0, FALSE, &done, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &FRAMEWORK_INTERFACE_GUID;
    next->Parameters.QueryInterface.Size = FRAMEWORK_INTERFACE_SIZE;
    next->Parameters.QueryInterface.Version = FRAMEWORK_INTERFACE_VERSION;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&ctx->framework);
    NTSTATUS status = IofCallDriver(classDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

}  // namespace

void BridgeOnlyDefaultPipePlan(USB_CONFIGURATION_DESCRIPTOR* c, ULONG pipeCount, USHORT* words) {
    // Every pipe starts ignored, so any early return below leaves the remaining pipes ignored.
    for (ULONG j = 0; j < pipeCount; ++j) words[j] = PipeConfigWord(PIPE_ROLE_IGNORE, 0);
    // The framework hands over a descriptor whose wTotalLength it has checked against what arrived.
    USB_INTERFACE_DESCRIPTOR* intf = USBD_ParseConfigurationDescriptorEx(c, c->wTotalLength, c, 0, 0, -1, -1, -1);
    if (!intf) return;
    // The endpoints follow their interface descriptor, in pipe order.
    UCHAR* at = reinterpret_cast<UCHAR*>(intf) + intf->bLength;
    // Pipe j is matched with the j-th endpoint, and the walk ends at the first isochronous IN one,
    // so at most one pipe gets the data role. With endpoints bulk IN, iso IN, iso IN, pipe 1 gets
    // it and pipes 0 and 2 stay ignored.
    for (ULONG j = 0; j < pipeCount; ++j) {
        // The next endpoint of this setting only: the walk stops at the next interface
        // descriptor (a later alternate setting's endpoints are not this setting's pipes), and
        // an endpoint shorter than its fields is not read.
        auto* d = USBD_ParseDescriptors(c, c->wTotalLength, at, -1);
        while (d && d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE && d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE)
            d = USBD_ParseDescriptors(c, c->wTotalLength, reinterpret_cast<UCHAR*>(d) + d->bLength, -1);
        if (!d || d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE || d->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR))
            return;
        auto* e = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(d);
        at = reinterpret_cast<UCHAR*>(e) + e->bLength;
        bool isoIn = (e->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                     USB_ENDPOINT_DIRECTION_IN(e->bEndpointAddress);
        if (isoIn) {
            words[j] = PipeConfigWord(PIPE_ROLE_DATA, PIPE_ASSOC_VIDEO);
            return;
        }
    }
}

void BridgeOnlySetPipePlan(BridgeOnlyPipePlan plan) {
    g_bridgeOnly.pipePlan = plan ? plan : &BridgeOnlyDefaultPipePlan;
}

void BridgeOnlyAdapterHandler(HW_STREAM_REQUEST_BLOCK* srb) {
    DEVICE_OBJECT* lower = nullptr;
    // The first AdapterDispatch call yields the minidriver context; the later calls with TRUE hand
    // the request on.
    auto* ctx = static_cast<BridgeOnlyContext*>(AdapterDispatch(srb, nullptr, &lower, FALSE));
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE:
            BridgeInitialize(&ctx->bridge, ctx);
            RegisterExtendedCallbacks(ctx, &kCallbacks, CALLBACK_VERSION_EXTENDED,
                                      CAM_OPTION_STILL_FORMAT_MATCH | CAM_OPTION_DEVICE_EVENTS);
            AdapterDispatch(srb, nullptr, nullptr, TRUE);
            return;
        case SRB_INITIALIZATION_COMPLETE: {
            CamDevice* device = static_cast<CamDevice*>(srb->HwDeviceExtension);
            // This request is completed here, not handed on, and succeeds whatever the query
            // returns; the query's own status stays in interfaceQueryStatus.
            ctx->interfaceQueryStatus = QueryFrameworkInterface(ctx, device->ownDevice);
            srb->Status = STATUS_SUCCESS;
            StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
            return;
        }
        case SRB_SURPRISE_REMOVAL:
            // The bridge is marked gone before the request goes on, so bridge accesses from here
            // on fail at once.
            BridgeMarkGone(&ctx->bridge);
            AdapterDispatch(srb, nullptr, nullptr, TRUE);
            return;
        default:
            AdapterDispatch(srb, nullptr, nullptr, TRUE);
            return;
    }
}

const MinidriverDescription kBridgeOnlyMinidriver{sizeof(BridgeOnlyContext), 4, &BridgeOnlyAdapterHandler};
