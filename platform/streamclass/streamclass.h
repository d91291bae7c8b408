// The stream class interface the camera driver is written against: the registration record,
// request blocks, stream objects, the port configuration of device initialisation, the stream
// description records, request completion and the master clock. platform/streamclass/host.h
// plays the class driver behind these.
#pragma once
#include "platform/io.h"
#include "platform/status.h"
#include "platform/streamclass/ks.h"
#include "platform/types.h"

struct HW_STREAM_REQUEST_BLOCK;
struct HW_STREAM_OBJECT;
struct HW_TIME_CONTEXT;

enum SRB_COMMAND : ULONG {
    // Stream requests.
    SRB_READ_DATA = 0x01,
    SRB_WRITE_DATA = 0x02,
    SRB_GET_STREAM_STATE = 0x03,
    SRB_SET_STREAM_STATE = 0x04,
    SRB_SET_STREAM_PROPERTY = 0x05,
    SRB_GET_STREAM_PROPERTY = 0x06,
    SRB_OPEN_MASTER_CLOCK = 0x07,
    SRB_INDICATE_MASTER_CLOCK = 0x08,
    SRB_UNKNOWN_STREAM_COMMAND = 0x09,
    SRB_SET_STREAM_RATE = 0x0A,
    SRB_PROPOSE_DATA_FORMAT = 0x0B,
    SRB_CLOSE_MASTER_CLOCK = 0x0C,
    SRB_PROPOSE_STREAM_RATE = 0x0D,
    SRB_SET_DATA_FORMAT = 0x0E,
    SRB_GET_DATA_FORMAT = 0x0F,
    SRB_BEGIN_FLUSH = 0x10,
    SRB_END_FLUSH = 0x11,
    // Adapter (device) requests.
    SRB_GET_STREAM_INFO = 0x100,
    SRB_OPEN_STREAM = 0x101,
    SRB_CLOSE_STREAM = 0x102,
    SRB_OPEN_DEVICE_INSTANCE = 0x103,
    SRB_CLOSE_DEVICE_INSTANCE = 0x104,
    SRB_GET_DEVICE_PROPERTY = 0x105,
    SRB_SET_DEVICE_PROPERTY = 0x106,
    SRB_INITIALIZE_DEVICE = 0x107,
    SRB_CHANGE_POWER_STATE = 0x108,
    SRB_UNINITIALIZE_DEVICE = 0x109,
    SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
    SRB_PAGING_OUT_DRIVER = 0x10B,
    SRB_GET_DATA_INTERSECTION = 0x10C,
    SRB_INITIALIZATION_COMPLETE = 0x10D,
    SRB_SURPRISE_REMOVAL = 0x10E,
    SRB_DEVICE_METHOD = 0x10F,
    SRB_STREAM_METHOD = 0x110,
    SRB_NOTIFY_IDLE_STATE = 0x111,
};

// Request flags: a stream request carries 0x2, a data request also 0x1.
constexpr ULONG SRB_HW_FLAGS_DATA_TRANSFER = 0x00000001;
constexpr ULONG SRB_HW_FLAGS_STREAM_REQUEST = 0x00000002;

using PHW_RECEIVE_DEVICE_SRB = void (*)(HW_STREAM_REQUEST_BLOCK* srb);
using PHW_CANCEL_SRB = void (*)(HW_STREAM_REQUEST_BLOCK* srb);
using PHW_REQUEST_TIMEOUT_HANDLER = void (*)(HW_STREAM_REQUEST_BLOCK* srb);
using PHW_RECEIVE_STREAM_DATA_SRB = void (*)(HW_STREAM_REQUEST_BLOCK* srb);
using PHW_RECEIVE_STREAM_CONTROL_SRB = void (*)(HW_STREAM_REQUEST_BLOCK* srb);
using PHW_CLOCK_FUNCTION = void (*)(HW_TIME_CONTEXT* timeContext);
using PHW_EVENT_ROUTINE = NTSTATUS (*)(PVOID eventDescriptor);

