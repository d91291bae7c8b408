// S5K4AAFX power-up by board, paged set-up list, window list by sensor frame, orientation and
// standby.
#include "sensors/s5k4aafx/registers.h"

#include <array>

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
using namespace s5k4aafx_reg;
using namespace bridge_reg;


// Runs first in Init, ahead of every board's power list, writing the supply select and then the
// supply control.
constexpr RegItem kPrepare[] = {B(SupplySelect, 0x02), B(SupplyControl, 0xB0)};
// Power list for BoardType 11: PinLevel steps from 0x14 to 0x54 with a wait after each, then the
// clock set-up and a wait of 10 come before the final PinLevel 0x5C.
constexpr RegItem kPowerBoard11[] = {
    B(PinDirection, 0x5D), B(PinLevel, 0x14), Wait(1), B(PinDirection, 0x5D), B(PinLevel, 0x54), Wait(1),
    B(ClockDivider, 0x00), B(ClockControl, 0xF0), Wait(10), B(PinLevel, 0x5C), B(PinDirection, 0x5D),
};
// Power list for BoardType 19: one PinLevel 0x44 before the clock set-up, then 0x4C after the wait
// of 10.
constexpr RegItem kPowerBoard19[] = {
    B(PinDirection, 0x5D), B(PinLevel, 0x44), B(ClockDivider, 0x00), B(ClockControl, 0xF0), Wait(10),
    B(PinDirection, 0x5D), B(PinLevel, 0x4C),
};
// Power list for any board type other than 11 or 19; it uses PinDirection 0x1D where the two named
// boards use 0x5D.
constexpr RegItem kPowerOther[] = {
    B(PinDirection, 0x1D), B(PinLevel, 0x14), B(ClockDivider, 0x00), B(ClockControl, 0xF0), Wait(10),
    B(PinDirection, 0x1D), B(PinLevel, 0x1C),
};
// Runs after the board power list and before the window list; the Wait(100) sits between the pin
// bank set-up and the first paged and sensor writes.
constexpr RegItem kSetUp[] = {
    B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00), B(PinBankPullA, 0x00), Wait(100),
    B(InterfaceTiming, 0x20), P(7, Page7Reserved36, 0x01), P(0, Page0Reserved7B, 0xFF), P(2, Reserved0C, 0x05),
    S(ClockSetting, 0x0E), S(GainLow, 0x0F), S(GainHigh, 0x00), S(ShutterHigh, 0x01), S(FrameTimingHigh, 0x00),
    S(FrameTimingLow, 0x00),
};

// Window list: registers in the order written; values 0x100 + n stand for the mains-dependent
// value fn.
constexpr std::array<UCHAR, 16> kWindowRegs{
    ReadMode,   Subsampling, RowStartHigh,   RowStartLow,   ColumnStartHigh, ColumnStartLow,
    HeightHigh, HeightLow,   WidthHigh,      WidthLow,      BlankingHigh,    BlankingLow,
    LineTimingHigh, LineTimingLow, FrameTimingHigh, FrameTimingLow,
};
using WindowValues = std::array<USHORT, 16>;
// Marks a placeholder for a mains value: F(1) is 0x101, which WriteS5K4AAWindowList turns into
// mains[0x101 - 0x101], i.e. mains[0]. Plain entries stay below 0x100, so they are written
// unchanged.
constexpr USHORT F(int n) { return static_cast<USHORT>(0x100 + n); }
// Chosen for every 1024-wide sensor frame, whatever its height.
constexpr WindowValues kWidth1024{0xA0, 0x00, 0x00, 0xAA, 0x00, 0x8B, 0x03, 0x04, 0x04, 0x08, 0x02, 0x7B, 0x01, 0x30, 0x05, 0xF6};
// Shared by the 480 and 1200 heights; BlankingLow, LineTimingLow and FrameTimingLow take f1, f2
// and f3 from the mains table.
constexpr WindowValues k1280x480{0xA0, 0x00, 0x00, 0x2A, 0x00, 0x0B, 0x03, 0xC4, 0x05, 0x08, 0x00, F(1), 0x00, F(2), 0x04, F(3)};
constexpr WindowValues k1280x800{0xA0, 0x00, 0x00, 0x2A, 0x00, 0x0B, 0x03, 0x24, 0x05, 0x08, 0x01, 0x7B, 0x01, 0x10, 0x05, 0xF6};
constexpr WindowValues k1280x960{0xA0, 0x00, 0x00, 0x2A, 0x00, 0x0B, 0x03, 0xC4, 0x05, 0x08, 0x01, 0x7B, 0x00, 0x70, 0x05, 0xF6};
constexpr WindowValues k1280x1024{0xA0, 0x00, 0x00, 0x0A, 0x00, 0x0B, 0x04, 0x04, 0x05, 0x08, 0x01, 0x7B, 0x00, 0x30, 0x05, 0xF6};
// Chosen for any width other than 1024 or 1280; its blanking, line timing and frame timing low
// bytes take f4, f5 and f6.
constexpr WindowValues kHalfSize{0xA5, 0x01, 0x00, 0x26, 0x00, 0x07, 0x03, 0xC8, 0x05, 0x10, 0x02, F(4), 0x00, F(5), 0x04, F(6)};
// f1..f6 for 50 Hz lamps and for the others.
constexpr std::array<UCHAR, 6> kMains50{0x4C, 0x5D, 0xC7, 0x2D, 0x20, 0x28};
// Entry n-1 holds fn, so F(4) reads index 3.
constexpr std::array<UCHAR, 6> kMainsOther{0x48, 0x43, 0xC3, 0x54, 0x40, 0x4F};

