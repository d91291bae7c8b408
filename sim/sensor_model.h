// The sensor models of the virtual camera. Each family is one row of a constexpr table: its bus
// address and register numbers, frame geometry, gain curve and line-time model. A SensorModel
// holds one sensor's registers, reached over the bridge's sensor bus, and interprets the
// registers the driver writes (shutter, gain, clock, mirror/flip, window, standby).
//
// Register conventions. A multi-byte write to an 8-bit-register sensor goes to consecutive
// registers (the bus auto-increments), high byte first, so a 16-bit value written to register r
// lands as r = high, r + 1 = low. A sensor with 16-bit registers (SOC360) stores the whole
// value at r. The Samsung sensors keep their registers in pages selected by register 0xEC.
//
// Gain curves (monotonic in the register value g):
//   OmniVision, PO1030:     1 + g / 16
//   S5K4AAFX:               g / 8 (9 is just above unity)
//   S5K83AFX:               g / 2048
//   S5K4B1FX04:             1 + g / 32
//   SOC360:                 g / 32
//   MT9D111:                fixed unity (the driver programs nothing)
// Line time: the family's base line time (at divider 0, or in its base mode) times the clock
// factor: (d + 2) / 2 for the bridge-clocked sensors with divider d in bridge register 0x8115
// (halved again by the fast clock control 0xF0), ((reg 02 - 6) / 8) for S5K4AAFX, 24 / mode for
// S5K4B1FX04. Where a register sets the line's length the base is one pixel clock: PO1030's line
// is its line-length pair (04:05) + 1 clocks, S5K4AAFX's its window's samples plus its
// horizontal blanking (page 2, 1D:1E), S5K83AFX's the same with page 5's 19:1A. A frame lasts max(frame lines, shutter + 1) lines
// (S5K83AFX: plus its blanking register 14:15; S5K4AAFX: its window's lines plus its vertical
// blanking, page 2, 17:18).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace sim {

enum class SensorKind {
    OV7660,
    OV7670,
    OV7725,
    OV9650,
    PO1030,
    S5K4AAFX,
    S5K83AFX,
    S5K4B1FX04,
    SOC360,
    MT9D111,
};
constexpr int kSensorKinds = 10;

// "ov7670" (any case) -> OV7670.
std::optional<SensorKind> ParseSensorKind(std::string_view name);
std::string_view SensorName(SensorKind kind);  // lower case, as the tool takes it

enum class ShutterLayout : uint8_t {
    OmniVision,  // (reg 07 & 0x3F) << 10 | reg 10 << 2 | reg 04 & 3
    HighLow,     // regHigh << 8 | regLow
    Word,        // one 16-bit register
    Fixed,       // not programmable
};
enum class GainCurve : uint8_t { PlusSixteenth, Eighth, Unity2048, PlusThirtySecond, ThirtySecond, Unity };
enum class ClockSource : uint8_t {
    BridgeDivider,    // bridge 0x8115 divider, line clock slowed by (d + 2) / 2
    SamsungReg02,     // sensor register 02 = (d + 1) * 8 + 6
    S5K4B1Mode,       // registers 54..59 select a mode code 24, 16 or 8
    None,
};
enum class Orientation : uint8_t {
    Reg1EMirrorFlip,   // OV7670: 1E bit 5 mirror, bit 4 flip
    Reg1EMirror,       // OV7660, OV9650: 1E bit 5 mirror
    Reg0CInverted,     // OV7725: 0C bit 6 clear = mirrored, bit 7 clear = flipped
    Reg1EBit7,         // PO1030: 1E bit 7 mirror
    Reg03Bit6Clear,    // S5K4AAFX: 03 bit 6 clear = mirrored
    Reg01Bits67,       // S5K83AFX: 01 bit 6 mirror, bit 7 flip
    Reg02Bit0Clear,    // S5K4B1FX04: 02 bit 0 clear = mirrored
    None,
};
enum class Standby : uint8_t {
    SoftSleep09,  // register 09 bit 4 (OmniVision COM2 soft sleep)
    Reg3FBit5,    // PO1030: 3F bit 5
    None,
};
enum class OutputSize : uint8_t {
    Fixed,          // the family's array size (OmniVision: halved by the scaled modes of register 12;
                    // PO1030: halved by register 1F bit 5)
    S5K4AAWindow,   // page 2: 0A:0B columns, 08:09 lines, halved when 37 bit 0 is set
    S5K4B1Window,   // 2C:2D columns, 2E:2F lines
    S5K83Window,    // page 5: 06 (low four bits):07 lines, 08:09 columns
};

struct SensorFamily {
    SensorKind kind;
    std::string_view name;
    uint8_t busAddress;        // 8-bit write address on the sensor bus (0: no bus)
    bool wordRegisters;        // 16-bit register values
    bool paged;                // register 0xEC selects the page
    uint8_t exposurePage;      // page of the exposure registers
    // Pins: the sensor is powered and out of reset while the bridge drives the pins of pinMask
    // (direction register 0x8177) at the levels pinRun (0x8176). 0: no pins, always powered.
    uint8_t pinMask;
    uint8_t pinRun;
    uint16_t resetReg;         // register whose bit 7 resets the sensor (0x12), or 0xFFFF
    ShutterLayout shutter;
    uint16_t shutterHigh;      // HighLow: high register; Word: the register
    uint16_t shutterLow;
    GainCurve gainCurve;
    uint16_t gainReg;          // low byte (or the word)
    int16_t gainHighReg;       // -1: none; else high byte register
    ClockSource clock;
    Orientation orientation;
    Standby standby;
    OutputSize outputSize;
    uint16_t arrayWidth;       // sample columns the sensor outputs per line (Fixed)
    uint16_t arrayHeight;      // lines it outputs per frame (Fixed)
    double lineTimeUs;         // base line time (PO1030, S5K4AAFX, S5K83AFX: one pixel clock)
    uint16_t frameLines;       // lines per frame at the base timing
    double sensitivity;        // codes per (lux x second x reflectance) at gain 1
    uint8_t blackLevel;        // sensor black level in codes
};

