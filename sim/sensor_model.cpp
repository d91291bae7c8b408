#include "sim/sensor_model.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

namespace sim {

namespace {

// clang-format off
constexpr std::array<SensorFamily, kSensorKinds> kFamilies = {{
    // kind, name, addr, words, paged, page, pinMask, pinRun, resetReg,
    // shutter layout, hi, lo, gain curve, gain reg, gain hi, clock, orientation, standby,
    // output, width, height, line us, frame lines, sensitivity, black
    {SensorKind::OV7660, "ov7660", 0x42, false, false, 0, 0x05, 0x00, 0x12,
     ShutterLayout::OmniVision, 0, 0, GainCurve::PlusSixteenth, 0x00, -1, ClockSource::BridgeDivider,
     Orientation::Reg1EMirror, Standby::SoftSleep09, OutputSize::Fixed, 784, 510, 10000.0 / 153, 510, 85.0, 10},
    {SensorKind::OV7670, "ov7670", 0x42, false, false, 0, 0x05, 0x00, 0x12,
     ShutterLayout::OmniVision, 0, 0, GainCurve::PlusSixteenth, 0x00, -1, ClockSource::BridgeDivider,
     Orientation::Reg1EMirrorFlip, Standby::SoftSleep09, OutputSize::Fixed, 784, 510, 10000.0 / 153, 510, 100.0, 8},
    {SensorKind::OV7725, "ov7725", 0x42, false, false, 0, 0x05, 0x00, 0x12,
     ShutterLayout::HighLow, 0x08, 0x10, GainCurve::PlusSixteenth, 0x00, -1, ClockSource::BridgeDivider,
     Orientation::Reg0CInverted, Standby::SoftSleep09, OutputSize::Fixed, 784, 510, 10000.0 / 153, 510, 120.0, 6},
    // SXGA timing (316 lines are a 50 Hz half-period at divider 0, 158 at divider 2, where its
    // tables start);
    // register 12 bit 6 selects the VGA timing (see below).
    {SensorKind::OV9650, "ov9650", 0x60, false, false, 0, 0x05, 0x00, 0x12,
     ShutterLayout::OmniVision, 0, 0, GainCurve::PlusSixteenth, 0x00, -1, ClockSource::BridgeDivider,
     Orientation::Reg1EMirror, Standby::SoftSleep09, OutputSize::Fixed, 1520, 1050, 10000.0 / 316, 1050, 70.0, 12},
    {SensorKind::PO1030, "po1030", 0xDC, false, false, 0, 0x05, 0x00, 0xFFFF,
     ShutterLayout::HighLow, 0x1A, 0x1B, GainCurve::PlusSixteenth, 0x15, -1, ClockSource::BridgeDivider,
     Orientation::Reg1EBit7, Standby::Reg3FBit5, OutputSize::Fixed, 784, 532, 10000.0 / 133 / 902, 532, 90.0, 16},
    {SensorKind::S5K4AAFX, "s5k4aafx", 0x5A, false, true, 2, 0x0C, 0x0C, 0xFFFF,
     ShutterLayout::HighLow, 0x0F, 0x10, GainCurve::Eighth, 0x1F, 0x20, ClockSource::SamsungReg02,
     Orientation::Reg03Bit6Clear, Standby::None, OutputSize::S5K4AAWindow, 1296, 968, 1.0 / 20, 498, 75.0, 4},
    {SensorKind::S5K83AFX, "s5k83afx", 0x5A, false, true, 5, 0x0C, 0x0C, 0xFFFF,
     ShutterLayout::HighLow, 0x0D, 0x0E, GainCurve::Unity2048, 0x1C, 0x1B, ClockSource::None,
     Orientation::Reg01Bits67, Standby::None, OutputSize::S5K83Window, 784, 510, 1.0 / 12, 484, 110.0, 5},
    {SensorKind::S5K4B1FX04, "s5k4b1fx04", 0x22, false, false, 0, 0x0C, 0x0C, 0xFFFF,
     ShutterLayout::HighLow, 0x1E, 0x1F, GainCurve::PlusThirtySecond, 0x11, -1, ClockSource::S5K4B1Mode,
     Orientation::Reg02Bit0Clear, Standby::None, OutputSize::S5K4B1Window, 808, 604, 10000.0 / 135, 540, 65.0, 3},
    {SensorKind::SOC360, "soc360", 0xB8, true, false, 0, 0x00, 0x00, 0xFFFF,
     ShutterLayout::Word, 0x09, 0, GainCurve::ThirtySecond, 0x35, -1, ClockSource::None,
     Orientation::None, Standby::None, OutputSize::Fixed, 800, 500, 100.0, 500, 95.0, 14},
    {SensorKind::MT9D111, "mt9d111", 0x00, false, false, 0, 0x00, 0x00, 0xFFFF,
     ShutterLayout::Fixed, 0, 0, GainCurve::Unity, 0, -1, ClockSource::None,
     Orientation::None, Standby::None, OutputSize::Fixed, 1616, 1232, 54.0, 1232, 80.0, 8},
}};
// clang-format on

// clang-format off
constexpr std::array<SensorCharacter, kSensorKinds> kCharacters = {{
    // raw R, G, B of grey in daylight; effective wavelengths R, G, B (nm); the filters' overlap
    // (1 - 1 / the default chroma scale); crosstalk rows (the inverse of the sensor's
    // colour-correction matrix, rows summing to 1 so that grey stays grey); read noise
    {{0.7986, 1.0, 0.9908}, {584.2, 540, 516.5}, 5.0 / 11, {{0.8841, 0.0572, 0.0587}, {0.0572, 0.8841, 0.0587}, {0.0501, 0.0501, 0.8998}}, 1.3},  // OV7660
    {{0.7963, 1.0, 0.9861}, {608.1, 540, 528.5}, 4.0 / 11, {{0.9261, 0.0883, -0.0144}, {0.0756, 0.9256, -0.0012}, {0.0663, 0.1367, 0.7969}}, 1.0}, // OV7670
    {{0.5895, 1.0, 0.6691}, {604.8, 540, 486.9}, 5.0 / 11, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.8},                                                 // OV7725
    {{0.7067, 1.0, 0.7709}, {612.4, 540, 509.0}, 4.0 / 11, {{0.9554, 0.0223, 0.0223}, {0.0223, 0.9554, 0.0223}, {0.0223, 0.0223, 0.9554}}, 1.5},  // OV9650
    {{0.5180, 1.0, 0.7600}, {599.1, 540, 500.8}, 5.0 / 11, {{0.8239, 0.0861, 0.0900}, {0.0934, 0.8110, 0.0955}, {0.0826, 0.0808, 0.8366}}, 1.8},  // PO1030
    {{0.6361, 1.0, 0.8928}, {580.0, 540, 505.2}, 6.0 / 11, {{0.9554, 0.0223, 0.0223}, {0.0223, 0.9554, 0.0223}, {0.0223, 0.0223, 0.9554}}, 1.2},  // S5K4AAFX
    {{0.6852, 1.0, 0.8105}, {577.3, 540, 516.3}, 6.0 / 11, {{0.9614, 0.0193, 0.0193}, {0.0193, 0.9614, 0.0193}, {0.0193, 0.0193, 0.9614}}, 0.9},  // S5K83AFX
    {{0.6936, 1.0, 0.8156}, {576.2, 540, 517.0}, 6.0 / 11, {{0.9614, 0.0193, 0.0193}, {0.0193, 0.9614, 0.0193}, {0.0193, 0.0193, 0.9614}}, 1.6},  // S5K4B1FX04
    {{0.7254, 1.0, 0.6758}, {590.9, 540, 519.5}, 5.0 / 11, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.1},                                                 // SOC360
    {{0.75, 1.0, 0.85}, {600, 540, 460}, 0.0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.0},                                                         // MT9D111
}};

// The registers of each sensor: its set-up lists, orientation, standby and exposure registers.
using R = KnownRegister;
constexpr R kOV7660Regs[] = {
    {0,0x00},{0,0x01},{0,0x02},{0,0x03},{0,0x04},{0,0x07},{0,0x09},{0,0x0F},{0,0x10},{0,0x11},{0,0x12},{0,0x13},
    {0,0x14},{0,0x15},{0,0x17},{0,0x18},{0,0x19},{0,0x1A},{0,0x1B},{0,0x1E},{0,0x27},{0,0x28},{0,0x29},{0,0x2C},
    {0,0x32},{0,0x37},{0,0x39},{0,0x3A},{0,0x3C},{0,0x3D},{0,0x62},{0,0x63},{0,0x64},{0,0x65},{0,0x66},{0,0x69},
    {0,0x94},{0,0x95},{0,0xA1},
};
constexpr R kOV7670Regs[] = {
    {0,0x00},{0,0x01},{0,0x02},{0,0x03},{0,0x04},{0,0x07},{0,0x09},{0,0x0C},{0,0x0D},{0,0x0E},{0,0x0F},{0,0x10},
    {0,0x11},{0,0x12},{0,0x13},{0,0x14},{0,0x15},{0,0x16},{0,0x17},{0,0x18},{0,0x19},{0,0x1A},{0,0x1E},{0,0x21},
    {0,0x22},{0,0x24},{0,0x25},{0,0x26},{0,0x29},{0,0x32},{0,0x33},{0,0x34},{0,0x35},{0,0x37},{0,0x38},{0,0x39},
    {0,0x3A},{0,0x3B},{0,0x3C},{0,0x3D},{0,0x3E},{0,0x41},{0,0x4D},{0,0x4E},{0,0x69},{0,0x6B},{0,0x70},{0,0x71},
    {0,0x72},{0,0x73},{0,0x74},{0,0x76},{0,0x78},{0,0x8D},{0,0x8E},{0,0x8F},{0,0x90},{0,0x91},{0,0x96},{0,0x97},
    {0,0x98},{0,0x99},{0,0x9A},{0,0x9B},{0,0x9C},{0,0x9D},{0,0x9E},{0,0x9F},{0,0xA0},{0,0xA1},{0,0xA2},{0,0xA4},
    {0,0xA5},{0,0xA6},{0,0xA7},{0,0xA8},{0,0xA9},{0,0xAA},{0,0xAB},{0,0xB0},{0,0xB1},{0,0xB2},{0,0xB3},{0,0xB8},
};
constexpr R kOV7725Regs[] = {
    {0,0x00},{0,0x01},{0,0x02},{0,0x03},{0,0x08},{0,0x09},{0,0x0C},{0,0x0D},{0,0x10},{0,0x11},{0,0x12},{0,0x13},
    {0,0x14},{0,0x15},{0,0x17},{0,0x18},{0,0x19},{0,0x1A},{0,0x20},{0,0x22},{0,0x23},{0,0x24},{0,0x25},{0,0x26},
    {0,0x29},{0,0x2A},{0,0x2B},{0,0x2C},{0,0x32},{0,0x35},{0,0x36},{0,0x37},{0,0x38},{0,0x3D},{0,0x3E},{0,0x46},
    {0,0x49},{0,0x4A},{0,0x4B},{0,0x4C},{0,0x4E},{0,0x64},{0,0x65},{0,0x66},{0,0x67},
};
constexpr R kOV9650Regs[] = {
    {0,0x00},{0,0x01},{0,0x02},{0,0x03},{0,0x04},{0,0x07},{0,0x09},{0,0x0E},{0,0x0F},{0,0x10},{0,0x11},{0,0x12},
    {0,0x13},{0,0x14},{0,0x15},{0,0x16},{0,0x17},{0,0x18},{0,0x19},{0,0x1A},{0,0x1B},{0,0x1E},{0,0x24},{0,0x25},
    {0,0x26},{0,0x32},{0,0x33},{0,0x34},{0,0x35},{0,0x37},{0,0x38},{0,0x39},{0,0x3A},{0,0x3C},{0,0x3D},{0,0x40},
    {0,0x41},{0,0x62},{0,0x63},{0,0x64},{0,0x65},{0,0x66},{0,0x69},{0,0x8B},{0,0x8C},{0,0x8E},{0,0x8F},{0,0x94},
    {0,0x95},{0,0x96},{0,0x9D},{0,0x9E},{0,0xA5},{0,0xA8},{0,0xA9},
};
constexpr R kPO1030Regs[] = {
    {0,0x04},{0,0x05},{0,0x06},{0,0x07},{0,0x08},{0,0x09},{0,0x0A},{0,0x0B},{0,0x0C},{0,0x0D},{0,0x0E},{0,0x0F},
    {0,0x15},{0,0x16},{0,0x17},{0,0x18},{0,0x19},{0,0x1A},{0,0x1B},{0,0x1C},{0,0x1D},{0,0x1E},{0,0x1F},{0,0x21},
    {0,0x2D},{0,0x2E},{0,0x2F},{0,0x30},{0,0x31},{0,0x32},{0,0x33},{0,0x34},{0,0x3E},{0,0x3F},{0,0x40},{0,0x42},
    {0,0x59},{0,0x5A},{0,0x5B},{0,0x5F},{0,0x60},{0,0x63},{0,0x64},{0,0x6F},{0,0x78},
};
constexpr R kS5K4AAFXRegs[] = {
    {0,0x7B},{7,0x36},
    {2,0x02},{2,0x03},{2,0x04},{2,0x05},{2,0x06},{2,0x07},{2,0x08},{2,0x09},{2,0x0A},{2,0x0B},{2,0x0C},{2,0x0F},
    {2,0x10},{2,0x11},{2,0x12},{2,0x17},{2,0x18},{2,0x1D},{2,0x1E},{2,0x1F},{2,0x20},{2,0x37},
};
constexpr R kS5K83AFXRegs[] = {
    {0,0x7B},{4,0xAF},
    {5,0x01},{5,0x02},{5,0x03},{5,0x04},{5,0x05},{5,0x06},{5,0x07},{5,0x08},{5,0x09},{5,0x0D},{5,0x0E},{5,0x0F},
    {5,0x10},{5,0x12},{5,0x14},{5,0x15},{5,0x17},{5,0x19},{5,0x1A},{5,0x1B},{5,0x1C},
};
constexpr R kS5K4B1FX04Regs[] = {
    {0,0x02},{0,0x03},{0,0x0E},{0,0x0F},{0,0x10},{0,0x11},{0,0x16},{0,0x1C},{0,0x1D},{0,0x1E},{0,0x1F},{0,0x20},
    {0,0x21},{0,0x22},{0,0x23},{0,0x24},{0,0x25},{0,0x26},{0,0x27},{0,0x28},{0,0x29},{0,0x2A},{0,0x2B},{0,0x2C},
    {0,0x2D},{0,0x2E},{0,0x2F},{0,0x31},{0,0x33},{0,0x41},{0,0x47},{0,0x48},{0,0x54},{0,0x56},{0,0x57},{0,0x58},
    {0,0x59},{0,0x76},{0,0x80},
};
constexpr R kSOC360Regs[] = {{0,0x01},{0,0x09},{0,0x35}};

constexpr std::array<std::span<const KnownRegister>, kSensorKinds> kRegisterSets = {{
    kOV7660Regs, kOV7670Regs, kOV7725Regs, kOV9650Regs, kPO1030Regs, kS5K4AAFXRegs, kS5K83AFXRegs,
    kS5K4B1FX04Regs, kSOC360Regs, {},
}};
// clang-format on

static_assert([] {
    for (int i = 0; i < kSensorKinds; ++i)
        if (static_cast<int>(kFamilies[i].kind) != i) return false;
    return true;
}());

}  // namespace

const SensorFamily& Family(SensorKind kind) { return kFamilies[static_cast<size_t>(kind)]; }
const SensorCharacter& Character(SensorKind kind) { return kCharacters[static_cast<size_t>(kind)]; }

const char* WriteFateName(WriteFate fate) {
    switch (fate) {
    case WriteFate::Accepted: return "accepted";
    case WriteFate::NotPowered: return "not powered";
    case WriteFate::UnknownRegister: return "unknown register";
    case WriteFate::WrongPage: return "wrong page";
    }
    return "?";
}

std::optional<SensorKind> ParseSensorKind(std::string_view name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& f : kFamilies)
        if (f.name == lower) return f.kind;
    return std::nullopt;
}

