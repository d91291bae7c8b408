// OmniVision sensor registers that the set-up, orientation and standby code names.
#pragma once
#include "platform/types.h"

namespace ov_reg {
constexpr UCHAR VRef = 0x03;    // vertical frame control (OV7670: flip line offset)
constexpr UCHAR Com2 = 0x09;    // bit 4 soft sleep
constexpr UCHAR Com3 = 0x0C;    // OV7725: bit 7 flip off, bit 6 mirror off
constexpr UCHAR Com7 = 0x12;    // bit 7 resets every register
constexpr UCHAR HStart = 0x17;
constexpr UCHAR HStop = 0x18;
constexpr UCHAR VStart = 0x19;
constexpr UCHAR VStop = 0x1A;
constexpr UCHAR Mvfp = 0x1E;    // bit 5 mirror, bit 4 flip
constexpr UCHAR HRef = 0x32;    // OV7725: horizontal window control
constexpr UCHAR Com15 = 0x37;   // OV9650: output range and gamma
constexpr UCHAR Ofon = 0x39;    // analogue offset / power control
}  // namespace ov_reg
