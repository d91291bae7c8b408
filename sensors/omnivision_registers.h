// OmniVision sensor registers by name, as the set-up lists, standby and orientation write them.
// The four sensors share most of one register map; where an address means something else on
// one of them, that sensor's own namespace names it. Registers the makers document only as
// reserved, which the set-up lists still load, are named Reserved and their address.
#pragma once
#include "platform/types.h"

// Common to OV7660, OV7670, OV7725 and OV9650.
namespace ov_reg {
constexpr UCHAR Gain = 0x00;     // analogue gain
constexpr UCHAR Blue = 0x01;     // blue channel gain
constexpr UCHAR Red = 0x02;      // red channel gain
constexpr UCHAR Com2 = 0x09;     // bit 4 soft sleep
constexpr UCHAR Com3 = 0x0C;     // output order, scaling (OV7725: mirror and flip)
constexpr UCHAR Com4 = 0x0D;     // PLL and window of the averaging
constexpr UCHAR Clkrc = 0x11;    // internal clock prescaler
constexpr UCHAR Com7 = 0x12;     // bit 7 resets every register; output format and resolution
constexpr UCHAR Com8 = 0x13;     // automatic gain, exposure and white balance enables
constexpr UCHAR Com9 = 0x14;     // automatic gain ceiling
constexpr UCHAR Com10 = 0x15;    // sync and pixel clock polarity
constexpr UCHAR Hstart = 0x17;   // horizontal window start, high bits
constexpr UCHAR Aew = 0x24;      // automatic exposure: upper limit of the stable range
constexpr UCHAR Aeb = 0x25;      // automatic exposure: lower limit of the stable range
constexpr UCHAR Vpt = 0x26;      // automatic exposure: fast-mode operating region
constexpr UCHAR Href = 0x32;     // horizontal window low bits
}  // namespace ov_reg

// OV7660, OV7670 and OV9650 (the VGA-style window and the analogue block).
namespace ov_vga_reg {
using namespace ov_reg;
constexpr UCHAR Vref = 0x03;     // vertical window low bits
constexpr UCHAR Com1 = 0x04;     // exposure low bits, skip modes
constexpr UCHAR Aechh = 0x07;    // exposure high bits
constexpr UCHAR Com5 = 0x0E;     // reserved controls
constexpr UCHAR Com6 = 0x0F;     // optical black and timing reset
constexpr UCHAR Aech = 0x10;     // exposure middle bits
constexpr UCHAR Hstop = 0x18;    // horizontal window end, high bits
constexpr UCHAR Vstart = 0x19;   // vertical window start, high bits
constexpr UCHAR Vstop = 0x1A;    // vertical window end, high bits
constexpr UCHAR Pshft = 0x1B;    // data format pixel delay
constexpr UCHAR Mvfp = 0x1E;     // mirror and vertical flip
constexpr UCHAR Chlf = 0x33;     // array current control
constexpr UCHAR Arblm = 0x34;    // array reference control
constexpr UCHAR Adc = 0x37;      // ADC control (OV9650: output range with the gamma)
constexpr UCHAR Acom = 0x38;     // ADC and analogue common mode
constexpr UCHAR Ofon = 0x39;     // ADC offset and analogue power control
constexpr UCHAR Tslb = 0x3A;     // line buffer test, output sequence
constexpr UCHAR Com12 = 0x3C;    // HREF during vertical blanking
constexpr UCHAR Com13 = 0x3D;    // gamma and UV saturation
constexpr UCHAR Lcc1 = 0x62;     // lens correction: centre X
constexpr UCHAR Lcc2 = 0x63;     // lens correction: centre Y
constexpr UCHAR Lcc3 = 0x64;     // lens correction: coefficient
constexpr UCHAR Lcc4 = 0x65;     // lens correction: radius
constexpr UCHAR Lcc5 = 0x66;     // lens correction: control
constexpr UCHAR Gfix = 0x69;     // fixed channel gains
}  // namespace ov_vga_reg

namespace ov7660_reg {
using namespace ov_vga_reg;
constexpr UCHAR BBias = 0x27;    // blue channel black bias
constexpr UCHAR GbBias = 0x28;   // green (blue line) black bias
constexpr UCHAR GrBias = 0x29;   // green (red line) black bias
constexpr UCHAR RBias = 0x2C;    // red channel black bias
constexpr UCHAR Lcc6 = 0x94;     // lens correction: blue coefficient
constexpr UCHAR Lcc7 = 0x95;     // lens correction: red coefficient
constexpr UCHAR ReservedA1 = 0xA1;
}  // namespace ov7660_reg

