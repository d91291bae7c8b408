// OV7660 set-up list (with the lens variant's ending) and orientation; it sleeps as the OV7670.
#include "imaging/device_handle.h"
#include "sensors/frame_routines.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/sensor_pins.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;

constexpr RegItem kSetUp[] = {
    S(0x12, 0x80), S(0x11, 0x80), S(0x01, 0x80), S(0x02, 0x80), S(0x14, 0x4C), S(0x39, 0x43),
    S(0x3C, 0x28), S(0x13, 0x00), S(0x15, 0x40), S(0x17, 0x0C), S(0x18, 0x61), S(0x32, 0xA4),
    S(0x1B, 0x0B), S(0x19, 0x01), S(0x1A, 0x7A), S(0x03, 0x00), S(0x12, 0x05), S(0x0F, 0x42),
    S(0x27, 0x94), S(0x28, 0x94), S(0x29, 0x94), S(0x2C, 0x94), S(0x04, 0x00), S(0x10, 0x00),
    S(0x07, 0x00), S(0x37, 0x05), S(0x3D, 0x00), S(0xA1, 0x23), S(0x3A, 0x0D), S(0x69, 0x80),
    S(0x62, 0x00), S(0x63, 0x00),
};
// The lens with LensType 40.
constexpr RegItem kLens40[] = {S(0x64, 0x90), S(0x94, 0x90), S(0x95, 0xAB), S(0x62, 0x08), S(0x65, 0x3C), S(0x66, 0x05)};
constexpr RegItem kOtherLens[] = {S(0x64, 0x10), S(0x65, 0x40), S(0x66, 0x01)};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    PowerPinsA(handle, c);
    RunRegisterList(handle, WriteOV42, kSetUp);
    if (c->LensType == 40)
        RunRegisterList(handle, WriteOV42, kLens40);
    else
        RunRegisterList(handle, WriteOV42, kOtherLens);
    ToneParameters& t = KV_ToneParameters(67);
    const LONG dc = static_cast<LONG>(c->DcLevel);
    t.ToneBase = c->OutFormat == 0 ? dc - 4 : c->GammaType == 1 ? dc + 4 : dc;
    t.GammaIndex = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 48);
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepOV7670; }

}  // namespace

const SensorInit kOV7660Init{67, InstallOps, Init, KV_OrientOV7660};
