// The framework's per-stream records: the stream extension (CamStream), the framework's part
// of every request extension (RequestExtension) and the isochronous transfer record
// (TransferRecord), with the raw frame buffer pool node that read requests borrow from.
//
// Layouts follow the order in which the fields are documented, so that a dump of a record
// reads in that order. Every record begins with a 32-bit signature written when it is set up.
#pragma once
#include <atomic>
#include <cstddef>

#include "framework/cam_device.h"
#include "platform/list.h"
#include "platform/status.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "platform/types.h"

struct IRP;

// At most this many transfers per stream; the device's TransferCount (4 at high speed, 2
// otherwise) says how many are used.
constexpr ULONG kMaxTransfersPerStream = 4;

// ---------------------------------------------------------------------------------------------
// Signatures.
constexpr ULONG kTransferSignature = 0x5452414E;
constexpr ULONG kStreamSignature = 0x4348414E;
constexpr ULONG kRequestSignature = 0x45425253;

// A stream without a sync pipe keeps this in place of its sync IRP.
inline IRP* NoIrp() { return reinterpret_cast<IRP*>(~uintptr_t{0}); }

// Size of one USBD_ISO_PACKET_DESCRIPTOR and of the fixed part of an isochronous URB as the URB
// block is sized: N x 12 + 96 per URB (one descriptor more than N needs).
constexpr ULONG kIsoPacketDescriptorSize = 12;
constexpr ULONG kIsoUrbFixedSize = 96;
constexpr ULONG IsoUrbSize(ULONG packets) { return packets * kIsoPacketDescriptorSize + kIsoUrbFixedSize; }

// Packet flags that the extended ProcessPacket may report.
constexpr ULONG kPacketDropFrame = 0x02;       // drop the frame being assembled
constexpr ULONG kPacketStillStart = 0x04;      // the frame beginning here goes to the still stream
constexpr ULONG kPacketAlsoStill = 0x08;       // the frame being assembled is also a still frame

// ---------------------------------------------------------------------------------------------
// TransferRecord: one isochronous transfer (or, on a bulk pipe, one bulk transfer).

using BulkCompletionRoutine = void (*)(PVOID deviceContext, PVOID completionContext, NTSTATUS status);

struct TransferRecord {
    ULONG signature;                 // kTransferSignature once built
    LIST_ENTRY link;                 // pipe's active/held list; bulk transfers only
    std::atomic<LONG> pendingCount;  // IRPs of this transfer held by the bus driver
    ULONG packetFlags;               // written by ProcessPacket for the packet being examined
    ULONG validDataOffset;           // written by ProcessPacket
    BOOLEAN frameStart;              // written by ProcessPacket: this packet begins a frame
    ULONG bufferSize;                // (M + 1) x N
    UCHAR* dataArea;                 // N x M bytes, packet i's slot at i x M
    UCHAR* syncArea;                 // start of the buffer block, one sync byte per packet
    PVOID syncUrb;                   // isochronous URB for the sync pipe (first half of urbBlock)
    PVOID dataUrb;                   // isochronous URB for the data pipe (second half of urbBlock)
    IRP* syncIrp;                    // NoIrp() without a sync pipe
    IRP* dataIrp;
    PVOID urbBlock;                  // for freeing; a bulk transfer keeps its bounce buffer here
    KTIMER restartTimer;             // one-shot, arms the resubmission 1 ms after the packet loop
    KDPC restartDpc;
    // Bulk use of the record (bulk-fed streams, interface bulk and interrupt transfers).
    ULONG remaining;
    ULONG chunkSize;
    ULONG totalMoved;
    UCHAR* position;
    UCHAR* savedPosition;
    ULONG pipeIndex;
    BOOLEAN bouncing;
    KEVENT cancelDone;
    UCHAR cancelFlags;
    BulkCompletionRoutine completionRoutine;
    PVOID completionContext;
    BOOLEAN repeat;
    BOOLEAN signalEvent;
    // What the transfer was started with, for a repeat or a restart after it was held: the
    // positions above have moved on by then (and a bounced tail asked for a whole packet).
    UCHAR* startBuffer;
    ULONG startLength;
    ULONG bounceSize;                // bytes of the bounce buffer in urbBlock
    // Owners.
    CamDevice* device;
    CamStream* stream;               // none for a transfer that belongs to no stream
};

// ---------------------------------------------------------------------------------------------
// RequestExtension: the framework's part of the per-request extension. The minidriver's frame
// context follows it directly (FrameContextOf).

struct RequestExtension {
    ULONG signature;                 // kRequestSignature
    LIST_ENTRY link;                 // pendingReads, FrameQueue or a control queue
    IRP* irp;
    HW_STREAM_REQUEST_BLOCK* request;
    ULONG streamNumber;              // stream the frame was assembled for
    ULONG packetCount;               // packets whose payload was appended
    UCHAR* rawBuffer;                // receives the raw frame; none for a bulk stream
    ULONG rawBufferSize;
    ULONG frameLength;               // handed by address to the extended NewFrame
    ULONG assembledLength;           // payload bytes appended
    ULONG writeOffset;               // where the next payload goes
    BOOLEAN drop;                    // frame to be dropped
    BOOLEAN still;                   // frame also goes to the still stream
    CamStream* ownerStream;          // stream the frame was handed off from
};

