// The three implementations of every kernel give the same bytes: random and structured frames,
// every kernel and flag, several sizes, thresholds, strengths and colour matrices (including
// coefficients that drive the saturating sums to their limits).
#include <gtest/gtest.h>

#include "test_kernels_support.h"

using namespace kerneltest;

namespace {

// One frame size in pixels to run every kernel at.
struct Size {
    int w, h;
};

// tg and ts go to the green and sharpening thresholds, and sharpness is the strength passed to
// each run. strongMatrix picks a random full-range colour matrix instead of an identity level.
struct Setting {
    const char* name;
    LONG tg, ts, sharpness;
    bool strongMatrix;
};

constexpr Setting kSettings[] = {
    {"defaults", 48, 64, 0, false},
    {"sharp", 48, 64, 40, false},
    {"wrapping-strength", 4, 0, 127, false},
    {"negative-strength", 511, 10, -90, true},
    {"huge-strength", 0, 3, 32767, true},
    // Where the vector code changes how it forms the sharpening product.
    {"strength-63", 48, 20, 63, false},
    {"strength-511", 40, 8, 511, false},
    {"strength-minus-512", 32, 8, -512, false},
};

// The coefficients span the whole int16 range, from -32768 to 32767, with the first diagonal entry
// at the maximum and the centre entry at the minimum. The matrix is loaded once before the three
// runs, so all implementations see the same coefficients.
void LoadStrongMatrix(kernels::KernelConstants& k, uint32_t seed) {
    std::mt19937 rng(seed);
    int16_t m[9];
    for (auto& c : m) c = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    m[0] = 32767;
    m[4] = -32768;
    kernels::SetColourMatrix(k, m, m + 3, m + 6);
}

class KernelCompare : public ::testing::TestWithParam<size_t> {};

// The seed advances for every size, pattern, setting and mode, so each combination gets its own
// frame. Mode 1 is tried only for kernels with padded YUY2 output.
TEST_P(KernelCompare, ImplementationsGiveTheSameBytes) {
    const KernelEntry& k = AllKernels()[GetParam()];
    KernelLib lib;
    const Size sizes[] = {{16, 2}, {32, 4}, {48, 8}, {176, 144}, {320, 240}, {640, 480}};
    const Pattern patterns[] = {Pattern::Random, Pattern::Blocks, Pattern::Extremes, Pattern::Gradient};
    uint32_t seed = 1;
    for (const Size& s : sizes) {
        for (const Pattern p : patterns) {
            for (const Setting& st : kSettings) {
                for (ULONG mode : {0u, 1u}) {
                    if (mode == 1 && k.output != KernelOutput::PaddedYuy2) continue;
                    ++seed;
                    // Raw sources have a stride of w + 8 and half-size RGB sources have a stride
                    // of 3w.
                    const auto src = MakeFrame(SourceBytes(k, s.w, s.h), p, seed, k.raw ? s.w + 8 : 3 * s.w);
                    const size_t outBytes = KV_KernelOutputBytes(k.output, s.w, s.h, mode);
                    kernels::SetGreenThreshold(lib.k(), st.tg);
                    kernels::SetSharpenThreshold(lib.k(), st.ts);
                    if (st.strongMatrix)
                        LoadStrongMatrix(lib.k(), seed);
                    else
                        LoadIdentityLevel(lib.k(), static_cast<int>(seed % 11));
                    std::vector<UCHAR> out[3];
                    for (ULONG cpu = 0; cpu < 3; ++cpu) {
                        // Each output carries 64 guard bytes of 0xA5 after its expected size, and
                        // a write past the output changes them.
                        out[cpu].assign(outBytes + 64, 0xA5);
                        ASSERT_EQ(lib.Run(k, cpu, s.w, s.h, out[cpu].data(), src.data(), mode, st.sharpness), 1);
                        for (size_t i = outBytes; i < outBytes + 64; ++i)
                            ASSERT_EQ(out[cpu][i], 0xA5) << "wrote past the output, cpu " << cpu;
                    }
                    // The third implementation is the reference. Both vectors have the same size
                    // and differ, so the scan stops at the first differing byte. FAIL() is fatal
                    // and ends the test at the first mismatch.
                    for (ULONG cpu = 0; cpu < 2; ++cpu) {
                        if (out[cpu] == out[2]) continue;
                        size_t i = 0;
                        while (out[cpu][i] == out[2][i]) ++i;
                        FAIL() << k.name << " " << s.w << "x" << s.h << " pattern " << static_cast<int>(p) << " "
                               << st.name << " mode " << mode << ": cpu " << cpu << " differs from portable at byte "
                               << i << " (" << int(out[cpu][i]) << " vs " << int(out[2][i]) << ")";
                    }
                }
            }
        }
    }
}

// Parameters 0..15 index AllKernels(), so it must hold at least 16 entries. Each instance is named
// after its kernel.
INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelCompare, ::testing::Range<size_t>(0, 16),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(AllKernels()[i.param].name); });

// The largest frames (large buffer set), once per kernel with a random frame.
TEST(KernelCompareLarge, EveryKernelAt1600x1200) {
    KernelLib lib;
    uint32_t seed = 99;
    for (const KernelEntry& k : AllKernels()) {
        const auto src = MakeFrame(SourceBytes(k, 1600, 1200), Pattern::Blocks, ++seed, k.raw ? 1608 : 4800);
        const size_t outBytes = KV_KernelOutputBytes(k.output, 1600, 1200);
        std::vector<UCHAR> out[3];
        for (ULONG cpu = 0; cpu < 3; ++cpu) {
            out[cpu].assign(outBytes, 0);
            // The return value is not checked here, and the whole outputs are compared without
            // guard bytes.
            lib.Run(k, cpu, 1600, 1200, out[cpu].data(), src.data(), 0, 30);
        }
        EXPECT_TRUE(out[0] == out[2]) << k.name << " cpu 0";
        EXPECT_TRUE(out[1] == out[2]) << k.name << " cpu 1";
    }
}

// Neither the source nor the destination is touched outside its bytes: both sit against
// inaccessible pages, at the front and at the back.
TEST(KernelBounds, NothingOutsideSourceOrDestination) {
    KernelLib lib;
    for (const KernelEntry& k : AllKernels()) {
        for (bool back : {false, true}) {
            for (ULONG mode : {0u, 1u}) {
                const int w = 64, h = 6;
                const size_t srcBytes = SourceBytes(k, w, h);
                // The back flag places each buffer against an inaccessible page at its end or at
                // its start, so any access outside it faults.
                FencedBuffer src(srcBytes, back), dst(KV_KernelOutputBytes(k.output, w, h, mode), back);
                const auto frame = MakeFrame(srcBytes, Pattern::Random, 7);
                std::memcpy(src.data(), frame.data(), srcBytes);
                for (ULONG cpu = 0; cpu < 3; ++cpu) EXPECT_EQ(lib.Run(k, cpu, w, h, dst.data(), src.data(), mode, 20), 1);
            }
        }
    }
}

}  // namespace
