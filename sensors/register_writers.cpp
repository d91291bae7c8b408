/*
 * Gives each sensor family a writer of the SensorWriter shape by fixing its bus address. It also
 * adds paged writes for the 0x5A Samsung sensors and sets the bridge clock. Every writer returns
 * 0, whatever the bus does.
 */
#include "sensors/register_writers.h"

#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"

namespace {
int Write8(LibHandle handle, UCHAR bus, UCHAR reg, USHORT value) {
    WriteSensorRegister8(handle, bus, reg, static_cast<UCHAR>(value));
    return 0;
}
}  // namespace

int WriteOV42(LibHandle handle, UCHAR reg, USHORT value) { return Write8(handle, sensor_bus::OmniVisionVga, reg, value); }
int WriteOV60(LibHandle handle, UCHAR reg, USHORT value) { return Write8(handle, sensor_bus::OmniVisionSxga, reg, value); }
int WritePO(LibHandle handle, UCHAR reg, USHORT value) { return Write8(handle, sensor_bus::PixelPlus, reg, value); }
int WriteSS5A(LibHandle handle, UCHAR reg, USHORT value) { return Write8(handle, sensor_bus::Samsung5A, reg, value); }
int WriteSS22(LibHandle handle, UCHAR reg, USHORT value) { return Write8(handle, sensor_bus::Samsung22, reg, value); }
int WriteSOC(LibHandle handle, UCHAR reg, USHORT value) {
    WriteSensorRegister16(handle, sensor_bus::Soc, reg, value);
    return 0;
}

int WritePaged(LibHandle handle, UCHAR page, UCHAR reg, UCHAR value) {
    // The page select and the write both go to the 0x5A bus, so this serves only those sensors.
    WriteSS5A(handle, SamsungPageSelect, page);
    return WriteSS5A(handle, reg, value);
}

void SetSensorClock(LibHandle handle, LibBlock* block, ULONG divider) {
    // Only six bits of the divider survive, so 65 becomes 1.
    WriteBridgeRegister(handle, bridge_reg::ClockDivider, static_cast<UCHAR>(divider & 0x3F));
    WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xB0);
    // The bridge writes happen even when no config is found; only the settle count then stays
    // unset.
    if (LibConfig* c = KV_GetConfig(handle, block)) SettleStore(c->ClockSettle, 2);
}
