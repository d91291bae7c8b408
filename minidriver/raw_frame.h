// The two per-frame callbacks of the camera: the packet callback (where frames begin, which
// bytes to keep) and the raw-frame callback, which turns an assembled raw frame into the
// client's picture through the image library. Also the two post-processing stage slots, which
// this camera leaves empty.
//
// The packet callback runs at DISPATCH_LEVEL in the framework's transfer completion; the
// raw-frame callback runs in the device's frame thread at PASSIVE_LEVEL, one frame at a time.
#pragma once
#include "framework/cam_device.h"
#include "imaging/library.h"
#include "minidriver/device_context.h"

// Bytes of the client's picture for a format code and resolution code (code 10: the custom
// size); 0 for a combination no stream can be opened with.
ULONG OutputSizeOf(ULONG formatCode, ULONG resolutionCode, ULONG customWidth, ULONG customHeight);
// The frame-grab format byte of a format code: 4 I420, 0 RGB24, 5 YUY2.
UCHAR GrabFormatByte(ULONG formatCode);

// Whether an assembled frame of `rawSize` bytes after its 4-byte header is a whole frame for the
// sensor as the library last started it (or one of the longer forms its frame routine cuts).
bool RawFrameLengthFits(CameraContext* ctx, ULONG rawSize);
// Whether the library, as last started, makes pictures of `pictureBytes` bytes.
bool LibraryMakes(CameraContext* ctx, ULONG pictureBytes);

ULONG CameraProcessPacket(DEVICE_OBJECT* busDevice, PVOID deviceContext, PVOID frameContext,
                          USBD_ISO_PACKET_DESCRIPTOR* syncPacket, PVOID syncBuffer,
                          USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload, BOOLEAN* frameStart,
                          ULONG* packetFlags, ULONG* validDataOffset);
ULONG CameraProcessPacketBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext, PVOID frameContext,
                               USBD_ISO_PACKET_DESCRIPTOR* syncPacket, PVOID syncBuffer,
                               USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload, BOOLEAN* frameStart,
                               UCHAR* scratch);
NTSTATUS CameraNewFrame(PVOID deviceContext, PVOID frameContext, ULONG streamNumber, ULONG* frameLength);
NTSTATUS CameraNewFrameBasic(PVOID deviceContext, PVOID frameContext);

// The raw-frame callback. *bytesReturned comes in as the assembled length (4-byte header
// included) and goes out as the picture's size, or 0 when the frame is dropped (then the status
// is STATUS_CANCELLED, or STATUS_BUFFER_TOO_SMALL when the client's buffer cannot hold it).
NTSTATUS CameraProcessRawFrame(DEVICE_OBJECT* busDevice, PVOID deviceContext, PVOID frameContext, PVOID frameBuffer,
                               ULONG frameBufferLength, PVOID rawBuffer, ULONG rawBufferLength, ULONG packetCount,
                               ULONG* bytesReturned, ULONG rawLength, ULONG streamNumber);
NTSTATUS CameraProcessRawFrameBasic(DEVICE_OBJECT* busDevice, PVOID deviceContext, PVOID frameContext,
                                    PVOID frameBuffer, ULONG frameBufferLength, PVOID rawBuffer,
                                    ULONG rawBufferLength, ULONG packetCount, ULONG* bytesReturned);

// Post-processing stage slots: reset empties the slot, configure takes the first seven words of
// the library start record (and reports 0 for an empty slot). With the slots empty, the
// conversion of the staging buffer (custom setting 18 enabled) is a copy of the library's
// picture into the client's frame, and the finishing stage leaves the frame as it is.
void ResetPostStage(PostStage** slot);
ULONG ConfigurePostStage(PostStage* slot, const KV_StartRecord* start);
