// Shared pieces of the table, scaler and effect tests: a library context made by KV_Initialize,
// exactly sized frames (so that AddressSanitizer catches any byte read or written past them) and
// frame makers.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/library.h"
#include "imaging/scale/frame_layout.h"
#include "support/lib_fake_device.h"

namespace scaletest {

using Frame = std::vector<UCHAR>;

class Lib {
public:
    Lib() { KV_Initialize(bench.handle(), &bench.block); }
    LibBlock* block() { return &bench.block; }
    LibContext* ctx() { return bench.context(); }
    LibConfig* config() { return bench.config(); }
    void cpu(ULONG type) { bench.config()->CpuType = type; }
    testsupport::LibBench bench;
};

inline Frame Random(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    Frame f(bytes);
    for (auto& b : f) b = static_cast<UCHAR>(rng());
    return f;
}

inline Frame Flat(size_t bytes, UCHAR v) { return Frame(bytes, v); }

// A raw Bayer frame (with margins) of a simple scene: a grey ramp, a colour bar, a bright disc
// and a sharp black-and-white edge, so that every stage has structure to work on.
inline Frame BayerChart(size_t w, size_t h) {
    const size_t s = w + 8, lines = h + 4;
    Frame raw(s * lines);
    for (size_t Y = 0; Y < lines; ++Y) {
        for (size_t X = 0; X < s; ++X) {
            const double x = (static_cast<double>(X) - 4) / w, y = (static_cast<double>(Y) - 2) / h;
            double r = 0.2 + 0.6 * x, g = 0.2 + 0.6 * x, b = 0.2 + 0.6 * x;
            if (y > 0.6) {  // colour bars
                const int bar = static_cast<int>(x * 6);
                r = (bar & 1) ? 0.9 : 0.1;
                g = (bar & 2) ? 0.9 : 0.1;
                b = (bar & 4) ? 0.9 : 0.1;
            }
            const double dx = x - 0.7, dy = y - 0.3;
            if (dx * dx + dy * dy < 0.02) r = g = b = 0.95;
            if (x > 0.15 && x < 0.3 && y > 0.1 && y < 0.5) r = g = b = (x < 0.22 ? 0.05 : 0.95);
            const bool evenLine = (Y & 1) == 0, evenCol = (X & 1) == 0;
            const double v = evenLine ? (evenCol ? b : g) : (evenCol ? g : r);
            raw[Y * s + X] = static_cast<UCHAR>(v * 255 + 0.5);
        }
    }
    return raw;
}

}  // namespace scaletest
