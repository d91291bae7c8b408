/*
 * Turns the SensorType registry code into a sensor type, bridge mode and board type. Each code has
 * one row of three kinds. A fixed row names everything outright. A probed row reads bridge pins,
 * masks them and matches up to four outcomes. A keep row leaves the sensor fields as they are.
 * DetectSensor looks up the row, fills the config from it and always ends by setting
 * SensorDetected, whether or not a sensor was recognised. SensorName gives the debug text for a
 * sensor type.
 */
#include "sensors/sensor_table.h"

#include <array>

#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "sensors/bridge_registers.h"
#include "sensors/sensor_ops.h"

namespace {

using P = SensorProbe;
using namespace sensor_code;
// The bridge mode written whenever detection fails, together with sensor_code::Unknown.
constexpr UCHAR NotRecognised = 0xFF;

// The sensor interface modes of bridge_reg::InterfaceMode.
constexpr UCHAR kModeOmniVisionVga = 12;  // the OmniVision VGA sensors, PO1030, MT9D111, 232
constexpr UCHAR kModeMegapixel = 8;       // OV9650, S5K4AAFX, S5K4B1FX04
constexpr UCHAR kModeSamsungVga = 9;      // S5K83AFX, SOC360

// Narrows the sensor constant to a byte, the width the rows store.
constexpr UCHAR Code(ULONG sensor) { return static_cast<UCHAR>(sensor); }

// A code that names its sensor outright.
constexpr SensorCodeRow Fixed(UCHAR code, ULONG sensor, UCHAR mode, UCHAR board) {
    // No probe and no outcomes, so DetectSensor copies sensor, mode and board straight into the
    // config.
    return {.code = code,
            .sensorType = Code(sensor),
            .bridgeMode = mode,
            .boardType = board,
            .probe = P::None,
            .mask = 0,
            .outcomeCount = 0,
            .outcomes = {},
            .keepSensor = false};
}

// What a masked pin value names.
constexpr ProbeOutcome Outcome(UCHAR pins, ULONG sensor, UCHAR mode) {
    // lensType5 stays false, so a match leaves LensType unchanged.
    return {.pins = pins, .sensorType = Code(sensor), .bridgeMode = mode, .lensType5 = false};
}
constexpr ProbeOutcome OutcomeWithOwnLens(UCHAR pins, ULONG sensor, UCHAR mode) {
    // With lensType5 true, a match also sets LensType to 5.
    return {.pins = pins, .sensorType = Code(sensor), .bridgeMode = mode, .lensType5 = true};
}

// A code completed by the pins: the outcome that matches names sensor and bridge mode; none
// matching leaves the sensor not recognised.
template <size_t N>
constexpr SensorCodeRow Probed(UCHAR code, UCHAR board, SensorProbe probe, UCHAR mask,
                               const ProbeOutcome (&outcomes)[N]) {
    // A row holds at most four outcomes; a longer list fails to compile.
    static_assert(N <= 4);
    // Sensor type and bridge mode stay 0 in the row itself, because the matching outcome supplies
    // them.
    SensorCodeRow row{.code = code,
                      .sensorType = 0,
                      .bridgeMode = 0,
                      .boardType = board,
                      .probe = probe,
                      .mask = mask,
                      .outcomeCount = static_cast<UCHAR>(N),
                      .outcomes = {},
                      .keepSensor = false};
    for (size_t i = 0; i < N; ++i) row.outcomes[i] = outcomes[i];
    return row;
}

// A code that leaves the sensor as it is.
constexpr SensorCodeRow KeepSensor(UCHAR code) {
    // Built from zeros, so DetectSensor writes only BoardType (0) and leaves SensorType and
    // BridgeMode unchanged.
    SensorCodeRow row = Fixed(code, 0, 0, 0);
    row.keepSensor = true;
    return row;
}

// The installation writes SensorType as a registry code; these are the codes it may write.
constexpr std::array<SensorCodeRow, 30> kCodeRows{{
    Fixed(9, OV9650A, kModeMegapixel, 0),
    Fixed(10, OV9650B, kModeMegapixel, 0),
    Fixed(12, OV7660, kModeOmniVisionVga, 0),
    Fixed(21, PO1030, kModeOmniVisionVga, 0),
    Fixed(25, OV7660, kModeOmniVisionVga, 15),
    Probed(26, 0, P::Pins346Released, 0x58,
           {OutcomeWithOwnLens(0x08, OV7660, kModeOmniVisionVga), Outcome(0x40, OV7660, kModeOmniVisionVga),
            Outcome(0x48, PO1030, kModeOmniVisionVga), Outcome(0x58, OV9650B, kModeMegapixel)}),
    Fixed(27, OV7660, kModeOmniVisionVga, 16),
    Fixed(31, OV7660, kModeOmniVisionVga, 8),
    Probed(34, 0, P::Pins346Released, 0x58,
           {OutcomeWithOwnLens(0x08, OV7660, kModeOmniVisionVga), Outcome(0x40, OV7660, kModeOmniVisionVga),
            Outcome(0x58, OV9650B, kModeMegapixel)}),
    Fixed(35, OV9650B, kModeMegapixel, 16),
    Fixed(36, S5K4AAFX, kModeMegapixel, 0),
    Fixed(37, S5K4AAFX, kModeMegapixel, 18),
    Fixed(40, OV9650B, kModeMegapixel, 13),
    Probed(41, 0, P::Pins346Released, 0x08,
           {Outcome(0x08, OV9650B, kModeMegapixel), Outcome(0x00, S5K4AAFX, kModeMegapixel)}),
    Fixed(42, OV9650B, kModeMegapixel, 0),
    KeepSensor(43),
    Probed(44, 0, P::Pins346ReleasedFast, 0x40,
           {Outcome(0x40, OV9650B, kModeMegapixel), Outcome(0x00, S5K4AAFX, kModeMegapixel)}),
    Fixed(45, S5K83AFX, kModeSamsungVga, 0),
    Fixed(46, OV7670, kModeOmniVisionVga, 0),
    Fixed(47, MT9D111, kModeOmniVisionVga, 0),
    Fixed(50, S5K4AAFX, kModeMegapixel, 10),
    Fixed(51, S5K4B1FX04, kModeMegapixel, 0),
    Probed(53, 0, P::Pin6Released, 0x40,
           {Outcome(0x40, OV9650B, kModeMegapixel), Outcome(0x00, S5K4AAFX, kModeMegapixel)}),
    Probed(54, 7, P::SecondBank, 0x04,
           {Outcome(0x04, S5K4AAFX, kModeMegapixel), Outcome(0x00, S5K83AFX, kModeSamsungVga)}),
    Fixed(55, OV7725, kModeOmniVisionVga, 0),
    Fixed(56, Code232, kModeOmniVisionVga, 0),
    Fixed(57, SOC360, kModeSamsungVga, 0),
    Fixed(58, S5K4AAFX, kModeMegapixel, 11),
    Fixed(59, S5K4AAFX, kModeMegapixel, 19),
    Fixed(60, S5K83AFX, kModeSamsungVga, 19),
}};

// Reads the first pin bank with the pins outside `keepDriven` let go (direction bits cleared),
// waiting `waitMs` before and after. A read that fails leaves the pins at 0; writes back only
// what was really read.
UCHAR ReadReleasedPins(LibHandle handle, ULONG waitMs, UCHAR keepDriven) {
    // For example, keepDriven 0xA7 clears bits 3, 4 and 6 (0x58), the mask of codes 26 and 34, so
    // a direction of 0x1D becomes 0x05. 0xBF clears only bit 6, the 0x40 of code 53.
    KV_WaitMs(waitMs);
    UCHAR direction = 0;
    const bool haveDirection = NT_SUCCESS(ReadBridgeRegister(handle, bridge_reg::PinDirection, &direction));
    if (haveDirection) WriteBridgeRegister(handle, bridge_reg::PinDirection, static_cast<UCHAR>(direction & keepDriven));
    KV_WaitMs(waitMs);
    UCHAR pins = 0;
    // A failed read yields 0, which matches an outcome whose pins are 0x00. For code 41, that
    // outcome is S5K4AAFX.
    if (!NT_SUCCESS(ReadBridgeRegister(handle, bridge_reg::PinLevel, &pins))) pins = 0;
    DbgPrint("IO_bByte0x=%x\n", pins);
    // Restores the original direction only if it was read, so a failed first read never writes a
    // guessed value.
    if (haveDirection) WriteBridgeRegister(handle, bridge_reg::PinDirection, direction);
    return pins;
}

// Reads the second pin bank as inputs, then drives it as the sensor start-up expects.
UCHAR ReadSecondBank(LibHandle handle) {
    // Mode 0x3F with direction 0 turns the second bank into inputs for the read. It is then driven
    // with mode 6, direction 6 and level 0. A failed read gives 0, which for code 54 matches
    // S5K83AFX.
    KV_WaitMs(10);
    WriteBridgeRegister(handle, bridge_reg::PinMode, 0x3F);
    WriteBridgeRegister(handle, bridge_reg::PinBankDirection, 0x00);
    UCHAR pins = 0;
    if (!NT_SUCCESS(ReadBridgeRegister(handle, bridge_reg::PinBankLevel, &pins))) pins = 0;
    WriteBridgeRegister(handle, bridge_reg::PinMode, 6);
    WriteBridgeRegister(handle, bridge_reg::PinBankDirection, 6);
    WriteBridgeRegister(handle, bridge_reg::PinBankLevel, 0);
    KV_WaitMs(10);
    DbgPrint("IO_bByte0x=%x\n", pins);
    return pins;
}

constexpr UCHAR kKeepAllButPins346 = 0xA7;
constexpr UCHAR kKeepAllButPin6 = 0xBF;

// Codes 26, 34 and 41 wait 100 on each side of the read, code 44 waits 50 and code 53 waits 10.
// P::None returns 0, but DetectSensor never asks for it.
UCHAR ReadPins(LibHandle handle, SensorProbe probe) {
    switch (probe) {
        case P::Pins346Released: return ReadReleasedPins(handle, 100, kKeepAllButPins346);
        case P::Pins346ReleasedFast: return ReadReleasedPins(handle, 50, kKeepAllButPins346);
        case P::Pin6Released: return ReadReleasedPins(handle, 10, kKeepAllButPin6);
        case P::SecondBank: return ReadSecondBank(handle);
        case P::None: break;
    }
    return 0;
}

// Used both for codes without a row and for probes whose masked pins match no outcome.
void NotRecognisedInto(LibConfig* c) {
    c->SensorType = sensor_code::Unknown;
    c->BridgeMode = NotRecognised;
}

}  // namespace

