// Packet callback: frame boundaries from zero-length packets, header handling, the early end of
// a frame that would overflow the raw buffer, and the empty-packet watchdog.
#include "minidriver/packet.h"

#include "imaging/library.h"
#include "platform/pool.h"
#include "platform/sync.h"
#include "platform/usb/usb.h"
#include "platform/workitem.h"

namespace {

volatile LONG g_pendingWrites = 0;

struct WatchdogWrite {
    WORK_QUEUE_ITEM item;
    LibDeviceHandle bridge;
    PacketParser* parser;  // counts the device's writes in flight
};

void WriteWatchdogRegister(PVOID parameter) {
    auto* work = static_cast<WatchdogWrite*>(parameter);
    WriteBridgeRegister(work->bridge, kEmptyPacketWatchdogRegister, 1);
    PacketParser* parser = work->parser;
    ExFreePool(work);
    InterlockedDecrement(&g_pendingWrites);
    InterlockedDecrement(&parser->pendingWrites);  // the last touch of the device
}

// Register I/O waits, so from the completion path it is handed to a system work item.
void QueueWatchdogWrite(PacketParser* parser) {
    auto* work = static_cast<WatchdogWrite*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WatchdogWrite), TAG_WDM));
    if (!work) return;
    work->bridge = parser->bridge;
    work->parser = parser;
    InterlockedIncrement(&g_pendingWrites);
    InterlockedIncrement(&parser->pendingWrites);
    ExInitializeWorkItem(&work->item, WriteWatchdogRegister, work);
    ExQueueWorkItem(&work->item, DelayedWorkQueue);
}

}  // namespace

void ResetPacketParser(PacketParser* parser) {
    parser->state = PacketState::Resync;
    parser->frameBytes = 0;
    parser->emptyRun = 0;
    ClearFrameCount(&parser->pictures);
    ClearFrameCount(&parser->drops);
}

LONG PendingPacketWatchdogWrites() { return InterlockedCompareExchange(&g_pendingWrites, 0, 0); }
LONG PendingPacketWatchdogWrites(const PacketParser* parser) {
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&parser->pendingWrites), 0, 0);
}

ULONG ParsePacket(PacketParser* parser, const USBD_ISO_PACKET_DESCRIPTOR* packet, const UCHAR* data,
                  BOOLEAN* frameStart, ULONG* packetFlags, ULONG* validDataOffset) {
    const ULONG length = packet->Length;
    const bool empty = length == 0;

    if (empty) {
        if (parser->emptyRun > kEmptyPacketRunLimit) {
            QueueWatchdogWrite(parser);
            parser->emptyRun = 0;
        } else {
            parser->emptyRun += 1;
        }
    } else {
        parser->emptyRun = 0;
    }
    if (packetFlags) *packetFlags = 0;

    // Errored packets carry nothing; end-of-file marks a short packet, which is data.
    if (!USBD_SUCCESS(packet->Status) && packet->Status != static_cast<LONG>(STATUS_END_OF_FILE)) return 0;

    switch (parser->state) {
    case PacketState::Resync:
        if (empty) {
            parser->state = PacketState::BetweenFrames;
            parser->frameBytes = 0;
        }
        return 0;
    case PacketState::BetweenFrames:
        if (empty) return 0;
        parser->state = PacketState::InFrame;
        break;
    case PacketState::InFrame:
        if (empty) {
            *frameStart = TRUE;  // the frame so far is complete; the next one begins here
            parser->state = PacketState::BetweenFrames;
            parser->frameBytes = 0;
            return 0;
        }
        break;
    default:
        parser->state = PacketState::Resync;
        return 0;
    }

    // A data packet inside a frame.
    const bool first = parser->frameBytes == 0;
    const bool marked = data && data[0] == kPacketHeaderMark;
    if (first && parser->headerCheck && !marked) {
        // A frame whose first header is corrupt is not a frame: nothing of it is kept (a later
        // packet would otherwise be taken for its first, header and all, and tick the library
        // again) and the parser waits for the next zero-length packet.
        parser->state = PacketState::Resync;
        if (validDataOffset) *validDataOffset = 0;
        return 0;
    }
    if (first && parser->library) KV_FrameTick(parser->bridge, parser->library);
    ULONG offset = 0;
    ULONG count = 0;
    if (parser->headerCheck && !marked) {
        offset = 0;
        count = 0;
    } else if (first) {
        count = length;
    } else if (length >= kPacketHeaderSize) {
        offset = kPacketHeaderSize;
        count = length - kPacketHeaderSize;
    }
    if (validDataOffset) *validDataOffset = offset;
    const ULONG maxRawFrame = ReadULongAcquire(&parser->maxRawFrame);
    if (count > maxRawFrame || parser->frameBytes > maxRawFrame - count) {
        // The frame so far is complete; this packet and the rest of the frame are dropped.
        *frameStart = TRUE;
        parser->state = PacketState::Resync;
        return 0;
    }
    parser->frameBytes += count;
    return count;
}
