/*
 * Renders the virtual sensor's raw Bayer frames from a scene: a flat grey, the built-in test
 * chart, or a PNG decoded to linear RGB. SceneImage answers what the scene shows at a point (u,
 * v), and FrameRenderer turns that into 8-bit samples in two stages. rebuildBase samples the scene
 * through the lens and applies filter response, illuminant and lens falloff, caching the result
 * under a key of every input it used. render scales that base line by line for exposure and mains
 * flicker, adds shot and read noise, places hot and dead pixels and blacks out what lies outside
 * the active area.
 */
#include "sim/renderer.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "sim/chart.h"
#include "sim/scene_sampler.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Inverts the sRGB transfer curve: 128/255 gives about 0.216.
double SrgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The chart's colours as linear reflectance, worked out once: the lens takes the chart at many
// points per sample.
struct ChartColours {
    std::array<float, chart::kGreyStepCount> steps{};
    std::array<std::array<float, 3>, 24> patches{};
    ChartColours() {
        for (int i = 0; i < chart::kGreyStepCount; ++i) steps[static_cast<size_t>(i)] = static_cast<float>(chart::GreyStepReflectance(i));
        for (size_t p = 0; p < patches.size(); ++p)
            for (size_t k = 0; k < 3; ++k) patches[p][k] = static_cast<float>(SrgbToLinear(chart::kPatchSrgb[p][k] / 255.0));
    }
};

void Chart(double u, double v, float rgb[3]) {
    namespace c = chart;
    // Built on the first call only, so the pow calls are not repeated for every chart lookup.
    static const ChartColours colours;
    auto grey = [&](double r) { rgb[0] = rgb[1] = rgb[2] = static_cast<float>(r); };
    grey(c::kBackground);
    if (c::kGreySteps.contains(u, v)) {
        // at runs from 0 to 1 across the strip, and times twelve it gives the step, clamped so
        // that rounding at the right edge stays on step 11.
        const double at = (u - c::kGreySteps.u0) / (c::kGreySteps.u1 - c::kGreySteps.u0);
        grey(colours.steps[static_cast<size_t>(std::min(c::kGreyStepCount - 1, static_cast<int>(at * c::kGreyStepCount)))]);
        return;
    }
    if (c::kPatchArea.contains(u, v)) {
        const double pu = (u - c::kPatchArea.u0) / (c::kPatchArea.u1 - c::kPatchArea.u0) * c::kPatchColumns;
        const double pv = (v - c::kPatchArea.v0) / (c::kPatchArea.v1 - c::kPatchArea.v0) * c::kPatchRows;
        const int cx = std::min(c::kPatchColumns - 1, static_cast<int>(pu));
        const int cy = std::min(c::kPatchRows - 1, static_cast<int>(pv));
        const double fx = pu - cx, fy = pv - cy;
        // Only the inner part of each cell is colour; 8 % of the cell on each side is dark gap, so
        // fx 0.05 falls in the gap.
        if (fx < c::kPatchGap || fx > 1 - c::kPatchGap || fy < c::kPatchGap || fy > 1 - c::kPatchGap) {
            grey(c::kGapReflectance);
            return;
        }
        // Patches are counted row by row, so cell cx 2, cy 1 is patch 8.
        const auto& linear = colours.patches[static_cast<size_t>(cy * c::kPatchColumns + cx)];
        for (int k = 0; k < 3; ++k) rgb[k] = linear[static_cast<size_t>(k)];
        return;
    }
    if (c::kEdgeArea.contains(u, v)) {
        grey(u < c::EdgeU(v) ? c::kEdgeDark : c::kEdgeBright);
        return;
    }
    if (c::kZonePlate.contains(u, v)) {
        // Centred on the plate (0.75, 0.81) and scaled to its half-width 0.2 and half-height 0.14,
        // so r2 is 1 at the plate's edge midpoints. The phase 120 r2 rises ever faster with
        // radius, which narrows the rings towards the rim; the grey swings between 0.04 and 0.80.
        const double du = (u - 0.75) / 0.2, dv = (v - 0.81) / 0.14;
        const double r2 = du * du + dv * dv;
        grey(0.42 + 0.38 * std::cos(120.0 * r2));
        return;
    }
}

