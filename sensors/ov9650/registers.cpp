// OV9650 set-up list (SXGA or VGA timing by sensor frame), orientation and standby.
#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/omnivision_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/sensor_pins.h"
#include "sensors/tone_parameters.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace reglist;
using namespace ov9650_reg;
using namespace bridge_reg;

// Com7 0x80 follows the bridge timing and comes before every other sensor write; Mvfp goes 0x04
// then 0x00, and Reserved35 is written twice with the same value.
constexpr RegItem kSetUp[] = {
    B(InterfaceTiming, 0x0A), S(Com7, 0x80), S(Clkrc, 0x80), S(Reserved35, 0x91), S(Adc, 0x04), S(Ofon, 0x40),
    S(Acom, 0x12), S(Com5, 0x20), S(Com8, 0xC0), S(Blue, 0x80), S(Red, 0x80), S(Gain, 0x00), S(Aech, 0xF0),
    S(Pshft, 0x00), S(Reserved16, 0x06), S(Chlf, 0x10), S(Arblm, 0xBF), S(ReservedA8, 0x81), S(Com16, 0x00),
    S(Reserved96, 0x04), S(Com13, 0x19), S(Gfix, 0x80), S(Tslb, 0x0D), S(Reserved8E, 0x00), S(Com12, 0x73),
    S(Reserved8F, 0xDF), S(Reserved8B, 0x06), S(Reserved35, 0x91), S(Reserved94, 0x99), S(Reserved95, 0x99),
    S(Com15, 0xC0), S(Com6, 0x42), S(ReservedA5, 0x80), S(Mvfp, 0x04), S(ReservedA9, 0x98), S(Aew, 0x68),
    S(Aeb, 0x5C), S(Vpt, 0xC3), S(Com9, 0x4E), S(Mvfp, 0x00), S(Com10, 0x42),
};
// SXGA timing, 1280 x 1024 and 1280 x other heights (the window start and stop lines differ).
constexpr RegItem kSxga1024[] = {
    S(Hstart, 0x1A), S(Hstop, 0xBB), S(Href, 0xB2), S(Vstart, 0x00), S(Vstop, 0x82), S(Vref, 0x00), S(Com7, 0x05),
    S(Com10, 0x42),
};
// Differs from kSxga1024 only in Vstart and Vstop.
constexpr RegItem kSxgaOther[] = {
    S(Hstart, 0x1A), S(Hstop, 0xBB), S(Href, 0xB2), S(Vstart, 0x01), S(Vstop, 0x7E), S(Vref, 0x00), S(Com7, 0x05),
    S(Com10, 0x42),
};
// Differs from the SXGA lists in Hstop, the window lines, Vref and Com7 0x45, and ends with Pshft
// rather than Com10.
constexpr RegItem kVga[] = {
    S(Hstart, 0x1A), S(Hstop, 0xBF), S(Href, 0xB2), S(Vstart, 0x02), S(Vstop, 0x7E), S(Vref, 0x10), S(Com7, 0x45),
    S(Pshft, 0x00),
};
// Written after the frame window and the Adc override.
constexpr RegItem kTail[] = {
    S(Gfix, 0x40), S(Reserved8C, 0x23), S(Lcc5, 0x01), S(Lcc1, 0x00), S(Lcc2, 0x00), S(Lcc3, 0x0A),
    S(Reserved9D, 0x04), S(Reserved9E, 0x05), S(Lcc4, 0x80),
};

// Divider 4 and control 0xB0 go to the bridge clock both before the sensor writes and again at the
// end.
constexpr RegItem kStandby[] = {
    B(ClockDivider, 0x04), B(ClockControl, 0xB0), S(Com7, 0x80), S(Com7, 0x05), B(PinDirection, 0x05),
    B(PinLevel, 0x04), B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00), B(ClockDivider, 0x04),
    B(ClockControl, 0xB0),
};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    // Pins are powered before the first sensor write.
    PowerPinsA(handle, c);
    RunRegisterList(handle, WriteOV60, kSetUp);
    // Only SensorWidth 1280 takes SXGA timing; any other width takes VGA.
    if (c->SensorWidth == 1280)
        RunRegisterList(handle, WriteOV60, c->SensorHeight == 1024 ? std::span<const RegItem>(kSxga1024)
                                                                    : std::span<const RegItem>(kSxgaOther));
    else
        RunRegisterList(handle, WriteOV60, kVga);
    // Overwrites the 0x04 Adc value from kSetUp: 1280 output gets 8 with gamma type 1 or 6
    // otherwise, and every other width 4.
    WriteOV60(handle, Adc, c->OutWidth == 1280 ? (c->GammaType == 1 ? 8 : 6) : 4);
    RunRegisterList(handle, WriteOV60, kTail);

    // Selected by c->SensorType, so it follows whichever of 112 and 113 is configured, where the
    // OV7725 uses the fixed code 76.
    ToneParameters& t = KV_ToneParameters(c->SensorType);
    // Gamma type 1 uses GamaOffset as it is; other types add 38.
    t.GammaIndex = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 38);
    t.ToneBase = static_cast<LONG>(c->DcLevel);
    // For other gamma types the base drops by the curve's black for that offset and rises by 2:
    // DcLevel 20 with black 6 gives 16.
    if (c->GammaType != 1) t.ToneBase = t.ToneBase - ToneCurveBlack(c->GamaOffset) + 2;
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

// Standby through kStandby with SleepKeeps::WhiteBalance.
void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepByList<WriteOV60, kStandby, SleepKeeps::WhiteBalance>; }

}  // namespace

// Both module codes share one installer, initialiser and orientation; exposure and tone code tell
// them apart through c->SensorType.
const SensorInit kOV9650AInit{112, InstallOps, Init, KV_OrientOV9650};
const SensorInit kOV9650BInit{113, InstallOps, Init, KV_OrientOV9650};