std::string_view SensorName(SensorKind kind) { return Family(kind).name; }

SensorModel::SensorModel(SensorKind kind) : family_(&Family(kind)) { reset(); }

void SensorModel::reset() {
    regs_.clear();
    page_ = 0;
    // Power-on values that the driver relies on without writing.
    switch (family_->kind) {
    case SensorKind::OV9650: regs_[0x12] = 0x00; break;       // SXGA
    case SensorKind::PO1030: regs_[0x04] = 0x02; regs_[0x05] = 0xEF; break;
    case SensorKind::S5K4AAFX:
        regs_[(2u << 16) | 0x02] = 14;                          // divider 0
        regs_[(2u << 16) | 0x0A] = 0x05; regs_[(2u << 16) | 0x0B] = 0x10;
        regs_[(2u << 16) | 0x08] = 0x03; regs_[(2u << 16) | 0x09] = 0xC8;
        regs_[(2u << 16) | 0x03] = 0xE0;
        regs_[(2u << 16) | 0x1F] = 8;
        break;
    case SensorKind::S5K83AFX:
        regs_[(5u << 16) | 0x1B] = 0x08; regs_[(5u << 16) | 0x1C] = 0x00;  // unity
        regs_[(5u << 16) | 0x15] = 36;
        break;
    case SensorKind::S5K4B1FX04:
        regs_[0x2C] = 0x03; regs_[0x2D] = 0x28; regs_[0x2E] = 0x02; regs_[0x2F] = 0x5C;
        regs_[0x02] = 0x9B; regs_[0x58] = 0x2A;
        break;
    case SensorKind::SOC360: regs_[0x35] = 32; break;
    default: break;
    }
    // The OmniVision window registers' power-on values (HSTART, HSTOP or HSIZE, HREF, VSTART,
    // VSTOP or VSIZE, VREF).
    switch (family_->kind) {
    case SensorKind::OV7660:
    case SensorKind::OV7670:
        regs_[0x17] = 0x11; regs_[0x18] = 0x61; regs_[0x32] = 0x80;
        regs_[0x19] = 0x03; regs_[0x1A] = 0x7B; regs_[0x03] = 0x00;
        break;
    case SensorKind::OV7725:
        regs_[0x17] = 0x23; regs_[0x18] = 0xA0; regs_[0x32] = 0x00;
        regs_[0x19] = 0x07; regs_[0x1A] = 0xF0;
        break;
    case SensorKind::OV9650:
        regs_[0x17] = 0x1A; regs_[0x18] = 0xBA; regs_[0x32] = 0x12;
        regs_[0x19] = 0x01; regs_[0x1A] = 0x81; regs_[0x03] = 0x12;
        break;
    default: break;
    }
}

