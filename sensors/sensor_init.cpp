/*
 * Holds the ten per-sensor init records in a fixed table. A lookup returns the first record whose
 * code matches, or null when none does.
 */
#include "sensors/sensor_init.h"

#include <array>

#include "sensors/sensor_init_units.h"

namespace {
const std::array<const SensorInit*, 10> kInits{
    &kOV7660Init, &kOV7670Init, &kOV7725Init, &kOV9650AInit, &kOV9650BInit,
    &kPO1030Init, &kS5K4AAFXInit, &kS5K83AFXInit, &kS5K4B1FX04Init, &kSOC360Init,
};
}  // namespace

const SensorInit* FindSensorInit(ULONG sensorType) {
    // A linear scan, so a code listed twice would always resolve to its earlier entry.
    for (const SensorInit* init : kInits)
        if (init->code == sensorType) return init;
    return nullptr;
}