// What an event routine is handed (as its PVOID) when an application enables or disables an
// event: for a device event `DeviceExtension` is the device's extension.
struct HW_EVENT_DESCRIPTOR {
    BOOLEAN Enable;
    PVOID EventEntry;
    const GUID* EventSet;
    ULONG EventId;
    PVOID DeviceExtension;
    HW_STREAM_OBJECT* StreamObject;  // none for a device event
};

// The registration record. HwInitializationDataSize carries the record's version value (60).
constexpr ULONG HW_INITIALIZATION_DATA_SIZE_VALUE = 60;

struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    PVOID HwInterrupt;
    PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
    PHW_CANCEL_SRB HwCancelPacket;
    PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
    ULONG DeviceExtensionSize;
    ULONG PerRequestExtensionSize;
    ULONG PerStreamExtensionSize;
    ULONG FilterInstanceExtensionSize;
    BOOLEAN BusMasterDMA;
    BOOLEAN Dma24BitAddresses;
    ULONG BufferAlignment;
    BOOLEAN TurnOffSynchronization;
    ULONG DmaBufferSize;
    ULONG NumNameExtensions;
    PVOID NameExtensionArray;
};

// The port configuration handed over with SRB_INITIALIZE_DEVICE.
struct PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    DEVICE_OBJECT* ClassDeviceObject;
    DEVICE_OBJECT* PhysicalDeviceObject;
    ULONG SystemIoBusNumber;
    ULONG NumberOfAccessRanges;
    PVOID AccessRanges;
    ULONG StreamDescriptorSize;  // set by the driver: header + one information record per stream
    IRP* Irp;
    DEVICE_OBJECT* RealPhysicalDeviceObject;
};

// Stream descriptions answered to SRB_GET_STREAM_INFO: one header followed by one information
// record per stream. Fields are ordered so that with 64-bit pointers the records keep the sizes
// drivers count with (40 and 80 bytes); the counts of the header are 16 bits wide for that.
struct HW_STREAM_TOPOLOGY {
    ULONG NumCategories;
    const GUID* Categories;
};

struct HW_STREAM_HEADER {
    USHORT NumberOfStreams;
    USHORT SizeOfHwStreamInformation;
    USHORT NumDevPropArrayEntries;
    USHORT NumDevEventArrayEntries;
    const KSPROPERTY_SET* DevicePropertiesArray;
    const KSEVENT_SET* DeviceEventsArray;
    const HW_STREAM_TOPOLOGY* Topology;
    PHW_EVENT_ROUTINE DeviceEventRoutine;
};
static_assert(sizeof(HW_STREAM_HEADER) == 40);

struct HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    ULONG DataFlow;        // KSPIN_DATAFLOW
    ULONG DataAccessible;  // BOOLEAN
    ULONG NumberOfFormatArrayEntries;
    const KSDATAFORMAT* const* StreamFormatsArray;
    ULONG NumStreamPropArrayEntries;
    ULONG NumStreamEventArrayEntries;
    const KSPROPERTY_SET* StreamPropertiesArray;
    const KSEVENT_SET* StreamEventsArray;
    const GUID* Category;
    const GUID* Name;
    ULONG MediumsCount;
    ULONG BridgeStream;  // BOOLEAN
    const KSPIN_MEDIUM* Mediums;
};
static_assert(sizeof(HW_STREAM_INFORMATION) == 80);

// Property requests (SRB_GET/SET_DEVICE_PROPERTY, SRB_GET/SET_STREAM_PROPERTY).
struct STREAM_PROPERTY_DESCRIPTOR {
    KSPROPERTY* Property;
    ULONG PropertySetID;  // index of the set in the table the driver published
    PVOID PropertyInfo;
    ULONG PropertyInputSize;
    ULONG PropertyOutputSize;
};

// SRB_GET_DATA_INTERSECTION.
struct STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    KSDATARANGE* DataRange;
    PVOID DataFormatBuffer;
    ULONG SizeOfDataFormatBuffer;
};

// Master clock.
enum TIME_FUNCTION : ULONG {
    TIME_GET_STREAM_TIME = 0,
    TIME_READ_ONBOARD_CLOCK = 1,
    TIME_SET_ONBOARD_CLOCK = 2,
};

