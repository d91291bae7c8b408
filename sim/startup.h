// The state the driver's sensor start-up leaves the camera in, for the tool and tests that run
// the camera without the driver: the sensor frame size for an output size, the bridge's capture
// window for it, and a camera programmed accordingly.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "sim/sensor_model.h"
#include "sim/virtual_camera.h"

namespace sim {

struct CaptureWindow {
    std::array<uint8_t, 8> rows;  // first row (big-endian), 0, 0, end row, 0, 0
    std::array<uint8_t, 4> cols;  // first column, end column (big-endian)
};

struct FrameSize {
    uint32_t width;
    uint32_t height;
};

// The sensor frame the driver runs a sensor at for a requested output size (busMode 2: the
// high-speed/VGA bus mode of the PO1030).
FrameSize SensorFrameSize(SensorKind kind, uint32_t outWidth, uint32_t outHeight, int busMode = 2);
// The capture window the driver programs for that sensor frame.
CaptureWindow CaptureWindowFor(SensorKind kind, FrameSize sensorFrame, int busMode = 2);

struct StartupOverrides {
    std::optional<uint32_t> shutterLines;
    std::optional<uint32_t> gainCode;
    std::optional<uint32_t> divider;
    int mainsHz = 50;  // picks the line timing where the sensor has one per mains frequency
};

// Programs bridge and sensor as the start-up would for that output size: interface mode, clock
// (divider 0), pins with the sensor powered, the sensor's mode and window registers, orientation
// code 0, a shutter of one 50 Hz half-period and unity gain (unless overridden), and the
// capture window. Returns the sensor frame size.
FrameSize ApplyStartupState(VirtualCamera& camera, uint32_t outWidth, uint32_t outHeight,
                            const StartupOverrides& overrides = {});

// Writes a shutter (lines), gain code or clock divider the way the driver's exposure code does.
void ProgramShutter(VirtualCamera& camera, uint32_t lines);
void ProgramGain(VirtualCamera& camera, uint32_t code);
void ProgramDivider(VirtualCamera& camera, uint32_t divider);

}  // namespace sim
