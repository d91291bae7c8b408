// A minimal camera minidriver that brings a device up for register access only. It registers
// its extended callbacks, takes the first isochronous IN pipe of the interface as the video data
// pipe, keeps the bridge protocol state and asks the framework for its interface at
// initialisation complete. It offers no formats and streams nothing: it exists so that the
// bridge protocol can run on a configured device (the register tool and tests) before the
// camera's own minidriver does.
#pragma once
#include "framework/framework_interface.h"
#include "framework/registration.h"
#include "minidriver/bridge.h"

struct BridgeOnlyContext {
    BridgeState bridge;
    ULONG initializeCalls;
    ULONG uninitializeCalls;
    ULONG configureCalls;
    ULONG configureFailedCalls;   // Configure called back with nothing after a failed configuration
    ULONG pipeCount;              // pipes offered to the last Configure
    NTSTATUS interfaceQueryStatus;
    FrameworkInterface framework; // filled by the query at initialisation complete
};

// Decides the pipe configuration words when the framework asks (see PipeConfigWord). The pipes
// are not selected yet, so a plan reads the endpoints of interface 0's first setting from the
// configuration descriptor. The default takes the first isochronous IN endpoint as the video
// data pipe and ignores the others.
using BridgeOnlyPipePlan = void (*)(USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG pipeCount, USHORT* words);
void BridgeOnlyDefaultPipePlan(USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG pipeCount, USHORT* words);
// Process-wide: every device this minidriver serves uses it (tests set their own plan).
void BridgeOnlySetPipePlan(BridgeOnlyPipePlan plan);

void BridgeOnlyAdapterHandler(HW_STREAM_REQUEST_BLOCK* srb);
extern const MinidriverDescription kBridgeOnlyMinidriver;

inline BridgeOnlyContext* BridgeOnlyContextOf(PVOID deviceExtension) {
    return static_cast<BridgeOnlyContext*>(ContextFromDevice(static_cast<CamDevice*>(deviceExtension)));
}