// Keeps the minidriver's frame context, which follows the record, pointer-aligned.
constexpr size_t kRequestExtensionSize = (sizeof(RequestExtension) + 15) & ~size_t{15};

inline PVOID FrameContextOf(RequestExtension* ext) {
    return ext ? reinterpret_cast<UCHAR*>(ext) + kRequestExtensionSize : nullptr;
}

// ---------------------------------------------------------------------------------------------
// CamStream: the whole stream extension, one per open stream.

// Stream flags.
constexpr ULONG kStreamStopPending = 0x1;
constexpr ULONG kStreamResetPending = 0x4;
constexpr ULONG kStreamWatchdogArmed = 0x8;
constexpr ULONG kStreamClosing = 0x10;      // the close has begun: no pipe-state change is queued for it

// Pipe kinds.
constexpr UCHAR kPipeKindNone = 0;
constexpr UCHAR kPipeKindIso = 1;
constexpr UCHAR kPipeKindBulk = 2;

struct CamStream {
    ULONG signature;                           // kStreamSignature once initialised
    CamDevice* device;
    std::atomic<ULONG> flags;                  // kStreamStopPending | kStreamResetPending | kStreamWatchdogArmed
    std::atomic<LONG> errorPending;            // an error waits for recovery
    std::atomic<LONG> streaming;               // transfers started
    LONG prepared;                             // bandwidth and resources allocated
    LONG sharedStill;                          // still stream fed from the video stream's pipe
    std::atomic<LONG> stillFramePending;
    KEVENT resetDone;                          // signalled by the watchdog after a recovery wait
    KEVENT stopDone;                           // signalled by the watchdog at the end of a stop
    KTIMER watchdogTimer;
    RequestExtension* currentRequest;          // receiving the frame in progress, or none
    KSPIN_LOCK currentRequestLock;
    TransferRecord transfers[kMaxTransfersPerStream];
    KDPC watchdogDpc;
    LIST_ENTRY pendingReads;                   // read requests waiting for a frame, oldest first
    KSPIN_LOCK pendingReadsLock;
    ULONG rawFrameSize;                        // raw frame size given by AllocateBandwidth
    UCHAR streamNumber;                        // 0 video, 1 still
    UCHAR pipeKind;                            // kPipeKindIso, kPipeKindBulk, 0 before prepare
    LONG syncPipeIndex;                        // -1 when none
    LONG dataPipeIndex;
    HANDLE masterClock;                        // from SRB_INDICATE_MASTER_CLOCK, or none
    alignas(8) UCHAR frameInfo[64];            // KS_FRAME_INFO template for stream-0 headers
    PVOID recoveryItem;                        // work record of the pending recovery
    KS_VIDEOINFOHEADER* videoFormat;           // copy of the stream's video info header
    KSPIN_LOCK formatLock;                     // held to read videoFormat and to replace it
    std::atomic<LONG> streamState;             // a KSSTATE; other values are recorded as given
    MinidriverStreamHandler minidriverControlHandler;
    MinidriverStreamHandler minidriverDataHandler;
    KS_DATAFORMAT_VIDEOINFOHEADER* openFormat; // CommandData of the open request
    ULONG nextStartFrame;
    LONG clockStartPending;                    // take a new clock start time at the next run
    std::atomic<LONGLONG> clockStartTime;      // master clock time when the stream last started
    std::atomic<LONGLONG> lastPresentationTime;  // of the last completed stream-0 request
    BOOLEAN rawDelivery;                       // frames assembled straight into the client's buffer
    std::atomic<UCHAR> pausedByMinidriver;     // isochronous pipe paused by the minidriver
    ULONG bulkBufferIndex;                     // which bulk raw buffer is being filled
    // Where the next transfer's packets must begin for the frame in progress to go on: a
    // transfer starting anywhere else follows a hole in the packet stream. Under the
    // current-request lock.
    ULONG expectedStartFrame;
    BOOLEAN startFrameKnown;
    // Frames the camera sent that no client got: begun with no read waiting, abandoned for a
    // hole in the packet stream, or dropped at the minidriver's word. Reported by the
    // dropped-frames property; cleared when the stream pauses from stop.
    std::atomic<ULONG> droppedFrames;
    // Set by the completion or restart timer that brings the last transfer to rest while a stop
    // is pending, so the stop need not wait for the watchdog's next tick to notice.
    KEVENT transfersRested;
    // Recovery pacing (framework/recovery.cpp). Requests completed with data; that count when
    // the last recovery ended; recoveries run since the stream last completed one; and the
    // platform time before which a stream that has completed none since waits for the next.
    std::atomic<ULONG> framesCompleted;
    ULONG framesAtLastRecovery;
    ULONG recoveriesWithoutFrame;
    std::atomic<LONGLONG> recoveryNotBefore;
};

// ---------------------------------------------------------------------------------------------
// Raw frame buffer pool (CamDevice::rawBufferList): created in order, reused by exact size,
// returned to the system only at uninitialisation (FreeRawBufferPool).

struct RawBufferNode {
    ULONG freeFlag;
    ULONG size;
    UCHAR* buffer;
    RawBufferNode* next;
};