// Linear scan with the first match winning; null when the code has no row.
const SensorCodeRow* FindSensorCodeRow(UCHAR code) {
    for (const SensorCodeRow& row : kCodeRows)
        if (row.code == code) return &row;
    return nullptr;
}

void DetectSensor(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    ULONG registryCode = 0;
    KV_ReadParam("SensorType", &registryCode);
    // Only the low byte is kept: a registry value of 301 is treated as code 45 (S5K83AFX).
    const UCHAR code = static_cast<UCHAR>(registryCode);
    // Reset first, so unknown codes and failed probes leave board type 0.
    c->BoardType = 0;

    const SensorCodeRow* row = FindSensorCodeRow(code);
    if (!row) {
        NotRecognisedInto(c);
    } else if (row->keepSensor) {
        c->BoardType = row->boardType;
    } else if (row->probe == P::None) {
        c->SensorType = row->sensorType;
        c->BridgeMode = row->bridgeMode;
        c->BoardType = row->boardType;
    } else {
        c->BoardType = row->boardType;
        // The mask drops every pin the outcomes do not test. For example, code 44 keeps only bit
        // 6, so the pins decide between 0x40 and 0x00.
        const UCHAR pins = static_cast<UCHAR>(ReadPins(handle, row->probe) & row->mask);
        const ProbeOutcome* hit = nullptr;
        // No break, so if two outcomes shared a value the later one would win. The outcomes listed
        // in each row are distinct.
        for (UCHAR i = 0; i < row->outcomeCount; ++i)
            if (row->outcomes[i].pins == pins) hit = &row->outcomes[i];
        if (hit) {
            c->SensorType = hit->sensorType;
            c->BridgeMode = hit->bridgeMode;
            if (hit->lensType5) c->LensType = 5;
        } else {
            NotRecognisedInto(c);
        }
    }
    // Set on every path, including not-recognised ones.
    c->SensorDetected = 0xFF;
}

// Each name ends in a newline because the caller prints it with a bare %s. Both OV9650 codes share
// one name, and Code232 and unknown types fall to the default.
const char* SensorName(ULONG sensorType) {
    switch (sensorType) {
        case sensor_code::OV7660: return "SENSOR_OV7660\n";
        case sensor_code::PO1030: return "SENSOR_PO1030\n";
        case sensor_code::S5K83AFX: return "SENSOR_S5K83AFX\n";
        case sensor_code::OV7670: return "SENSOR_OV7670\n";
        case sensor_code::SOC360: return "SENSOR_SOC360\n";
        case sensor_code::OV7725: return "SENSOR_OV7725\n";
        case sensor_code::OV9650A:
        case sensor_code::OV9650B: return "SENSOR_OV9650_D\n";
        case sensor_code::S5K4AAFX: return "SENSOR_S5K4AAFX\n";
        case sensor_code::MT9D111: return "SENSOR_MT9D111\n";
        case sensor_code::S5K4B1FX04: return "SENSOR_S5K4B1FX04\n";
        default: return "SENSOR_UNKNOW\n";
    }
}
