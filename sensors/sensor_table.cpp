#include "sensors/sensor_table.h"

#include <array>

#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "sensors/sensor_ops.h"

namespace {

using P = SensorProbe;
constexpr UCHAR NotRecognised = 0xFF;

constexpr SensorCodeRow Fixed(UCHAR code, UCHAR type, UCHAR mode, UCHAR board) {
    return {code, type, mode, board, P::None, 0, 0, {}, false};
}

// The installation writes SensorType as a registry code; these are the codes it may write.
constexpr std::array<SensorCodeRow, 30> kCodeRows{{
    Fixed(9, 112, 8, 0),
    Fixed(10, 113, 8, 0),
    Fixed(12, 67, 12, 0),
    Fixed(21, 71, 12, 0),
    Fixed(25, 67, 12, 15),
    {26, 0, 0, 0, P::A, 0x58, 4, {{{0x08, 67, 12, true}, {0x40, 67, 12, false}, {0x48, 71, 12, false}, {0x58, 113, 8, false}}}, false},
    Fixed(27, 67, 12, 16),
    Fixed(31, 67, 12, 8),
    {34, 0, 0, 0, P::A, 0x58, 3, {{{0x08, 67, 12, true}, {0x40, 67, 12, false}, {0x58, 113, 8, false}}}, false},
    Fixed(35, 113, 8, 16),
    Fixed(36, 121, 8, 0),
    Fixed(37, 121, 8, 18),
    Fixed(40, 113, 8, 13),
    {41, 0, 8, 0, P::A, 0x08, 2, {{{0x08, 113, 8, false}, {0x00, 121, 8, false}}}, false},
    Fixed(42, 113, 8, 0),
    {43, 0, 0, 0, P::None, 0, 0, {}, true},
    {44, 0, 8, 0, P::ASlow, 0x40, 2, {{{0x40, 113, 8, false}, {0x00, 121, 8, false}}}, false},
    Fixed(45, 73, 9, 0),
    Fixed(46, 74, 12, 0),
    Fixed(47, 230, 12, 0),
    Fixed(50, 121, 8, 10),
    Fixed(51, 231, 8, 0),
    {53, 0, 8, 0, P::B, 0x40, 2, {{{0x40, 113, 8, false}, {0x00, 121, 8, false}}}, false},
    {54, 0, 0, 7, P::C, 0x04, 2, {{{0x04, 121, 8, false}, {0x00, 73, 9, false}}}, false},
    Fixed(55, 76, 12, 0),
    Fixed(56, 232, 12, 0),
    Fixed(57, 75, 9, 0),
    Fixed(58, 121, 8, 11),
    Fixed(59, 121, 8, 19),
    Fixed(60, 73, 9, 19),
}};

// A read that fails leaves the pins at 0; writes back only what was really read.
UCHAR ProbePinsA(LibHandle handle, ULONG waitMs, UCHAR pullMask) {
    KV_WaitMs(waitMs);
    UCHAR direction = 0;
    const bool haveDirection = NT_SUCCESS(ReadBridgeRegister(handle, 0x8177, &direction));
    if (haveDirection) WriteBridgeRegister(handle, 0x8177, static_cast<UCHAR>(direction & pullMask));
    KV_WaitMs(waitMs);
    UCHAR pins = 0;
    if (!NT_SUCCESS(ReadBridgeRegister(handle, 0x8176, &pins))) pins = 0;
    DbgPrint("IO_bByte0x=%x\n", pins);
    if (haveDirection) WriteBridgeRegister(handle, 0x8177, direction);
    return pins;
}

UCHAR ProbePinsC(LibHandle handle) {
    KV_WaitMs(10);
    WriteBridgeRegister(handle, 0x8174, 0x3F);
    WriteBridgeRegister(handle, 0x8172, 0x00);
    UCHAR pins = 0;
    if (!NT_SUCCESS(ReadBridgeRegister(handle, 0x8170, &pins))) pins = 0;
    WriteBridgeRegister(handle, 0x8174, 6);
    WriteBridgeRegister(handle, 0x8172, 6);
    WriteBridgeRegister(handle, 0x8170, 0);
    KV_WaitMs(10);
    DbgPrint("IO_bByte0x=%x\n", pins);
    return pins;
}

UCHAR ReadPins(LibHandle handle, SensorProbe probe) {
    switch (probe) {
        case P::A: return ProbePinsA(handle, 100, 0xA7);
        case P::ASlow: return ProbePinsA(handle, 50, 0xA7);
        case P::B: return ProbePinsA(handle, 10, 0xBF);
        case P::C: return ProbePinsC(handle);
        case P::None: break;
    }
    return 0;
}

void NotRecognisedInto(LibConfig* c) {
    c->SensorType = sensor_code::Unknown;
    c->BridgeMode = NotRecognised;
}

}  // namespace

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
    const UCHAR code = static_cast<UCHAR>(registryCode);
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
        const UCHAR pins = static_cast<UCHAR>(ReadPins(handle, row->probe) & row->mask);
        const ProbeOutcome* hit = nullptr;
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
    c->SensorDetected = 0xFF;
}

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
