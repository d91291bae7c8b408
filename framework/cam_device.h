// The framework's device record and its services to the camera minidriver.
//
// The device extension the stream class allocates is a CamDevice followed directly by the
// minidriver's device context; each is found from the other by adding or subtracting
// sizeof(CamDevice). The framework reaches the minidriver only through the DeviceCallbacks
// table in force and the minidriver's adapter handler.
#pragma once
#include <atomic>

#include "platform/list.h"
#include "platform/status.h"
#include "platform/streamclass/streamclass.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/usb/usb.h"

struct CamStream;      // framework/cam_stream.h
struct RawBufferNode;  // the raw buffer pool's node (framework/cam_stream.h)

constexpr ULONG CAM_DEVICE_SIGNATURE = 0x45564544;
constexpr ULONG CALLBACK_VERSION_EXTENDED = 0x200;
constexpr int CAM_MAX_STREAMS = 2;

// Minidriver options (RegisterExtendedCallbacks).
constexpr ULONG CAM_OPTION_RAW_DELIVERY_STREAM0 = 0x1;
constexpr ULONG CAM_OPTION_RAW_DELIVERY_STREAM1 = 0x2;
constexpr ULONG CAM_OPTION_STILL_FORMAT_MATCH = 0x4;
constexpr ULONG CAM_OPTION_DEVICE_EVENTS = 0x8;

// Pipe configuration word, one per pipe of the interface, filled by the extended Configure:
// low byte the stream association, high byte the role flags.
constexpr UCHAR PIPE_ASSOC_VIDEO = 1;
constexpr UCHAR PIPE_ASSOC_STILL = 2;
constexpr UCHAR PIPE_ASSOC_BOTH = 3;
constexpr UCHAR PIPE_ROLE_DATA = 0x01;
constexpr UCHAR PIPE_ROLE_SHARED_DATA = 0x02;
constexpr UCHAR PIPE_ROLE_SYNC = 0x04;
constexpr UCHAR PIPE_ROLE_IGNORE = 0x08;
constexpr USHORT PipeConfigWord(UCHAR role, UCHAR association) {
    return static_cast<USHORT>(role << 8 | association);
}

// One per pipe of the selected interface, in pipe order (extended form only).
struct PipeRecord {
    UCHAR pipeType;        // PipeType & 3: 1 isochronous, 2 bulk, 3 interrupt
    UCHAR isIn;            // endpoint address bit 7
    USHORT maxPacketSize;
    USHORT pipeConfig;     // the minidriver's pipe configuration word
    KSPIN_LOCK lock;       // guards the two lists
    LIST_ENTRY activeTransfers;
    LIST_ENTRY heldTransfers;
};

// ---- The minidriver's callback table, in its two forms ------------------------------------

using CbInitialize = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext);
using CbUninitialize = CbInitialize;
using CbSaveState = CbInitialize;
using CbRestoreState = CbInitialize;

// Returns the payload byte count of the packet.
using CbProcessPacketExt = ULONG (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, PVOID frameContext,
                                     USBD_ISO_PACKET_DESCRIPTOR* syncPacket, PVOID syncBuffer,
                                     USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload,
                                     BOOLEAN* frameStart, ULONG* packetFlags, ULONG* validDataOffset);
using CbProcessPacketBasic = ULONG (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, PVOID frameContext,
                                       USBD_ISO_PACKET_DESCRIPTOR* syncPacket, PVOID syncBuffer,
                                       USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload,
                                       BOOLEAN* frameStart, UCHAR* scratch);

using CbNewFrameExt = NTSTATUS (*)(PVOID deviceContext, PVOID frameContext, ULONG streamNumber,
                                   ULONG* frameLength);
using CbNewFrameBasic = NTSTATUS (*)(PVOID deviceContext, PVOID frameContext);

using CbProcessRawFrameExt = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, PVOID frameContext,
                                          PVOID clientBuffer, ULONG clientLength, PVOID rawBuffer,
                                          ULONG rawBufferSize, ULONG packetCount, ULONG* bytesReturned,
                                          ULONG assembledLength, ULONG streamNumber);
using CbProcessRawFrameBasic = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, PVOID frameContext,
                                            PVOID clientBuffer, ULONG clientLength, PVOID rawBuffer,
                                            ULONG rawBufferSize, ULONG packetCount, ULONG* bytesReturned);

using CbStreamOpExt = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, ULONG streamNumber);
using CbStreamOpBasic = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext);

// Extended Configure: pipeConfig has pipeCount 16-bit words for the minidriver to fill. Called
// once more with null/0 for everything after the device context when the configuration failed.
using CbConfigureExt = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext,
                                    USBD_INTERFACE_INFORMATION* interfaceInfo,
                                    USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG pipeCount,
                                    USHORT* pipeConfig, USB_DEVICE_DESCRIPTOR* deviceDescriptor);
