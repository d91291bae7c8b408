// Samsung sensor registers by name, as the set-up lists, window and timing lists, standby,
// orientation and exposure write them. S5K4AAFX and S5K83AFX keep their registers in pages
// (register 0xEC selects one, see register_writers.h); each namespace names its sensor's
// registers with the page they live on. Names follow the role the register plays in the
// sequences (window, timing, exposure); registers the lists load without a known role are named
// Reserved and their address.
#pragma once
#include "platform/types.h"

namespace s5k4aafx_reg {
// Page 0 and page 7.
constexpr UCHAR Page0Reserved7B = 0x7B;
constexpr UCHAR Page7Reserved36 = 0x36;
// Page 2: read-out, window, timing and exposure.
constexpr UCHAR ClockSetting = 0x02;      // clock divider d as (d + 1) x 8 + 6
constexpr UCHAR ReadMode = 0x03;          // bit 6 clear mirrors the read-out
constexpr UCHAR RowStartHigh = 0x04;      // first line read
constexpr UCHAR RowStartLow = 0x05;
constexpr UCHAR ColumnStartHigh = 0x06;   // first column read
constexpr UCHAR ColumnStartLow = 0x07;
constexpr UCHAR HeightHigh = 0x08;        // lines output
constexpr UCHAR HeightLow = 0x09;
constexpr UCHAR WidthHigh = 0x0A;         // columns output
constexpr UCHAR WidthLow = 0x0B;
constexpr UCHAR Reserved0C = 0x0C;
constexpr UCHAR ShutterHigh = 0x0F;       // exposure in lines
constexpr UCHAR ShutterLow = 0x10;
constexpr UCHAR FrameTimingHigh = 0x11;   // frame timing, by mains frequency at half size
constexpr UCHAR FrameTimingLow = 0x12;
constexpr UCHAR LineTimingHigh = 0x17;    // line timing, by mains frequency at half size
constexpr UCHAR LineTimingLow = 0x18;
constexpr UCHAR BlankingHigh = 0x1D;      // blanking, by mains frequency at half size
constexpr UCHAR BlankingLow = 0x1E;
constexpr UCHAR GainLow = 0x1F;
constexpr UCHAR GainHigh = 0x20;
constexpr UCHAR Subsampling = 0x37;       // bit 0 halves width and height
}  // namespace s5k4aafx_reg

namespace s5k83afx_reg {
constexpr UCHAR Page0Reserved7B = 0x7B;
constexpr UCHAR Page4ReservedAF = 0xAF;
// Page 5.
constexpr UCHAR ReadMode = 0x01;          // bit 6 mirror, bit 7 flip
constexpr UCHAR Reserved02 = 0x02;
constexpr UCHAR Reserved03 = 0x03;
constexpr UCHAR Reserved04 = 0x04;
constexpr UCHAR Reserved05 = 0x05;
constexpr UCHAR HeightHigh = 0x06;        // lines output (low four bits)
constexpr UCHAR HeightLow = 0x07;
constexpr UCHAR WidthHigh = 0x08;         // columns output
constexpr UCHAR WidthLow = 0x09;
constexpr UCHAR ShutterHigh = 0x0D;       // exposure in lines
constexpr UCHAR ShutterLow = 0x0E;
constexpr UCHAR LineLengthHigh = 0x0F;    // line timing by mains frequency
constexpr UCHAR LineLengthLow = 0x10;
constexpr UCHAR Reserved12 = 0x12;
constexpr UCHAR BlankingHigh = 0x14;      // extra lines per frame
constexpr UCHAR BlankingLow = 0x15;
constexpr UCHAR Reserved17 = 0x17;
constexpr UCHAR FrameTimingHigh = 0x19;   // frame timing by mains frequency
constexpr UCHAR FrameTimingLow = 0x1A;
constexpr UCHAR GainHigh = 0x1B;          // 2048 = unity
constexpr UCHAR GainLow = 0x1C;
}  // namespace s5k83afx_reg

namespace s5k4b1fx04_reg {
constexpr UCHAR ReadDirection = 0x02;     // bit 0 clear mirrors the read-out
constexpr UCHAR ModeControl = 0x03;       // stepped through 0x00, 0x04, 0x14 while setting up
constexpr UCHAR RowTiming = 0x0E;
constexpr UCHAR Reserved0F = 0x0F;
constexpr UCHAR Reserved10 = 0x10;
constexpr UCHAR Gain = 0x11;
constexpr UCHAR Reserved16 = 0x16;
constexpr UCHAR Reserved1C = 0x1C;
constexpr UCHAR Reserved1D = 0x1D;
constexpr UCHAR ShutterHigh = 0x1E;       // exposure in lines
constexpr UCHAR ShutterLow = 0x1F;
constexpr UCHAR FrameLengthHigh = 0x20;   // lines per frame
constexpr UCHAR FrameLengthLow = 0x21;
constexpr UCHAR LineLengthHigh = 0x22;    // pixel clocks per line, by mains frequency
constexpr UCHAR LineLengthLow = 0x23;
constexpr UCHAR RowStartHigh = 0x24;      // array window read: first line
constexpr UCHAR RowStartLow = 0x25;
constexpr UCHAR ColumnStartHigh = 0x26;   // first column
constexpr UCHAR ColumnStartLow = 0x27;
constexpr UCHAR ColumnEndHigh = 0x28;     // last column
constexpr UCHAR ColumnEndLow = 0x29;
constexpr UCHAR RowEndHigh = 0x2A;        // last line
constexpr UCHAR RowEndLow = 0x2B;
constexpr UCHAR OutputWidthHigh = 0x2C;   // columns output
constexpr UCHAR OutputWidthLow = 0x2D;
constexpr UCHAR OutputHeightHigh = 0x2E;  // lines output
constexpr UCHAR OutputHeightLow = 0x2F;
constexpr UCHAR ColumnSkip = 0x31;        // 3 every other column pair, 7 one in four
constexpr UCHAR RowSkip = 0x33;
constexpr UCHAR Reserved41 = 0x41;
constexpr UCHAR Reserved47 = 0x47;
constexpr UCHAR Reserved48 = 0x48;
constexpr UCHAR ClockSetup1 = 0x54;       // 0x54..0x59: the clock mode
constexpr UCHAR ClockSetup2 = 0x56;
constexpr UCHAR ClockSetup3 = 0x57;
constexpr UCHAR ClockSetup4 = 0x58;
constexpr UCHAR ClockSetup5 = 0x59;
constexpr UCHAR Reserved76 = 0x76;
constexpr UCHAR Reserved80 = 0x80;
}  // namespace s5k4b1fx04_reg
