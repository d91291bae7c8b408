// OmniVision sensor registers that the set-up and standby code names.
#pragma once
#include "platform/types.h"

namespace ov_reg {
constexpr UCHAR Com2 = 0x09;    // bit 4 soft sleep
constexpr UCHAR Com7 = 0x12;    // bit 7 resets every register
constexpr UCHAR Com15 = 0x37;   // OV9650: output range and gamma
constexpr UCHAR Ofon = 0x39;    // analogue offset / power control
}  // namespace ov_reg
