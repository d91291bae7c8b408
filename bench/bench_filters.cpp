// The raw stages before conversion: the defect filters per CPU type, the exposure and
// white-balance statistics, the lens-shading pre-processing, and all three together, at
// 640 x 480 and 1280 x 1024; OpenCV's 3 x 3 median on the same raw frame as the peer of the
// filters, and the conversion kernel (KV_RawToI420) of each CPU type as the yardstick for the
// three stages together. Single-threaded. The in-place stages get the original frame back
// before every iteration, outside the timing.
//
//   bench_filters --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/colour_matrix.h"
#include "imaging/filters/defect_filter.h"
#include "imaging/kernels/kernels.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "imaging/shading/shading.h"
#include "imaging/statistics/statistics.h"
#include "imaging/tables/raw_luts.h"
#include "imaging/tables/tables.h"
#include "platform/registry.h"

#ifdef TARNOCAM_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Size {
    int w, h;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 1024}};
std::string SizeName(Size s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

// One library context for the whole run: large buffers, lens shading on with the default
// profile, identity colour matrix.
struct Library {
    Library() {
        RegWriteDword(libreg::ServiceKey, "ImageSize", 6);
        RegWriteDword(libreg::ServiceKey, "ShadeEnable", 1);
        KV_Initialize(&device, &block);
        KV_BuildColourMatrices(&device, &block, 0, 6, 6, colour::Identity);
        KV_SelectColour(&device, &block, 5, 0);
        LibContext* c = block.context;
        for (size_t i = 0; i < 64; ++i) c->Ops->AeWeight[i] = (i / 8 >= 2 && i / 8 <= 5 && i % 8 >= 2 && i % 8 <= 5) ? 2 : 1;
        KV_BuildClampTable();
        KV_PrepareToneBank(c, 36, 1);
        c->Config->GainR = c->Config->GainG = c->Config->GainB = 256;
        c->Gains->WbGainR = 300;
        c->Gains->WbGainB = 280;
        KV_BuildRawLuts(&device, &block, c->Config, c->Gains, 0, 0, 0, 20);
    }
    void Geometry(Size s) {
        LibConfig* c = block.context->Config;
        if (block.context->ShadeMapWidth == static_cast<ULONG>(s.w + 8) &&
            block.context->ShadeMapHeight == static_cast<ULONG>(s.h + 4))
            return;
        c->SensorWidth = s.w;
        c->SensorHeight = s.h;
        KV_BuildShadeMap(&device, &block);
    }
    LibDevice device{nullptr};
    LibBlock block{nullptr};
};
Library& Lib() {
    static Library lib;
    return lib;
}

// A lit scene with noise and a sprinkle of hot and dead samples, as a raw frame with margins.
std::vector<uint8_t> RawFrame(Size z) {
    const int s = z.w + 8;
    std::vector<uint8_t> raw(static_cast<size_t>(s) * (z.h + 4));
    std::mt19937 rng(3);
    for (int y = 0; y < z.h + 4; ++y)
        for (int x = 0; x < s; ++x) {
            int v = 40 + (x * 150 / s) + ((y / 32) % 2) * 30 + static_cast<int>(rng() % 11) - 5;
            if (rng() % 2000 == 0) v = (rng() & 1) ? 255 : 0;
            raw[static_cast<size_t>(y) * s + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return raw;
}

void Count(benchmark::State& st, Size z) {
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * z.w * z.h);
}

// Runs `body` on a fresh copy of the frame each iteration.
template <class F>
void InPlace(benchmark::State& st, Size z, F body) {
    const auto original = RawFrame(z);
    auto work = original;
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), original.data(), work.size());
        st.ResumeTiming();
        body(work.data());
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    Count(st, z);
}

void BenchFilter(benchmark::State& st, bool strong, int cpu, Size z) {
    Library& lib = Lib();
    lib.block.context->Config->CpuType = static_cast<ULONG>(cpu);
    InPlace(st, z, [&](uint8_t* raw) {
        (strong ? KV_FilterStrong : KV_FilterMild)(&lib.device, &lib.block, raw, z.w, z.h);
    });
}