uint16_t SensorModel::at(uint16_t r, int page) const {
    const uint32_t key = (static_cast<uint32_t>(family_->paged ? page : 0) << 16) | r;
    auto it = regs_.find(key);
    return it == regs_.end() ? 0 : it->second;
}

uint16_t SensorModel::reg(uint16_t r, int page) const {
    return at(r, page >= 0 ? page : page_);
}

WriteFate SensorModel::fate(uint8_t reg) const {
    if (family_->paged && reg == 0xEC) return WriteFate::Accepted;
    const auto& known = kRegisterSets[static_cast<size_t>(family_->kind)];
    bool elsewhere = false;
    for (const KnownRegister& k : known) {
        if (k.reg != reg) continue;
        if (!family_->paged || k.page == page_) return WriteFate::Accepted;
        elsewhere = true;
    }
    return elsewhere ? WriteFate::WrongPage : WriteFate::UnknownRegister;
}

WriteFate SensorModel::busWrite(uint8_t reg, const uint8_t* bytes, int count) {
    if (count <= 0) return WriteFate::Accepted;
    if (family_->wordRegisters) {
        const WriteFate f = fate(reg);
        uint16_t v = 0;
        for (int i = 0; i < count && i < 2; ++i) v = static_cast<uint16_t>(v << 8 | bytes[i]);
        regs_[reg] = v;
        return f;
    }
    WriteFate worst = WriteFate::Accepted;
    for (int i = 0; i < count; ++i) {
        const uint16_t r = static_cast<uint16_t>((reg + i) & 0xFF);
        const uint8_t v = bytes[i];
        const WriteFate f = fate(static_cast<uint8_t>(r));
        if (f != WriteFate::Accepted) worst = f;
        if (family_->paged && r == 0xEC) {
            page_ = v;
            continue;
        }
        if (r == family_->resetReg && (v & 0x80)) {
            reset();
            continue;
        }
        regs_[(static_cast<uint32_t>(family_->paged ? page_ : 0) << 16) | r] = v;
    }
    return worst;
}

