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

struct SceneConfig {
    SceneKind kind = SceneKind::Chart;
    std::string imagePath{};
    double flatReflectance = 0.18;
    double lux = 400.0;               // illuminance on the scene
    double colourTemperature = 5000;  // illuminant, kelvin (2000 to 12000)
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
