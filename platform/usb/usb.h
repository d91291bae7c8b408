// The USB driver interface as a function driver sees it: standard descriptors, the internal
// device-control codes, URBs and the USBD helpers that parse a configuration and build requests.
//
// Layouts are this platform's own (64-bit, handles are 32-bit tokens) and sized so that the
// driver's fixed allocations fit: a control (descriptor or vendor) URB is 80 bytes, a bulk URB
// 72, a select-interface URB 56 + 20 x (pipes - 1), a frame-number URB 20, a pipe URB 24, and an
// isochronous URB for N packets GET_ISO_URB_SIZE(N) = 84 + 12 x N <= N x 12 + 96.
//
// Frame numbers count the bus's (micro)frames: 8000 a second on a high-speed link (one per
// 125 us microframe), 1000 on a full-speed link. An isochronous URB has one packet descriptor
// per (micro)frame, and StartFrame is in the same units, so N packets later is StartFrame + N.
// On a high-speed link with several transactions per microframe, a pipe's MaximumPacketSize is
// the bytes per microframe (3 x 1024 = 3072 for the widest setting).
#pragma once
#include "platform/io.h"

// ---- Standard descriptors (packed, little-endian as on the wire) ----------------------------

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr UCHAR USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE = 0x06;

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }

#pragma pack(push, 1)
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};

struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;  // 18
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};

struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;  // 9
    UCHAR bDescriptorType;
    USHORT wTotalLength;  // this descriptor and all that follow it
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;  // 2 mA units
};

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;  // 9
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};

struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;  // 7
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // Bits 0-10 the packet size; on a high-speed periodic endpoint bits 11-12 the additional
    // transactions per microframe (0-2).
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// Bytes an endpoint moves per (micro)frame: packet size x transactions.
// The reserved multiplier (bits 12:11 = 3) gives 0: the endpoint is malformed, not 4 times wider.
constexpr ULONG UsbEndpointBytesPerInterval(USHORT wMaxPacketSize) {
    const ULONG extra = (wMaxPacketSize >> 11) & 3u;
    return extra == 3 ? 0 : (wMaxPacketSize & 0x7FFu) * (extra + 1u);
}

// Setup packet of a control transfer.
#pragma pack(push, 1)
struct USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;  // bit 7 device-to-host; bits 5-6 type (2 vendor); bits 0-4 recipient
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

// ---- Internal device-control codes (Parameters.DeviceIoControl.IoControlCode) -------------

// Argument1: the URB.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
// No arguments. The device is reset and its configuration and alternate setting restored, so
// pipe handles stay valid; transfers still pending are completed as cancelled.
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
// Argument1: ULONG* receiving USBD_PORT_ENABLED | USBD_PORT_CONNECTED.
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = CTL_CODE(FILE_DEVICE_USB, 4, METHOD_NEITHER, FILE_ANY_ACCESS);
// No arguments. Re-enables a port that the bus disabled after an error.
constexpr ULONG IOCTL_INTERNAL_USB_ENABLE_PORT = CTL_CODE(FILE_DEVICE_USB, 5, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = CTL_CODE(FILE_DEVICE_USB, 7, METHOD_NEITHER, FILE_ANY_ACCESS);
// Argument1: USB_IDLE_CALLBACK_INFO*. Stays pending; see USB_IDLE_CALLBACK.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION =
    CTL_CODE(FILE_DEVICE_USB, 9, METHOD_NEITHER, FILE_ANY_ACCESS);

constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// Called once at PASSIVE_LEVEL (from a system work item) when the bus is ready to suspend the
// device; the driver then requests D2 (platform/power.h) and returns. The idle request is
// completed with STATUS_SUCCESS when the device returns to D0 after that, with
// STATUS_CANCELLED when cancelled, with STATUS_DEVICE_NOT_CONNECTED on removal; a second
// request while one is pending fails with STATUS_DEVICE_BUSY.
using USB_IDLE_CALLBACK = void (*)(PVOID context);
struct USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
};

// ---- USBD status (URB and packet status) ----------------------------------------------------

