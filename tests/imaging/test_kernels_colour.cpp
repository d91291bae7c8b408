// The kernels' arithmetic on coloured input, checked against values worked out by hand: a
// colour matrix with no symmetry, so that red and blue (or U and V) swapped, or the matrix
// taken by columns instead of rows, give other numbers; and the second green pass.
#include <gtest/gtest.h>

#include <algorithm>

#include "imaging/colour_matrix.h"
#include "test_kernels_support.h"

using namespace kerneltest;

namespace {

// Rows of the colour matrix (2048 = 1.0), each unlike the others and unlike its own transpose.
constexpr int16_t kY[3] = {600, 1200, 250};
constexpr int16_t kU[3] = {-300, -500, 800};
constexpr int16_t kV[3] = {900, -700, -200};

// A raw frame of one colour: every blue site 40, every green site 120, every red site 200
// (blue-green on even lines, green-red on odd lines, margins included).
std::vector<UCHAR> OneColourRaw(int w, int h, UCHAR red, UCHAR green, UCHAR blue) {
    const int stride = w + 8;
    std::vector<UCHAR> f(static_cast<size_t>(stride * (h + 4)));
    for (int line = 0; line < h + 4; ++line)
        for (int x = 0; x < stride; ++x)
            f[static_cast<size_t>(line * stride + x)] = line % 2 == 0 ? (x % 2 == 0 ? blue : green) : (x % 2 == 0 ? green : red);
    return f;
}

// The same colour as half-size RGB: per line w red, w green, w blue samples.
std::vector<UCHAR> OneColourHalf(int w, int h, UCHAR red, UCHAR green, UCHAR blue) {
    std::vector<UCHAR> f;
    for (int line = 0; line < h; ++line)
        for (UCHAR c : {red, green, blue}) f.insert(f.end(), static_cast<size_t>(w), c);
    return f;
}

// R 200, G 120, B 40 through the matrix above, term by term as ((c << 7) x K) >> 16:
//   Y: 234 + 281 + 19 = 534, >> 2 = 133
//   U: -118 - 118 + 62 = -174, (+ 3) >> 2 = -43, + 128 = 85  (I420: 4 x -174 = -696, (+ 15) >> 4 = -43)
//   V: 351 - 165 - 16 = 170, (+ 3) >> 2 = 43, + 128 = 171
// (the chroma shifts round up, so that grey stays at 128 after the products rounded down).
// With red and blue swapped Y would be 106; with the matrix transposed, 58; U and V swapped
// give 171 and 85.
constexpr int kWantY = 133, kWantU = 85, kWantV = 171;

TEST(KernelColour, OneColourThroughANonSymmetricMatrixGivesTheHandWorkedValues) {
    KernelLib lib;
    kernels::SetColourMatrix(lib.k(), kY, kU, kV);
    const int w = 32, h = 8;
    const auto raw = OneColourRaw(w, h, 200, 120, 40);
    const auto half = OneColourHalf(w, h, 200, 120, 40);
    for (const KernelEntry& k : AllKernels()) {
        for (ULONG cpu = 0; cpu < 3; ++cpu) {
            const Planes p = Split(k, RunKernel(lib, k, cpu, w, h, k.raw ? raw : half, 50), w, h);
            for (size_t i = 0; i < p.y.size(); ++i) ASSERT_EQ(p.y[i], kWantY) << k.name << " cpu " << cpu << " luma " << i;
            for (size_t i = 0; i < p.u.size(); ++i) {
                ASSERT_EQ(p.u[i], kWantU) << k.name << " cpu " << cpu << " chroma " << i;
                ASSERT_EQ(p.v[i], kWantV) << k.name << " cpu " << cpu << " chroma " << i;
            }
        }
    }
}

// A green site 20 above its neighbours on a grey field: its four red and blue neighbours are
// flat (20 is below T_g), so the second green pass replaces its green by the mean of theirs,
// (125 + 125 + 125 + 125) >> 2 = 125, and its luma comes out lower than where the pass is not
// run (the Alt kernels keep the measured 140). Away from it both agree.
TEST(KernelColour, SecondGreenPassReplacesAGreenWhoseNeighboursAreFlat) {
    KernelLib lib;
    LoadIdentityLevel(lib.k(), 0);
    const int w = 32, h = 8, stride = w + 8;
    std::vector<UCHAR> raw(static_cast<size_t>(stride * (h + 4)), 120);
    const int line = 2 + 3, column = 4 + 10;  // image (10, 3): odd line, even column: a green site
    raw[static_cast<size_t>(line * stride + column)] = 140;
    for (const auto& [full, alt] : {std::pair{"RawToI420", "RawToI420Alt"}, std::pair{"RawToYuy2", "RawToYuy2Alt"}}) {
        for (ULONG cpu = 0; cpu < 3; ++cpu) {
            const Planes withPass = Split(Find(full), RunKernel(lib, Find(full), cpu, w, h, raw), w, h);
            const Planes without = Split(Find(alt), RunKernel(lib, Find(alt), cpu, w, h, raw), w, h);
            const size_t site = static_cast<size_t>(3 * w + 10);
            EXPECT_LT(withPass.y[site], without.y[site]) << full << " cpu " << cpu;
            EXPECT_EQ(withPass.y[0], without.y[0]) << full << " cpu " << cpu;
        }
    }
}

// Y, U and V bytes of one colour through matrix rows, by the rules worked through above:
// products ((c << 7) x K) >> 16, sums, luma >> 2, chroma (+ 3) >> 2 around 128.
struct Yuv {
    int y, u, v;
};
Yuv ThroughRows(const int16_t* y, const int16_t* u, const int16_t* v, int r, int g, int b) {
    auto row = [&](const int16_t* k) { return ((r << 7) * k[0] >> 16) + ((g << 7) * k[1] >> 16) + ((b << 7) * k[2] >> 16); };
    auto chroma = [](int s) { return std::clamp((s + 3) >> 2, -128, 127) + 128; };
    return {std::clamp(row(y) >> 2, 0, 255), chroma(row(u)), chroma(row(v))};
}

TEST(KernelColour, HandWorkedValuesFollowFromTheRules) {
    const Yuv want = ThroughRows(kY, kU, kV, 200, 120, 40);
    EXPECT_EQ(want.y, kWantY);
    EXPECT_EQ(want.u, kWantU);
    EXPECT_EQ(want.v, kWantV);
}

// The saturation level selected for a frame is the matrix the kernels convert with: each level
// of a sensor matrix without symmetry gives the chroma its own bank row says, in every
// implementation.
TEST(KernelColour, SelectedSaturationLevelIsWhatTheKernelsUse) {
    KernelLib lib;
    const colour::SensorMatrix sensor{{{2300, -150, -100}, {-200, 2250, -50}, {-60, -240, 2350}}};
    ASSERT_EQ(KV_BuildColourMatrices(lib.bench.handle(), &lib.bench.block, 0, 6, 6, sensor), 1);
    const int w = 32, h = 8;
    const auto raw = OneColourRaw(w, h, 200, 120, 40);
    std::vector<int> chromaSeen;
    for (LONG level : {0, 4, 10}) {
        ASSERT_EQ(KV_SelectColour(lib.bench.handle(), &lib.bench.block, level, 0), 1);
        const colour::Level& bank = colour::State(lib.bench.handle(), &lib.bench.block)->Bank[static_cast<size_t>(level)];
        const Yuv want = ThroughRows(bank.Y.data(), bank.U.data(), bank.V.data(), 200, 120, 40);
        for (const char* name : {"RawToI420", "RawToYuy2"}) {
            for (ULONG cpu = 0; cpu < 3; ++cpu) {
                const Planes p = Split(Find(name), RunKernel(lib, Find(name), cpu, w, h, raw), w, h);
                EXPECT_EQ(p.y[0], want.y) << name << " level " << level << " cpu " << cpu;
                EXPECT_EQ(p.u[0], want.u) << name << " level " << level << " cpu " << cpu;
                EXPECT_EQ(p.v[0], want.v) << name << " level " << level << " cpu " << cpu;
            }
        }
        chromaSeen.push_back(want.u);
    }
    // The levels differ in what they give, or the check above would not tell them apart.
    EXPECT_NE(chromaSeen[0], chromaSeen[1]);
    EXPECT_NE(chromaSeen[1], chromaSeen[2]);
}

}  // namespace