uint32_t SensorModel::shutterLines() const {
    const int p = family_->exposurePage;
    switch (family_->shutter) {
    case ShutterLayout::OmniVision:
        return (static_cast<uint32_t>(at(0x07, p) & 0x3F) << 10) | (static_cast<uint32_t>(at(0x10, p)) << 2) |
               (at(0x04, p) & 3u);
    case ShutterLayout::HighLow:
        return (static_cast<uint32_t>(at(family_->shutterHigh, p)) << 8) | at(family_->shutterLow, p);
    case ShutterLayout::Word: return at(family_->shutterHigh, p);
    case ShutterLayout::Fixed: return frameLines() - 2;
    }
    return 0;
}

uint32_t SensorModel::gainCode() const {
    const int p = family_->exposurePage;
    uint32_t g = at(family_->gainReg, p);
    if (family_->gainHighReg >= 0) g |= static_cast<uint32_t>(at(static_cast<uint16_t>(family_->gainHighReg), p)) << 8;
    return g;
}

double SensorModel::gain() const {
    const double g = gainCode();
    switch (family_->gainCurve) {
    case GainCurve::PlusSixteenth: return 1.0 + g / 16.0;
    case GainCurve::Eighth: return std::max(g, 1.0) / 8.0;
    case GainCurve::Unity2048: return std::max(g, 1.0) / 2048.0;
    case GainCurve::PlusThirtySecond: return 1.0 + g / 32.0;
    case GainCurve::ThirtySecond: return std::max(g, 1.0) / 32.0;
    case GainCurve::Unity: return 1.0;
    }
    return 1.0;
}

