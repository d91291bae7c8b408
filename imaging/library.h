// The image library's entry points: context lifecycle, DSP start-up, library start and stop,
// state save and restore, and the small queries the minidriver makes at device initialisation.
// Every routine takes the device handle and the library block; with an empty context it returns
// at once (0 where it returns a value). Success is 1.
#pragma once
#include "imaging/context.h"
#include "platform/types.h"

// What a capture start hands over: bus mode (1 or 2), format code (1 RGB24, 2 I420, 3 YUY2),
// width, height, frame rate in frames per second, packet size, compression step.
struct KV_StartRecord {
    ULONG BusMode;
    ULONG FormatCode;
    ULONG Width;
    ULONG Height;
    ULONG FrameRate;
    ULONG PacketSize;
    ULONG CompressionStep;
};

// Output formats of the config record.
constexpr ULONG OutFormatRgb24 = 0;
constexpr ULONG OutFormatI420 = 1;
constexpr ULONG OutFormatNone = 2;
constexpr ULONG OutFormatYuy2 = 3;

// The start record's format code as an OutFormat.
constexpr ULONG KV_OutFormatFromCode(ULONG code) {
    return code == 1 ? OutFormatRgb24 : code == 2 ? OutFormatI420 : code == 3 ? OutFormatYuy2 : OutFormatNone;
}

int KV_Initialize(LibHandle handle, LibBlock* block);
int KV_UnInitialize(LibHandle handle, LibBlock* block);
int KV_DspInit(LibHandle handle, LibBlock* block);
int KV_InitalLibEx(LibHandle handle, LibBlock* block, const KV_StartRecord* start);
int KV_UnInitalLib(LibHandle handle, LibBlock* block);
int KV_SaveState(LibHandle handle, LibBlock* block);
int KV_RestoreState(LibHandle handle, LibBlock* block);
int KV_SurpriseRemoval(LibHandle handle, LibBlock* block);
int KV_FrameTick(LibHandle handle, LibBlock* block);
int KV_GetTimers(LibHandle handle, LibBlock* block, ULONG* timer1, ULONG* timer2);
int KV_SetRawFrameSize(LibHandle handle, LibBlock* block, ULONG ignored);
ULONG KV_GetChkPacketHdr();
int KV_GetBufferSizes(LibHandle handle, LibBlock* block, ULONG* rawBytes, ULONG* imageBytes);

// The library start: the frame geometry and format of the next stream, the sensor's operations
// and register set-up, and (on a full start, LibStarted = 1) the tables, colour and exposure.
int KV_InitLib(LibHandle handle, LibBlock* block, ULONG busMode, ULONG width, ULONG height,
               ULONG outFormat, ULONG frameRate, ULONG packetSize, ULONG compressionStep);

// Table preparation for a sensor frame of w x h, run twice by every full library start.
int KV_PrepareTables(LibHandle handle, LibBlock* block, ULONG sensorWidth, ULONG sensorHeight);

// A kernel timer wait of `ms` milliseconds on the platform clock (passive level only).
void KV_WaitMs(ULONG ms);

// Process-wide values of the library that do not belong to one device.
struct LibraryGlobals {
    ULONG ChkPacketHdr;  // registry ChkPacketHdr, read by the first KV_Initialize
};
LibraryGlobals& KV_LibraryGlobals();
