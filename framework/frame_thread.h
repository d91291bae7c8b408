// The device's frame thread: one system thread per device, priority 16, that turns each
// assembled raw frame into the client's picture through the minidriver's ProcessRawFrame and
// completes the read request. The packet loop hands frames over through QueueFrameForThread.
#pragma once
#include "framework/cam_stream.h"

// Hands an assembled request to the frame thread (any level up to DISPATCH_LEVEL). `stream` is
// the stream the request belongs to; the request is then no stream's current request.
void QueueFrameForThread(CamStream* stream, RequestExtension* ext, BOOLEAN still);

// Started when the isochronous stream is prepared, stopped when it is unprepared. The stop
// completes every frame still queued with STATUS_CANCELLED and waits for the thread's end.
[[nodiscard]] NTSTATUS StartFrameThread(CamDevice* device);
void StopFrameThread(CamDevice* device);

// Returns once the frame thread holds no frame and none is queued for it, so that the
// minidriver's capture (and its image library) can be stopped or restarted with no frame in its
// hands. The caller has stopped what queues frames (the transfers) first. Each frame's processing
// is bounded, so the wait is too; called on the frame thread itself it returns at once.
void WaitForFrameThreadAtRest(CamDevice* device);

// Where still-frame delivery attaches: called by the frame thread after a frame flagged as also
// a still frame has been processed into the video request's buffer. Returns a still request
// that now holds a copy of the bytes (the frame thread completes it against the still stream
// with the same status and byte count), or null. Until one is installed, the still flag has no
// further effect.
using StillCopyRoutine = RequestExtension* (*)(CamDevice* device, const void* frame, ULONG bytes);
void SetStillCopyRoutine(StillCopyRoutine routine);
