// S5K4B1FX04 power-up, set-up list with its window by frame width, orientation and standby.
#include "sensors/s5k4b1fx04/registers.h"

#include "imaging/device_handle.h"
#include "platform/debug.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace reglist;
using namespace bridge_reg;

constexpr UCHAR kRowTiming = 0x0E;

constexpr RegItem kPowerUp[] = {
    B(SupplySelect, 0x02), B(SupplyControl, 0xB0), B(PinDirection, 0x1D), B(PinLevel, 0x18), Wait(5),
    B(PinDirection, 0x1D), B(PinLevel, 0x1C), Wait(5), B(ClockDivider, 0x00), B(ClockControl, 0xB0),
    B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00), B(PinBankPullA, 0x00),
    B(InterfaceTiming, 0x20), Wait(100),
    S(0x03, 0x00), S(0x54, 0x03), S(0x56, 0x00), S(0x57, 0x3C), S(0x58, 0x48), S(0x59, 0x48),
};
constexpr RegItem kMiddle[] = {
    S(0x0F, 0x19), S(0x11, 0x00), S(0x41, 0x81), S(0x48, 0x0E), S(0x47, 0x80), S(0x76, 0x10),
    S(0x10, 0x00), S(0x16, 0x12), S(0x80, 0x1F),
};
constexpr RegItem kReadOut[] = {
    S(0x03, 0x04), S(0x24, 0x00), S(0x25, 0x02), S(0x26, 0x00), S(0x27, 0x04), S(0x28, 0x06),
    S(0x29, 0x49), S(0x2A, 0x04), S(0x2B, 0xB7),
};
constexpr RegItem kWindow800[] = {S(0x31, 0x03), S(0x33, 0x03), S(0x2C, 0x03), S(0x2D, 0x28), S(0x2E, 0x02), S(0x2F, 0x5C)};
constexpr RegItem kWindow1600[] = {S(0x2C, 0x06), S(0x2D, 0x48), S(0x2E, 0x04), S(0x2F, 0xB4)};
constexpr RegItem kWindowOther[] = {S(0x31, 0x07), S(0x33, 0x07), S(0x2C, 0x01), S(0x2D, 0x98), S(0x2E, 0x01), S(0x2F, 0x30)};
constexpr RegItem kTail[] = {S(0x1C, 0x00), S(0x1D, 0x00), S(0x1E, 0x02), S(0x1F, 0x68), S(0x03, 0x14)};

constexpr RegItem kStandby[] = {
    B(PinDirection, 0x1D), B(PinLevel, 0x00), Wait(5), B(ClockDivider, 0xB0), B(ClockControl, 0x80),
    B(PinMode, 0x3F), B(PinBankDirection, 0x3F), B(PinBankLevel, 0x00), B(PinBankPullA, 0xFF),
    B(PinBankPullB, 0xFF), B(PinBankPullC, 0x00),
};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    const SensorOps* ops = KV_GetOps(handle, block);
    if (!c || !ops) return;
    DbgPrint("InitialSensor_S5K4B1FX04 *****************************************\n");
    RunRegisterList(handle, WriteSS22, kPowerUp);
    WriteSS22(handle, kRowTiming, c->SensorWidth == 1600 ? 0x2A : 0x2B);
    RunRegisterList(handle, WriteSS22, kMiddle);
    WriteS5K4B1TimingList(handle, c, ops->LightFrequency);
    RunRegisterList(handle, WriteSS22, kReadOut);
    if (c->SensorWidth == 800)
        RunRegisterList(handle, WriteSS22, kWindow800);
    else if (c->SensorWidth == 1600)
        RunRegisterList(handle, WriteSS22, kWindow1600);
    else
        RunRegisterList(handle, WriteSS22, kWindowOther);
    RunRegisterList(handle, WriteSS22, kTail);

    ToneParameters& t = KV_ToneParameters(231);
    t.OffsetR = c->ROffset;
    t.OffsetG = c->GOffset;
    t.OffsetB = c->BOffset;
    const LONG index = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 38);
    t.GammaIndex = index < 0 ? 0 : index > 50 ? 50 : index;
    t.ToneBase = c->GammaType == 1 ? static_cast<LONG>(c->DcLevel) + 2
                                   : static_cast<LONG>(c->DcLevel) - ToneCurveBlack(c->GamaOffset);
}

void Sleep(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    c->Streaming = 0;
    RunRegisterList(handle, WriteSS22, kStandby);
    SaveWhiteBalance(handle, block, ctx->Ops, ctx->Gains);
}

void InstallOps(SensorOps* ops) { ops->sleepSensor = Sleep; }

}  // namespace

void WriteS5K4B1TimingList(LibHandle handle, const LibConfig* config, ULONG lightFrequency) {
    const bool wide = config->SensorWidth == 1600;
    WriteSS22(handle, 0x20, wide ? 0x04 : 0x02);
    WriteSS22(handle, 0x21, wide ? 0xC8 : 0x70);
    WriteSS22(handle, 0x22, 0x06);
    WriteSS22(handle, 0x23, lightFrequency == 1 ? 0xF2 : 0xEA);
}

const SensorInit kS5K4B1FX04Init{231, InstallOps, Init, KV_OrientS5K4B1FX04};
