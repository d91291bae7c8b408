// The still stream (stream 1): still frames copied from the video frame the minidriver flags,
// and write requests that go out through the first bulk OUT pipe.
#pragma once
#include "framework/cam_stream.h"

// The frame thread's still copy (installed as its still-copy routine at registration): raises
// the device event when offered, then copies the processed video frame into the first waiting
// still request whose buffer holds it. Returns that request, or null; a request returned keeps
// the still stream in use (EndStillUse) until the frame thread has completed it.
RequestExtension* DeliverStillCopy(CamDevice* device, const void* frame, ULONG bytes);
// SRB_WRITE_DATA on a stream; completes the request now or when its bulk transfer ends.
void HandleWriteRequest(HW_STREAM_REQUEST_BLOCK* request);
