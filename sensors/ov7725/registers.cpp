// OV7725 set-up list, orientation and standby.
#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/omnivision_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;
using namespace ov7725_reg;
using namespace bridge_reg;

// Written in order by RunRegisterList, and the order matters because several registers appear
// twice: Com7 goes 0x80 then 0x03, Com13 0xA2 then 0xF3, and Blue, Red and Green 0x70 then 0x80,
// so the later values are the ones left in place.
constexpr RegItem kSetUp[] = {
    B(PinDirection, 0x15), B(PinLevel, 0x10), B(PinMode, 0x06), B(PinBankPullA, 0x00), B(InterfaceTiming, 0x20),
    S(Com7, 0x80), S(Com12, 0x00), S(Com7, 0x03), S(Clkrc, 0x01), S(Com9, 0x40), S(DspCtrl1, 0x83), S(DspCtrl2, 0x00),
    S(DspCtrl3, 0x00), S(DspCtrl4, 0x03), S(Blue, 0x70), S(Red, 0x70), S(Green, 0x70), S(Com3, 0xC0), S(Com10, 0x00),
    S(Hstart, 0x23), S(Hsize, 0xA2), S(Vstart, 0x07), S(Vsize, 0xF0), S(Href, 0x40), S(HOutSize, 0xA0),
    S(Exhch, 0x00), S(VOutSize, 0xF0), S(Com11, 0x10), S(Aref1, 0x0F), S(Com4, 0x41), S(Com13, 0xA2), S(AdOffB, 0x80),
    S(AdOffR, 0x80), S(AdOffGb, 0x80), S(AdOffGr, 0x80), S(Com8, 0xF0), S(BdBase, 0x7F), S(BdmStep, 0x03),
    S(Aew, 0x40), S(Aeb, 0x30), S(Vpt, 0xA1), S(Exhch, 0x00), S(Exhcl, 0x00), S(LcCtr, 0x05), S(LcRadius, 0x00),
    S(LcCoef, 0x05), S(LcCoefB, 0x05), S(LcCoefR, 0x09), S(Blue, 0x80), S(Red, 0x80), S(Green, 0x80), S(Com13, 0xF3),
};

// Standby list handed to SleepByList in InstallOps; every entry is a pin register.
constexpr RegItem kStandby[] = {
    B(PinDirection, 0x05), B(PinLevel, 0x04), B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00),
};

// Without a config nothing is done, so neither the set-up list nor the tone parameters are
// written.
void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    RunRegisterList(handle, WriteOV42, kSetUp);
    // Tone parameters are fetched for the fixed code 76, matching kOV7725Init, rather than for
    // c->SensorType.
    ToneParameters& t = KV_ToneParameters(76);
    // ToneBase sits 8 above the configured DC level, so DcLevel 16 gives 24; the colour offsets
    // below are cleared.
    t.ToneBase = static_cast<LONG>(c->DcLevel) + 8;
    t.GammaIndex = static_cast<LONG>(c->GamaOffset);
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

// Only sleepSensor is installed, with SleepKeeps::Nothing where the OV9650 installer passes
// SleepKeeps::WhiteBalance.
void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepByList<WriteOV42, kStandby, SleepKeeps::Nothing>; }

}  // namespace

// Registers code 76 with its ops installer, initialiser and orientation routine.
const SensorInit kOV7725Init{76, InstallOps, Init, KV_OrientOV7725};