using CbConfigureBasic = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext,
                                      USBD_INTERFACE_INFORMATION* interfaceInfo,
                                      USB_CONFIGURATION_DESCRIPTOR* configuration, LONG* dataPipeIndex,
                                      LONG* syncPipeIndex);

using CbAllocateBandwidthExt = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, ULONG* rawFrameSize,
                                            KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG streamNumber);
using CbAllocateBandwidthBasic = NTSTATUS (*)(DEVICE_OBJECT* lowerDevice, PVOID deviceContext, ULONG* rawFrameSize,
                                              KS_DATAFORMAT_VIDEOINFOHEADER* format);

// 13 pointer-sized slots; the first is a signature slot, always 0 and never called.
struct DeviceCallbacksExtended {
    PVOID signature;
    CbInitialize Initialize;
    CbUninitialize Uninitialize;
    CbProcessPacketExt ProcessPacket;
    CbNewFrameExt NewFrame;
    CbProcessRawFrameExt ProcessRawFrame;
    CbStreamOpExt StartCapture;
    CbStreamOpExt StopCapture;
    CbConfigureExt Configure;
    CbSaveState SaveState;
    CbRestoreState RestoreState;
    CbAllocateBandwidthExt AllocateBandwidth;
    CbStreamOpExt FreeBandwidth;
};

struct DeviceCallbacksBasic {
    PVOID signature;
    CbInitialize Initialize;
    CbUninitialize Uninitialize;
    CbProcessPacketBasic ProcessPacket;
    CbNewFrameBasic NewFrame;
    CbProcessRawFrameBasic ProcessRawFrame;
    CbStreamOpBasic StartCapture;
    CbStreamOpBasic StopCapture;
    CbConfigureBasic Configure;
    CbSaveState SaveState;
    CbRestoreState RestoreState;
    CbAllocateBandwidthBasic AllocateBandwidth;
    CbStreamOpBasic FreeBandwidth;
};
static_assert(sizeof(DeviceCallbacksExtended) == 13 * sizeof(PVOID));
static_assert(sizeof(DeviceCallbacksBasic) == 13 * sizeof(PVOID));

// The table in force: `extended` when CamDevice::callbackVersion is 0x200, else `basic`.
// Every call site picks the member by callbackVersion.
union DeviceCallbacks {
    DeviceCallbacksExtended extended;
    DeviceCallbacksBasic basic;
};

// ---- The device record ----------------------------------------------------------------------

// What recovery did for one stream since the device was initialised.
struct RecoveryCounters {
    std::atomic<ULONG> requested;       // asked for by the pipeline or the watchdog
    std::atomic<ULONG> deferred;        // asked for while the stream waited out its back-off
    std::atomic<ULONG> run;             // recoveries run
    std::atomic<ULONG> succeeded;
    std::atomic<ULONG> failed;
    std::atomic<ULONG> requestsFailed;  // read requests a failed recovery completed with an error
};

struct CamDevice {
    ULONG signature;                          // CAM_DEVICE_SIGNATURE once initialised
    CamStream* streams[CAM_MAX_STREAMS];      // open stream 0 (video) and 1 (still), or null
    LIST_ENTRY controlQueue[CAM_MAX_STREAMS]; // control requests waiting per stream
    ULONG controlBusy[CAM_MAX_STREAMS];       // 1 while a control request is being handled
    KSPIN_LOCK controlLock;                   // guards controlQueue and controlBusy
    LIST_ENTRY FrameQueue;                    // assembled frames for the frame thread
    KSPIN_LOCK frameQueueLock;
    KSEMAPHORE frameWake;                     // one release per queued frame
    std::atomic<UCHAR> threadStop;            // asks the frame thread to end
    PVOID frameThreadObject;                  // referenced thread object of the frame thread
    std::atomic<LONG> frameInHand;            // 1 from before the frame thread takes a frame to its end
    KEVENT frameLetGo;                        // set by the frame thread after every frame
    volatile LONG recoveryCount[CAM_MAX_STREAMS];  // -1 when no recovery is pending
    KSEMAPHORE deviceLock;                    // serialises stream life steps and recovery
    KSEMAPHORE usbRequestLock;                // one synchronous URB at a time
    ULONG streamCount;                        // streams offered (1 or 2)
    std::atomic<LONG> started;                // 0 off, 1 initialising, 2 initialised
    ULONG openCount[CAM_MAX_STREAMS];
    DEVICE_OBJECT* lowerDevice;               // receives every USB request
    DEVICE_OBJECT* ownDevice;                 // ClassDeviceObject
    DEVICE_OBJECT* physicalDevice;            // RealPhysicalDeviceObject, else lowerDevice
    USBD_CONFIGURATION_HANDLE configurationHandle;
    USB_DEVICE_DESCRIPTOR* deviceDescriptor;  // 18 bytes
    USBD_INTERFACE_INFORMATION* interfaceInfo;  // selected interface with its pipes
    LONG syncPipeIndex;                       // -1 none
    LONG isoDataPipeIndex;                    // -1 none
    signed char isoStreamNumber;              // -1 none
    LONG bulkDataPipeIndex;                   // -1 none
    signed char bulkStreamNumber;             // -1 none
    UCHAR sharedStillPipe;
    std::atomic<UCHAR> surpriseRemoved;
    ULONG powerState;                         // DEVICE_POWER_STATE, 1 = D0 .. 4 = D3
    ULONG options;                            // CAM_OPTION_*
    DeviceCallbacks callbacks;
    ULONG callbackVersion;                    // 0x200 when the extended table is in force
    PipeRecord* pipeRecords;                  // pipeRecordCount records (extended form)
    volatile LONG eventEnableCount;
    ULONG rawBufferCount;
    RawBufferNode* rawBufferList;