bool SensorModel::mirrored() const {
    switch (family_->orientation) {
    case Orientation::Reg1EMirrorFlip:
    case Orientation::Reg1EMirror: return at(0x1E, 0) & 0x20;
    case Orientation::Reg0CInverted: return !(at(0x0C, 0) & 0x40);
    case Orientation::Reg1EBit7: return at(0x1E, 0) & 0x80;
    case Orientation::Reg03Bit6Clear: return !(at(0x03, 2) & 0x40);
    case Orientation::Reg01Bits67: return at(0x01, 5) & 0x40;
    case Orientation::Reg02Bit0Clear: return !(at(0x02, 0) & 0x01);
    case Orientation::None: return false;
    }
    return false;
}

bool SensorModel::flipped() const {
    switch (family_->orientation) {
    case Orientation::Reg1EMirrorFlip: return at(0x1E, 0) & 0x10;
    case Orientation::Reg0CInverted: return !(at(0x0C, 0) & 0x80);
    case Orientation::Reg01Bits67: return at(0x01, 5) & 0x80;
    default: return false;
    }
}

bool SensorModel::softStandby() const {
    switch (family_->standby) {
    case Standby::SoftSleep09: return at(0x09, 0) & 0x10;
    case Standby::Reg3FBit5: return at(0x3F, 0) & 0x20;
    case Standby::None: return false;
    }
    return false;
}