// Sample the frame's line y at column x of the window: its Bayer channel.
inline int ChannelAt(uint32_t x, uint32_t y) { return (y & 1) ? ((x & 1) ? 0 : 1) : ((x & 1) ? 1 : 2); }

// A 64-bit xorshift generator; a zero state would stay zero forever, which the low bit that Mix
// sets rules out.
struct XorShift {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Mixes two inputs into one seed; the final | 1 keeps the result odd and therefore nonzero for
// XorShift.
uint64_t Mix(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) | 1;
}

// A scene is spread over at most a few megapixels of sensor: a larger picture adds nothing, so
// anything beyond this is refused from its header, before its pixels are decoded.
constexpr uint64_t kMaxScenePixels = 4096ull * 4096ull;

// Decoded once, through libpng's simplified reader: its error jumps stay inside libpng, so no
// C++ frame (and no destructor) is ever skipped, and the pixels land in memory this routine owns.
bool LoadPng(const std::string& path, uint32_t* w, uint32_t* h, std::vector<float>* out, std::string* error) {
    // libpng's simplified reader wants a zeroed image with only its version set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        if (error) *error = "not a readable PNG: " + path + " (" + image.message + ")";
        png_image_free(&image);
        return false;
    }
    const uint32_t width = image.width, height = image.height;
    // The size is checked from the header, before the pixel buffer is allocated: a 5000x4000
    // picture of 20 M pixels is refused.
    if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height > kMaxScenePixels) {
        png_image_free(&image);
        if (error)
            *error = "PNG scene " + path + " is " + std::to_string(width) + "x" + std::to_string(height) +
                     "; a scene has at most 4096x4096 pixels";
        return false;
    }
    // Asking for plain RGB has libpng convert grey and palette images, so every load gives three
    // bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which is the layout PNG_IMAGE_SIZE sized the
    // buffer for.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        if (error) *error = "not a readable PNG: " + path + " (" + image.message + ")";
        png_image_free(&image);
        return false;
    }
    float lut[256];
    // A 256-entry table does one pow per code value instead of one per channel of every pixel.
    for (int i = 0; i < 256; ++i) lut[i] = static_cast<float>(SrgbToLinear(i / 255.0));
    out->resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = lut[rgb[i]];
    *w = width;
    *h = height;
    return true;
}

}  // namespace

bool SceneImage::load(const SceneConfig& config, std::string* error) {
    if (config.kind == SceneKind::Image) {
        uint32_t w = 0, h = 0;
        std::vector<float> px;
        // A failed load returns before any member changes, so the previous scene stays in force.
        if (!LoadPng(config.imagePath, &w, &h, &px, error)) return false;
        width_ = w;
        height_ = h;
        pixels_ = std::move(px);
    } else {
        pixels_.clear();
    }
    kind_ = config.kind;
    flat_ = config.flatReflectance;
    return true;
}

void SceneImage::sample(double u, double v, float rgb[3]) const {
    // u wraps around (1.25 becomes 0.25), so a scene that moves sideways repeats; v is clamped
    // below 1 so that its row index never reaches the height.
    u -= std::floor(u);
    v = std::clamp(v, 0.0, 0.999999);
    switch (kind_) {
    case SceneKind::Flat: rgb[0] = rgb[1] = rgb[2] = static_cast<float>(flat_); return;
    case SceneKind::Chart: Chart(u, v, rgb); return;
    case SceneKind::Image: {
        // min guards against u * width rounding up to width itself.
        const uint32_t x = std::min(width_ - 1, static_cast<uint32_t>(u * width_));
        const uint32_t y = std::min(height_ - 1, static_cast<uint32_t>(v * height_));
        const float* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 3];
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
        return;
    }
    }
}

