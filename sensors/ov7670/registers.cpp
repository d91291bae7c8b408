// OV7670 set-up list, orientation and standby.
#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/omnivision_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/sensor_pins.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;
using namespace ov7670_reg;

// The list runs in order, so a repeated register keeps its last value: Com8 ends at 0xE0 after
// 0xE0, 0xE1, 0xE0, Reserved9A ends at 0x84, and Reserved96 is written 0x00 twice. The single
// bridge write comes before every sensor write, and Mvfp 0x07 equals orientation code 0.
constexpr RegItem kSetUp[] = {
    B(bridge_reg::InterfaceTiming, 0x10), S(Com7, 0x80), S(Clkrc, 0x80), S(Tslb, 0x04), S(Com7, 0x01), S(Com10, 0x40),
    S(Blue, 0x80), S(Red, 0x80), S(Hstart, 0x0C), S(Hstop, 0x62), S(Href, 0xA4), S(Vstart, 0x01), S(Vstop, 0x7B),
    S(Vref, 0x00), S(Com3, 0x00), S(Com14, 0x00), S(ScalingXsc, 0x3A), S(ScalingYsc, 0x35), S(ScalingDcwctr, 0x11),
    S(ScalingPclkDiv, 0xF0), S(ScalingPclkDelay, 0x02), S(Com8, 0xE0), S(Gain, 0x00), S(Aech, 0x00), S(Com4, 0x40),
    S(Com9, 0x38), S(Bd50Max, 0x05), S(Bd60Max, 0x07), S(Aew, 0x95), S(Aeb, 0x33), S(Vpt, 0xE3), S(Haecc1, 0x78),
    S(Haecc2, 0x68), S(ReservedA1, 0x0B), S(Haecc3, 0xD8), S(Haecc4, 0xD8), S(Haecc5, 0xF0), S(Haecc6, 0x90),
    S(Haecc7, 0x94), S(Com8, 0xE1), S(Com5, 0x61), S(Com6, 0x4B), S(Reserved16, 0x02), S(Mvfp, 0x07),
    S(Adcctr1, 0x02), S(Adcctr2, 0x91), S(Reserved29, 0x07), S(Chlf, 0x0B), S(Reserved35, 0x0B), S(Adc, 0x1D),
    S(Acom, 0x71), S(Ofon, 0x2A), S(Com12, 0x78), S(Com13, 0x08), S(Com16, 0x3A), S(Reserved4D, 0x40),
    S(Reserved4E, 0x20), S(Gfix, 0x00), S(Dblv, 0x0A), S(Reg74, 0x19), S(Reg76, 0x61), S(Reserved8D, 0x4F),
    S(Reserved8E, 0x00), S(Reserved8F, 0x00), S(Reserved90, 0x00), S(Reserved91, 0x00), S(Reserved96, 0x00),
    S(Reserved9A, 0x80), S(ReservedB0, 0x84), S(Ablc1, 0x0C), S(ReservedB2, 0x0E), S(ThlSt, 0x82),
    S(ReservedB8, 0x0A), S(Arblm, 0x11), S(Com11, 0x02), S(NtCtrl, 0x88), S(Reserved96, 0x00), S(Reserved97, 0x30),
    S(Reserved98, 0x20), S(Reserved99, 0x20), S(Reserved9A, 0x84), S(Reserved9B, 0x29), S(Reserved9C, 0x03),
    S(Bd50St, 0x4C), S(Bd60St, 0x3F), S(Reserved78, 0x04), S(Com8, 0xE0),
};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    PowerPinsA(handle, c);
    RunRegisterList(handle, WriteOV42, kSetUp);
    // Slot 74 matches kOV7670Init and the frame traits.
    ToneParameters& t = KV_ToneParameters(74);
    // Subtracts 8 unless GammaType is 1, and OutFormat 0 takes 4 more. With DcLevel 20 this gives
    // 8 when both apply, 12 for GammaType 0 alone, 16 for OutFormat 0 with GammaType 1, and 20
    // when neither applies.
    LONG base = static_cast<LONG>(c->DcLevel) - (c->GammaType == 1 ? 0 : 8);
    if (c->OutFormat == 0) base -= 4;
    t.ToneBase = base;
    t.GammaIndex = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 48);
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

// The OV7660 installs this same standby routine.
void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepOV7670; }

}  // namespace

// Shared with the OV7660.
void SleepOV7670(LibHandle handle, LibBlock* block) {
    // Without a config nothing is written, not even the streaming flag.
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    // Streaming is cleared with a release store before any register is touched.
    WriteULongRelease(&c->Streaming, 0);
    // The three sensor writes come before the bridge pin and clock writes.
    WriteOV42(handle, Ofon, 0x0C);
    WriteOV42(handle, Com2, 0x11);
    WriteOV42(handle, Com7, 0x05);
    using namespace bridge_reg;
    // The snap board adds 0x10 to both pin direction and pin level, giving 0x11 and 0x14 instead
    // of 0x01 and 0x04.
    const bool snapBoard = c->SnapItem == 2 && c->BoardType == 16;
    WriteBridgeRegister(handle, PinDirection, snapBoard ? 0x11 : 0x01);
    WriteBridgeRegister(handle, PinLevel, snapBoard ? 0x14 : 0x04);
    WriteBridgeRegister(handle, PinMode, 0x06);
    WriteBridgeRegister(handle, PinBankDirection, 0x06);
    WriteBridgeRegister(handle, PinBankLevel, 0x00);
    // The clock writes come last, after the pins are set.
    WriteBridgeRegister(handle, ClockDivider, 0x08);
    WriteBridgeRegister(handle, ClockControl, 0xB0);
}

// Registers code 74 with its ops installer, set-up and orientation.
const SensorInit kOV7670Init{74, InstallOps, Init, KV_OrientOV7670};
