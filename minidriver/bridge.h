// The bridge register protocol: one vendor control request (bRequest 4) carries register reads
// and writes, EEPROM access and batches of four-byte operation records; a sensor register write
// is one batch. The per-device state lives in a BridgeState that the minidriver's device context
// embeds; its LibDevice is the handle under which the image library knows the camera.
//
// All routines block and run at PASSIVE_LEVEL. Transactions of one device are serialised by the
// busy flag (atomic claim, 5 ms sleeps while taken).
#pragma once
#include "imaging/device_handle.h"
#include "platform/status.h"
#include "platform/types.h"

constexpr UCHAR BRIDGE_REQUEST = 0x04;

// Operation codes (wValue).
constexpr USHORT BRIDGE_OP_EEPROM_READ = 0x0012;
constexpr USHORT BRIDGE_OP_REGISTER_WRITE = 0x0013;
constexpr USHORT BRIDGE_OP_REGISTER_READ = 0x0014;
constexpr USHORT BRIDGE_OP_BATCH = 0x0019;

// BridgeCommand operations beyond the direct codes.
constexpr USHORT BRIDGE_CMD_EEPROM_WRITE = 0x11;   // one record {0x11, address, data}
constexpr USHORT BRIDGE_CMD_REGISTER_WRITE = 0x13; // one record {0x13, address, data}
constexpr USHORT BRIDGE_CMD_SENSOR_WRITE = 0x17;   // sensor sequence, control 0x10 + n
constexpr USHORT BRIDGE_CMD_SENSOR_WRITE_ALT = 0x1A; // sensor sequence, control 0x90 + n

constexpr ULONG BRIDGE_EEPROM_MAX = 4096;

struct BridgeState {
    volatile LONG transactionBusy;  // 1 while one bridge transaction is in flight
    volatile LONG deviceGone;       // set by a transfer that finds the device gone, and by removal
    LibDevice libDevice;            // routines point at the bridge protocol
    PVOID deviceContext;            // the minidriver's device context: the framework's services
};

// Device initialisation: clears both flags and installs the register routines.
void BridgeInitialize(BridgeState* bridge, PVOID deviceContext);
// Surprise removal: every later access fails at once.
void BridgeMarkGone(BridgeState* bridge);
LibDeviceHandle BridgeHandle(BridgeState* bridge);
BridgeState* BridgeFromHandle(LibDeviceHandle handle);

// The one place a bridge request is issued. write: `length` bytes of `data` go out; else
// `length` bytes are read into `data`.
[[nodiscard]] NTSTATUS BridgeTransfer(BridgeState* bridge, BOOLEAN write, USHORT operation, ULONG length, USHORT address, UCHAR* data);
// The general routine (see the operation constants above); any other operation is a direct
// transfer with wValue = operation, wIndex = address, length = count.
[[nodiscard]] NTSTATUS BridgeCommand(BridgeState* bridge, BOOLEAN write, USHORT operation, ULONG count, USHORT address, UCHAR* data);
// 1 when register 0x0FFB can be read.
ULONG IsDevicePresent(BridgeState* bridge);

// The register routines installed on the library device handle.
[[nodiscard]] NTSTATUS BridgeReadRegister(LibDeviceHandle handle, USHORT reg, UCHAR* value);
[[nodiscard]] NTSTATUS BridgeWriteRegister(LibDeviceHandle handle, USHORT reg, UCHAR value);
[[nodiscard]] NTSTATUS BridgeWriteSensor8(LibDeviceHandle handle, UCHAR busAddress, UCHAR reg, UCHAR value);
[[nodiscard]] NTSTATUS BridgeWriteSensor16(LibDeviceHandle handle, UCHAR busAddress, UCHAR reg, USHORT value);
extern const BridgeRegisterRoutines kBridgeRegisterRoutines;

// EEPROM operations from address 0: 1 writes `length` bytes, 2 verifies them against the EEPROM.
// "Result" under the EEPROM debug key says 0 on success, 1 otherwise. A length above 4096, a
// missing buffer or another operation code touches nothing, writes "Result" = 1 and returns
// STATUS_INVALID_PARAMETER.
constexpr ULONG BRIDGE_EEPROM_WRITE = 1;
constexpr ULONG BRIDGE_EEPROM_VERIFY = 2;
[[nodiscard]] NTSTATUS BridgeEepromOperation(BridgeState* bridge, ULONG operation, const UCHAR* data, ULONG length);
// Reads `length` bytes of EEPROM from address 0 (at most 4096) in one direct read.
[[nodiscard]] NTSTATUS BridgeEepromRead(BridgeState* bridge, UCHAR* data, ULONG length);

// Registry-addressed debug access: the register address in "GetSingleRegister" (get) or
// "SetSingleRegister" (set), up to 8 bytes little-endian; absent: 0.
inline constexpr const char* kBridgeRegisterAddrKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\ZovIvo\\Zento\\Debug\\RegisterAddr";
inline constexpr const char* kBridgeEepromKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\ZovIvo\\Zento\\Debug\\EEPROM";
ULONGLONG BridgeDebugRegisterAddress(bool set);
