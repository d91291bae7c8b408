// PO1030 set-up list (window by bus mode, analogue level by output format and ADC setting),
// orientation and standby.
#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/frame_routines.h"
#include "sensors/pixelplus_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;
using namespace po1030_reg;
using namespace bridge_reg;

// Bridge pin set-up comes first, then the sensor's frame size and window start; the two window
// lists below supply only the window end.
constexpr RegItem kSetUp[] = {
    B(PinDirection, 0x05), B(PinLevel, 0x00), B(PinMode, 0x06), B(PinBankPullA, 0x00), B(InterfaceTiming, 0x10),
    S(DeviceControl, 0x04), S(FrameWidthHigh, 0x02), S(FrameWidthLow, 0xEF), S(FrameHeightHigh, 0x02),
    S(FrameHeightLow, 0x1C), S(WindowXStartHigh, 0x00), S(WindowXStartLow, 0x01), S(WindowYStartHigh, 0x00),
    S(WindowYStartLow, 0x01), S(Reserved1D, 0x58),
};
// Used only when BusMode is 2; every other bus mode, not just 1, gets kFullSpeedWindow.
constexpr RegItem kHighSpeedWindow[] = {
    S(WindowXEndHigh, 0x02), S(WindowXEndLow, 0x87), S(WindowYEndHigh, 0x01), S(WindowYEndLow, 0xE3),
};
// Full speed: a larger window read out at half resolution.
constexpr RegItem kFullSpeedWindow[] = {
    S(WindowXEndHigh, 0x02), S(WindowXEndLow, 0x8F), S(WindowYEndHigh, 0x01), S(WindowYEndLow, 0xE7),
    S(Subsampling, 0x20),
};
constexpr RegItem kMiddle[] = {
    S(Reserved5B, 0x04), S(Reserved5B, 0x04), S(Reserved3E, 0x08), S(ReadControl, 0x03), S(Reserved21, 0x90),
    S(Reserved40, 0x60), S(Reserved59, 0x13), S(Reserved5A, 0x40), S(Reserved5F, 0x00), S(Reserved60, 0x80),
    S(Reserved78, 0x14), S(Reserved6F, 0x01), S(Reserved42, 0x14), S(Reserved63, 0x38), S(Reserved64, 0x38),
};
constexpr RegItem kTail[] = {
    S(Reserved2D, 0x10), S(Reserved2E, 0x20), S(Reserved2F, 0x40), S(Reserved30, 0x60), S(Reserved31, 0x80),
    S(Reserved32, 0xA0), S(Reserved33, 0xC0), S(Reserved34, 0xFF),
};
// Run by the sleepSensor hook that InstallOps sets.
constexpr RegItem kStandby[] = {
    S(DeviceControl, 0x24), B(PinDirection, 0x05), B(PinLevel, 0x04), B(PinMode, 0x06), B(PinBankDirection, 0x06),
    B(PinBankLevel, 0x02), B(ClockDivider, 0x04), B(ClockControl, 0xB0),
};

// OutFormat 0 always gets 0x40. Otherwise the Adc setting picks 0x3A, 0x3C or 0x3E for 0, 1 and 2,
// and any other value falls back to 0x40.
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
    // The same analogue level goes into every register from ChannelGainFirst to ChannelGainLast
    // inclusive, between the middle and tail lists.
    for (UCHAR r = ChannelGainFirst; r <= ChannelGainLast; ++r) WritePO(handle, r, k);
    RunRegisterList(handle, WritePO, kTail);
    // The tone parameters of sensor code 71, the code that the frame traits and kPO1030Init also
    // use, are set after all register writes.
    ToneParameters& t = KV_ToneParameters(71);
    t.GammaIndex = 46;
    t.OffsetR = t.OffsetG = t.OffsetB = 0;
}

void InstallOps(SensorOps* ops) { ops->sleepSensor = SleepByList<WritePO, kStandby, SleepKeeps::Nothing>; }

}  // namespace

// Binds code 71 to its ops installer, its register set-up and its orientation routine.
const SensorInit kPO1030Init{71, InstallOps, Init, KV_OrientPO1030};