using USBD_STATUS = LONG;
constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
constexpr bool USBD_PENDING(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
constexpr bool USBD_ERROR(USBD_STATUS s) { return s < 0; }

#define TARNOCAM_USBD_STATUS(name, value) constexpr USBD_STATUS name = static_cast<USBD_STATUS>(value);
#define TARNOCAM_USBD_STATUS_LIST(X)                              \
    X(USBD_STATUS_SUCCESS, 0x00000000u)                           \
    X(USBD_STATUS_PENDING, 0x40000000u)                           \
    X(USBD_STATUS_CRC, 0xC0000001u)                               \
    X(USBD_STATUS_BTSTUFF, 0xC0000002u)                           \
    X(USBD_STATUS_DATA_TOGGLE_MISMATCH, 0xC0000003u)              \
    X(USBD_STATUS_STALL_PID, 0xC0000004u)                         \
    X(USBD_STATUS_DEV_NOT_RESPONDING, 0xC0000005u)                \
    X(USBD_STATUS_PID_CHECK_FAILURE, 0xC0000006u)                 \
    X(USBD_STATUS_UNEXPECTED_PID, 0xC0000007u)                    \
    X(USBD_STATUS_DATA_OVERRUN, 0xC0000008u)                      \
    X(USBD_STATUS_DATA_UNDERRUN, 0xC0000009u)                     \
    X(USBD_STATUS_BUFFER_OVERRUN, 0xC000000Cu)                    \
    X(USBD_STATUS_BUFFER_UNDERRUN, 0xC000000Du)                   \
    X(USBD_STATUS_NOT_ACCESSED, 0xC000000Fu)                      \
    X(USBD_STATUS_ENDPOINT_HALTED, 0xC0000030u)                   \
    X(USBD_STATUS_INVALID_URB_FUNCTION, 0x80000200u)              \
    X(USBD_STATUS_INVALID_PARAMETER, 0x80000300u)                 \
    X(USBD_STATUS_ERROR_BUSY, 0x80000400u)                        \
    X(USBD_STATUS_INVALID_PIPE_HANDLE, 0x80000600u)               \
    X(USBD_STATUS_NO_BANDWIDTH, 0x80000700u)                      \
    X(USBD_STATUS_INTERNAL_HC_ERROR, 0x80000800u)                 \
    X(USBD_STATUS_ERROR_SHORT_TRANSFER, 0x80000900u)              \
    X(USBD_STATUS_BAD_START_FRAME, 0xC0000A00u)                   \
    X(USBD_STATUS_ISOCH_REQUEST_FAILED, 0xC0000B00u)              \
    X(USBD_STATUS_NOT_SUPPORTED, 0xC0000E00u)                     \
    X(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, 0xC0000F00u)  \
    X(USBD_STATUS_INSUFFICIENT_RESOURCES, 0xC0001000u)            \
    X(USBD_STATUS_SET_CONFIG_FAILED, 0xC0002000u)                 \
    X(USBD_STATUS_BUFFER_TOO_SMALL, 0xC0003000u)                  \
    X(USBD_STATUS_INTERFACE_NOT_FOUND, 0xC0004000u)               \
    X(USBD_STATUS_TIMEOUT, 0xC0006000u)                           \
    X(USBD_STATUS_DEVICE_GONE, 0xC0007000u)                       \
    X(USBD_STATUS_CANCELED, 0xC0010000u)                          \
    X(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 0xC0020000u)            \
    X(USBD_STATUS_ISO_TD_ERROR, 0xC0030000u)                      \
    X(USBD_STATUS_ISO_NA_LATE_USBPORT, 0xC0040000u)               \
    X(USBD_STATUS_ISO_NOT_ACCESSED_LATE, 0xC0050000u)
TARNOCAM_USBD_STATUS_LIST(TARNOCAM_USBD_STATUS)

// "USBD_STATUS_STALL_PID", or "0xC0001234" for a value without a name here.
const char* UsbdStatusName(USBD_STATUS status);

// ---- Handles, pipes, interfaces -------------------------------------------------------------

// Opaque tokens issued by the bus; 0 is never a valid handle.
using USBD_PIPE_HANDLE = ULONG;
using USBD_CONFIGURATION_HANDLE = ULONG;
using USBD_INTERFACE_HANDLE = ULONG;
using USBD_DEVICE_HANDLE = ULONG;

enum USBD_PIPE_TYPE : LONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

struct USBD_PIPE_INFORMATION {
    // Filled by the bus at selection.
    USHORT MaximumPacketSize;  // bytes per (micro)frame for periodic pipes
    UCHAR EndpointAddress;     // bit 7 set: device to host
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // Set by the caller before selection.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);

struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // GET_USBD_INTERFACE_SIZE(NumberOfPipes)
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the bus at selection.
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36);
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG numEndpoints) {
    return sizeof(USBD_INTERFACE_INFORMATION) +
           (numEndpoints > 0 ? numEndpoints - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}

struct USBD_INTERFACE_LIST_ENTRY {
    USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;  // null ends the list
    USBD_INTERFACE_INFORMATION* Interface;          // set by USBD_CreateConfigurationRequestEx
};

// ---- URBs -----------------------------------------------------------------------------------

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;

// TransferFlags
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;

struct _URB_HEADER {
    USHORT Length;    // bytes of the whole URB as the caller built it
    USHORT Function;  // URB_FUNCTION_*
    USBD_STATUS Status;  // set by the bus at completion
    USBD_DEVICE_HANDLE UsbdDeviceHandle;
    ULONG UsbdFlags;
};
static_assert(sizeof(_URB_HEADER) == 16);

// Host controller's private area of a transfer URB.
struct _URB_HCD_AREA {
    PVOID Reserved8[2];
};

struct URB;

// The common head of every transfer URB (control, bulk, isochronous).
#define TARNOCAM_URB_TRANSFER_HEAD        \
    _URB_HEADER Hdr;                      \
    USBD_PIPE_HANDLE PipeHandle;          \
    ULONG TransferFlags;                  \
    ULONG TransferBufferLength;           \
    ULONG Reserved0;                      \
    PVOID TransferBuffer;                 \
    PVOID TransferBufferMDL;              \
    URB* UrbLink;                         \
    _URB_HCD_AREA hca;

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // NumberOfPipes pipes follow in place
};

struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // set by the bus
    USBD_INTERFACE_INFORMATION Interface;  // first of the interfaces, each of its own Length
};

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;  // low 32 bits of the bus's (micro)frame counter
};

struct _URB_CONTROL_TRANSFER {
    TARNOCAM_URB_TRANSFER_HEAD
    UCHAR SetupPacket[8];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    TARNOCAM_URB_TRANSFER_HEAD
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    TARNOCAM_URB_TRANSFER_HEAD
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    TARNOCAM_URB_TRANSFER_HEAD
};

struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;         // set by the caller: where the packet goes in TransferBuffer
    ULONG Length;         // set by the bus: bytes received
    USBD_STATUS Status;   // set by the bus
};
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

struct _URB_ISOCH_TRANSFER {
    TARNOCAM_URB_TRANSFER_HEAD
    ULONG StartFrame;       // without USBD_START_ISO_TRANSFER_ASAP; set by the bus with it
    ULONG NumberOfPackets;  // one per (micro)frame
    ULONG ErrorCount;       // set by the bus: packets whose Status is an error
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

#undef TARNOCAM_URB_TRANSFER_HEAD

struct URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_CONTROL_TRANSFER UrbControlTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
};

constexpr ULONG GET_ISO_URB_SIZE(ULONG numberOfPackets) {
    return offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + numberOfPackets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}
constexpr ULONG GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG numberOfPipes) {
    return sizeof(_URB_SELECT_INTERFACE) +
           (numberOfPipes > 0 ? numberOfPipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}

// The sizes the driver allocates must hold these records.
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) <= 80);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) <= 80);
static_assert(sizeof(_URB_CONTROL_TRANSFER) <= 80);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) <= 72);
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) <= 20);
static_assert(sizeof(_URB_PIPE_REQUEST) <= 24);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 56);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 20);
static_assert(sizeof(_URB_ISOCH_TRANSFER) <= 96);  // N x 12 + 96 holds N packets and a spare
static_assert(GET_ISO_URB_SIZE(256) <= 256 * 12 + 96);
static_assert(GET_ISO_URB_SIZE(32) <= 32 * 12 + 96);

// ---- USBD helpers ---------------------------------------------------------------------------

// Finds, from startPosition inside the configuration, the first interface descriptor matching
// every criterion that is not -1. Walks only what is both inside wTotalLength and inside the
// caller's buffer of bufferLength bytes (wTotalLength comes from the device and is not trusted
// further than the bytes that arrived) and stops at a malformed descriptor (bLength below 2 or
// running past the end); null when nothing matches.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(
    USB_CONFIGURATION_DESCRIPTOR* configurationDescriptor, ULONG bufferLength, PVOID startPosition,
    LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass,
    LONG interfaceProtocol);

