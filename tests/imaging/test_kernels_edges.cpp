// The kernels' edge cases: grey stays grey, edges are followed, thresholds are strict, the
// sharpening limits, flipped line order, and the CpuType that does nothing.
#include <gtest/gtest.h>

#include "imaging/kernels/kernel_engine.h"
#include "test_kernels_support.h"

using namespace kerneltest;

namespace {

// Every grey level through every kernel, every saturation level of the identity matrix and every
// implementation: constant luma and chroma of exactly 128 in both formats.
TEST(KernelGrey, EveryLevelGivesNeutralChroma) {
    KernelLib lib;
    const int w = 32, h = 4;
    for (int level = 0; level <= 10; ++level) {
        LoadIdentityLevel(lib.k(), level);
        for (const KernelEntry& k : AllKernels()) {
            for (int grey = 0; grey < 256; ++grey) {
                const auto src = MakeFrame(SourceBytes(k, w, h), Pattern::Flat, static_cast<uint32_t>(grey));
                for (ULONG cpu = 0; cpu < 3; ++cpu) {
                    const Planes p = Split(k, RunKernel(lib, k, cpu, w, h, src, 50), w, h);
                    for (int y : p.y) ASSERT_EQ(y, p.y[0]) << k.name << " grey " << grey;
                    for (size_t i = 0; i < p.u.size(); ++i) {
                        ASSERT_EQ(p.u[i], 128) << k.name << " grey " << grey << " level " << level << " cpu " << cpu;
                        ASSERT_EQ(p.v[i], 128) << k.name << " grey " << grey << " level " << level << " cpu " << cpu;
                    }
                }
            }
        }
    }
}

// A one-sample-wide bright vertical line: the greens on it come from above and below, not from
// the dark sides, so the line stays a clean grey line (sharpening off).
TEST(KernelEdges, VerticalLineIsInterpolatedAlongItself) {
    KernelLib lib;
    LoadIdentityLevel(lib.k(), 0);
    const int w = 32, h = 8, stride = w + 8;
    const int col = 4 + 11;  // an image column
    std::vector<UCHAR> src(static_cast<size_t>(stride * (h + 4)), 50);
    for (int L = 0; L < h + 4; ++L) src[static_cast<size_t>(L * stride + col)] = 200;
    const std::vector<UCHAR> bright(src.size(), 200), dark(src.size(), 50);
    for (const char* name : {"RawToI420", "RawToI420Alt", "RawToYuy2", "RawToYuy2Pad"}) {
        const KernelEntry& k = Find(name);
        for (ULONG cpu = 0; cpu < 3; ++cpu) {
            const Planes p = Split(k, RunKernel(lib, k, cpu, w, h, src), w, h);
            const int yBright = Split(k, RunKernel(lib, k, cpu, w, h, bright), w, h).y[0];
            const int yDark = Split(k, RunKernel(lib, k, cpu, w, h, dark), w, h).y[0];
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(p.y[static_cast<size_t>(r * w + x)], x == col - 4 ? yBright : yDark)
                        << name << " cpu " << cpu << " at " << x << "," << r;
        }
    }
}

// The green rule itself on a 5 x 5 neighbourhood: a gradient equal to T_g is not flat, one below
// it is; a tie between the gradients takes the vertical pair.
TEST(KernelEdges, GreenThresholdIsStrict) {
    kernels::KernelConstants constants;
    kernels::ResetConstants(constants);
    const int w = 16, stride = w + 8;
    std::vector<UCHAR> frame(static_cast<size_t>(stride * 9), 100);
    const UCHAR* lines[11];
    for (int L = -1; L <= 9; ++L) lines[L + 1] = frame.data() + std::clamp(L, 0, 8) * stride;
    kernels::KernelView v;
    v.w = w;
    v.h = 4;
    v.rawLine = lines + 1;
    v.k = &constants;
    const int L = 4, x = 8;  // a blue site
    auto at = [&](int line, int col) -> UCHAR& { return frame[static_cast<size_t>(line * stride + col)]; };
    int flag = -1;
    kernels::SetGreenThreshold(constants, 48);
    at(L - 1, x) = 148;  // |G_up - G_down| = 48, horizontal gradient 0
    EXPECT_EQ(kernels::GreenAtSite(v, L, x, &flag), 100);  // horizontal pair
    EXPECT_EQ(flag, 0);
    at(L - 1, x) = 147;  // 47: flat
    EXPECT_EQ(kernels::GreenAtSite(v, L, x, &flag), (((147 + 100 + 1) >> 1) + 100 + 1) >> 1);
    EXPECT_EQ(flag, 1);
    at(L, x - 1) = 52;  // dV = 47 + 0, dH = 48: not flat; dH > dV takes the vertical pair
    EXPECT_EQ(kernels::GreenAtSite(v, L, x, &flag), (147 + 100 + 1) >> 1);
    EXPECT_EQ(flag, 0);
    at(L - 1, x) = 148;  // dV = 48 = dH: a tie takes the vertical pair
    EXPECT_EQ(kernels::GreenAtSite(v, L, x, &flag), (148 + 100 + 1) >> 1);
}

// With S = 0 the sharpened pair gives the unsharpened luma: the Alt kernel (no second green
// pass) equals the padded kernel (no sharpening) inside the image.
TEST(KernelSharpen, ZeroStrengthLeavesLumaUnsharpened) {
    KernelLib lib;
    LoadIdentityLevel(lib.k(), 3);
    kernels::SetSharpenThreshold(lib.k(), 0);
    const int w = 64, h = 16;
    for (auto [alt, pad] : {std::pair{"RawToI420Alt", "RawToI420Pad"}, std::pair{"RawToYuy2Alt", "RawToYuy2Pad"}}) {
        const auto src = MakeFrame(SourceBytes(Find(alt), w, h), Pattern::Random, 5);
        for (ULONG cpu = 0; cpu < 3; ++cpu) {
            const Planes a = Split(Find(alt), RunKernel(lib, Find(alt), cpu, w, h, src, 0), w, h);
            const Planes b = Split(Find(pad), RunKernel(lib, Find(pad), cpu, w, h, src, 0), w, h);
            EXPECT_EQ(a.y, b.y) << alt;
            EXPECT_EQ(a.u, b.u) << alt;
            const Planes s = Split(Find(alt), RunKernel(lib, Find(alt), cpu, w, h, src, 64), w, h);
            EXPECT_NE(s.y, b.y) << "a strength of 64 sharpens";
        }
    }
}

// One bright site in a flat field, half-size input: L at the site is 4 x the luma step. A
// threshold equal to |L| leaves it alone, one below sharpens it; a product beyond 16 bits
// saturates (bright stays bright) instead of wrapping into a dark spot.
TEST(KernelSharpen, ThresholdIsStrictAndProductSaturates) {
    KernelLib lib;
    LoadIdentityLevel(lib.k(), 0);
    const int w = 32, h = 8, sx = 9, sy = 3;
    const KernelEntry& k = Find("HalfToI420");
    auto frame = [&](UCHAR base, UCHAR spot) {
        std::vector<UCHAR> f(static_cast<size_t>(3 * w * h), base);
        for (int c = 0; c < 3; ++c) f[static_cast<size_t>(sy * 3 * w + c * w + sx)] = spot;
        return f;
    };
    for (ULONG cpu = 0; cpu < 3; ++cpu) {
        const int ya = Split(k, RunKernel(lib, k, cpu, w, h, frame(60, 60)), w, h).y[0];
        const int yb = Split(k, RunKernel(lib, k, cpu, w, h, frame(100, 100)), w, h).y[0];
        const int L = 4 * (yb - ya);
        const auto spot = frame(60, 100);
        kernels::SetSharpenThreshold(lib.k(), L);
        EXPECT_EQ(Split(k, RunKernel(lib, k, cpu, w, h, spot, 32), w, h).y[sy * w + sx], yb);
        kernels::SetSharpenThreshold(lib.k(), L - 1);
        EXPECT_EQ(Split(k, RunKernel(lib, k, cpu, w, h, spot, 32), w, h).y[sy * w + sx], std::min(255, yb + (L * 32 >> 7)));

        // L = 4 x (Y(255) - Y(0)) = 1016; 1016 x 40 = 40640 would wrap to -24896 (a dark spot).
        kernels::SetSharpenThreshold(lib.k(), 64);
        EXPECT_EQ(Split(k, RunKernel(lib, k, cpu, w, h, frame(0, 255), 40), w, h).y[sy * w + sx], 255);
    }
}

// A flipped kernel writes image line k into output line h - 1 - k (chroma lines likewise);
// everything else is the same.
TEST(KernelFlip, FlippedKernelsReverseTheLines) {
    KernelLib lib;
    LoadIdentityLevel(lib.k(), 5);
    const int w = 48, h = 10;
    for (size_t i = 0; i < AllKernels().size(); i += 2) {
        const KernelEntry& n = AllKernels()[i];
        const KernelEntry& f = AllKernels()[i + 1];
        ASSERT_TRUE(f.flip);
        const auto src = MakeFrame(SourceBytes(n, w, h), Pattern::Random, 11);
        for (ULONG cpu = 0; cpu < 3; ++cpu) {
            const Planes a = Split(n, RunKernel(lib, n, cpu, w, h, src, 30), w, h);
            const Planes b = Split(f, RunKernel(lib, f, cpu, w, h, src, 30), w, h);
            const bool yuy2 = n.output == KernelOutput::Yuy2 || n.output == KernelOutput::PaddedYuy2;
            const int chromaLines = yuy2 ? h : h / 2;
            const size_t chromaWidth = static_cast<size_t>(w / 2);
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(a.y[static_cast<size_t>(r * w + x)], b.y[static_cast<size_t>((h - 1 - r) * w + x)]) << n.name;
            for (int r = 0; r < chromaLines; ++r)
                for (size_t x = 0; x < chromaWidth; ++x) {
                    ASSERT_EQ(a.u[r * chromaWidth + x], b.u[(chromaLines - 1 - r) * chromaWidth + x]) << n.name;
                    ASSERT_EQ(a.v[r * chromaWidth + x], b.v[(chromaLines - 1 - r) * chromaWidth + x]) << n.name;
                }
        }
    }
}

// The padded layouts mirror the image into their margins.
TEST(KernelPadded, MarginsMirrorTheImage) {
    KernelLib lib;
    const int w = 32, h = 6;
    const KernelEntry& k = Find("RawToI420Pad");
    const auto src = MakeFrame(SourceBytes(k, w, h), Pattern::Random, 3);
    const auto out = RunKernel(lib, k, 0, w, h, src);
    auto Y = [&](int r, int x) { return out[static_cast<size_t>((r + 2) * (w + 8) + x + 4)]; };
    for (int r = -2; r < h + 2; ++r) {
        const int mr = r < 0 ? -r : r >= h ? 2 * (h - 1) - r : r;
        for (int x = -4; x < w + 4; ++x) {
            const int mx = x < 0 ? -x : x >= w ? 2 * (w - 1) - x : x;
            ASSERT_EQ(Y(r, x), Y(mr, mx)) << r << "," << x;
        }
    }
}

// CpuType 3 (or any value beyond 2) leaves the destination untouched; an empty library block
// makes the kernel return 0.
TEST(KernelDispatch, UnknownCpuTypeDoesNothing) {
    KernelLib lib;
    const int w = 32, h = 4;
    for (const KernelEntry& k : AllKernels()) {
        const auto src = MakeFrame(SourceBytes(k, w, h), Pattern::Random, 1);
        std::vector<UCHAR> out(KV_KernelOutputBytes(k.output, w, h), 0x5A);
        for (ULONG cpu : {3u, 7u, 0xFFFFFFFFu}) {
            EXPECT_EQ(lib.Run(k, cpu, w, h, out.data(), src.data()), 1);
            EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), static_cast<long>(out.size())) << k.name;
        }
        LibBlock empty{nullptr};
        EXPECT_EQ(k.fn(lib.bench.handle(), &empty, w, h, out.data(), src.data(), 0, 0, 0), 0);
    }
}

