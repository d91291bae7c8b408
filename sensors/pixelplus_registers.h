// PixelPlus PO1030 sensor registers by name, as its set-up list, standby, orientation and
// exposure write them. Registers the list loads whose purpose the sensor's documentation leaves
// open are named Reserved and their address.
#pragma once
#include "platform/types.h"

namespace po1030_reg {
constexpr UCHAR FrameWidthHigh = 0x04;    // line length in pixel clocks
constexpr UCHAR FrameWidthLow = 0x05;
constexpr UCHAR FrameHeightHigh = 0x06;   // frame length in lines
constexpr UCHAR FrameHeightLow = 0x07;
constexpr UCHAR WindowXStartHigh = 0x08;  // read-out window: first column
constexpr UCHAR WindowXStartLow = 0x09;
constexpr UCHAR WindowYStartHigh = 0x0A;  // first line
constexpr UCHAR WindowYStartLow = 0x0B;
constexpr UCHAR WindowXEndHigh = 0x0C;    // last column
constexpr UCHAR WindowXEndLow = 0x0D;
constexpr UCHAR WindowYEndHigh = 0x0E;    // last line
constexpr UCHAR WindowYEndLow = 0x0F;
constexpr UCHAR GlobalGain = 0x15;
constexpr UCHAR ChannelGainFirst = 0x16;  // 0x16..0x19: the four colour channels' analogue level
constexpr UCHAR ChannelGainLast = 0x19;
constexpr UCHAR ShutterHigh = 0x1A;       // exposure in lines
constexpr UCHAR ShutterLow = 0x1B;
constexpr UCHAR ShutterFine = 0x1C;
constexpr UCHAR Reserved1D = 0x1D;
constexpr UCHAR ReadControl = 0x1E;       // bit 7 mirrors the read-out
constexpr UCHAR Subsampling = 0x1F;       // bit 5 reads every other line and column
constexpr UCHAR Reserved21 = 0x21;
constexpr UCHAR Reserved2D = 0x2D;
constexpr UCHAR Reserved2E = 0x2E;
constexpr UCHAR Reserved2F = 0x2F;
constexpr UCHAR Reserved30 = 0x30;
constexpr UCHAR Reserved31 = 0x31;
constexpr UCHAR Reserved32 = 0x32;
constexpr UCHAR Reserved33 = 0x33;
constexpr UCHAR Reserved34 = 0x34;
constexpr UCHAR Reserved3E = 0x3E;
constexpr UCHAR DeviceControl = 0x3F;     // bit 5 standby
constexpr UCHAR Reserved40 = 0x40;
constexpr UCHAR Reserved42 = 0x42;
constexpr UCHAR Reserved59 = 0x59;
constexpr UCHAR Reserved5A = 0x5A;
constexpr UCHAR Reserved5B = 0x5B;
constexpr UCHAR Reserved5F = 0x5F;
constexpr UCHAR Reserved60 = 0x60;
constexpr UCHAR Reserved63 = 0x63;
constexpr UCHAR Reserved64 = 0x64;
constexpr UCHAR Reserved6F = 0x6F;
constexpr UCHAR Reserved78 = 0x78;
}  // namespace po1030_reg
