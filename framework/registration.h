// Driver entry and adapter registration with the stream class.
#pragma once
#include "framework/cam_device.h"

// What the camera minidriver contributes to the registration.
struct MinidriverDescription {
    ULONG deviceContextSize;  // follows CamDevice in the device extension
    ULONG frameContextSize;   // follows RequestExtension in each request extension
    PHW_RECEIVE_DEVICE_SRB adapterHandler;
};

// The driver's entry point: registers the adapter with the minidriver's sizes and handler.
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath, const MinidriverDescription& minidriver);
