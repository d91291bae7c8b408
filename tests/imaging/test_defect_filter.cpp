// The raw defect filter: what each strength clips and keeps, and the same bytes from every CPU
// type on random and structured frames, including sizes that leave partial blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imaging/filters/defect_filter.h"
#include "test_kernels_support.h"

namespace {

using kerneltest::FencedBuffer;
using kerneltest::KernelLib;
using kerneltest::MakeFrame;
using kerneltest::Pattern;

struct Raw {
    int w, h;
    std::vector<UCHAR> s;
    Raw(int w_, int h_, UCHAR v) : w(w_), h(h_), s(static_cast<size_t>(w_ + 8) * (h_ + 4), v) {}
    UCHAR& at(int y, int x) { return s[static_cast<size_t>(y) * (w + 8) + x]; }
};

using FilterFn = int (*)(LibHandle, LibBlock*, UCHAR*, ULONG, ULONG);

class DefectFilter : public ::testing::Test {
protected:
    KernelLib lib;
    int Run(FilterFn fn, ULONG cpu, Raw& r) {
        lib.SetCpu(cpu);
        return fn(lib.bench.handle(), &lib.bench.block, r.s.data(), static_cast<ULONG>(r.w), static_cast<ULONG>(r.h));
    }
};

// A dark flat frame with a few samples set; which of them each strength clips. Positions are
// raw-buffer lines and columns (image area from line 2, column 4): (10, 21) is a green site of
// a blue-green line, (10, 20) blue, (11, 21) red, (11, 22) green.
struct Spot {
    int y, x;
    UCHAR v;
};
struct FilterCase {
    const char* name;
    std::vector<Spot> set;
    std::vector<Spot> mild;    // expected after the mild filter
    std::vector<Spot> strong;  // expected after the strong filter
};

const std::vector<FilterCase>& Cases() {
    static const std::vector<FilterCase> c = {
        {"single hot green", {{10, 21, 255}}, {{10, 21, 20}}, {{10, 21, 20}}},
        {"single hot blue", {{10, 20, 255}}, {{10, 20, 20}}, {{10, 20, 20}}},
        {"hot green with one hot neighbour: kept by mild, clipped by strong",
         {{10, 21, 250}, {11, 22, 240}},
         {{10, 21, 240}, {11, 22, 240}},
         {{10, 21, 20}, {11, 22, 20}}},
        {"hot red with one hot same-colour neighbour", {{11, 21, 250}, {11, 23, 240}},
         {{11, 21, 240}, {11, 23, 240}}, {{11, 21, 20}, {11, 23, 20}}},
        {"dead green raised to the smallest neighbour", {{10, 21, 0}, {12, 21, 5}},
         {{10, 21, 5}, {12, 21, 5}}, {{10, 21, 5}, {12, 21, 5}}},
        {"dead red", {{11, 21, 0}}, {{11, 21, 20}}, {{11, 21, 20}}},
    };
    return c;
}

TEST_F(DefectFilter, HotAndDeadSamplesOnAFlatFrameForEveryCpuType) {
    for (const FilterCase& k : Cases())
        for (ULONG cpu : {0u, 1u, 2u})
            for (bool strong : {false, true}) {
                Raw r(64, 24, 20);
                for (const Spot& s : k.set) r.at(s.y, s.x) = s.v;
                EXPECT_EQ(Run(strong ? KV_FilterStrong : KV_FilterMild, cpu, r), 0);
                Raw want(64, 24, 20);
                for (const Spot& s : strong ? k.strong : k.mild) want.at(s.y, s.x) = s.v;
                EXPECT_EQ(r.s, want.s) << k.name << ", cpu " << cpu << (strong ? ", strong" : ", mild");
            }
}

TEST_F(DefectFilter, FlatFramesAndRealEdgesAreLeftAlone) {
    for (ULONG cpu : {0u, 1u, 2u})
        for (FilterFn fn : {KV_FilterMild, KV_FilterStrong}) {
            Raw flat(640, 16, 77);
            const auto before = flat.s;
            Run(fn, cpu, flat);
            EXPECT_EQ(flat.s, before) << "cpu " << cpu;
            // A vertical step, a horizontal step and a bright bar four samples wide: every
            // sample has same-colour neighbours on its own side.
            Raw edge(64, 40, 30);
            for (int y = 0; y < 44; ++y)
                for (int x = 0; x < 72; ++x)
                    edge.at(y, x) = static_cast<UCHAR>((x >= 33 ? 200 : 30) + (y >= 21 ? 40 : 0) +
                                                       (x >= 12 && x < 16 ? 15 : 0));
            const auto edgeBefore = edge.s;
            Run(fn, cpu, edge);
            EXPECT_EQ(edge.s, edgeBefore) << "cpu " << cpu;
        }
}

TEST_F(DefectFilter, EveryCpuTypeGivesTheReferenceBytes) {
    struct Size {
        int w, h;
    };
    // Full vectors of both widths, a half vector left at the end, a partial block, odd heights.
    const Size sizes[] = {{640, 480}, {1280, 1024}, {1600, 1200}, {48, 10}, {40, 7}, {16, 3}, {20, 1}};
    const Pattern patterns[] = {Pattern::Random, Pattern::Blocks, Pattern::Extremes, Pattern::Gradient};
    for (const Size& z : sizes)
        for (Pattern p : patterns)
            for (FilterFn fn : {KV_FilterMild, KV_FilterStrong}) {
                const size_t bytes = static_cast<size_t>(z.w + 8) * (z.h + 4);
                const auto frame = MakeFrame(bytes, p, static_cast<uint32_t>(z.w * 7 + z.h), z.w + 8);
                Raw ref(z.w, z.h, 0);
                ref.s = frame;
                Run(fn, 2, ref);
                if (p == Pattern::Random) {
                    EXPECT_TRUE(ref.s != frame) << "random frames have samples to clip";
                }
                for (ULONG cpu : {0u, 1u})
                    for (bool back : {false, true}) {
                        // Against either fence: no read or write leaves the frame.
                        FencedBuffer buf(bytes, back);
                        std::memcpy(buf.data(), frame.data(), bytes);
                        lib.SetCpu(cpu);
                        fn(lib.bench.handle(), &lib.bench.block, buf.data(), static_cast<ULONG>(z.w),
                           static_cast<ULONG>(z.h));
                        ASSERT_EQ(std::memcmp(buf.data(), ref.s.data(), bytes), 0)
                            << z.w << "x" << z.h << " pattern " << static_cast<int>(p) << " cpu " << cpu
                            << (fn == KV_FilterStrong ? " strong" : " mild");
                    }
            }
}

TEST_F(DefectFilter, UnknownCpuTypeAndBadArgumentsDoNothing) {
    Raw r(64, 8, 20);
    r.at(5, 9) = 255;
    const auto before = r.s;
    EXPECT_EQ(Run(KV_FilterMild, 3, r), 0);
    EXPECT_EQ(r.s, before);
    lib.SetCpu(0);
    EXPECT_EQ(KV_FilterStrong(lib.bench.handle(), &lib.bench.block, nullptr, 64, 8), 0);
    EXPECT_EQ(KV_FilterStrong(lib.bench.handle(), &lib.bench.block, r.s.data(), 4096, 8), 0);
    EXPECT_EQ(r.s, before);
    LibBlock empty{nullptr};
    EXPECT_EQ(KV_FilterMild(lib.bench.handle(), &empty, r.s.data(), 64, 8), 0);
    EXPECT_EQ(r.s, before);
}

}  // namespace

namespace {

TEST(DefectFilterSlot, EveryLibraryStartInstallsTheMildFilter) {
    testsupport::LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    bench.context()->Ops->filterFrame = KV_FilterStrong;
    ASSERT_EQ(KV_InitLib(bench.handle(), &bench.block, 2, 640, 480, OutFormatNone, 15, 1024, 1), 1);
    EXPECT_EQ(bench.context()->Ops->filterFrame, KV_FilterMild);
}

}  // namespace