namespace ov7670_reg {
using namespace ov_vga_reg;
constexpr UCHAR Reserved16 = 0x16;
constexpr UCHAR Adcctr1 = 0x21;  // ADC range
constexpr UCHAR Adcctr2 = 0x22;  // ADC reference
constexpr UCHAR Reserved29 = 0x29;
constexpr UCHAR Reserved35 = 0x35;
constexpr UCHAR Com11 = 0x3B;    // night mode, banding filter selection
constexpr UCHAR Com14 = 0x3E;    // pixel clock divider and manual scaling
constexpr UCHAR Com16 = 0x41;    // edge enhancement and de-noise
constexpr UCHAR Reserved4D = 0x4D;
constexpr UCHAR Reserved4E = 0x4E;
constexpr UCHAR Dblv = 0x6B;     // PLL control
constexpr UCHAR ScalingXsc = 0x70;       // horizontal scale factor, test pattern
constexpr UCHAR ScalingYsc = 0x71;       // vertical scale factor, test pattern
constexpr UCHAR ScalingDcwctr = 0x72;    // down-sampling control
constexpr UCHAR ScalingPclkDiv = 0x73;   // DSP clock divider
constexpr UCHAR Reg74 = 0x74;    // digital gain control
constexpr UCHAR Reg76 = 0x76;    // white and black pixel correction
constexpr UCHAR Reserved78 = 0x78;
constexpr UCHAR Reserved8D = 0x8D;
constexpr UCHAR Reserved8E = 0x8E;
constexpr UCHAR Reserved8F = 0x8F;
constexpr UCHAR Reserved90 = 0x90;
constexpr UCHAR Reserved91 = 0x91;
constexpr UCHAR Reserved96 = 0x96;
constexpr UCHAR Reserved97 = 0x97;
constexpr UCHAR Reserved98 = 0x98;
constexpr UCHAR Reserved99 = 0x99;
constexpr UCHAR Reserved9A = 0x9A;
constexpr UCHAR Reserved9B = 0x9B;
constexpr UCHAR Reserved9C = 0x9C;
constexpr UCHAR Bd50St = 0x9D;   // 50 Hz banding step
constexpr UCHAR Bd60St = 0x9E;   // 60 Hz banding step
constexpr UCHAR Haecc1 = 0x9F;   // histogram exposure control 1..7
constexpr UCHAR Haecc2 = 0xA0;
constexpr UCHAR ReservedA1 = 0xA1;
constexpr UCHAR ScalingPclkDelay = 0xA2; // pixel clock delay
constexpr UCHAR NtCtrl = 0xA4;   // automatic frame rate control
constexpr UCHAR Bd50Max = 0xA5;  // 50 Hz banding steps per frame
constexpr UCHAR Haecc3 = 0xA6;
constexpr UCHAR Haecc4 = 0xA7;
constexpr UCHAR Haecc5 = 0xA8;
constexpr UCHAR Haecc6 = 0xA9;
constexpr UCHAR Haecc7 = 0xAA;
constexpr UCHAR Bd60Max = 0xAB;  // 60 Hz banding steps per frame
constexpr UCHAR ReservedB0 = 0xB0;
constexpr UCHAR Ablc1 = 0xB1;    // automatic black level calibration
constexpr UCHAR ReservedB2 = 0xB2;
constexpr UCHAR ThlSt = 0xB3;    // black level calibration target
constexpr UCHAR ReservedB8 = 0xB8;
}  // namespace ov7670_reg

namespace ov7725_reg {
using namespace ov_reg;
constexpr UCHAR Green = 0x03;    // green channel gain
constexpr UCHAR Aech = 0x08;     // exposure high byte
constexpr UCHAR Aec = 0x10;      // exposure low byte
constexpr UCHAR Hsize = 0x18;    // horizontal sensor size, high bits
constexpr UCHAR Vstart = 0x19;   // vertical window start, high bits
constexpr UCHAR Vsize = 0x1A;    // vertical sensor size, high bits
constexpr UCHAR Com11 = 0x20;    // single frame and exposure timing
constexpr UCHAR BdBase = 0x22;   // banding filter value
constexpr UCHAR BdmStep = 0x23;  // banding steps
constexpr UCHAR HOutSize = 0x29; // horizontal output size, high bits
constexpr UCHAR Exhch = 0x2A;    // dummy pixels high bits, output size low bits
constexpr UCHAR Exhcl = 0x2B;    // dummy pixels low byte
constexpr UCHAR VOutSize = 0x2C; // vertical output size, high bits
constexpr UCHAR AdOffB = 0x35;   // ADC offset per channel
constexpr UCHAR AdOffR = 0x36;
constexpr UCHAR AdOffGb = 0x37;
constexpr UCHAR AdOffGr = 0x38;
constexpr UCHAR Com12 = 0x3D;    // DC offset compensation
constexpr UCHAR Com13 = 0x3E;    // analogue processing and automatic black level
constexpr UCHAR LcCtr = 0x46;    // lens correction control
constexpr UCHAR LcCoef = 0x49;   // lens correction coefficient
constexpr UCHAR LcRadius = 0x4A; // lens correction radius
constexpr UCHAR LcCoefB = 0x4B;  // lens correction blue coefficient
constexpr UCHAR LcCoefR = 0x4C;  // lens correction red coefficient
constexpr UCHAR Aref1 = 0x4E;    // analogue reference
constexpr UCHAR DspCtrl1 = 0x64; // DSP enables
constexpr UCHAR DspCtrl2 = 0x65; // scaling enables
constexpr UCHAR DspCtrl3 = 0x66; // UV and colour bar controls
constexpr UCHAR DspCtrl4 = 0x67; // output selection
}  // namespace ov7725_reg

namespace ov9650_reg {
using namespace ov_vga_reg;
constexpr UCHAR Reserved16 = 0x16;
constexpr UCHAR Reserved35 = 0x35;
constexpr UCHAR Com15 = 0x40;    // output range
constexpr UCHAR Com16 = 0x41;    // colour matrix and edge controls
constexpr UCHAR Reserved8B = 0x8B;
constexpr UCHAR Reserved8C = 0x8C;
constexpr UCHAR Reserved8E = 0x8E;
constexpr UCHAR Reserved8F = 0x8F;
constexpr UCHAR Reserved94 = 0x94;
constexpr UCHAR Reserved95 = 0x95;
constexpr UCHAR Reserved96 = 0x96;
constexpr UCHAR Reserved9D = 0x9D;
constexpr UCHAR Reserved9E = 0x9E;
constexpr UCHAR ReservedA5 = 0xA5;
constexpr UCHAR ReservedA8 = 0xA8;
constexpr UCHAR ReservedA9 = 0xA9;
}  // namespace ov9650_reg