namespace {
// Halved by the sensor's scaled read-out modes.
bool HalfSize(SensorKind kind, uint16_t com7, uint16_t po1f) {
    switch (kind) {
    case SensorKind::OV7660:
    case SensorKind::OV7670: return (com7 & 0x18) != 0;  // QVGA or QCIF
    case SensorKind::OV7725: return (com7 & 0x40) != 0;  // QVGA
    case SensorKind::PO1030: return (po1f & 0x20) != 0;
    default: return false;
    }
}
}  // namespace

uint32_t SensorModel::outputWidth() const {
    switch (family_->outputSize) {
    case OutputSize::S5K4AAWindow: {
        const uint32_t w = static_cast<uint32_t>(at(0x0A, 2)) << 8 | at(0x0B, 2);
        return (at(0x37, 2) & 1) ? w / 2 : w;
    }
    case OutputSize::S5K4B1Window: return static_cast<uint32_t>(at(0x2C, 0)) << 8 | at(0x2D, 0);
    case OutputSize::S5K83Window:
        return std::min<uint32_t>(family_->arrayWidth, static_cast<uint32_t>(at(0x08, 5)) << 8 | at(0x09, 5));
    case OutputSize::Fixed:
        if (family_->kind == SensorKind::OV9650 && (at(0x12, 0) & 0x40)) return 800;
        if (HalfSize(family_->kind, at(0x12, 0), at(0x1F, 0))) return family_->arrayWidth / 2;
        return family_->arrayWidth;
    }
    return family_->arrayWidth;
}

