// The library device handle: the token under which the image library knows one camera. The
// library reaches the hardware only through the four register routines below; the minidriver
// embeds a LibDevice in its device context, points `routines` at its bridge protocol and maps
// the handle back to its context. Unit tests put a recording fake behind the same handle.
#pragma once
#include "platform/status.h"

struct LibDevice;
using LibDeviceHandle = LibDevice*;

struct BridgeRegisterRoutines {
    NTSTATUS (*readBridgeRegister)(LibDeviceHandle handle, USHORT reg, UCHAR* value);
    NTSTATUS (*writeBridgeRegister)(LibDeviceHandle handle, USHORT reg, UCHAR value);
    NTSTATUS (*writeSensorRegister8)(LibDeviceHandle handle, UCHAR busAddress, UCHAR reg, UCHAR value);
    NTSTATUS (*writeSensorRegister16)(LibDeviceHandle handle, UCHAR busAddress, UCHAR reg, USHORT value);
};

struct LibDevice {
    const BridgeRegisterRoutines* routines;
};

// A null handle or one without routines fails the access; callers keep their previous values.
inline NTSTATUS ReadBridgeRegister(LibDeviceHandle h, USHORT reg, UCHAR* value) {
    return h && h->routines ? h->routines->readBridgeRegister(h, reg, value) : STATUS_NO_SUCH_DEVICE;
}
inline NTSTATUS WriteBridgeRegister(LibDeviceHandle h, USHORT reg, UCHAR value) {
    return h && h->routines ? h->routines->writeBridgeRegister(h, reg, value) : STATUS_NO_SUCH_DEVICE;
}
inline NTSTATUS WriteSensorRegister8(LibDeviceHandle h, UCHAR busAddress, UCHAR reg, UCHAR value) {
    return h && h->routines ? h->routines->writeSensorRegister8(h, busAddress, reg, value)
                            : STATUS_NO_SUCH_DEVICE;
}
inline NTSTATUS WriteSensorRegister16(LibDeviceHandle h, UCHAR busAddress, UCHAR reg, USHORT value) {
    return h && h->routines ? h->routines->writeSensorRegister16(h, busAddress, reg, value)
                            : STATUS_NO_SUCH_DEVICE;
}