    // Beyond the record as first laid out:
    KSPIN_LOCK rawBufferLock;                 // guards the raw buffer pool's list and flags
    ULONG pipeRecordCount;                    // pipes of the interface as first configured
    ULONG interfaceInfoLength;                // bytes allocated for interfaceInfo
    // Link speed and transfer geometry, fixed at the end of device initialisation. Kept per
    // device: a second camera on another link must not change the geometry of a running one.
    UCHAR highSpeed;                          // 1 on a high-speed link
    ULONG PacketsPerTransfer;                 // 256 high speed, 32 otherwise
    ULONG TransferCount;                      // 4 high speed, 2 otherwise
    // Vendor requests handed to work items and not yet finished; uninitialisation waits for
    // them, since each still reaches this record and calls the minidriver's completion routine.
    volatile LONG deferredVendorRequests;
    KEVENT vendorRequestsDone;                // set each time deferredVendorRequests falls to 0
    KSPIN_LOCK vendorCountLock;               // held across a worker's last decrement and its event
    KEVENT recoveryEnded;                     // set each time a stream's recovery ends (EndRecovery)
    // Pipe-state changes handed to work items and not yet finished; a stream's close waits for
    // them, since each reaches the video stream it was asked for.
    volatile LONG pendingPipeStateWork;
    KEVENT pipeStateWorkDone;                 // set each time pendingPipeStateWork falls to 0
    // Users of the still stream outside its own requests (the video pipe's assembly, the frame
    // thread's still copy); the still stream's close waits for them before it is freed.
    volatile LONG stillUsers;
    KEVENT stillUsersDone;                    // set each time stillUsers falls to 0
    // Set while SRB_INITIALIZE_DEVICE is with the minidriver, before the framework's part: the
    // only time RegisterExtendedCallbacks is accepted, so the table in force never changes
    // under a call into the minidriver.
    UCHAR registrationOpen;
    RecoveryCounters recoveryCounters[CAM_MAX_STREAMS];
};

// The minidriver's device context follows the CamDevice directly.
inline PVOID ContextFromDevice(CamDevice* device) { return reinterpret_cast<UCHAR*>(device) + sizeof(CamDevice); }
inline CamDevice* DeviceFromContext(PVOID deviceContext) {
    return reinterpret_cast<CamDevice*>(static_cast<UCHAR*>(deviceContext) - sizeof(CamDevice));
}
inline bool IsExtendedForm(const CamDevice* device) { return device->callbackVersion == CALLBACK_VERSION_EXTENDED; }

// ---- Registration and dispatch -------------------------------------------------------------

// The minidriver's own stream handlers, which it stores in the stream object's ReceiveDataPacket
// and ReceiveControlPacket slots (cast with reinterpret_cast) before it hands SRB_OPEN_STREAM
// on; the open moves them into the CamStream. Setting *taken to TRUE takes the request: the
// handler then completes it itself.
using MinidriverStreamHandler = void (*)(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* taken);
// The round trip through the stream object's slot (a function pointer converted to another
// function type and back is the same function).
inline PHW_RECEIVE_STREAM_DATA_SRB AsStreamSlot(MinidriverStreamHandler h) {
    return reinterpret_cast<PHW_RECEIVE_STREAM_DATA_SRB>(reinterpret_cast<void (*)()>(h));
}
inline MinidriverStreamHandler AsMinidriverHandler(PHW_RECEIVE_STREAM_DATA_SRB slot) {
    return reinterpret_cast<MinidriverStreamHandler>(reinterpret_cast<void (*)()>(slot));
}

// Fills the registration record (extension sizes from the minidriver's context sizes) and
// registers the adapter with the stream class.
[[nodiscard]] NTSTATUS RegisterAdapter(DRIVER_OBJECT* driverObject, const char* registryPath, ULONG deviceContextSize,
                         ULONG frameContextSize, PHW_RECEIVE_DEVICE_SRB adapterHandler);