// Finds the next descriptor of a type (-1: any type) from startPosition within totalLength;
// a null start is the buffer's beginning, a start at or past the end finds nothing.
USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                              PVOID startPosition, LONG descriptorType);

// Interfaces one select-configuration request can carry.
constexpr ULONG USBD_MAX_CONFIGURATION_INTERFACES = 32;

// Builds a select-configuration URB (non-paged pool; the caller frees it with ExFreePool) for
// the interfaces of the null-terminated list, each with one pipe per endpoint of its
// descriptor (MaximumTransferSize USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE), and points each entry's
// Interface at its record inside the URB. Null on allocation failure or a malformed list (none,
// or more than USBD_MAX_CONFIGURATION_INTERFACES interfaces).
URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configurationDescriptor,
                                       USBD_INTERFACE_LIST_ENTRY* interfaceList);

// Request builders (the URB is not zeroed first except where said; Length and Function are set).
inline void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                         USHORT languageId, PVOID transferBuffer,
                                         PVOID transferBufferMdl, ULONG transferBufferLength,
                                         URB* link) {
    auto& r = urb->UrbControlDescriptorRequest;
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.Hdr.Length = length;
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferBufferMdl;
    r.DescriptorType = descriptorType;
    r.Index = index;
    r.LanguageId = languageId;
    r.UrbLink = link;
}

// `function` is URB_FUNCTION_VENDOR_DEVICE (or _INTERFACE, _ENDPOINT, CLASS_DEVICE);
// transferFlags carries USBD_TRANSFER_DIRECTION_IN for a device-to-host request.
inline void UsbBuildVendorRequest(URB* urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PVOID transferBufferMdl,
                                  ULONG transferBufferLength, URB* link) {
    auto& r = urb->UrbControlVendorClassRequest;
    r.Hdr.Function = function;
    r.Hdr.Length = length;
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.TransferFlags = transferFlags;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferBufferMdl;
    r.RequestTypeReservedBits = reservedBits;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PVOID transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   URB* link) {
    auto& r = urb->UrbBulkOrInterruptTransfer;
    r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.Hdr.Length = length;
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.PipeHandle = pipeHandle;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBuffer = transferBuffer;
    r.TransferFlags = transferFlags;
    r.UrbLink = link;
}

// Fills the header and the interface number and alternate setting of a select-interface URB of
// GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) bytes; the caller sets Interface.Length and each
// pipe's MaximumTransferSize.
inline void UsbBuildSelectInterfaceRequest(URB* urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    auto& r = urb->UrbSelectInterface;
    r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    r.Hdr.Length = length;
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.ConfigurationHandle = configurationHandle;
    r.Interface.InterfaceNumber = interfaceNumber;
    r.Interface.AlternateSetting = alternateSetting;
}

inline void UsbBuildSelectConfigurationRequest(URB* urb, USHORT length,
                                               USB_CONFIGURATION_DESCRIPTOR* configurationDescriptor) {
    auto& r = urb->UrbSelectConfiguration;
    r.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    r.Hdr.Length = length;
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.ConfigurationDescriptor = configurationDescriptor;
}

inline void UsbBuildGetCurrentFrameNumberRequest(URB* urb) {
    auto& r = urb->UrbGetCurrentFrameNumber;
    r.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    r.Hdr.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.FrameNumber = 0;
}

// URB_FUNCTION_ABORT_PIPE or URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL.
inline void UsbBuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipeHandle) {
    auto& r = urb->UrbPipeRequest;
    r.Hdr.Function = function;
    r.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    r.PipeHandle = pipeHandle;
    r.Reserved = 0;
}

// Zeroes the urbLength bytes of the URB (at least GET_ISO_URB_SIZE(packets); fewer packets
// are built when it is smaller) and builds an isochronous IN
// transfer of `packets` packets of `packetSize` bytes each (packet i at i x packetSize); with
// asap the bus picks the start frame, else it is `startFrame`.
void UsbBuildIsochronousInRequest(URB* urb, ULONG urbLength, USBD_PIPE_HANDLE pipeHandle,
                                  PVOID transferBuffer, ULONG packets, ULONG packetSize,
                                  bool asap, ULONG startFrame);