const SensorFamily& Family(SensorKind kind);

// What makes one sensor's pictures its own besides the family's sensitivity and black level:
// the colour filters' raw response per channel, how that response follows the colour of the
// light, the crosstalk between the channels (the mixing that the driver's colour-correction
// matrix for this sensor undoes) and the read noise relative to the scene's.
//
// A channel's response to a light is summed up by one effective wavelength: the channel sees a
// black body of temperature T as Planck's law at that wavelength sees it. The blue filters of
// these sensors pass much of the green and red (and the near infrared their cover glass lets
// through), so their effective wavelengths lie well above a blue filter's peak, and the blue
// samples follow the colour temperature far less than a narrow blue filter would. Each sensor's
// figures are those its makers' white-balance presets were tuned for: the daylight preset's
// gains bring a grey card under daylight to neutral, the tungsten preset's under a 2800 K lamp.
//
// The filters' pass bands overlap widely, so every raw channel also collects light of the other
// colours: its colour is that much nearer to grey than the scene's. The driver restores it with
// its saturation: at the default level it scales the chroma by (SaBase + 5) / divisor, 11/7,
// 11/6 or 11/5 by sensor, so its sensors' raw chroma is 7/11, 6/11 or 5/11 of the scene's.
struct SensorCharacter {
    double channel[3];       // raw red, green, blue of a grey card in daylight (6500 K), green = 1
    double wavelength[3];    // effective wavelengths of red, green and blue, nm
    double overlap;          // share of each raw channel that is the scene's luma, not its colour
    double crosstalk[3][3];  // raw channel c = sum over k of crosstalk[c][k] x scene colour k
    double readNoise;        // factor on the scene's read noise
};
const SensorCharacter& Character(SensorKind kind);

// A register the sensor has: its page (0 for sensors without pages) and number.
struct KnownRegister {
    uint8_t page;
    uint8_t reg;
};

// What became of one register write on the sensor bus.
enum class WriteFate : uint8_t {
    Accepted,
    NotPowered,       // the sensor was unpowered or in reset: nothing acknowledged the write
    UnknownRegister,  // the sensor has no such register on any page
    WrongPage,        // the register exists, but on another page than the one selected
};
const char* WriteFateName(WriteFate fate);

// The part of the sensor's output that the lens images the scene onto, in output samples and
// lines: the window the driver's own start-up captures, so its frames show the whole scene and
// a window elsewhere shows another part of it.
struct FieldOfView {
    int32_t x, y;
    uint32_t width, height;
};

// The part of each line and frame the sensor fills with picture, in output samples and lines
// ([x0, x1) x [y0, y1)); outside it the sensor sends blanking at its black level. The OmniVision
// sensors set it with their window registers (HSTART/HSTOP or HSIZE with HREF, VSTART/VSTOP or
// VSIZE with VREF), counted from their line and frame sync, which the bridge's window counts
// from a few samples and lines later; the other sensors fill all they output.
struct ActiveWindow {
    int32_t x0, y0, x1, y1;
};

// One sensor's register file and what it means right now.
class SensorModel {
public:
    explicit SensorModel(SensorKind kind);

    const SensorFamily& family() const { return *family_; }

    // A bus transfer of 1..4 bytes to register `reg` (the bridge's 0x8168 write). Returns the
    // worst fate of the registers it touched (the values are stored whatever it is).
    WriteFate busWrite(uint8_t reg, const uint8_t* bytes, int count);
    // The fate a write to `reg` on the page in force would meet.
    WriteFate fate(uint8_t reg) const;
    uint8_t page() const { return page_; }
    // Register as stored (current page for paged sensors unless `page` >= 0).
    uint16_t reg(uint16_t r, int page = -1) const;

    // Whole power-on reset (registers back to defaults): by the reset bit, and when power comes
    // back after the sensor was unpowered or held in reset (nothing survives a power cycle).
    void reset();

    // Interpretation.
    uint32_t shutterLines() const;
    uint32_t gainCode() const;
    double gain() const;      // factor from the gain curve
    bool mirrored() const;
    bool flipped() const;
    bool softStandby() const;
    // Output array size in samples x lines (clips the bridge's window).
    uint32_t outputWidth() const;
    uint32_t outputHeight() const;
    FieldOfView fieldOfView() const;
    ActiveWindow activeWindow() const;
    // Line time in seconds and lines per frame for the given bridge clock divider and control.
    double lineTime(uint8_t bridgeDivider, uint8_t bridgeClockControl) const;
    uint32_t frameLines() const;

private:
    uint16_t at(uint16_t r, int page) const;
    const SensorFamily* family_;
    uint8_t page_ = 0;
    std::unordered_map<uint32_t, uint16_t> regs_;  // (page << 16) | reg
};

}  // namespace sim