void IlluminantResponse(const SceneConfig& light, const double wavelengthNm[3], double rgb[3]) {
    // Each channel's value is Planck's law at its wavelength divided by the same at daylight, so
    // daylight gives 1 for every channel.
    const double kelvin = std::clamp(light.colourTemperature, 1500.0, 15000.0);
    auto planck = [](double lambdaNm, double t) {
        const double l = lambdaNm * 1e-9;
        return 1.0 / (std::pow(l, 5) * (std::exp(1.4388e-2 / (l * t)) - 1.0));
    };
    for (int c = 0; c < 3; ++c) rgb[c] = planck(wavelengthNm[c], kelvin) / planck(wavelengthNm[c], kDaylightKelvin);
    // The same illuminance: a tube's green excess takes its share from red and blue.
    const double green = light.lamp == LampKind::Fluorescent ? 1.0 + std::clamp(light.greenExcess, -0.5, 1.0) : 1.0;
    // Dividing by green normalises green to 1, and a fluorescent green excess lowers red and blue
    // further: an excess of 0.2 leaves them at 1/1.2 of their share.
    rgb[0] /= rgb[1] * green;
    rgb[2] /= rgb[1] * green;
    rgb[1] = 1.0;
}

// 65536 normal deviates are drawn once from the seed; render picks them by 16-bit index instead of
// drawing a fresh one per sample.
FrameRenderer::FrameRenderer(uint64_t seed) : seed_(seed) {
    normals_.resize(1 << 16);
    std::mt19937_64 gen(Mix(seed, 0x4E4F495345ull));
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (auto& x : normals_) x = n(gen);
    image_.load(scene_, nullptr);
}

bool FrameRenderer::setScene(const SceneConfig& scene, std::string* error) {
    // The image is reloaded only when what it depends on changed; changes to light, noise or
    // defect settings do not decode the PNG again.
    const bool reload = scene.kind != scene_.kind || scene.imagePath != scene_.imagePath ||
                        scene.flatReflectance != scene_.flatReflectance;
    // On a failed load scene_ keeps its old value, so the renderer goes on drawing the previous
    // scene.
    if (reload && !image_.load(scene, error)) return false;
    scene_ = scene;
    // A new version makes the cached base stale; zeroing defectsFor_ makes the next render place
    // hot and dead pixels again with the new scene's counts.
    ++sceneVersion_;
    defectsFor_ = 0;
    return true;
}

namespace {
// Packs every response input into one array for the cache key: 3 channel gains, 3 wavelengths, 9
// crosstalk weights and the overlap.
std::array<double, 16> ResponseOf(const ExposureParams& p) {
    std::array<double, 16> r{};
    r[15] = p.overlap;
    for (int c = 0; c < 3; ++c) {
        r[c] = p.channel[c];
        r[3 + c] = p.wavelength[c];
        for (int k = 0; k < 3; ++k) r[6 + c * 3 + k] = p.crosstalk[c][k];
    }
    return r;
}
}  // namespace

