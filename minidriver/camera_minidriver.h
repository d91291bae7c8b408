// The camera minidriver: its adapter handler, its stream routines and what it registers with
// the framework. DriverEntry(driver, registryPath, kCameraMinidriver) brings it in.
#pragma once
#include "framework/registration.h"
#include "minidriver/device_context.h"

// Every adapter request of the camera: the camera's part, then the framework's.
void CameraAdapterHandler(HW_STREAM_REQUEST_BLOCK* srb);

// Installed at stream open: the stream-control routine (state changes, the dropped-frames
// property, format proposals and changes) and the data routine (leaves all data requests to the
// framework).
void CameraStreamControl(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* handled);
void CameraStreamData(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* handled);

// The callback tables: the extended one registered at device initialisation, the basic one
// handed with every framework completion.
extern const DeviceCallbacksExtended kCameraCallbacks;
extern const DeviceCallbacksBasic kCameraBasicCallbacks;
constexpr ULONG kCameraOptions = CAM_OPTION_STILL_FORMAT_MATCH | CAM_OPTION_DEVICE_EVENTS;

extern const MinidriverDescription kCameraMinidriver;
