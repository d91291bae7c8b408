// Exposure statistics: the 8 x 8 window grid, one handler per sensor frame size.
#include "imaging/statistics/bayer_sums.h"
#include "imaging/statistics/statistics.h"

namespace {

// How a handler turns a window's sums into its means and weights the windows.
struct Layout {
    ULONG frameWidth;       // samples per line of the image area
    ULONG windowWidth;      // samples
    ULONG windowLines;      // 0: one eighth of the sensor height
    bool shifted;           // sums shifted (below) rather than divided into true means
    int shiftB, shiftG, shiftR;
    LONG wB, wG, wR;        // luma weights
    int lumaShift;
    bool scale300;          // weighted means times 256 / (total weight x 300), else / total weight
};

constexpr Layout k320{320, 40, 30, true, 8, 9, 8, 99, 512, 263, 10, true};
constexpr Layout k640{640, 80, 60, true, 10, 11, 10, 100, 513, 261, 10, true};
constexpr Layout k800{800, 100, 74, false, 0, 0, 0, 113, 586, 301, 11, false};
constexpr Layout k1024{1024, 128, 96, false, 0, 0, 0, 113, 586, 301, 11, false};
constexpr Layout k1280{1280, 160, 0, false, 0, 0, 0, 113, 586, 301, 10, false};
constexpr Layout k1600{1600, 200, 150, false, 0, 0, 0, 113, 586, 301, 10, false};

int Measure(const Layout& l, LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !raw) return 0;
    if (!gains) gains = ctx->Gains;
    const LibConfig* c = ctx->Config;
    SensorOps* ops = ctx->Ops;
    const ULONG lines = l.windowLines ? l.windowLines : c->SensorHeight / 8;
    if (lines == 0) return 0;
    const size_t stride = size_t{l.frameWidth} + 8;
    const uint64_t area = uint64_t{l.windowWidth} * lines;

    uint64_t sumY = 0;
    for (size_t row = 0; row < 8; ++row) {
        stats::PairSums evenLines[8], oddLines[8];  // (blue, green) and (green, red) per window
        for (size_t k = 0; k < lines; ++k) {
            const size_t y = 2 + row * lines + k;
            const UCHAR* line = raw + y * stride + 4;
            for (size_t col = 0; col < 8; ++col)
                stats::AddRun(line + col * l.windowWidth, l.windowWidth, (y & 1) ? oddLines[col] : evenLines[col]);
        }
        for (size_t col = 0; col < 8; ++col) {
            const uint64_t sb = evenLines[col].even, sr = oddLines[col].odd;
            const uint64_t sg = evenLines[col].odd + oddLines[col].even;
            LONG B, G, R;
            if (l.shifted) {
                B = static_cast<LONG>(sb >> l.shiftB);
                G = static_cast<LONG>(sg >> l.shiftG);
                R = static_cast<LONG>(sr >> l.shiftR);
            } else {
                B = static_cast<LONG>(4 * sb / area);
                G = static_cast<LONG>(2 * sg / area);
                R = static_cast<LONG>(4 * sr / area);
            }
            const size_t i = row * 8 + col;
            gains->AeWinB[i] = B;
            gains->AeWinG[i] = G;
            gains->AeWinR[i] = R;
            const LONG y = (B * l.wB + G * l.wG + R * l.wR) >> l.lumaShift;
            gains->AeWinLuma[i] = y;
            sumY += static_cast<uint64_t>(y);
        }
    }
    ops->MeanWindowLuma = static_cast<ULONG>(sumY >> 6);

    // Backlight compensation comes from an application control and may be any 32-bit value:
    // the weights and their products are 64-bit. A grid with no weight at all (tables not yet
    // prepared, or a compensation of 0 with no window at weight 1) counts every window once.
    uint64_t weights[64], total = 0;
    for (size_t i = 0; i < 64; ++i) {
        const ULONG a = ops->AeWeight[i];
        weights[i] = a == 1 ? 48 : uint64_t{a} * c->BacklightComp;
        total += weights[i];
    }
    if (total == 0) {
        for (auto& w : weights) w = 1;
        total = 64;
    }
    uint64_t wr = 0, wg = 0, wb = 0;
    for (size_t i = 0; i < 64; ++i) {
        wr += weights[i] * static_cast<ULONG>(gains->AeWinR[i]);
        wg += weights[i] * static_cast<ULONG>(gains->AeWinG[i]);
        wb += weights[i] * static_cast<ULONG>(gains->AeWinB[i]);
    }
    // Window means stay below 2^12 and weights below 2^34, so the weighted sums fit in 64 bits;
    // the product with 256 and the divisor with 300 are formed in 128.
    auto mean = [&](uint64_t s) -> LONG {
        if (l.scale300) {
            const unsigned __int128 num = static_cast<unsigned __int128>(s) * 256;
            const unsigned __int128 den = static_cast<unsigned __int128>(total) * 300;
            return static_cast<LONG>(num / den);
        }
        return static_cast<LONG>(s / total);
    };
    gains->AeMeanR = mean(wr);
    gains->AeMeanG = mean(wg);
    gains->AeMeanB = mean(wb);
    return 1;
}

}  // namespace

int KV_AeStats320(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(k320, h, b, g, raw); }
int KV_AeStats640(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(k640, h, b, g, raw); }
int KV_AeStats800(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(k800, h, b, g, raw); }
int KV_AeStats1024(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(k1024, h, b, g, raw); }
int KV_AeStats1280(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(k1280, h, b, g, raw); }
int KV_AeStats1600(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(k1600, h, b, g, raw); }
