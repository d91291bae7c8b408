/*
 * Runs a sensor's two registry-driven debug hooks from its ExposureSensor record. One is a single
 * sensor register write with the record's print around it. The other reads an exposure entry from
 * the registry and pushes it through the sensor's clock, shutter and gain writers.
 * ApplyDebugExposureWith ends by calling DebugRegisterWriteWith, so every debug exposure repeats
 * that register write.
 */
#include "sensors/exposure_debug.h"

#include "imaging/registry_access.h"
#include "imaging/device_handle.h"
#include "platform/debug.h"

void DebugRegisterWriteWith(const ExposureDebug& d, LibHandle handle) {
    ULONG reg = 0, value = 0;
    KV_ReadHalvern("awb_Roffset", &reg);
    KV_ReadHalvern("awb_Goffset", &value);
    // With needsValues set, a register or value above 0xFF skips the write and every print.
    // Otherwise both are cut down to UCHAR and USHORT before the write.
    if (d.needsValues && (reg > 0xFF || value > 0xFF)) return;
    if (d.print == DebugPrint::S5K83AFXBefore) DbgPrint("S5K83AEA_RW\n");
    if (d.print == DebugPrint::S5K4B1FX04Before) DbgPrint("S5K4B1FX04_RW\n");
    if (d.write) d.write(handle, static_cast<UCHAR>(reg), static_cast<USHORT>(value));
    switch (d.print) {
    case DebugPrint::AddressValueAfter:
        DbgPrint("address=%d,value=%d\n", static_cast<int>(reg), static_cast<int>(value));
        break;
    case DebugPrint::S5K4AAFXAfter: DbgPrint("S5K4AAEA_RW=%d,%d\n", static_cast<int>(reg), static_cast<int>(value)); break;
    case DebugPrint::HexPairAfter: DbgPrint("0x%x,0x%x\n", static_cast<unsigned>(reg), static_cast<unsigned>(value)); break;
    default: break;
    }
}

void ApplyDebugExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, LONG luma) {
    SensorOps* ops = KV_GetOps(handle, block);
    if (!ops || !KV_GetContext(handle, block)) return;
    ULONG clock = 0, gain = 0, shutter = 0;
    KV_ReadHalvern("ae_FRCurrentStep", &clock);
    KV_ReadHalvern("ae_gain", &gain);
    KV_ReadHalvern("ae_ShutterStep", &shutter);
    ops->ClockDivider = static_cast<UCHAR>(clock);
    ops->ExposureGain = static_cast<USHORT>(gain);
    ops->Shutter = shutter;
    ops->AeSettled = 1;
    // Sensors whose record says SettleOnly or None keep their clock register as it is. Only
    // ops->ClockDivider takes the registry value.
    if (s.clock != ExposureWrite::None && s.clock != ExposureWrite::SettleOnly) s.writeClock(handle, block, ops);
    s.writeShutter(handle, block, ops, 0);
    s.writeGain(handle, block, ops);
    DebugRegisterWriteWith(s.debug, handle);
    // The bridge write takes the register from ae_x_start and the byte from ae_x_end, cut down to
    // USHORT and UCHAR.
    if (s.debug.bridgeWrite) {
        ULONG reg = 0, value = 0;
        KV_ReadHalvern("ae_x_start", &reg);
        KV_ReadHalvern("ae_x_end", &value);
        WriteBridgeRegister(handle, static_cast<USHORT>(reg), static_cast<UCHAR>(value));
    }
    if (s.debug.printsExposure)
        DbgPrint("Y=%d,Clk=%d,Gain=%d,Sht=%d\n", static_cast<int>(luma), ops->ClockDivider, ops->ExposureGain,
                 static_cast<int>(ops->Shutter));
}