void FrameRenderer::rebuildBase(const ExposureParams& p, double motionOffset) {
    base_.resize(static_cast<size_t>(p.width) * p.height);
    double illum[3];
    IlluminantResponse(scene_, p.wavelength, illum);
    // Array sizes of at least 1 avoid division by zero. Falloff is measured from the array's
    // centre, not the window's, so a cropped window keeps its place in the vignette.
    const double aw = std::max<uint32_t>(p.arrayWidth, 1), ah = std::max<uint32_t>(p.arrayHeight, 1);
    const double cx = aw / 2.0, cy = ah / 2.0, rmax2 = cx * cx + cy * cy;
    SampleScene(image_, {p.width, p.height, p.originX, p.originY, aw, ah, p.mirror, p.flip, motionOffset}, p.lens,
                &seen_);
    for (uint32_t y = 0; y < p.height; ++y) {
        const double ay = p.originY + y + 0.5;
        for (uint32_t x = 0; x < p.width; ++x) {
            const double ax = p.originX + x + 0.5;
            const float* rgb = &seen_[(static_cast<size_t>(y) * p.width + x) * 3];
            const int c = ChannelAt(x, y);
            // The filters' overlap: part of every channel is the scene's luma (the driver's luma
            // weights), whatever its colour; the crosstalk mixes the rest (its rows sum to 1).
            const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
            const double mixed = p.crosstalk[c][0] * rgb[0] + p.crosstalk[c][1] * rgb[1] + p.crosstalk[c][2] * rgb[2];
            // With overlap 0.3, 70 % of a sample follows its channel's crosstalk mix and 30 %
            // follows the luma.
            const double seen = p.channel[c] * ((1.0 - p.overlap) * mixed + p.overlap * luma);
            // r2 is 0 at the array's centre and 1 at its corners, so a falloff of 0.3 leaves 70 %
            // of the light in the corners.
            const double r2 = ((ax - cx) * (ax - cx) + (ay - cy) * (ay - cy)) / rmax2;
            const double falloff = 1.0 - scene_.lensFalloff * r2;
            base_[static_cast<size_t>(y) * p.width + x] = static_cast<float>(seen * illum[c] * falloff);
        }
    }
    key_ = Key{p.width, p.height, p.originX, p.originY, p.arrayWidth, p.arrayHeight, ResponseOf(p), p.mirror, p.flip,
               motionOffset, sceneVersion_};
    lensOfBase_ = p.lens;
}

double FrameRenderer::lineExposure(const ExposureParams& p, uint32_t y) const {
    // Rolling shutter: line y ends its exposure at readoutStart + y lineTime, and started
    // shutterLines lines earlier.
    const double t2 = p.readoutStart + y * p.lineTime;
    const double T = p.shutterLines * p.lineTime;
    const double t1 = t2 - T;
    if (scene_.mainsHz <= 0) return T;
    // Lamp intensity (1 - d) + 2 d sin^2(2 pi f t): mean 1, period one half-period of the mains.
    const double d = std::clamp(scene_.flickerDepth, 0.0, 1.0);
    const double w = 4.0 * kPi * scene_.mainsHz;
    // Integrates the lamp, 1 - d cos(wt) with w = 4 pi f, over [t1, t2]. A shutter that spans
    // whole half-periods of the mains gets exactly T; any other length leaves bands that move with
    // the line's time.
    return T - d * (std::sin(w * t2) - std::sin(w * t1)) / w;
}

