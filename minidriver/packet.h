// The packet callback: the bridge's isochronous packet format as the driver relies on it.
//
// Every packet that carries picture data begins with a 4-byte header whose byte 0 is 0xFF; a
// zero-length packet separates frames. The assembled raw frame is the whole first packet of a
// frame (header included) followed by the payload of every later packet (headers removed).
//
// The parser state lives in the minidriver's device context; its ProcessPacket slot passes it
// here together with the packet. Runs at DISPATCH_LEVEL inside the framework's transfer
// completion: it touches only the parser and defers its one register write to a work item.
#pragma once
#include "imaging/context.h"
#include "imaging/device_handle.h"
#include "platform/types.h"

struct USBD_ISO_PACKET_DESCRIPTOR;

constexpr ULONG kPacketHeaderSize = 4;
constexpr UCHAR kPacketHeaderMark = 0xFF;
// A run of more zero-length packets than this makes the bridge's empty-packet watchdog kick:
// register 0x0FF9 gets a 1.
constexpr LONG kEmptyPacketRunLimit = 50;
constexpr USHORT kEmptyPacketWatchdogRegister = 0x0FF9;

enum class PacketState : UCHAR {
    Resync = 0,        // waiting for a zero-length packet
    BetweenFrames = 1, // after a zero-length packet
    InFrame = 2,       // data packets arriving
};

struct PacketParser {
    PacketState state;          // Resync after Initialize and after an overflow
    ULONG frameBytes;           // bytes handed to the framework for the current frame
    ULONG maxRawFrame;          // RawFrameBufferSize, taken when a format is accepted (written
                                // by format requests while packets arrive: Read/WriteULong...)
    LONG emptyRun;              // consecutive zero-length packets
    ULONG headerCheck;          // "ChkPacketHdr": non-zero drops packets not marked 0xFF
    ULONGLONG pictures;         // raw frames handed to the library (FrameCount to read)
    ULONGLONG drops;            // raw frames the library rejected (FrameCount to read)
    // Where the deferred register write and the per-frame library tick go.
    LibDeviceHandle bridge;     // the device's bridge register routines
    LibBlock* library;          // the library block, or null before the library exists
    volatile LONG pendingWrites; // this device's queued watchdog writes not yet finished
};

// The frame thread counts pictures and drops while the dropped-frames property, the run that
// clears them and the diagnostics read them on other threads: every access is atomic.
inline void CountFrame(ULONGLONG* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
inline void ClearFrameCount(ULONGLONG* counter) { __atomic_store_n(counter, 0, __ATOMIC_RELAXED); }
inline ULONGLONG FrameCount(const ULONGLONG* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// Puts the parser into its start state (after Initialize): resynchronising, counters 0.
void ResetPacketParser(PacketParser* parser);

// One packet: returns the number of payload bytes to append and sets the frame-start flag,
// packet flags (always 0: this bridge has no still or drop marks) and the valid-data offset.
ULONG ParsePacket(PacketParser* parser, const USBD_ISO_PACKET_DESCRIPTOR* packet, const UCHAR* data,
                  BOOLEAN* frameStart, ULONG* packetFlags, ULONG* validDataOffset);

// Work items queued for the register write that have not finished yet: all devices' (unload),
// or one device's (its uninitialisation waits for these before its context goes away).
LONG PendingPacketWatchdogWrites();
LONG PendingPacketWatchdogWrites(const PacketParser* parser);
