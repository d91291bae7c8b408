// The sensor models of the virtual camera. Each family is one row of a constexpr table: its bus
// address and register numbers, frame geometry, gain curve and line-time model. A SensorModel
// holds one sensor's registers, reached over the bridge's sensor bus, and interprets the
// registers the driver writes (shutter, gain, clock, mirror/flip, window, standby).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace sim