uint32_t SensorModel::outputHeight() const {
    switch (family_->outputSize) {
    case OutputSize::S5K4AAWindow: {
        const uint32_t h = static_cast<uint32_t>(at(0x08, 2)) << 8 | at(0x09, 2);
        return (at(0x37, 2) & 1) ? h / 2 : h;
    }
    case OutputSize::S5K4B1Window: return static_cast<uint32_t>(at(0x2E, 0)) << 8 | at(0x2F, 0);
    case OutputSize::S5K83Window:
        return std::min<uint32_t>(family_->arrayHeight, static_cast<uint32_t>(at(0x06, 5) & 0x0F) << 8 | at(0x07, 5));
    case OutputSize::Fixed:
        if (family_->kind == SensorKind::OV9650 && (at(0x12, 0) & 0x40)) return 500;
        if (HalfSize(family_->kind, at(0x12, 0), at(0x1F, 0))) return family_->arrayHeight / 2;
        return family_->arrayHeight;
    }
    return family_->arrayHeight;
}

FieldOfView SensorModel::fieldOfView() const {
    // The scene fills the window of the driver's own start-up for the sensor's mode: for the
    // fixed arrays that is a part of the output, for the sensors that size their output by
    // registers all of it.
    switch (family_->kind) {
    case SensorKind::OV7660: return {39, 8, 648, 484};
    case SensorKind::OV7670: return {45, 12, 648, 484};
    case SensorKind::OV7725: return {50, 0, 648, 484};
    case SensorKind::OV9650:
        if (at(0x12, 0) & 0x40) return {94, 7, 648, 484};
        return {121, 9, 1288, 1028};
    case SensorKind::PO1030:
        if (at(0x1F, 0) & 0x20) return {0, 0, 328, 244};
        return {0, 2, 648, 484};
    case SensorKind::SOC360: return {0, 0, 648, 484};
    case SensorKind::MT9D111: return {94, 7, 648, 484};
    default: return {0, 0, std::max(outputWidth(), 1u), std::max(outputHeight(), 1u)};
    }
}

ActiveWindow SensorModel::activeWindow() const {
    const int32_t w = static_cast<int32_t>(outputWidth()), h = static_cast<int32_t>(outputHeight());
    // Window in the sensor's own timing: start and end (exclusive) in pixel clocks and lines.
    int32_t hs = 0, he = 0, vs = 0, ve = 0;
    // Where the bridge's column and line 0 fall in that timing, per sensor and read-out mode.
    int32_t dx = 0, dy = 0;
    const uint16_t href = at(0x32, 0);
    switch (family_->kind) {
    case SensorKind::OV7660:
    case SensorKind::OV7670:
    case SensorKind::OV9650: {
        const uint16_t vref = at(0x03, 0);
        hs = at(0x17, 0) << 3 | (href & 7);
        he = at(0x18, 0) << 3 | (href >> 3 & 7);
        vs = at(0x19, 0) << 2 | (vref & 3);
        ve = at(0x1A, 0) << 2 | (vref >> 2 & 3);
        if (family_->kind == SensorKind::OV7660) dx = 93, dy = -4;
        if (family_->kind == SensorKind::OV7670) dx = 94, dy = -2;
        if (family_->kind == SensorKind::OV9650) {
            if (at(0x12, 0) & 0x40) {
                // VGA read-out: columns in units of the full array's, two to a sample.
                hs /= 2, he /= 2;
                dx = 18, dy = 7;
            } else {
                // SXGA: lines in pairs.
                vs *= 2, ve *= 2;
                dx = 91, dy = -4;
            }
        }
        break;
    }
    case SensorKind::OV7725:
        hs = at(0x17, 0) << 2 | (href & 3);
        he = hs + (at(0x18, 0) << 2 | (href >> 4 & 3));
        vs = at(0x19, 0) << 1 | (href >> 2 & 1);
        ve = vs + (at(0x1A, 0) << 1 | (href >> 6 & 1));
        dx = 90, dy = 12;
        break;
    default: return {0, 0, w, h};
    }
    // A scaled read-out (QVGA, QCIF) halves the window with the output.
    if (HalfSize(family_->kind, at(0x12, 0), at(0x1F, 0))) hs /= 2, he /= 2, vs /= 2, ve /= 2, dx /= 2, dy /= 2;
    return {std::clamp(hs - dx, 0, w), std::clamp(vs - dy, 0, h), std::clamp(he - dx, 0, w), std::clamp(ve - dy, 0, h)};
}

