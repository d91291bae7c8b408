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
using namespace bridge_reg;

constexpr RegItem kSetUp[] = {
    B(InterfaceTiming, 0x0A),
    S(0x12, 0x80), S(0x11, 0x80), S(0x35, 0x91), S(0x37, 0x04), S(0x39, 0x40), S(0x38, 0x12),
    S(0x0E, 0x20), S(0x13, 0xC0), S(0x01, 0x80), S(0x02, 0x80), S(0x00, 0x00), S(0x10, 0xF0),
    S(0x1B, 0x00), S(0x16, 0x06), S(0x33, 0x10), S(0x34, 0xBF), S(0xA8, 0x81), S(0x41, 0x00),
    S(0x96, 0x04), S(0x3D, 0x19), S(0x69, 0x80), S(0x3A, 0x0D), S(0x8E, 0x00), S(0x3C, 0x73),
    S(0x8F, 0xDF), S(0x8B, 0x06), S(0x35, 0x91), S(0x94, 0x99), S(0x95, 0x99), S(0x40, 0xC0),
    S(0x0F, 0x42), S(0xA5, 0x80), S(0x1E, 0x04), S(0xA9, 0x98), S(0x24, 0x68), S(0x25, 0x5C),
    S(0x26, 0xC3), S(0x14, 0x4E), S(0x1E, 0x00), S(0x15, 0x42),
};
// SXGA timing, 1280 x 1024 and 1280 x other heights (the window start and stop lines differ).
constexpr RegItem kSxga1024[] = {
    S(0x17, 0x1A), S(0x18, 0xBB), S(0x32, 0xB2), S(0x19, 0x00), S(0x1A, 0x82), S(0x03, 0x00), S(0x12, 0x05), S(0x15, 0x42),
};
constexpr RegItem kSxgaOther[] = {
    S(0x17, 0x1A), S(0x18, 0xBB), S(0x32, 0xB2), S(0x19, 0x01), S(0x1A, 0x7E), S(0x03, 0x00), S(0x12, 0x05), S(0x15, 0x42),
};
constexpr RegItem kVga[] = {
    S(0x17, 0x1A), S(0x18, 0xBF), S(0x32, 0xB2), S(0x19, 0x02), S(0x1A, 0x7E), S(0x03, 0x10), S(0x12, 0x45), S(0x1B, 0x00),
};
constexpr RegItem kTail[] = {
    S(0x69, 0x40), S(0x8C, 0x23), S(0x66, 0x01), S(0x62, 0x00), S(0x63, 0x00), S(0x64, 0x0A),
    S(0x9D, 0x04), S(0x9E, 0x05), S(0x65, 0x80),
};

constexpr RegItem kStandby[] = {
    B(ClockDivider, 0x04), B(ClockControl, 0xB0), S(0x12, 0x80), S(0x12, 0x05),
    B(PinDirection, 0x05), B(PinLevel, 0x04), B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00),
    B(ClockDivider, 0x04), B(ClockControl, 0xB0),
};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    PowerPinsA(handle, c);
    RunRegisterList(handle, WriteOV60, kSetUp);
    if (c->SensorWidth == 1280)
        RunRegisterList(handle, WriteOV60, c->SensorHeight == 1024 ? std::span<const RegItem>(kSxga1024)
                                                                    : std::span<const RegItem>(kSxgaOther));
    else
        RunRegisterList(handle, WriteOV60, kVga);
    WriteOV60(handle, ov_reg::Com15, c->OutWidth == 1280 ? (c->GammaType == 1 ? 8 : 6) : 4);
    RunRegisterList(handle, WriteOV60, kTail);

    ToneParameters& t = KV_ToneParameters(c->SensorType);
    t.GammaIndex = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 38);
    t.ToneBase = static_cast<LONG>(c->DcLevel);
    if (c->GammaType != 1) t.ToneBase = t.ToneBase - ToneCurveBlack(c->GamaOffset) + 2;
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

void Sleep(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    c->Streaming = 0;
    RunRegisterList(handle, WriteOV60, kStandby);
    SaveWhiteBalance(handle, block, ctx->Ops, ctx->Gains);
}

void InstallOps(SensorOps* ops) { ops->sleepSensor = Sleep; }

}  // namespace

const SensorInit kOV9650AInit{112, InstallOps, Init, KV_OrientOV9650};
const SensorInit kOV9650BInit{113, InstallOps, Init, KV_OrientOV9650};
