/*
 * Writes the shared power-up pins to the bridge in fixed order. Direction comes first and is
 * chosen from the config's SnapItem, then level, mode and pull.
 */
#include "sensors/sensor_pins.h"

#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"

void PowerPinsA(LibHandle handle, const LibConfig* config) {
    using namespace bridge_reg;
    WriteBridgeRegister(handle, PinDirection, config->SnapItem == 2 ? 0x15 : 0x05);
    WriteBridgeRegister(handle, PinLevel, 0x00);
    WriteBridgeRegister(handle, PinMode, 0x06);
    WriteBridgeRegister(handle, PinBankPullA, 0x00);
}
