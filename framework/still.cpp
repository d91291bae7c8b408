// Still frames copied from flagged video frames, and still-stream writes over bulk.
#include "framework/still.h"

#include <cstring>

#include "framework/bulk.h"
#include "framework/device_event.h"
#include "framework/iso.h"
#include "framework/stream_util.h"

namespace {

// Every exit of a write request, including the end of its bulk transfer, hands the request back to
// the stream class through this.
void Complete(HW_STREAM_REQUEST_BLOCK* srb, NTSTATUS status) {
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// The first bulk OUT pipe of the interface, or -1.
LONG BulkOutPipe(const CamDevice* device) {
    // A device with no pipe records yields -1, so the write is refused.
    for (ULONG j = 0; device->pipeRecords && j < device->pipeRecordCount; ++j)
        if (device->pipeRecords[j].pipeType == 2 && !device->pipeRecords[j].isIn) return static_cast<LONG>(j);
    return -1;
}

// The context is the request given to StartBulkTransfer, so the write completes with the
// transfer's own status.
void WriteDone(PVOID, PVOID context, NTSTATUS status) { Complete(static_cast<HW_STREAM_REQUEST_BLOCK*>(context), status); }

}  // namespace

RequestExtension* DeliverStillCopy(CamDevice* device, const void* frame, ULONG bytes) {
    // The device event is raised before the still stream is looked up, so it fires even when no
    // still stream is in use.
    if (device->options & CAM_OPTION_DEVICE_EVENTS) SignalDeviceEvent(device);
    CamStream* still = BeginStillUse(device);
    // BeginStillUse returned null, so there is no use to end.
    if (!still) return nullptr;
    RequestExtension* r = nullptr;
    if (still->prepared && still->streaming.load() && frame) {
        // Only the head of the queue is tried: a later, larger request does not take this frame.
        if (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&still->pendingReads, &still->pendingReadsLock)) {
            r = CONTAINING_RECORD(e, RequestExtension, link);
            KSSTREAM_HEADER* header = HeaderOf(r->request);
            // Example: a frame of 614400 bytes and a FrameExtent of 460800 put the request back at
            // the head, keeping its place, and end the use.
            if (!header->Data || header->FrameExtent < bytes) {
                // Too small for this frame: it waits for the next still frame.
                ExInterlockedInsertHeadList(&still->pendingReads, &r->link, &still->pendingReadsLock);
                r = nullptr;
            } else {
                std::memcpy(header->Data, frame, bytes);
            }
        }
    }
    // A request handed out keeps the still stream in use until the frame thread has completed it.
    if (!r) EndStillUse(device);
    return r;
}

void HandleWriteRequest(HW_STREAM_REQUEST_BLOCK* srb) {
    auto* device = static_cast<CamDevice*>(srb->HwDeviceExtension);
    auto* stream = srb->StreamObject ? static_cast<CamStream*>(srb->StreamObject->HwStreamExtension) : nullptr;
    const LONG pipe = BulkOutPipe(device);
    // Only stream 1 writes, and only when the interface has a bulk OUT pipe.
    if (pipe < 0 || !stream || stream->streamNumber != 1) {
        Complete(srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    auto* ext = static_cast<RequestExtension*>(srb->SRBExtension);
    ext->signature = kRequestSignature;
    ext->request = srb;
    ext->irp = srb->Irp;
    ext->rawBuffer = nullptr;
    ext->rawBufferSize = 0;
    ext->ownerStream = stream;
    ext->streamNumber = 1;
    KSSTREAM_HEADER* header = srb->NumberOfBuffers >= 1 ? HeaderOf(srb) : nullptr;
    // The whole written frame must fit the buffer: DataUsed 100 with FrameExtent 64 is refused.
    if (!header || !header->Data || !header->DataUsed || header->DataUsed > header->FrameExtent) {
        Complete(srb, STATUS_INVALID_PARAMETER);
        return;
    }
    ext->frameLength = header->DataUsed;
    PVOID context = ContextFromDevice(device);
    // The minidriver sees the frame before it is sent; the extended form also gets a count of 1
    // and the frame length.
    if (IsExtendedForm(device)) {
        if (device->callbacks.extended.NewFrame)
            device->callbacks.extended.NewFrame(context, FrameContextOf(ext), 1, &ext->frameLength);
    } else if (device->callbacks.basic.NewFrame) {
        device->callbacks.basic.NewFrame(context, FrameContextOf(ext));
    }
    const NTSTATUS status = StartBulkTransfer(device, nullptr, header->Data, header->DataUsed,
                                              static_cast<ULONG>(pipe), WriteDone, srb, FALSE, FALSE);
    // On success the request stays pending until WriteDone.
    if (!NT_SUCCESS(status)) Complete(srb, status);
}