double SensorModel::lineTime(uint8_t divider, uint8_t control) const {
    double us = family_->lineTimeUs;
    switch (family_->kind) {
    case SensorKind::OV9650:
        if (at(0x12, 0) & 0x40) us = 10000.0 / 300;  // VGA timing
        break;
    case SensorKind::PO1030:
        // The line-length register pair counts the line's pixel clocks, less one.
        us *= (static_cast<uint32_t>(at(0x04, 0)) << 8 | at(0x05, 0)) + 1.0;
        break;
    case SensorKind::S5K4AAFX:
        // A line is the window's samples plus the horizontal blanking of page 2 (1D:1E), in
        // pixel clocks: the window lists choose the blanking so that a whole number of lines
        // (or very nearly) fills a half-period of the mains they are written for.
        us *= outputWidth() + (static_cast<uint32_t>(at(0x1D, 2)) << 8 | at(0x1E, 2));
        break;
    case SensorKind::S5K83AFX:
        // A line is the window's samples plus the horizontal blanking of page 5 (19:1A), in
        // pixel clocks: the timing list's 50 Hz and 60 Hz blankings make 125 lines a half-period.
        us *= outputWidth() + (static_cast<uint32_t>(at(0x19, 5)) << 8 | at(0x1A, 5));
        break;
    default: break;
    }
    double factor = 1.0;
    switch (family_->clock) {
    case ClockSource::BridgeDivider:
        // The bridge counts its doubled clock down by d + 2, so the sensor's clock runs at
        // 2 / (d + 2) of its rate at divider 0 and every line stretches by (d + 2) / 2. The flicker
        // tables' half-periods show it for every sensor on this clock: PO1030's 133, 66.5, 53.2
        // and 26.6 lines at dividers 0, 2, 3 and 8; OV7660's 153 and 76.5 (50 Hz) at 0 and 2;
        // OV9650's 300 and 200 at 0 and 1 of its VGA timing; OV7725's frame-rate classes, whose
        // thresholds are 153 and 127.5 lines over (d + 2) / 2 from divider 0 to 13 and whose
        // frame rates are 30 x 2 / (d + 2).
        factor = ((divider & 0x3F) + 2.0) / 2.0;
        // The fast clock control doubles the sensor clock.
        if (control == 0xF0) factor /= 2.0;
        break;
    case ClockSource::SamsungReg02: {
        const int r = at(0x02, 2);
        factor = std::max(1.0, (r - 6) / 8.0);
        break;
    }
    case ClockSource::S5K4B1Mode: {
        const int code = at(0x58, 0) == 0x2A ? 24 : at(0x58, 0) == 0x4A ? 16 : 8;
        factor = 24.0 / code;
        break;
    }
    case ClockSource::None: break;
    }
    return us * factor * 1e-6;
}

uint32_t SensorModel::frameLines() const {
    uint32_t lines = family_->frameLines;
    if (family_->kind == SensorKind::OV9650 && (at(0x12, 0) & 0x40)) lines = 500;
    if (family_->kind == SensorKind::S5K83AFX) lines += static_cast<uint32_t>(at(0x14, 5)) << 8 | at(0x15, 5);
    if (family_->kind == SensorKind::S5K4AAFX) {
        // The window's lines and the vertical blanking of page 2 (17:18), counted in the
        // array's rows: the subsampled read-out halves both.
        const uint32_t rows = (static_cast<uint32_t>(at(0x08, 2)) << 8 | at(0x09, 2)) +
                              (static_cast<uint32_t>(at(0x17, 2)) << 8 | at(0x18, 2));
        lines = (at(0x37, 2) & 1) ? rows / 2 : rows;
    }
    lines = std::max(lines, outputHeight());
    if (family_->shutter != ShutterLayout::Fixed) lines = std::max(lines, shutterLines() + 1);
    return lines;
}

}  // namespace sim
