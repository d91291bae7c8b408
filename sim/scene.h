// What stands in front of the virtual camera's lens, and the light on it.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

enum class SceneKind {
    Chart,  // built-in test chart: grey steps, colour patches, a slanted edge, fine detail
    Image,  // a PNG file (imagePath), stretched over the field of view
    Flat,   // a uniform grey card of reflectance `flatReflectance`
};

// The kind of light on the scene. Either is described by its correlated colour temperature.
enum class LampKind {
    Thermal,      // sun and sky, or a filament lamp: a black body of the colour temperature
    Fluorescent,  // a phosphor tube: a black body of its colour temperature, plus the mercury
                  // lines that the green samples see as an excess (`greenExcess`)
};

struct SceneConfig {
    SceneKind kind = SceneKind::Chart;
    std::string imagePath{};
    double flatReflectance = 0.18;
    double lux = 400.0;               // illuminance on the scene
    double colourTemperature = 5000;  // illuminant, kelvin (2000 to 12000)
    LampKind lamp = LampKind::Thermal;
    // Fluorescent light only: how much more the green samples collect than under a black body of
    // the same colour temperature and illuminance (0.05 = 5 %); below 0 for a pinkish tube whose
    // colour lies under the black-body line.
    double greenExcess = 0.05;
    int mainsHz = 0;                  // 0 (daylight), 50 or 60: lamps flicker at twice this
    double flickerDepth = 0.6;        // relative modulation of the light by the mains
    double motionPixelsPerSecond = 0; // the scene slides sideways
    double lensFalloff = 0.35;        // relative loss of light in the far corners
    bool noise = true;                // shot and read noise
    double readNoise = 1.5;           // electrons-equivalent in 8-bit codes at gain 1
    uint32_t hotPixels = 0;           // stuck-bright pixels (positions from the camera's seed)
    uint32_t deadPixels = 0;          // stuck-dark pixels
    uint8_t blackLevel = 8;           // code of no light
};

}  // namespace sim