void BenchStats(benchmark::State& st, bool exposure, Size z) {
    Library& lib = Lib();
    lib.Geometry(z);
    OpMeasure ae = nullptr, wb = nullptr;
    KV_StatisticsFor(z.w, z.h, &ae, &wb);
    const auto raw = RawFrame(z);
    for (auto _ : st) {
        (exposure ? ae : wb)(&lib.device, &lib.block, lib.block.context->Gains, raw.data());
        benchmark::ClobberMemory();
    }
    Count(st, z);
}

void BenchShade(benchmark::State& st, Size z) {
    Library& lib = Lib();
    lib.Geometry(z);
    InPlace(st, z, [&](uint8_t* raw) { KV_LutShade(&lib.device, &lib.block, raw, z.w, z.h); });
}

// What a frame routine runs before conversion: exposure statistics, shading, white-balance
// statistics, mild filter.
void BenchStages(benchmark::State& st, int cpu, Size z) {
    Library& lib = Lib();
    lib.Geometry(z);
    lib.block.context->Config->CpuType = static_cast<ULONG>(cpu);
    OpMeasure ae = nullptr, wb = nullptr;
    KV_StatisticsFor(z.w, z.h, &ae, &wb);
    GainRecord* g = lib.block.context->Gains;
    InPlace(st, z, [&](uint8_t* raw) {
        ae(&lib.device, &lib.block, g, raw);
        KV_LutShade(&lib.device, &lib.block, raw, z.w, z.h);
        wb(&lib.device, &lib.block, g, raw);
        KV_FilterMild(&lib.device, &lib.block, raw, z.w, z.h);
    });
}

void BenchConvert(benchmark::State& st, int cpu, Size z) {
    Library& lib = Lib();
    lib.block.context->Config->CpuType = static_cast<ULONG>(cpu);
    const auto raw = RawFrame(z);
    std::vector<uint8_t> dst(KV_KernelOutputBytes(KernelOutput::I420, z.w, z.h));
    for (auto _ : st) {
        KV_RawToI420(&lib.device, &lib.block, z.w, z.h, dst.data(), raw.data(), 0, 5, 24);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Count(st, z);
}

#ifdef TARNOCAM_HAVE_OPENCV
// The whole raw frame as one 8-bit plane, filtered into a second one (OpenCV's median does not
// work in place).
void BenchMedian(benchmark::State& st, Size z) {
    const auto raw = RawFrame(z);
    cv::Mat src(z.h + 4, z.w + 8, CV_8UC1, const_cast<uint8_t*>(raw.data()));
    cv::Mat dst(z.h + 4, z.w + 8, CV_8UC1);
    for (auto _ : st) {
        cv::medianBlur(src, dst, 3);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    Count(st, z);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    KV_SelectKernelCpu();
    benchmark::AddCustomContext("cpu_type_1", KV_KernelCpuHasAvx2() ? "AVX2" : "SSE2 (no AVX2)");
#ifdef TARNOCAM_HAVE_OPENCV
    cv::setNumThreads(1);
#endif
    for (const Size z : kSizes) {
        const std::string n = SizeName(z);
        for (int cpu = 0; cpu < 3; ++cpu) {
            const std::string c = "/cpu" + std::to_string(cpu) + "/" + n;
            benchmark::RegisterBenchmark(("KV_FilterMild" + c).c_str(), BenchFilter, false, cpu, z);
            benchmark::RegisterBenchmark(("KV_FilterStrong" + c).c_str(), BenchFilter, true, cpu, z);
        }
#ifdef TARNOCAM_HAVE_OPENCV
        benchmark::RegisterBenchmark(("OpenCV_medianBlur3/" + n).c_str(), BenchMedian, z);
#endif
        benchmark::RegisterBenchmark(("KV_AeStats/" + n).c_str(), BenchStats, true, z);
        benchmark::RegisterBenchmark(("KV_WbStats/" + n).c_str(), BenchStats, false, z);
        benchmark::RegisterBenchmark(("KV_LutShade/" + n).c_str(), BenchShade, z);
        for (int cpu = 0; cpu < 3; ++cpu) {
            const std::string c = "/cpu" + std::to_string(cpu) + "/" + n;
            benchmark::RegisterBenchmark(("Stages_stats_shade_mild" + c).c_str(), BenchStages, cpu, z);
            benchmark::RegisterBenchmark(("KV_RawToI420" + c).c_str(), BenchConvert, cpu, z);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