struct HW_TIME_CONTEXT {
    PVOID HwDeviceExtension;
    HW_STREAM_OBJECT* HwStreamObject;
    TIME_FUNCTION Function;
    ULONGLONG Time;
    ULONGLONG SystemTime;
};

struct HW_CLOCK_OBJECT {
    PHW_CLOCK_FUNCTION HwClockFunction;
    ULONG ClockSupportFlags;
};

struct HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;
    PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
    PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
    HW_CLOCK_OBJECT HwClockObject;
    BOOLEAN Dma;
    BOOLEAN Pio;
    PVOID HwDeviceExtension;
    ULONG StreamHeaderMediaSpecific;
    ULONG StreamHeaderWorkspace;
    BOOLEAN Allocator;
};

struct HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    NTSTATUS Status;
    HW_STREAM_OBJECT* StreamObject;
    PVOID HwDeviceExtension;
    PVOID SRBExtension;  // the per-request extension, zeroed, of the registered size
    union {
        KSSTREAM_HEADER* DataBufferArray;                  // SRB_READ_DATA, SRB_WRITE_DATA
        struct HW_STREAM_DESCRIPTOR* StreamBuffer;         // SRB_GET_STREAM_INFO
        KSSTATE StreamState;                               // SRB_GET/SET_STREAM_STATE
        STREAM_PROPERTY_DESCRIPTOR* PropertyInfo;          // property requests
        KSDATAFORMAT* OpenFormat;                          // SRB_OPEN_STREAM, data format requests
        PORT_CONFIGURATION_INFORMATION* ConfigInfo;        // SRB_INITIALIZE_DEVICE
        HANDLE MasterClockHandle;                          // SRB_INDICATE_MASTER_CLOCK
        ULONG DeviceState;                                 // SRB_CHANGE_POWER_STATE (1 D0 .. 4 D3)
        STREAM_DATA_INTERSECT_INFO* IntersectInfo;         // SRB_GET_DATA_INTERSECTION
        PVOID Data;
    } CommandData;
    ULONG NumberOfBuffers;
    ULONG TimeoutCounter;   // seconds left; 0: no time-out
    ULONG TimeoutOriginal;
    HW_STREAM_REQUEST_BLOCK* NextSRB;
    IRP* Irp;               // the IRP behind the request (SRB_UNKNOWN_DEVICE_COMMAND)
    ULONG Flags;
    PVOID HwInstanceExtension;
    ULONG NumberOfBytesToTransfer;
    ULONG ActualBytesTransferred;
};

struct HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo[1];  // StreamHeader.NumberOfStreams records
};

enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE : ULONG {
    ReadyForNextDeviceRequest = 0,
    DeviceRequestComplete = 1,
    SignalMultipleDeviceEvents = 2,
};

enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE : ULONG {
    ReadyForNextStreamDataRequest = 0,
    ReadyForNextStreamControlRequest = 1,
    HardwareStarved = 2,
    StreamRequestComplete = 3,
};

// Registers the driver: the class driver keeps the record and calls the adapter handler for
// every device request from then on. STATUS_INVALID_PARAMETER for a malformed record.
NTSTATUS StreamClassRegisterAdapter(DRIVER_OBJECT* driverObject, const char* registryPath,
                                    const HW_INITIALIZATION_DATA* data);

// Completes an adapter request (DeviceRequestComplete). Each request ends exactly once.
void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type,
                                   PVOID hwDeviceExtension, HW_STREAM_REQUEST_BLOCK* srb);
// Signals every enabled device event of the set and id (SignalMultipleDeviceEvents).
void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type,
                                   PVOID hwDeviceExtension, const GUID* eventSet, ULONG eventId);
// Completes a stream request (StreamRequestComplete).
void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type,
                                   HW_STREAM_OBJECT* streamObject, HW_STREAM_REQUEST_BLOCK* srb);
// Reads the master clock named by a handle from SRB_INDICATE_MASTER_CLOCK; TIME_GET_STREAM_TIME
// fills Time (100 ns units) and SystemTime.
void StreamClassQueryMasterClockSync(HANDLE masterClock, HW_TIME_CONTEXT* timeContext);
