// PO1030 set-up list (window by bus mode, analogue level by output format and ADC setting),
// orientation and standby.
#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;
using namespace bridge_reg;

constexpr UCHAR kControl = 0x3F;  // bit 5 standby
constexpr UCHAR kLevelFirst = 0x16, kLevelLast = 0x19;

constexpr RegItem kSetUp[] = {
    B(PinDirection, 0x05), B(PinLevel, 0x00), B(PinMode, 0x06), B(PinBankPullA, 0x00), B(InterfaceTiming, 0x10),
    S(0x3F, 0x04), S(0x04, 0x02), S(0x05, 0xEF), S(0x06, 0x02), S(0x07, 0x1C), S(0x08, 0x00),
    S(0x09, 0x01), S(0x0A, 0x00), S(0x0B, 0x01), S(0x1D, 0x58),
};
constexpr RegItem kHighSpeedWindow[] = {S(0x0C, 0x02), S(0x0D, 0x87), S(0x0E, 0x01), S(0x0F, 0xE3)};
// Full speed: a larger window read out at half resolution.
constexpr RegItem kFullSpeedWindow[] = {S(0x0C, 0x02), S(0x0D, 0x8F), S(0x0E, 0x01), S(0x0F, 0xE7), S(0x1F, 0x20)};
constexpr RegItem kMiddle[] = {
    S(0x5B, 0x04), S(0x5B, 0x04), S(0x3E, 0x08), S(0x1E, 0x03), S(0x21, 0x90), S(0x40, 0x60),
    S(0x59, 0x13), S(0x5A, 0x40), S(0x5F, 0x00), S(0x60, 0x80), S(0x78, 0x14), S(0x6F, 0x01),
    S(0x42, 0x14), S(0x63, 0x38), S(0x64, 0x38),
};
constexpr RegItem kTail[] = {
    S(0x2D, 0x10), S(0x2E, 0x20), S(0x2F, 0x40), S(0x30, 0x60), S(0x31, 0x80), S(0x32, 0xA0), S(0x33, 0xC0), S(0x34, 0xFF),
};
constexpr RegItem kStandby[] = {
    S(kControl, 0x24), B(PinDirection, 0x05), B(PinLevel, 0x04), B(PinMode, 0x06), B(PinBankDirection, 0x06),
    B(PinBankLevel, 0x02), B(ClockDivider, 0x04), B(ClockControl, 0xB0),
};

UCHAR AnalogueLevel(const LibConfig* c) {
    if (c->OutFormat == 0) return 0x40;
    switch (c->Adc) {
    case 0: return 0x3A;
    case 1: return 0x3C;
    case 2: return 0x3E;
    default: return 0x40;
    }
}

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    RunRegisterList(handle, WritePO, kSetUp);
    if (c->BusMode == 2)
        RunRegisterList(handle, WritePO, kHighSpeedWindow);
    else
        RunRegisterList(handle, WritePO, kFullSpeedWindow);
    RunRegisterList(handle, WritePO, kMiddle);
    const UCHAR k = AnalogueLevel(c);
    for (UCHAR r = kLevelFirst; r <= kLevelLast; ++r) WritePO(handle, r, k);
    RunRegisterList(handle, WritePO, kTail);
    ToneParameters& t = KV_ToneParameters(71);
    t.GammaIndex = 46;
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

void Sleep(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    c->Streaming = 0;
    RunRegisterList(handle, WritePO, kStandby);
}

void InstallOps(SensorOps* ops) { ops->sleepSensor = Sleep; }

}  // namespace

const SensorInit kPO1030Init{71, InstallOps, Init, KV_OrientPO1030};