// Two cameras of different models at once: each context converts with its own thresholds,
// strength and matrix, whatever the other's frames set in between.
TEST(KernelConstants, EachContextConvertsWithItsOwn) {
    KernelLib a, b;
    const KernelEntry& k = Find("RawToI420");
    const int w = 64, h = 16;
    const auto src = MakeFrame(SourceBytes(k, w, h), Pattern::Random, 11);
    LoadIdentityLevel(b.k(), 3);
    KV_SetDemosaicThreshold(b.bench.handle(), &b.bench.block, 20);
    KV_SetSharpenThreshold(b.bench.handle(), &b.bench.block, 30);
    for (ULONG cpu = 0; cpu < 3; ++cpu) {
        const std::vector<UCHAR> before = RunKernel(b, k, cpu, w, h, src, 40);
        // The other camera's frame routine loads very different constants and converts.
        LoadIdentityLevel(a.k(), 10);
        KV_SetDemosaicThreshold(a.bench.handle(), &a.bench.block, 2000);
        KV_SetSharpenThreshold(a.bench.handle(), &a.bench.block, 0);
        const std::vector<UCHAR> other = RunKernel(a, k, cpu, w, h, src, 40);
        EXPECT_NE(other, before) << "cpu " << cpu;
        EXPECT_EQ(RunKernel(b, k, cpu, w, h, src, 40), before) << "cpu " << cpu;
    }
}

}  // namespace
