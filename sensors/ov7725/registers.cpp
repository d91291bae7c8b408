// OV7725 set-up list, orientation and standby.
#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/omnivision_registers.h"
#include "sensors/register_list.h"
#include "sensors/sensor_init_units.h"
#include "sensors/tone_parameters.h"

namespace {

using namespace reglist;
using namespace bridge_reg;

constexpr RegItem kSetUp[] = {
    B(PinDirection, 0x15), B(PinLevel, 0x10), B(PinMode, 0x06), B(PinBankPullA, 0x00), B(InterfaceTiming, 0x20),
    S(0x12, 0x80), S(0x3D, 0x00), S(0x12, 0x03), S(0x11, 0x01), S(0x14, 0x40), S(0x64, 0x83),
    S(0x65, 0x00), S(0x66, 0x00), S(0x67, 0x03), S(0x01, 0x70), S(0x02, 0x70), S(0x03, 0x70),
    S(0x0C, 0xC0), S(0x15, 0x00), S(0x17, 0x23), S(0x18, 0xA2), S(0x19, 0x07), S(0x1A, 0xF0),
    S(0x32, 0x40), S(0x29, 0xA0), S(0x2A, 0x00), S(0x2C, 0xF0), S(0x20, 0x10), S(0x4E, 0x0F),
    S(0x0D, 0x41), S(0x3E, 0xA2), S(0x35, 0x80), S(0x36, 0x80), S(0x37, 0x80), S(0x38, 0x80),
    S(0x13, 0xF0), S(0x22, 0x7F), S(0x23, 0x03), S(0x24, 0x40), S(0x25, 0x30), S(0x26, 0xA1),
    S(0x2A, 0x00), S(0x2B, 0x00), S(0x46, 0x05), S(0x4A, 0x00), S(0x49, 0x05), S(0x4B, 0x05),
    S(0x4C, 0x09), S(0x01, 0x80), S(0x02, 0x80), S(0x03, 0x80), S(0x3E, 0xF3),
};

constexpr RegItem kStandby[] = {
    B(PinDirection, 0x05), B(PinLevel, 0x04), B(PinMode, 0x06), B(PinBankDirection, 0x06), B(PinBankLevel, 0x00),
};

void Init(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    RunRegisterList(handle, WriteOV42, kSetUp);
    ToneParameters& t = SensorToneParameters(76);
    t.ToneBase = static_cast<LONG>(c->DcLevel) + 8;
    t.GammaIndex = static_cast<LONG>(c->GamaOffset);
    t.ROffset = t.GOffset = t.BOffset = 0;
}

void Sleep(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    c->Streaming = 0;
    RunRegisterList(handle, WriteOV42, kStandby);
}

void Orient(LibHandle handle, LibBlock* block, LONG code) {
    LibConfig* c = KV_GetConfig(handle, block);
    const SensorOps* ops = KV_GetOps(handle, block);
    if (!c || !ops) return;
    code &= 3;
    if (ops->AgcGainType == 6) code = 3 - code;
    if (code == c->FlipCode) return;
    constexpr UCHAR kCom3[4] = {0xC0, 0x80, 0x40, 0x00};
    WriteOV42(handle, ov_reg::Com3, kCom3[code]);
    WriteOV42(handle, ov_reg::HRef, code < 2 ? 0x41 : 0x01);
    c->FlipCode = code;
    c->FlipSettle = 2;
}

void InstallOps(SensorOps* ops) { ops->sleepSensor = Sleep; }

}  // namespace

const SensorInit kOV7725Init{76, InstallOps, Init, Orient};
