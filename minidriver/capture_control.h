// Capture control: the camera's side of the framework's device callbacks (all but the two
// per-frame ones). Brings the image library up and down with the device, chooses the alternate
// setting that gives the camera its isochronous bandwidth, and starts and stops capture with the
// register scripts around the library start. All routines run at PASSIVE_LEVEL.
#pragma once
#include "framework/cam_device.h"
#include "minidriver/device_context.h"

constexpr ULONG kMaxPipeTransferSize = 98304;
constexpr ULONG kCameraStreams = 1;

NTSTATUS CameraInitialize(DEVICE_OBJECT* busDevice, PVOID deviceContext);
NTSTATUS CameraUninitialize(DEVICE_OBJECT* busDevice, PVOID deviceContext);
NTSTATUS CameraConfigure(DEVICE_OBJECT* busDevice, PVOID deviceContext, USBD_INTERFACE_INFORMATION* info,
                         USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG pipeCount, USHORT* pipeConfig,
                         USB_DEVICE_DESCRIPTOR* deviceDescriptor);
NTSTATUS CameraConfigureBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext, USBD_INTERFACE_INFORMATION* info,
                              USB_CONFIGURATION_DESCRIPTOR* configuration, LONG* dataPipeIndex,
                              LONG* syncPipeIndex);
NTSTATUS CameraAllocateBandwidth(DEVICE_OBJECT* busDevice, PVOID deviceContext, ULONG* rawFrameSize,
                                 KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG streamNumber);
NTSTATUS CameraAllocateBandwidthBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext, ULONG* rawFrameSize,
                                      KS_DATAFORMAT_VIDEOINFOHEADER* format);
NTSTATUS CameraFreeBandwidth(DEVICE_OBJECT* busDevice, PVOID deviceContext, ULONG streamNumber);
NTSTATUS CameraFreeBandwidthBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext);
NTSTATUS CameraStartCapture(DEVICE_OBJECT* busDevice, PVOID deviceContext, ULONG streamNumber);
NTSTATUS CameraStartCaptureBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext);
NTSTATUS NORCAM_StopVideoCapture(DEVICE_OBJECT* busDevice, PVOID deviceContext, ULONG streamNumber);
NTSTATUS NORCAM_StopVideoCaptureBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext);
NTSTATUS CameraSaveState(DEVICE_OBJECT* busDevice, PVOID deviceContext);
NTSTATUS NORCAM_RestoreState(DEVICE_OBJECT* busDevice, PVOID deviceContext);

// Tries alternate settings 1, 2, 3 in order with a presence check before each; the first that
// the framework selects wins. `firstCheckStatus` is what a failed first presence check gives.
// *packetSize receives the maximum packet size of pipe 0 of the selected setting (0 on failure).
NTSTATUS SelectStreamingSetting(CameraContext* ctx, NTSTATUS firstCheckStatus, ULONG* packetSize);
// Selects alternate setting 0 (STATUS_DEVICE_NOT_CONNECTED when the presence check fails).
NTSTATUS SelectIdleSetting(CameraContext* ctx);

// The once-per-device settings load with DSP start-up, guarded by the settings-loading flag.
void LoadSettingsOnce(CameraContext* ctx);
// DSP start-up: scripts around the library's sensor detection, then the snapshot input.
void RunDspStartup(CameraContext* ctx);

// Custom setting 19 drives bit 5 of bridge registers 0x8175 and then 0x8173: each is read and,
// when the read succeeds, written back with the bit set (value non-zero) or cleared.
constexpr USHORT kSetting19RegisterA = 0x8175;
constexpr USHORT kSetting19RegisterB = 0x8173;
void UpdateSetting19Bits(CameraContext* ctx, ULONG value);