// Returns the minidriver's device context of the request's device and stores lowerDevice through
// `lowerDevice` when given. With `complete` set it also carries out the request and completes
// it; the request must not be touched afterwards.
PVOID AdapterDispatch(HW_STREAM_REQUEST_BLOCK* srb, const DeviceCallbacksBasic* basicTable,
                      DEVICE_OBJECT** lowerDevice, BOOLEAN complete);

// Version 0x200 installs the extended table and the options; any other version changes nothing,
// and so does a call outside SRB_INITIALIZE_DEVICE before the framework's part of it (the
// minidriver asks AdapterDispatch for its context first, without completing).
void RegisterExtendedCallbacks(PVOID deviceContext, const DeviceCallbacksExtended* table, ULONG version,
                               ULONG options);

// Stream entry points installed at open.
void StreamDataEntry(HW_STREAM_REQUEST_BLOCK* srb);
void StreamControlEntry(HW_STREAM_REQUEST_BLOCK* srb);

// Replaces the stream's format copy from the request's KS_DATAFORMAT_VIDEOINFOHEADER.
BOOLEAN SetVideoFormat(PVOID deviceContext, HW_STREAM_REQUEST_BLOCK* srb);

// ---- Services to the minidriver -------------------------------------------------------------

using VendorCompletionRoutine = void (*)(PVOID deviceContext, PVOID completionContext, NTSTATUS status);

// One vendor control request to the device (recipient device). `length` is in/out: the bytes to
// send or read, then the bytes transferred; null means no data stage. Below DISPATCH_LEVEL it
// runs at once; at DISPATCH_LEVEL it is deferred to a work item and STATUS_PENDING is returned:
// buffer and length must then stay valid until the completion routine has run.
[[nodiscard]] NTSTATUS VendorCommand(PVOID deviceContext, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                       ULONG* length, BOOLEAN read, VendorCompletionRoutine completion, PVOID completionContext);

// Copies the first destinationLength bytes of a registry value's data. valueNameLength counts
// the name's bytes including its terminator.
[[nodiscard]] NTSTATUS QueryRegistryValue(HANDLE key, const char* valueName, ULONG valueNameLength, PVOID destination,
                            ULONG destinationLength);

// Frames the framework lost on the request's stream since the stream last went from stop to
// pause: a frame begun with no read waiting, one abandoned for a hole in its packets, one dropped
// at the minidriver's request. These never reach the minidriver's raw-frame callback, so a
// minidriver that answers the dropped-frames property itself adds them to its own count.
ULONG StreamDroppedFrames(const HW_STREAM_REQUEST_BLOCK* srb);

// ---- USB configuration and requests (PASSIVE_LEVEL) --------------------------------------

[[nodiscard]] NTSTATUS ConfigureDevice(CamDevice* device);
// Frees the device descriptor, the interface copy and the pipe records that configuration made.
void FreeConfiguration(CamDevice* device);
// Selects the alternate setting named in `info` and returns the new pipe information in it.
// STATUS_INVALID_PARAMETER when the setting describes more pipes than the interface as first
// configured (its copy could not hold them).
[[nodiscard]] NTSTATUS SelectAlternateInterface(PVOID deviceContext, USBD_INTERFACE_INFORMATION* info);
// Sends one URB to the lower device and waits for it (5 s, then cancelled: STATUS_IO_TIMEOUT).
[[nodiscard]] NTSTATUS SubmitUrbSync(CamDevice* device, URB* urb);
// One internal device control request to the lower device on an IRP of the framework's own,
// waited for at most `limit`; on time-out it is cancelled, waited for to its end, and
// `timeoutStatus` is returned. STATUS_DEVICE_DATA_ERROR (the bus not called) while the device
// is not started, STATUS_UNSUCCESSFUL when no IRP can be had.
[[nodiscard]] NTSTATUS SendInternalRequest(CamDevice* device, ULONG code, PVOID argument, LARGE_INTEGER limit,
                                           NTSTATUS timeoutStatus);
[[nodiscard]] NTSTATUS ResetPort(DEVICE_OBJECT* lowerDevice);
ULONG GetCurrentFrameNumber(CamDevice* device);  // 0 when the request fails
[[nodiscard]] NTSTATUS AbortPipe(CamDevice* device, USBD_PIPE_HANDLE pipeHandle);
// Aborts (abort set) or resets the stream's data pipe, then its sync pipe if it has one.
[[nodiscard]] NTSTATUS ResetStreamPipes(CamDevice* device, CamStream* stream, USBD_INTERFACE_INFORMATION* info,
                          BOOLEAN abort);
// Stores 1 for a high-speed link, 0 otherwise.
[[nodiscard]] NTSTATUS ProbeBusSpeed(CamDevice* device, ULONG* highSpeed);
