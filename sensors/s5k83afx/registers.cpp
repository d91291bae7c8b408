// S5K83AFX power-up, paged set-up list, timing list, orientation and standby.
#include "sensors/s5k83afx/registers.h"

#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/samsung_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace reglist;
using namespace s5k83afx_reg;
using namespace bridge_reg;


// Runs top to bottom through RunRegisterList. The first group is bridge pin and clock writes, with
// Wait entries between the pin-level changes. The group ends with a Wait(150) before
// InterfaceTiming. Only then do the paged sensor writes begin, loading read mode, gain and the
// Reserved registers.
constexpr RegItem kSetUp[] = {
    B(SupplySelect, 0x02), B(SupplyControl, 0xB0), B(PinDirection, 0x1D), B(PinLevel, 0x18), Wait(5),
    B(ClockDivider, 0x00), B(ClockControl, 0xB0), B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00),
    B(PinBankPullA, 0x00), Wait(5), B(PinDirection, 0x1D), B(PinLevel, 0x1C), Wait(150), B(InterfaceTiming, 0x2C),
    P(4, Page4ReservedAF, 0x01), P(0, Page0Reserved7B, 0xFF), P(5, ReadMode, 0x50), S(Reserved12, 0x20),
    S(Reserved17, 0x40), S(GainHigh, 0x0F), S(GainLow, 0x00), S(Reserved02, 0x70), S(Reserved03, 0x0B),
    S(Reserved04, 0xF0), S(Reserved05, 0x0B),
};
// Selects page 5 first, so the window and blanking writes that follow reach the page-5 registers
// named in s5k83afx_reg.
constexpr RegItem kTiming[] = {
    S(SamsungPageSelect, 0x05), S(HeightHigh, 0x71), S(HeightLow, 0xE4), S(WidthHigh, 0x02), S(WidthLow, 0x88),
    S(BlankingHigh, 0x00), S(BlankingLow, 0x24),
};
// The standby list that SleepByList writes. It drops the pin level, waits, sets the clock and pin
// banks to their sleep values, waits again and ends with every level of the first bank at 0.
constexpr RegItem kStandby[] = {
    B(PinDirection, 0x1D), B(PinLevel, 0x08), Wait(2), B(ClockDivider, 0xB0), B(ClockControl, 0x80), B(PinMode, 0x3F),
    B(PinBankDirection, 0x3F), B(PinBankLevel, 0x1C), B(PinBankPullA, 0xFF), B(PinBankPullB, 0xFF),
    B(PinBankPullC, 0x08), Wait(5), B(PinDirection, 0x1D), B(PinLevel, 0x00),
};

// Does nothing when the config or the ops table is missing. Otherwise it writes the set-up list,
// then the mains-dependent timing list, then the cache value, the page-5 reselect and the tone
// parameters.
void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    const SensorOps* ops = KV_GetOps(handle, block);
    if (!c || !ops) return;
    RunRegisterList(handle, WriteSS5A, kSetUp);
    WriteS5K83TimingList(handle, ops->LightFrequency);
    c->SensorRegCache = 36;
    WriteSS5A(handle, SamsungPageSelect, 5);

    // Tone parameters are fetched by the code 73, the same code the record below carries.
    SetSamsungTone(KV_ToneParameters(73), c, 0, ToneOffsets::None);
}

// Only sleepSensor is filled. It marks the stream stopped, writes kStandby through WriteSS5A and
// saves the white balance.
void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepByList<WriteSS5A, kStandby, SleepKeeps::WhiteBalance>; }

}  // namespace

void WriteS5K83TimingList(LibHandle handle, ULONG lightFrequency) {
    RunRegisterList(handle, WriteSS5A, kTiming);
    // (a, b, c): line length, blanking and its high bits for 50 Hz lamps, or for the others.
    const bool mains50 = lightFrequency == 1;
    // Worked values: lightFrequency 1 gives FrameTiming 0x01/0x38 and LineLength 0x03/0x85. Any
    // other value gives FrameTiming 0x00/0x98 and LineLength 0x02/0xE5, since LineLengthHigh is
    // always c + 2.
    const UCHAR a = mains50 ? 0x85 : 0xE5, b = mains50 ? 0x38 : 0x98, c = mains50 ? 0x01 : 0x00;
    WriteSS5A(handle, FrameTimingHigh, c);
    WriteSS5A(handle, FrameTimingLow, b);
    WriteSS5A(handle, LineLengthHigh, c + 2);
    WriteSS5A(handle, LineLengthLow, a);
}

// Code 73 is the key FindSensorInit compares. The record joins the ops installer, the register
// initialisation and the orientation routine.
const SensorInit kS5K83AFXInit{73, InstallOps, Init, KV_OrientS5K83AFX};
