// OV7660 set-up list (with the lens variant's ending) and orientation; it sleeps as the OV7670.
#include "imaging/device_handle.h"
#include "sensors/frame_routines.h"
#include "sensors/omnivision_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/sensor_pins.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;
using namespace ov7660_reg;

// Com7 is written twice, 0x80 first and 0x05 later, and Lcc1 starts at 0x00 here; a lens list runs
// after this one, so kLens40's Lcc1 0x08 replaces it.
constexpr RegItem kSetUp[] = {
    S(Com7, 0x80), S(Clkrc, 0x80), S(Blue, 0x80), S(Red, 0x80), S(Com9, 0x4C), S(Ofon, 0x43), S(Com12, 0x28),
    S(Com8, 0x00), S(Com10, 0x40), S(Hstart, 0x0C), S(Hstop, 0x61), S(Href, 0xA4), S(Pshft, 0x0B), S(Vstart, 0x01),
    S(Vstop, 0x7A), S(Vref, 0x00), S(Com7, 0x05), S(Com6, 0x42), S(BBias, 0x94), S(GbBias, 0x94), S(GrBias, 0x94),
    S(RBias, 0x94), S(Com1, 0x00), S(Aech, 0x00), S(Aechh, 0x00), S(Adc, 0x05), S(Com13, 0x00), S(ReservedA1, 0x23),
    S(Tslb, 0x0D), S(Gfix, 0x80), S(Lcc1, 0x00), S(Lcc2, 0x00),
};
// The lens with LensType 40.
constexpr RegItem kLens40[] = {
    S(Lcc3, 0x90), S(Lcc6, 0x90), S(Lcc7, 0xAB), S(Lcc1, 0x08), S(Lcc4, 0x3C), S(Lcc5, 0x05),
};
// Lenses other than 40 get only these three writes and keep Lcc1 at 0x00.
constexpr RegItem kOtherLens[] = {S(Lcc3, 0x10), S(Lcc4, 0x40), S(Lcc5, 0x01)};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    PowerPinsA(handle, c);
    RunRegisterList(handle, WriteOV42, kSetUp);
    if (c->LensType == 40)
        RunRegisterList(handle, WriteOV42, kLens40);
    else
        RunRegisterList(handle, WriteOV42, kOtherLens);
    // Slot 67 matches the code in kOV7660Init and in the frame traits.
    ToneParameters& t = KV_ToneParameters(67);
    const LONG dc = static_cast<LONG>(c->DcLevel);
    // OutFormat 0 wins over gamma: with DcLevel 20 the base is 16 for OutFormat 0, otherwise 24
    // for GammaType 1 and 20 for any other gamma type.
    t.ToneBase = c->OutFormat == 0 ? dc - 4 : c->GammaType == 1 ? dc + 4 : dc;
    // Gamma types other than 1 index 48 entries further on.
    t.GammaIndex = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 48);
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

// Standby is the routine defined in ov7670/registers.cpp.
void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepOV7670; }

}  // namespace

const SensorInit kOV7660Init{67, InstallOps, Init, KV_OrientOV7660};