void FrameRenderer::render(const ExposureParams& p, uint8_t* out) {
    if (p.width == 0 || p.height == 0) return;
    // The motion is a fraction of the array's width at readoutStart, so while the scene moves the
    // cache key changes every frame and the base is rebuilt.
    const double motion =
        scene_.motionPixelsPerSecond != 0 ? scene_.motionPixelsPerSecond * p.readoutStart / std::max<uint32_t>(p.arrayWidth, 1) : 0.0;
    const Key want{p.width, p.height, p.originX, p.originY, p.arrayWidth, p.arrayHeight, ResponseOf(p), p.mirror, p.flip,
                   motion, sceneVersion_};
    if (!(want == key_) || !(p.lens == lensOfBase_)) rebuildBase(p, motion);

    // Defects are properties of the array, placed once per array size and seed.
    const uint32_t arrayKey = p.arrayWidth * 65537u + p.arrayHeight;
    // The array's size folded into one key; defects are placed again only when the array size
    // changes or setScene zeroed the key.
    if (defectsFor_ != arrayKey) {
        defectsFor_ = arrayKey;
        XorShift g{Mix(seed_, 0xDEFEC7)};
        const uint32_t n = p.arrayWidth * p.arrayHeight;
        hot_.clear();
        dead_.clear();
        // Positions are indices into the whole array, and an empty array places none.
        for (uint32_t i = 0; i < scene_.hotPixels && n; ++i) hot_.push_back(static_cast<uint32_t>(g.next() % n));
        for (uint32_t i = 0; i < scene_.deadPixels && n; ++i) dead_.push_back(static_cast<uint32_t>(g.next() % n));
    }

    const double black = p.blackLevel + 0.0;
    const double scale = scene_.lux * p.sensitivity * p.gain;
    const bool noisy = scene_.noise;
    // The variance of shot noise grows with the signal at 0.25 per code, times the gain; read
    // noise adds a fixed variance on top.
    const double shotPerCode = 0.25 * p.gain;  // variance of shot noise per code of signal
    const double read = scene_.readNoise * p.readNoise * p.gain;
    const double read2 = read * read;
    // A stream for each frame: rendering the same frame index again gives the same noise.
    XorShift rng{Mix(seed_, p.frameIndex + 1)};
    const float* table = normals_.data();
    for (uint32_t y = 0; y < p.height; ++y) {
        const float k = static_cast<float>(scale * lineExposure(p, y));
        const float* b = &base_[static_cast<size_t>(y) * p.width];
        uint8_t* o = out + static_cast<size_t>(y) * p.width;
        uint64_t bits = 0;
        int left = 0;
        for (uint32_t x = 0; x < p.width; ++x) {
            float v = b[x] * k;
            if (noisy) {
                // Each 64-bit draw gives four 16-bit indices into the normal table, one for each
                // of four samples.
                if (left == 0) {
                    bits = rng.next();
                    left = 4;
                }
                const float n = table[bits & 0xFFFF];
                bits >>= 16;
                --left;
                // Standard deviation sqrt(0.25 gain v + read^2): at gain 1, v 100 and no read
                // noise this is 5 codes. A negative v counts as 0 signal.
                v += n * std::sqrt(static_cast<float>(shotPerCode) * std::max(v, 0.0f) + static_cast<float>(read2));
            }
            v += static_cast<float>(black);
            // Rounds to the nearest code and saturates to 0..255.
            o[x] = static_cast<uint8_t>(v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<int>(v + 0.5f));
        }
    }
    auto place = [&](const std::vector<uint32_t>& list, uint8_t value) {
        for (uint32_t pos : list) {
            // Defects sit at array positions; shifted by the window's origin, those outside the
            // window are skipped.
            const uint32_t ax = pos % p.arrayWidth, ay = pos / p.arrayWidth;
            const int64_t x = static_cast<int64_t>(ax) - p.originX, y = static_cast<int64_t>(ay) - p.originY;
            if (x < 0 || y < 0) continue;
            if (x < p.width && y < p.height) out[static_cast<size_t>(y) * p.width + x] = value;
        }
    };
    place(hot_, 255);
    // Dead pixels read as the black level, not as 0.
    place(dead_, p.blackLevel);

    // Active edges are clamped to the frame; a right or bottom edge before the left or top edge
    // leaves an empty active area.
    const auto clip = [](int32_t v, uint32_t n) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, n)); };
    const uint32_t x0 = clip(p.activeLeft, p.width), x1 = std::max(x0, clip(p.activeRight, p.width));
    const uint32_t y0 = clip(p.activeTop, p.height), y1 = std::max(y0, clip(p.activeBottom, p.height));
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* o = out + static_cast<size_t>(y) * p.width;
        // After noise and defects, rows outside the active area and the columns left of activeLeft
        // or from activeRight on are set to the black level.
        if (y < y0 || y >= y1) {
            std::fill(o, o + p.width, p.blackLevel);
            continue;
        }
        std::fill(o, o + x0, p.blackLevel);
        std::fill(o + x1, o + p.width, p.blackLevel);
    }
}

}  // namespace sim
