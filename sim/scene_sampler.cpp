#include "sim/scene_sampler.h"

#include <algorithm>
#include <cmath>

#include "sim/renderer.h"

namespace sim {

namespace {

// Points of the scene taken per sample along each axis. A spread of a third of a sample still
// comes through; edges land on a grid of a third of a sample, which the kernel allows for.
constexpr int kSub = 2;

// The spread along one axis together with the sample's square, as weights on the points of
// kSub-per-sample rows or columns: point j lies at first + j points from the first point of the
// sample it weighs. The spread of a point is the product of the row's and the column's (so the
// transfer along either axis is exactly the closed form of the mix).
struct Kernel {
    int first = 0;
    int radius = 0;  // samples reached on either side
    std::vector<float> weights;
};

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

Kernel MakeKernel(const PointSpread& spread) {
    // Taking the scene at points kSub to a sample quantises where an edge falls to 1 / kSub of a
    // sample, which spreads like a square of that width (variance h^2 / 12): that much is left
    // out of each Gaussian so that the sum has the intended spread.
    const double h = 1.0 / kSub;
    auto reduced = [&](double sigma) { return std::sqrt(std::max(0.0, sigma * sigma - h * h / 12)); };
    const double core = reduced(spread.core), wide = reduced(spread.wide), share = spread.wideShare;
    // Within a sample's square plus 3.5 standard deviations lies all but 1e-3 of the light.
    Kernel k;
    k.radius = static_cast<int>(std::ceil(0.5 + 3.5 * std::max(core, share > 0 ? wide : 0.0)));
    k.first = -k.radius * kSub;
    const int n = (2 * k.radius + 1) * kSub;
    k.weights.resize(static_cast<size_t>(n));
    auto part = [](double t, double s) {
        return s > 0 ? Phi((t + 0.5) / s) - Phi((t - 0.5) / s) : (std::abs(t) < 0.5 ? 1.0 : 0.0);
    };
    double sum = 0;
    for (int j = 0; j < n; ++j) {
        const double t = (k.first + j + 0.5) / kSub - 0.5;  // from the sample's centre
        const double w = (1 - share) * part(t, core) + share * part(t, wide);
        k.weights[static_cast<size_t>(j)] = static_cast<float>(w);
        sum += w;
    }
    for (float& w : k.weights) w = static_cast<float>(w / sum);
    return k;
}

// out[0, n) += weight x in[0, n), n a whole number of blocks (so the loop vectorises as it is).
constexpr size_t kBlock = 8;
void Accumulate(float* __restrict out, const float* __restrict in, float weight, size_t n) {
    for (size_t x = 0; x < n; x += kBlock)
        for (size_t l = 0; l < kBlock; ++l) out[x + l] += weight * in[x + l];
}

void PointSamples(const SceneImage& scene, const SampleWindow& win, std::vector<float>* rgb) {
    for (uint32_t y = 0; y < win.height; ++y) {
        double v = (win.originY + y + 0.5) / win.fieldHeight;
        if (win.flip) v = 1.0 - v;
        for (uint32_t x = 0; x < win.width; ++x) {
            double u = (win.originX + x + 0.5) / win.fieldWidth;
            if (win.mirror) u = 1.0 - u;
            scene.sample(u + win.shift, v, &(*rgb)[(static_cast<size_t>(y) * win.width + x) * 3]);
        }
    }
}

}  // namespace

void SampleScene(const SceneImage& scene, const SampleWindow& win, const PointSpread& spread,
                 std::vector<float>* rgb) {
    const size_t w = win.width, h = win.height;
    rgb->assign(w * h * 3, 0.0f);
    if (w == 0 || h == 0) return;
    if (spread.none()) {
        PointSamples(scene, win, rgb);
        return;
    }
    const Kernel k = MakeKernel(spread);
    const int reach = k.radius;

    // Points of the scene over the window and `reach` samples beyond it on every side.
    const int64_t pointsX = (static_cast<int64_t>(w) + 2 * reach) * kSub;
    const int64_t pointsY = (static_cast<int64_t>(h) + 2 * reach) * kSub;
    std::vector<double> us(static_cast<size_t>(pointsX)), vs(static_cast<size_t>(pointsY));
    for (int64_t i = 0; i < pointsX; ++i) {
        const double at = win.originX - reach + (i + 0.5) / kSub;
        us[static_cast<size_t>(i)] = (win.mirror ? 1.0 - at / win.fieldWidth : at / win.fieldWidth) + win.shift;
    }
    for (int64_t i = 0; i < pointsY; ++i) {
        const double at = win.originY - reach + (i + 0.5) / kSub;
        vs[static_cast<size_t>(i)] = win.flip ? 1.0 - at / win.fieldHeight : at / win.fieldHeight;
    }

    // Rows of points spread along the row, one plane per colour, in a ring just deep enough for
    // one line of samples to be spread down its columns. The points of a row are kept as kSub
    // phases (point m * kSub + q in phase q at m), so that every tap runs over whole rows.
    const int64_t ringRows = (2 * reach + 1) * kSub;
    const size_t rowLength = (w + kBlock - 1) / kBlock * kBlock;
    const size_t phaseLength = rowLength + 2 * static_cast<size_t>(reach);
    std::vector<float> ring(static_cast<size_t>(ringRows) * 3 * rowLength);
    auto ringRow = [&](int64_t pointRow, int c) {
        return &ring[(static_cast<size_t>(pointRow % ringRows) * 3 + static_cast<size_t>(c)) * rowLength];
    };
    std::vector<float> phases(3 * kSub * phaseLength);
    auto phase = [&](int c, int q) { return &phases[(static_cast<size_t>(c) * kSub + static_cast<size_t>(q)) * phaseLength]; };
    const size_t taps = k.weights.size();
    auto spreadRow = [&](int64_t r) {
        const double v = vs[static_cast<size_t>(r)];
        float point[3];
        for (int64_t i = 0; i < pointsX; ++i) {
            scene.sample(us[static_cast<size_t>(i)], v, point);
            const size_t m = static_cast<size_t>(i / kSub);
            const int q = static_cast<int>(i % kSub);
            for (int c = 0; c < 3; ++c) phase(c, q)[m] = point[c];
        }
        // Tap j of sample x is point x * kSub + j (k.first = -reach * kSub).
        for (int c = 0; c < 3; ++c) {
            float* out = ringRow(r, c);
            std::fill(out, out + rowLength, 0.0f);
            for (size_t j = 0; j < taps; ++j)
                Accumulate(out, phase(c, static_cast<int>(j % kSub)) + j / kSub, k.weights[j], rowLength);
        }
    };
    std::vector<float> line(rowLength);
    int64_t nextRow = 0;
    for (size_t y = 0; y < h; ++y) {
        // The points of sample line y begin at row (y + reach) * kSub; the kernel reaches `reach`
        // samples either side.
        const int64_t lastNeeded = (static_cast<int64_t>(y) + 2 * reach + 1) * kSub - 1;
        for (; nextRow <= lastNeeded; ++nextRow) spreadRow(nextRow);
        const int64_t top = static_cast<int64_t>(y) * kSub;
        for (int c = 0; c < 3; ++c) {
            std::fill(line.begin(), line.end(), 0.0f);
            for (size_t j = 0; j < taps; ++j) Accumulate(line.data(), ringRow(top + static_cast<int64_t>(j), c), k.weights[j], rowLength);
            float* out = &(*rgb)[y * w * 3 + static_cast<size_t>(c)];
            for (size_t x = 0; x < w; ++x) out[x * 3] = line[x];
        }
    }
}

}  // namespace sim
