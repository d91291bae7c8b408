// Device power changes, pause and resumption of the video stream's isochronous pipe, and the
// USB port check around a resumption.
//
// D0 <-> D3 moves the video stream through a pause and a resumption: requests queued before the
// power-down stay queued and receive frames after the power-up. D1 and D2 are only recorded.
#pragma once
#include "framework/cam_stream.h"

// SRB_CHANGE_POWER_STATE (from AdapterDispatch): returns the request's status. From D3 to D0
// that is the minidriver's RestoreState status, the stream being resumed in any case.
[[nodiscard]] NTSTATUS ChangePowerState(CamDevice* device, HW_STREAM_REQUEST_BLOCK* request);

// The framework interface's pipe-state entry: 1 pauses the video stream's isochronous pipe, 0
// resumes it. STATUS_SUCCESS (also when no video stream is open), STATUS_PENDING when called
// above APC_LEVEL (the change is made by a work item), STATUS_INVALID_PARAMETER when the pipe is
// already in that state (or the state is neither), STATUS_INSUFFICIENT_RESOURCES,
// STATUS_INVALID_DEVICE_STATE above APC_LEVEL once the stream's close has begun.
NTSTATUS SetIsoPipeState(PVOID deviceContext, ULONG state);

// Waits until no pipe-state change handed to a work item is left (a stream's close, once it has
// marked the stream closing). PASSIVE_LEVEL.
void WaitForPipeStateWork(CamDevice* device);

// The work behind SetIsoPipeState and the power path. A pause stops the transfers, keeps the
// stream's requests queued and returns once the frame thread has let go of every frame; a resumption checks and re-enables the port, resets the pipes (on a
// high-speed link), restarts the camera's capture and the transfers. PASSIVE_LEVEL, without
// deviceLock held by the caller.
NTSTATUS ApplyPipeState(CamDevice* device, CamStream* stream, ULONG state);

// IOCTL_INTERNAL_USB_GET_PORT_STATUS into *portStatus (USBD_PORT_ENABLED, USBD_PORT_CONNECTED),
// under deviceLock; IOCTL_INTERNAL_USB_ENABLE_PORT. Each gives up after 30 ms with
// STATUS_UNSUCCESSFUL. PASSIVE_LEVEL.
[[nodiscard]] NTSTATUS GetPortStatus(CamDevice* device, ULONG* portStatus);
[[nodiscard]] NTSTATUS EnablePort(CamDevice* device);

// Re-enables the port when the hub reports it connected but disabled (the caller holds
// deviceLock). Recovery and resumption run it before they touch the pipes.
void EnablePortIfDisabled(CamDevice* device);
