/*
 * Reproduces the register state a sensor start-up leaves on the virtual camera, so the camera can
 * stream without the driver. SensorFrameSize maps a requested output size to a sensor frame, and
 * CaptureWindowFor maps that frame to the bridge's row and column window. ApplyStartupState writes
 * bridge clock, mode and pins, then the sensor's own mode and window registers, then divider,
 * shutter and gain through the Program helpers, and the capture window last. Each helper looks up
 * the sensor's family description to choose a register layout, so the helpers can also be called
 * alone after start-up.
 */
#include "sim/startup.h"

#include <cmath>
#include <initializer_list>

namespace sim {

namespace {

CaptureWindow Win(std::array<uint8_t, 8> r, std::array<uint8_t, 4> c) { return CaptureWindow{r, c}; }

// Value written to bridge register 0x8100: three kinds share 8, two share 9, and every other kind
// gets 12.
uint8_t BridgeModeOf(SensorKind k) {
    switch (k) {
    case SensorKind::OV9650:
    case SensorKind::S5K4AAFX:
    case SensorKind::S5K4B1FX04: return 8;
    case SensorKind::S5K83AFX:
    case SensorKind::SOC360: return 9;
    default: return 12;
    }
}

}  // namespace

// Width alone decides the frame, except that a 1280-wide request keeps its own height. For
// example, OV9650 asked for 1280 x 1024 runs at 1280 x 1024, and S5K4AAFX asked for 1600 x 1200
// runs at 1280 x 960. Kinds without a case ignore the request and get 640 x 480.
FrameSize SensorFrameSize(SensorKind kind, uint32_t w, uint32_t h, int busMode) {
    switch (kind) {
    case SensorKind::PO1030: return busMode == 2 ? FrameSize{640, 480} : FrameSize{320, 240};
    case SensorKind::OV9650:
        // 720, 800 and 1024 wide outputs are scaled from the 640 x 480 frame.
        if (w == 1280) return {1280, h};
        return {640, 480};
    case SensorKind::S5K4AAFX:
        if (w == 640 || w == 1600) return {1280, 960};
        if (w == 720 || w == 800 || w == 1024) return {1024, 768};
        if (w == 1280) return {1280, h};
        return {640, 480};
    case SensorKind::S5K4B1FX04:
        if (w == 1024 || w == 1280 || w == 1600) return {1600, 1200};
        return {800, 600};
    default: return {640, 480};
    }
}

// The most specific size is tested first, so a 1280-wide frame of another height falls to the
// generic 1280 window. For example, OV9650 at 640 x 480 gets rows 0x007 to 0x1EB and columns 0x05E
// to 0x2E5.
CaptureWindow CaptureWindowFor(SensorKind kind, FrameSize f, int busMode) {
    switch (kind) {
    case SensorKind::OV7660: return Win({0, 0x08, 0, 0, 0x01, 0xEC, 0, 0}, {0, 0x27, 0x02, 0xAE});
    case SensorKind::PO1030:
        if (busMode == 2) return Win({0, 0x02, 0, 0, 0x01, 0xE6, 0, 0}, {0, 0, 0x02, 0x87});
        return Win({0, 0, 0, 0, 0x00, 0xF4, 0, 0}, {0, 0, 0x01, 0x47});
    case SensorKind::S5K83AFX: return Win({0, 0, 0, 0, 0x01, 0xE4, 0, 0}, {0, 0, 0x02, 0x87});
    case SensorKind::OV7670: return Win({0, 0x0C, 0, 0, 0x01, 0xF0, 0, 0}, {0, 0x2D, 0x02, 0xB4});
    case SensorKind::OV7725: return Win({0, 0, 0, 0, 0x01, 0xE4, 0, 0}, {0, 0x32, 0x02, 0xB9});
    case SensorKind::OV9650:
        if (f.width == 1280 && f.height == 1024) return Win({0, 0x09, 0, 0, 0x04, 0x0D, 0, 0}, {0, 0x79, 0x05, 0x80});
        if (f.width == 1280 && f.height == 960) return Win({0, 0x2B, 0, 0, 0x03, 0xEF, 0, 0}, {0, 0x79, 0x05, 0x80});
        if (f.width == 1280) return Win({0, 0x7B, 0, 0, 0x03, 0x9F, 0, 0}, {0, 0x79, 0x05, 0x80});
        return Win({0, 0x07, 0, 0, 0x01, 0xEB, 0, 0}, {0, 0x5E, 0x02, 0xE5});
    case SensorKind::S5K4AAFX:
        if (f.width == 1024) return Win({0, 0, 0, 0, 0x03, 0x04, 0, 0}, {0, 0, 0x04, 0x07});
        if (f.width == 1280 && f.height == 1024) return Win({0, 0, 0, 0, 0x04, 0x04, 0, 0}, {0, 0, 0x05, 0x08});
        if (f.width == 1280 && (f.height == 480 || f.height == 960 || f.height == 1200))
            return Win({0, 0, 0, 0, 0x03, 0xC4, 0, 0}, {0, 0, 0x05, 0x07});
        if (f.width == 1280 && f.height == 800) return Win({0, 0, 0, 0, 0x03, 0x24, 0, 0}, {0, 0, 0x05, 0x07});
        if (f.width == 1280) return Win({0, 0x50, 0, 0, 0x03, 0x74, 0, 0}, {0, 0, 0x05, 0x07});
        return Win({0, 0, 0, 0, 0x01, 0xE4, 0, 0}, {0, 0, 0x02, 0x87});
    case SensorKind::MT9D111:
        if (f.width == 800 || f.width == 1600) return Win({0, 0x09, 0, 0, 0x04, 0x0D, 0, 0}, {0, 0x79, 0x05, 0x80});
        return Win({0, 0x07, 0, 0, 0x01, 0xEB, 0, 0}, {0, 0x5E, 0x02, 0xE5});
    case SensorKind::S5K4B1FX04:
        if (f.width == 800) return Win({0, 0, 0, 0, 0x02, 0x5C, 0, 0}, {0, 0, 0x03, 0x28});
        if (f.width == 1600) return Win({0, 0, 0, 0, 0x04, 0xB4, 0, 0}, {0, 0, 0x06, 0x48});
        return Win({0, 0, 0, 0, 0x01, 0xE4, 0, 0}, {0, 0, 0x02, 0x88});
    case SensorKind::SOC360: return Win({0, 0, 0, 0, 0x01, 0xE4, 0, 0}, {0, 0, 0x02, 0x87});
    }
    // A kind without a case gets an all-zero window.
    return Win({}, {});
}

void ProgramShutter(VirtualCamera& camera, uint32_t lines) {
    const SensorFamily& f = Family(camera.config().sensor);
    switch (f.shutter) {
    case ShutterLayout::OmniVision:
        // For example, 1000 lines puts 1000 >> 10 = 0 in 0x07, (1000 >> 2) & 0xFF = 250 in 0x10
        // and 1000 & 3 = 0 in 0x04.
        camera.writeSensorRegister(0x07, static_cast<uint16_t>((lines >> 10) & 0x3F));
        camera.writeSensorRegister(0x10, static_cast<uint16_t>((lines >> 2) & 0xFF));
        camera.writeSensorRegister(0x04, static_cast<uint16_t>(lines & 3));
        break;
    case ShutterLayout::HighLow:
        // Paged families select their exposure page through 0xEC before the two byte writes. For
        // example, 0x1234 lines gives 0x12 then 0x34, and bits above 16 are dropped.
        if (f.paged) camera.writeSensorRegister(0xEC, f.exposurePage);
        camera.writeSensorRegister(static_cast<uint8_t>(f.shutterHigh), static_cast<uint16_t>((lines >> 8) & 0xFF));
        camera.writeSensorRegister(static_cast<uint8_t>(f.shutterLow), static_cast<uint16_t>(lines & 0xFF));
        break;
    case ShutterLayout::Word:
        // One 2-byte write of the low 16 bits of the line count.
        camera.writeSensorRegister(static_cast<uint8_t>(f.shutterHigh), static_cast<uint16_t>(lines), 2);
        break;
    case ShutterLayout::Fixed: break;
    }
}

void ProgramGain(VirtualCamera& camera, uint32_t code) {
    const SensorFamily& f = Family(camera.config().sensor);
    // A family with bus address 0 takes no gain writes at all, even when a gain code is given.
    if (f.busAddress == 0) return;
    if (f.paged) camera.writeSensorRegister(0xEC, f.exposurePage);
    if (f.wordRegisters) {
        camera.writeSensorRegister(static_cast<uint8_t>(f.gainReg), static_cast<uint16_t>(code), 2);
        return;
    }
    // Byte-wide families send the low byte to gainReg, and the next byte to gainHighReg only when
    // that register is not negative. Code 0x123 therefore writes 0x23 and 0x01, or just 0x23.
    camera.writeSensorRegister(static_cast<uint8_t>(f.gainReg), static_cast<uint16_t>(code & 0xFF));
    if (f.gainHighReg >= 0)
        camera.writeSensorRegister(static_cast<uint8_t>(f.gainHighReg), static_cast<uint16_t>((code >> 8) & 0xFF));
}

void ProgramDivider(VirtualCamera& camera, uint32_t d) {
    const SensorFamily& f = Family(camera.config().sensor);
    switch (f.clock) {
    case ClockSource::BridgeDivider:
        // Only the low six bits are kept (0-63). The following write replaces whatever
        // ApplyStartupState put in 0x8114 earlier.
        camera.setBridgeRegister(0x8115, static_cast<uint8_t>(d & 0x3F));
        camera.setBridgeRegister(0x8114, 0xB0);
        break;
    case ClockSource::SamsungReg02:
        camera.writeSensorRegister(0xEC, 2);
        // The register holds (d + 1) * 8 + 6 in one byte: divider 0 gives 14, 30 gives 254, and 31
        // wraps to 6.
        camera.writeSensorRegister(0x02, static_cast<uint16_t>(((d + 1) * 8 + 6) & 0xFF));
        break;
    case ClockSource::S5K4B1Mode:
        // The divider column holds the mode code: 24, 16, anything else the slowest.
        camera.writeSensorRegister(0x58, d == 24 ? 0x2A : d == 16 ? 0x4A : 0x8A);
        break;
    case ClockSource::None: break;
    }
}

// The busMode defaults apply here, so PO1030 always takes its bus-mode-2 sizes and window.
FrameSize ApplyStartupState(VirtualCamera& camera, uint32_t outWidth, uint32_t outHeight,
                            const StartupOverrides& o) {
    const SensorKind kind = camera.config().sensor;
    const SensorFamily& f = Family(kind);
    const FrameSize frame = SensorFrameSize(kind, outWidth, outHeight);
    // Families whose pin mask is 0x0C take the second value of each pin pair below.
    const bool samsung = f.pinMask == 0x0C;

    camera.setBridgeRegister(0x8115, 0);
    camera.setBridgeRegister(0x8114, kind == SensorKind::S5K4AAFX ? 0xF0 : 0xB0);
    camera.setBridgeRegister(0x8160, 0xC0);
    camera.setBridgeRegister(0x8100, BridgeModeOf(kind));
    // Pins: the sensor powered and out of reset.
    camera.setBridgeRegister(0x8177, samsung ? 0x1D : 0x05);
    camera.setBridgeRegister(0x8176, samsung ? 0x1C : 0x00);
    camera.setBridgeRegister(0x8174, 0x06);
    camera.setBridgeRegister(0x8175, 0x00);

    // The OmniVision window registers as the driver leaves them streaming: HSTART, HSTOP (OV7725:
    // HSIZE), HREF, VSTART, VSTOP (OV7725: VSIZE), VREF.
    const auto window = [&](std::initializer_list<uint8_t> values) {
        // The i-th value goes to the i-th register, so a shorter list writes only a prefix. OV7725
        // passes five values and leaves VREF (0x03) as it was.
        const uint8_t regs[] = {0x17, 0x18, 0x32, 0x19, 0x1A, 0x03};
        size_t i = 0;
        for (uint8_t v : values) camera.writeSensorRegister(regs[i++], v);
    };
    switch (kind) {
    case SensorKind::OV7670:
        camera.writeSensorRegister(0x1E, 0x07);
        window({0x11, 0x61, 0xBF, 0x03, 0x7B, 0x00});
        break;
    case SensorKind::OV7660:
        camera.writeSensorRegister(0x1E, 0x01);
        window({0x0C, 0x61, 0xA4, 0x01, 0x7A, 0x00});
        break;
    case SensorKind::OV7725:
        camera.writeSensorRegister(0x0C, 0xC0);
        window({0x23, 0xA2, 0x40, 0x07, 0xF0});
        break;
    case SensorKind::OV9650:
        // The frame width chosen above, not the requested one, selects both this mode value and
        // the window.
        camera.writeSensorRegister(0x12, frame.width == 1280 ? 0x05 : 0x45);
        camera.writeSensorRegister(0x1E, 0x00);
        if (frame.width != 1280)
            window({0x1A, 0xBF, 0xB2, 0x02, 0x7E, 0x10});
        else if (frame.height == 1024)
            window({0x1A, 0xBB, 0xB2, 0x00, 0x82, 0x00});
        else
            window({0x1A, 0xBB, 0xB2, 0x01, 0x7E, 0x00});
        break;
    case SensorKind::PO1030:
        camera.writeSensorRegister(0x3F, 0x04);
        // Only exactly 50 picks the first value of each pair; 60 or any other mains value takes
        // the second.
        camera.writeSensorRegister(0x04, o.mainsHz == 50 ? 0x03 : 0x02);
        camera.writeSensorRegister(0x05, o.mainsHz == 50 ? 0x85 : 0xEF);
        camera.writeSensorRegister(0x1E, 0x03);
        break;
    case SensorKind::S5K4AAFX: {
        camera.writeSensorRegister(0xEC, 2);
        // Window list: columns 0A:0B, lines 08:09, 37 bit 0 halves both.
        // Blanking: 1D:1E pixel clocks added to each line, 17:18 rows to each frame; the
        // subsampled window's depend on the mains.
        uint16_t cols = 0x510, lines = 0x3C8, sub = 1;
        uint16_t hblank = o.mainsHz == 50 ? 0x22D : 0x254, vblank = o.mainsHz == 50 ? 0x20 : 0x40;
        // A full-resolution frame replaces all five defaults and clears subsampling. Other sizes
        // keep the subsampled window, with blanking that depends on the mains frequency.
        if (frame.width == 1024) cols = 0x408, lines = 0x304, sub = 0, hblank = 0x27B, vblank = 0x130;
        else if (frame.width == 1280 && frame.height == 1024) cols = 0x508, lines = 0x404, sub = 0, hblank = 0x17B, vblank = 0x30;
        else if (frame.width == 1280 && frame.height == 800) cols = 0x508, lines = 0x324, sub = 0, hblank = 0x17B, vblank = 0x110;
        else if (frame.width == 1280) cols = 0x508, lines = 0x3C4, sub = 0, hblank = 0x17B, vblank = 0x70;
        camera.writeSensorRegister(0x37, sub);
        // Each 16-bit value goes out high byte first. For example, cols 0x510 puts 0x05 in 0x0A
        // and 0x10 in 0x0B.
        camera.writeSensorRegister(0x08, lines >> 8);
        camera.writeSensorRegister(0x09, lines & 0xFF);
        camera.writeSensorRegister(0x0A, cols >> 8);
        camera.writeSensorRegister(0x0B, cols & 0xFF);
        camera.writeSensorRegister(0x1D, hblank >> 8);
        camera.writeSensorRegister(0x1E, hblank & 0xFF);
        camera.writeSensorRegister(0x17, vblank >> 8);
        camera.writeSensorRegister(0x18, vblank & 0xFF);
        camera.writeSensorRegister(0x03, frame.width < 1024 ? 0xE5 : 0xE0);
        break;
    }
    case SensorKind::S5K83AFX:
        camera.writeSensorRegister(0xEC, 5);
        // Its output size: 484 lines (06 low bits, 07) of 648 samples (08, 09).
        camera.writeSensorRegister(0x06, 0x71);
        camera.writeSensorRegister(0x07, 0xE4);
        camera.writeSensorRegister(0x08, 0x02);
        camera.writeSensorRegister(0x09, 0x88);
        camera.writeSensorRegister(0x10, o.mainsHz == 50 ? 0x85 : 0xE5);
        camera.writeSensorRegister(0x19, o.mainsHz == 50 ? 0x01 : 0x00);  // horizontal blanking
        camera.writeSensorRegister(0x1A, o.mainsHz == 50 ? 0x38 : 0x98);
        camera.writeSensorRegister(0x01, 0x10);
        break;
    case SensorKind::S5K4B1FX04:
        // 0x2C:0x2D and 0x2E:0x2F receive the same end column and end row that CaptureWindowFor
        // gives this sensor: 0x648 and 0x4B4 at 1600 wide, 0x328 and 0x25C otherwise.
        if (frame.width == 1600) {
            camera.writeSensorRegister(0x2C, 0x06);
            camera.writeSensorRegister(0x2D, 0x48);
            camera.writeSensorRegister(0x2E, 0x04);
            camera.writeSensorRegister(0x2F, 0xB4);
        } else {
            camera.writeSensorRegister(0x2C, 0x03);
            camera.writeSensorRegister(0x2D, 0x28);
            camera.writeSensorRegister(0x2E, 0x02);
            camera.writeSensorRegister(0x2F, 0x5C);
        }
        camera.writeSensorRegister(0x02, 0x9B);
        break;
    default: break;
    }

    // S5K4B1FX04 defaults to mode code 24, which ProgramDivider writes as 0x2A; every other kind
    // defaults to divider 0.
    ProgramDivider(camera, o.divider.value_or(kind == SensorKind::S5K4B1FX04 ? 24 : 0));
    // Half a mains period: 1 / (2 x 50) = 0.01 at 50 Hz. A zero or negative mains value falls back
    // to 50.
    const double half = 1.0 / (2.0 * (o.mainsHz > 0 ? o.mainsHz : 50));
    const double lt = camera.lineTime();
    // The default shutter is that half period in line times, rounded. For example, a line time of
    // 50e-6 gives 0.01 / 50e-6 = 200 lines.
    ProgramShutter(camera, o.shutterLines.value_or(static_cast<uint32_t>(std::lround(half / lt))));
    // Unity gain code for each gain curve; curves without a case get 0.
    uint32_t unity = 0;
    switch (f.gainCurve) {
    case GainCurve::Eighth: unity = 8; break;
    case GainCurve::Unity2048: unity = 2048; break;
    case GainCurve::ThirtySecond: unity = 32; break;
    default: unity = 0; break;
    }
    ProgramGain(camera, o.gainCode.value_or(unity));

    const CaptureWindow w = CaptureWindowFor(kind, frame);
    // Each window array is streamed byte by byte into one register, rows into 0x8106 and columns
    // into 0x8107. During each stream 0x810A holds 1 or 2, and it returns to 0 afterwards.
    camera.setBridgeRegister(0x8102, 0x81);
    camera.setBridgeRegister(0x8104, 0x82);
    camera.setBridgeRegister(0x810A, 1);
    for (uint8_t b : w.rows) camera.setBridgeRegister(0x8106, b);
    camera.setBridgeRegister(0x810A, 0);
    camera.setBridgeRegister(0x810A, 2);
    for (uint8_t b : w.cols) camera.setBridgeRegister(0x8107, b);
    camera.setBridgeRegister(0x810A, 0);
    return frame;
}

}  // namespace sim
