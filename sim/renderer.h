// Turns the scene into the raw samples one sensor frame delivers: scene reflectance under the
// illuminant, lens fall-off, the exposure of each line by a rolling shutter under (possibly
// flickering) light, gain, shot and read noise, hot and dead pixels, black level, 8-bit
// clipping, laid out as a Bayer mosaic: blue-green on even lines, green-red on odd lines.
//
// The part that does not change from frame to frame (scene x illuminant x fall-off per sample)
// is cached, so a still scene costs one pass of arithmetic and noise per frame.
#pragma once
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/point_spread.h"
#include "sim/scene.h"

namespace sim {

struct ExposureParams {
    uint32_t width = 0;        // samples per line
    uint32_t height = 0;       // lines
    int32_t originX = 0;       // position of the window relative to the field of view
    int32_t originY = 0;
    uint32_t arrayWidth = 1;   // the field of view the scene covers
    uint32_t arrayHeight = 1;
    double lineTime = 1e-4;    // seconds
    uint32_t shutterLines = 1;
    double gain = 1.0;
    bool mirror = false;
    bool flip = false;
    double readoutStart = 0;   // time (s) at which line 0 of the window finishes its exposure
    double sensitivity = 100;  // codes per lux-second of a perfect reflector at gain 1
    uint8_t blackLevel = 8;
    double channel[3] = {1, 1, 1};  // the sensor's raw red, green, blue of grey in daylight
    double wavelength[3] = {600, 540, 460};  // the channels' effective wavelengths, nm
    double overlap = 0;        // share of each raw channel that is the scene's luma
    double crosstalk[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // raw channel from scene colour
    double readNoise = 1;      // factor on the scene's read noise
    uint64_t frameIndex = 0;   // picks the frame's noise
    // Samples [activeLeft, activeRight) of lines [activeTop, activeBottom) carry picture; the
    // rest of the window is the sensor's blanking, at its black level.
    int32_t activeLeft = 0, activeTop = 0;
    int32_t activeRight = INT32_MAX, activeBottom = INT32_MAX;
    // The lens in front of the window, in samples. Empty: the scene at each sample's centre.
    PointSpread lens{};
};

// A scene as linear RGB reflectance, sampled at (u, v) in [0, 1) x [0, 1).
class SceneImage {
public:
    // The chart, a flat card, or a PNG file (false and an error text when it cannot be read).
    bool load(const SceneConfig& config, std::string* error);
    void sample(double u, double v, float rgb[3]) const;

private:
    SceneKind kind_ = SceneKind::Chart;
    double flat_ = 0.18;
    uint32_t width_ = 0, height_ = 0;
    std::vector<float> pixels_;  // linear RGB
};

// The colour temperature of the daylight that a sensor's raw channel strengths refer to.
constexpr double kDaylightKelvin = 6500;

// How the red, green and blue samples of a sensor whose channels have the effective wavelengths
// `wavelengthNm` see the scene's light, relative to how they see daylight (green = 1): Planck's
// law at each wavelength, and a fluorescent tube's green excess.
void IlluminantResponse(const SceneConfig& light, const double wavelengthNm[3], double rgb[3]);

class FrameRenderer {
public:
    explicit FrameRenderer(uint64_t seed);
    // False (and the previous scene stays) when a PNG cannot be read.
    bool setScene(const SceneConfig& scene, std::string* error = nullptr);
    const SceneConfig& scene() const { return scene_; }
    // Writes width x height samples to `out`.
    void render(const ExposureParams& p, uint8_t* out);

    // Mean exposure (in seconds of full light) of line y, for tests of the flicker model.
    double lineExposure(const ExposureParams& p, uint32_t y) const;

private:
    void rebuildBase(const ExposureParams& p, double motionOffset);

    uint64_t seed_;
    SceneConfig scene_;
    SceneImage image_;
    std::vector<float> base_;  // per sample: reflectance x illuminant x fall-off
    std::vector<float> seen_;  // per sample: the scene's RGB through the lens
    PointSpread lensOfBase_{};
    struct Key {
        uint32_t w = 0, h = 0;
        int32_t ox = 0, oy = 0;
        uint32_t aw = 0, ah = 0;
        std::array<double, 16> response{};  // channel, wavelength, overlap and crosstalk
        bool mirror = false, flip = false;
        double motion = -1;
        uint64_t sceneVersion = 0;
        bool operator==(const Key&) const = default;
    } key_;
    uint64_t sceneVersion_ = 1;
    std::vector<float> normals_;  // standard normal deviates for the noise
    std::vector<uint32_t> hot_, dead_;  // field-of-view positions (y * arrayWidth + x)
    uint32_t defectsFor_ = 0;
};

}  // namespace sim
