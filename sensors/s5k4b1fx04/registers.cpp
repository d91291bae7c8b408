// S5K4B1FX04 power-up, set-up list with its window by frame width, orientation and standby.
#include "sensors/s5k4b1fx04/registers.h"

#include "imaging/device_handle.h"
#include "platform/debug.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/samsung_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace reglist;
using namespace s5k4b1fx04_reg;
using namespace bridge_reg;

// Power-up runs supply, pin levels with a wait of 5 after each, bridge clock and pin bank set-up,
// and a wait of 100 before the first sensor clock set-up writes.
constexpr RegItem kPowerUp[] = {
    B(SupplySelect, 0x02), B(SupplyControl, 0xB0), B(PinDirection, 0x1D), B(PinLevel, 0x18), Wait(5),
    B(PinDirection, 0x1D), B(PinLevel, 0x1C), Wait(5), B(ClockDivider, 0x00), B(ClockControl, 0xB0), B(PinMode, 0x06),
    B(PinBankDirection, 0x06), B(PinBankLevel, 0x00), B(PinBankPullA, 0x00), B(InterfaceTiming, 0x20), Wait(100),
    S(ModeControl, 0x00), S(ClockSetup1, 0x03), S(ClockSetup2, 0x00), S(ClockSetup3, 0x3C), S(ClockSetup4, 0x48),
    S(ClockSetup5, 0x48),
};
constexpr RegItem kMiddle[] = {
    S(Reserved0F, 0x19), S(Gain, 0x00), S(Reserved41, 0x81), S(Reserved48, 0x0E), S(Reserved47, 0x80),
    S(Reserved76, 0x10), S(Reserved10, 0x00), S(Reserved16, 0x12), S(Reserved80, 0x1F),
};
constexpr RegItem kReadOut[] = {
    S(ModeControl, 0x04), S(RowStartHigh, 0x00), S(RowStartLow, 0x02), S(ColumnStartHigh, 0x00),
    S(ColumnStartLow, 0x04), S(ColumnEndHigh, 0x06), S(ColumnEndLow, 0x49), S(RowEndHigh, 0x04), S(RowEndLow, 0xB7),
};
constexpr RegItem kWindow800[] = {
    S(ColumnSkip, 0x03), S(RowSkip, 0x03), S(OutputWidthHigh, 0x03), S(OutputWidthLow, 0x28),
    S(OutputHeightHigh, 0x02), S(OutputHeightLow, 0x5C),
};
constexpr RegItem kWindow1600[] = {
    S(OutputWidthHigh, 0x06), S(OutputWidthLow, 0x48), S(OutputHeightHigh, 0x04), S(OutputHeightLow, 0xB4),
};
constexpr RegItem kWindowOther[] = {
    S(ColumnSkip, 0x07), S(RowSkip, 0x07), S(OutputWidthHigh, 0x01), S(OutputWidthLow, 0x98),
    S(OutputHeightHigh, 0x01), S(OutputHeightLow, 0x30),
};
constexpr RegItem kTail[] = {
    S(Reserved1C, 0x00), S(Reserved1D, 0x00), S(ShutterHigh, 0x02), S(ShutterLow, 0x68), S(ModeControl, 0x14),
};

constexpr RegItem kStandby[] = {
    B(PinDirection, 0x1D), B(PinLevel, 0x00), Wait(5), B(ClockDivider, 0xB0), B(ClockControl, 0x80), B(PinMode, 0x3F),
    B(PinBankDirection, 0x3F), B(PinBankLevel, 0x00), B(PinBankPullA, 0xFF), B(PinBankPullB, 0xFF),
    B(PinBankPullC, 0x00),
};

// Writes RowTiming between the power-up and middle lists, 0x2A only for a 1600-wide frame; the
// timing list comes before the readout window.
void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    const SensorOps* ops = KV_GetOps(handle, block);
    if (!c || !ops) return;
    DbgPrint("InitialSensor_S5K4B1FX04 *****************************************\n");
    RunRegisterList(handle, WriteSS22, kPowerUp);
    WriteSS22(handle, RowTiming, c->SensorWidth == 1600 ? 0x2A : 0x2B);
    RunRegisterList(handle, WriteSS22, kMiddle);
    // The same timing list is written again by ResetExposure in exposure.cpp.
    WriteS5K4B1TimingList(handle, c, ops->LightFrequency);
    RunRegisterList(handle, WriteSS22, kReadOut);
    // 800 skips 3 with output 0x0328 = 808 by 0x025C = 604; 1600 gives 0x0648 = 1608 by 0x04B4 =
    // 1204; other widths skip 7 for 0x0198 = 408 by 0x0130 = 304. The 808 matches the width + 8
    // stride used by Prefix in frame.cpp.
    if (c->SensorWidth == 800)
        RunRegisterList(handle, WriteSS22, kWindow800);
    else if (c->SensorWidth == 1600)
        RunRegisterList(handle, WriteSS22, kWindow1600);
    else
        RunRegisterList(handle, WriteSS22, kWindowOther);
    // ModeControl ends at 0x14, after 0x00 in the power-up list and 0x04 in the readout list.
    RunRegisterList(handle, WriteSS22, kTail);

    // Tone parameters for sensor code 231, the code kS5K4B1FX04Init carries.
    SetSamsungTone(KV_ToneParameters(231), c, 2, ToneOffsets::FromConfig);
}

// Sleep writes kStandby with WriteSS22 and keeps the white balance.
void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepByList<WriteSS22, kStandby, SleepKeeps::WhiteBalance>; }

}  // namespace

// A 1600-wide frame gets frame length 0x04C8, any other 0x0270; the line length is 0x06F2 when
// lightFrequency is 1 and 0x06EA otherwise.
void WriteS5K4B1TimingList(LibHandle handle, const LibConfig* config, ULONG lightFrequency) {
    const bool wide = config->SensorWidth == 1600;
    WriteSS22(handle, FrameLengthHigh, wide ? 0x04 : 0x02);
    WriteSS22(handle, FrameLengthLow, wide ? 0xC8 : 0x70);
    WriteSS22(handle, LineLengthHigh, 0x06);
    WriteSS22(handle, LineLengthLow, lightFrequency == 1 ? 0xF2 : 0xEA);
}

// Sensor code 231, with the install, init and orientation routines.
const SensorInit kS5K4B1FX04Init{231, InstallOps, Init, KV_OrientS5K4B1FX04};
