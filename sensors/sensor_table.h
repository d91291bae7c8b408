// The supported sensors: the registry code that names the fitted sensor, completed for a few
// codes by the bridge's input pins; the name printed for each sensor; and the per-sensor
// operations that the library start installs.
#pragma once
#include <array>

#include "imaging/context.h"
#include "sensors/sensor_install.h"

// Sensor codes of the config record's SensorType.
namespace sensor_code {
constexpr ULONG OV7660 = 67;
constexpr ULONG PO1030 = 71;
constexpr ULONG S5K83AFX = 73;
constexpr ULONG OV7670 = 74;
constexpr ULONG SOC360 = 75;
constexpr ULONG OV7725 = 76;
constexpr ULONG OV9650A = 112;
constexpr ULONG OV9650B = 113;
constexpr ULONG S5K4AAFX = 121;
constexpr ULONG MT9D111 = 230;
constexpr ULONG S5K4B1FX04 = 231;
constexpr ULONG Code232 = 232;
constexpr ULONG Unknown = 255;
}  // namespace sensor_code

// How a registry code is completed by the bridge's pins: which pins are let go to be read as the
// board straps them, and how long each side of the read waits.
enum class SensorProbe : UCHAR {
    None,
    Pins346Released,      // first bank with pins 3, 4 and 6 let go, 100 ms waits
    Pins346ReleasedFast,  // the same with 50 ms waits
    Pin6Released,         // first bank with pin 6 let go, 10 ms waits
    SecondBank,           // the second bank made all inputs, 10 ms wait
};

// One outcome of a probe: the pins (masked) and what they mean.
struct ProbeOutcome {
    UCHAR pins;
    UCHAR sensorType;
    UCHAR bridgeMode;
    bool lensType5;  // the probed OV7660 variant with its own lens
};

// One row of the registry-code table: the sensor and bridge mode the code names (or, with a
// probe, what each masked pin value names), and the board. keepSensor: the code sets nothing (43).
struct SensorCodeRow {
    UCHAR code;
    UCHAR sensorType;
    UCHAR bridgeMode;
    UCHAR boardType;
    SensorProbe probe;
    UCHAR mask;
    UCHAR outcomeCount;
    std::array<ProbeOutcome, 4> outcomes;
    bool keepSensor;
};

// The row for a registry code's low byte, or null (not recognised: 255, bridge mode 0xFF).
const SensorCodeRow* FindSensorCodeRow(UCHAR code);

// Reads SensorType from the service key and fills SensorType, BridgeMode, BoardType (and for
// one variant LensType), probing the bridge's pins where the code asks; SensorDetected = 0xFF.
void DetectSensor(LibHandle handle, LibBlock* block);

// The debug line naming a sensor code ("SENSOR_OV7670\n"; "SENSOR_UNKNOW\n" for any other).
const char* SensorName(ULONG sensorType);

// The sensor announcement and the installation at library start: sensors/sensor_install.h.
