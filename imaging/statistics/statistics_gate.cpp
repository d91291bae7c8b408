/*
 * Decides, per sensor, whether a just-received frame may be measured. KV_StatisticsGateFor maps a
 * sensor code to a gate function. Each gate takes the config passed in or, when that is null, the
 * handle's config. Pass then refuses the frame when the sensor is undetected, when the length
 * differs from RawFrameSize, or when any settle countdown lies in 0..limit of the sensor's
 * constant row. The OV9650 gate applies its own rule except at BusMode 2. No gate reads its last
 * two arguments.
 */
#include "imaging/statistics/statistics_gate.h"

#include "sensors/sensor_ops.h"
#include "sensors/sensor_table.h"

namespace {

// The largest refused value of each countdown (0 up to it is refused); -1: never refused.
struct GateRow {
    // Each field is the top of one countdown's refused range: with flip 8, a FlipSettle of 0..8 is
    // refused, while 9 or -1 passes.
    LONG exposure, clock, flip;
};

constexpr GateRow kOV7670{1, 1, 8};
constexpr GateRow kOV7725{1, 1, 2};  // also the OV7660
// This row is used only when BusMode is 2.
constexpr GateRow kOV9650HighSpeed{-1, 1, 5};
constexpr GateRow kPO1030{1, 1, -1};
// An exposure limit of 0 refuses only an ExposureSettle of exactly 0.
constexpr GateRow kS5K4AAFX{0, 1, 3};  // also the S5K4B1FX04
constexpr GateRow kS5K83AFX{1, 2, 3};
constexpr GateRow kSOC360{-1, 1, -1};

// A negative countdown always passes. A limit of -1 leaves the range empty, so that countdown
// never refuses.
bool Refused(LONG countdown, LONG upTo) { return countdown >= 0 && countdown <= upTo; }

// The fallback config can itself be null; Pass and the OV9650 gate return 0 for that.
LibConfig* ConfigOf(LibHandle handle, LibBlock* block, LibConfig* config) {
    return config ? config : KV_GetConfig(handle, block);
}

int Pass(const GateRow& g, const LibConfig* c, ULONG frameLength) {
    if (!c || c->SensorDetected == 0 || frameLength != c->RawFrameSize) return 0;
    if (Refused(SettleLoad(c->ExposureSettle), g.exposure) || Refused(SettleLoad(c->ClockSettle), g.clock) ||
        Refused(SettleLoad(c->FlipSettle), g.flip))
        return 0;
    return 1;
}

}  // namespace

int StatisticsGateOV7670(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    return Pass(kOV7670, ConfigOf(h, b, c), len);
}
int StatisticsGateOV7725(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    return Pass(kOV7725, ConfigOf(h, b, c), len);
}
int StatisticsGateOV9650(LibHandle h, LibBlock* b, LibConfig* config, ULONG len, ULONG, ULONG) {
    const LibConfig* c = ConfigOf(h, b, config);
    if (!c) return 0;
    if (c->BusMode == 2) return Pass(kOV9650HighSpeed, c, len);
    // At full speed the frame length is not compared, only required.
    return c->SensorDetected != 0 && SettleLoad(c->ExposureSettle) != 0 && SettleLoad(c->ClockSettle) != 1 && len != 0 ? 1 : 0;
}
int StatisticsGatePO1030(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    return Pass(kPO1030, ConfigOf(h, b, c), len);
}
int StatisticsGateS5K4AAFX(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    return Pass(kS5K4AAFX, ConfigOf(h, b, c), len);
}
int StatisticsGateS5K83AFX(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    return Pass(kS5K83AFX, ConfigOf(h, b, c), len);
}
int StatisticsGateS5K4B1FX04(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    // This gate uses the S5K4AAFX row.
    return Pass(kS5K4AAFX, ConfigOf(h, b, c), len);
}
int StatisticsGateSOC360(LibHandle h, LibBlock* b, LibConfig* c, ULONG len, ULONG, ULONG) {
    return Pass(kSOC360, ConfigOf(h, b, c), len);
}

OpIsStatisticsFrame KV_StatisticsGateFor(ULONG sensorType) {
    switch (sensorType) {
    case sensor_code::OV7670: return StatisticsGateOV7670;
    case sensor_code::OV7660:
    case sensor_code::OV7725: return StatisticsGateOV7725;
    case sensor_code::OV9650A:
    case sensor_code::OV9650B: return StatisticsGateOV9650;
    case sensor_code::PO1030: return StatisticsGatePO1030;
    case sensor_code::S5K4AAFX: return StatisticsGateS5K4AAFX;
    case sensor_code::S5K83AFX: return StatisticsGateS5K83AFX;
    case sensor_code::S5K4B1FX04: return StatisticsGateS5K4B1FX04;
    case sensor_code::SOC360: return StatisticsGateSOC360;
    // A code with no case here gets the default gate.
    default: return sensor_defaults::IsStatisticsFrame;
    }
}