// Returns nullptr only for a 1280-wide frame whose height has no list, e.g. 1280 x 720; the width
// check comes first, so any other width gets a list.
const WindowValues* WindowFor(const LibConfig* c) {
    if (c->SensorWidth == 1024) return &kWidth1024;
    if (c->SensorWidth != 1280) return &kHalfSize;
    switch (c->SensorHeight) {
    case 480:
    case 1200: return &k1280x480;
    case 800: return &k1280x800;
    case 960: return &k1280x960;
    case 1024: return &k1280x1024;
    default: return nullptr;
    }
}

// Standby list for BoardType 11.
constexpr RegItem kStandbyBoard11[] = {
    B(PinDirection, 0x5D), B(PinLevel, 0x48), Wait(10), B(ClockDivider, 0x00), B(ClockControl, 0xF0),
    B(PinMode, 0x3F), B(PinBankDirection, 0x3F), B(PinBankLevel, 0x00), B(PinDirection, 0x5D), B(PinLevel, 0x40),
    Wait(1), B(PinDirection, 0x5D), B(PinLevel, 0x00),
};
// Standby list for BoardType 19.
constexpr RegItem kStandbyBoard19[] = {
    B(PinDirection, 0x5D), B(PinLevel, 0x18), Wait(5), B(ClockDivider, 0xB0), B(ClockControl, 0x80), B(PinMode, 0x3F),
    B(PinBankDirection, 0x3F), B(PinBankLevel, 0x00), Wait(5), B(PinDirection, 0x5D), B(PinLevel, 0x10),
};
// Standby list for any other board type, matching the PinDirection 0x1D used by kPowerOther.
constexpr RegItem kStandbyOther[] = {
    B(PinDirection, 0x1D), B(PinLevel, 0x08), Wait(5), B(ClockDivider, 0x00), B(ClockControl, 0x70), B(PinMode, 0x3F),
    B(PinBankDirection, 0x3F), B(PinBankLevel, 0x00), Wait(5), B(PinDirection, 0x1D), B(PinLevel, 0x00),
};
// Written after whichever board standby list ran, so every board ends with the same pin bank pull
// settings.
constexpr RegItem kStandbyEnd[] = {B(PinBankPullA, 0xFF), B(PinBankPullB, 0xFF), B(PinBankPullC, 0x00)};

// Returns before any write if the config or ops are missing; otherwise the order is prepare, board
// power, set-up, window list for the current mains frequency, page 2, then tone.
void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    const SensorOps* ops = KV_GetOps(handle, block);
    if (!c || !ops) return;
    RunRegisterList(handle, WriteSS5A, kPrepare);
    switch (c->BoardType) {
    case 11: RunRegisterList(handle, WriteSS5A, kPowerBoard11); break;
    case 19: RunRegisterList(handle, WriteSS5A, kPowerBoard19); break;
    default: RunRegisterList(handle, WriteSS5A, kPowerOther); break;
    }
    RunRegisterList(handle, WriteSS5A, kSetUp);
    WriteS5K4AAWindowList(handle, c, ops->LightFrequency);
    // Page 2 is selected again once the window writes end, so tone set-up starts from page 2 also
    // when the window list returned early.
    WriteSS5A(handle, SamsungPageSelect, 2);

    // 121 is the same code that kS5K4AAFXInit carries for this sensor.
    SetSamsungTone(KV_ToneParameters(121), c, 4, ToneOffsets::FromConfig);
}

// Streaming is cleared with a release write before any standby register is touched; after the
// board list and the common end list, the white balance is saved from the context's ops and gains.
void Sleep(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    WriteULongRelease(&c->Streaming, 0);
    switch (c->BoardType) {
    case 11: RunRegisterList(handle, WriteSS5A, kStandbyBoard11); break;
    case 19: RunRegisterList(handle, WriteSS5A, kStandbyBoard19); break;
    default: RunRegisterList(handle, WriteSS5A, kStandbyOther); break;
    }
    RunRegisterList(handle, WriteSS5A, kStandbyEnd);
    SaveWhiteBalance(handle, block, ctx->Ops, ctx->Gains);
}

// Only the sleep routine is installed here.
void InstallOps(SensorOps* ops) { ops->sleepSensor = Sleep; }

}  // namespace

void WriteS5K4AAWindowList(LibHandle handle, const LibConfig* config, ULONG lightFrequency) {
    WriteSS5A(handle, SamsungPageSelect, 2);
    const WindowValues* values = WindowFor(config);
    if (!values) return;
    // lightFrequency 1 selects the 50 Hz values; every other value, 0 included, selects
    // kMainsOther.
    const std::array<UCHAR, 6>& mains = lightFrequency == 1 ? kMains50 : kMainsOther;
    for (size_t i = 0; i < kWindowRegs.size(); ++i) {
        const USHORT v = (*values)[i];
        // Example: with k1280x480 at 50 Hz, entry 11 is F(1) = 0x101, so BlankingLow gets
        // kMains50[0] = 0x4C.
        WriteSS5A(handle, kWindowRegs[i], v >= 0x100 ? mains[v - 0x101] : v);
    }
}

// Sensor code 121, with the install, init and orientation routines.
const SensorInit kS5K4AAFXInit{121, InstallOps, Init, KV_OrientS5K4AAFX};
