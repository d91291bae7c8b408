// The conversion kernels against what a user would reach for instead: every kernel pair for
// each CpuType at four sizes, OpenCV's Bayer conversions (bilinear, edge-aware, VNG) followed by
// its I420 conversion, libswscale from bayer_bggr8 to yuv420p and yuyv422, all single-threaded,
// and a memory copy of the raw frame as the floor. Before any timing the colours of each path
// are checked on a flat red frame and reported in the run's context: a comparison whose colours
// are wrong is not doing the same job.
//
//   bench_kernels --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/colour_matrix.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/kernels/kernels.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/registry.h"

#ifdef TARNOCAM_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef TARNOCAM_HAVE_SWSCALE
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

// Frame width and height in pixels, without the raw frame's margins.
struct Size {
    int w, h;
};
// Every kernel pair, peer and floor is registered once per size here; for example 640 x 480 gives
// a raw frame of 648 x 484 = 313,632 bytes with its margins.
constexpr Size kSizes[] = {{320, 240}, {640, 480}, {1280, 1024}, {1600, 1200}};

// One library context for the whole run, made by KV_Initialize with the large buffer set.
struct Library {
    // The ImageSize value is written before KV_Initialize so that initialisation picks up the
    // large buffer set; written afterwards, it would come too late for this context.
    Library() {
        RegWriteDword(libreg::ServiceKey, "ImageSize", 6);
        KV_Initialize(&device, &block);
        KV_BuildColourMatrices(&device, &block, 0, 6, 6, colour::Identity);
        KV_SelectColour(&device, &block, 5, 0);
    }
    LibDevice device{nullptr};
    LibBlock block{nullptr};
};
// Built on first use and shared by the colour check and by every kernel benchmark, so the CpuType
// one of them stores stays in the context until the next one sets its own.
Library& Lib() {
    static Library lib;
    return lib;
}

// A scene of colour ramps and patches with noise, sampled into the kernels' Bayer arrangement
// (blue-green on even lines, counted from the start of the buffer with its margins).
std::vector<uint8_t> RawFrame(int w, int h) {
    // Lines are w + 8 bytes long and there are h + 4 of them: 4 margin columns on each side and 2
    // margin lines above and below the image. The fixed seed makes each run see the same frame.
    const int s = w + 8;
    std::vector<uint8_t> raw(static_cast<size_t>(s) * (h + 4));
    std::mt19937 rng(1);
    for (int y = 0; y < h + 4; ++y)
        for (int x = 0; x < s; ++x) {
            // Masking with 0xFF wraps instead of clamping: at w = 320 (s = 328), x = 100, y = 0
            // gives 100 * 255 / 328 = 77 plus patch offset ((2 + 0) % 3) * 40 = 80, so 157.
            const int r = (x * 255 / s + ((x / 37 + y / 29) % 3) * 40) & 0xFF;
            const int g = (y * 255 / (h + 4) + ((x / 53) % 2) * 60) & 0xFF;
            const int b = ((x + y) * 128 / (s + h) + ((y / 41) % 2) * 90) & 0xFF;
            // Even lines hold blue on even columns and green on odd ones; odd lines hold green on
            // even columns and red on odd ones. Noise of -4 to +4 is then added and clamped.
            const int c = (y % 2 == 0) ? (x % 2 == 0 ? b : g) : (x % 2 == 0 ? g : r);
            raw[static_cast<size_t>(y) * s + x] = static_cast<uint8_t>(std::clamp(c + static_cast<int>(rng() % 9) - 4, 0, 255));
        }
    return raw;
}

// The image area of the raw frame (from line 2, column 4): it starts blue-green / green-red.
std::vector<uint8_t> ImageArea(const std::vector<uint8_t>& raw, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&out[static_cast<size_t>(y) * w], &raw[static_cast<size_t>(y + 2) * (w + 8) + 4], static_cast<size_t>(w));
    return out;
}

// When raw is false, the kernel gets 3 x w x h random bytes instead of a Bayer frame; output
// selects the buffer size through KV_KernelOutputBytes.
struct Pair {
    const char* name;
    KV_KernelFn fn;
    KernelOutput output;
    bool raw;
};
constexpr Pair kPairs[] = {
    {"RawToI420", KV_RawToI420, KernelOutput::I420, true},
    {"RawToI420Alt", KV_RawToI420Alt, KernelOutput::I420, true},
    {"RawToI420Pad", KV_RawToI420Pad, KernelOutput::PaddedI420, true},
    {"RawToYuy2", KV_RawToYuy2, KernelOutput::Yuy2, true},
    {"RawToYuy2Alt", KV_RawToYuy2Alt, KernelOutput::Yuy2, true},
    {"RawToYuy2Pad", KV_RawToYuy2Pad, KernelOutput::PaddedYuy2, true},
    {"HalfToYuy2", KV_HalfToYuy2, KernelOutput::Yuy2, false},
    {"HalfToI420", KV_HalfToI420, KernelOutput::I420, false},
};

// The byte count is the source's size. For raw pairs and memcpy it includes the margins, (w + 8) x
// (h + 4), while the OpenCV and swscale peers count only the w x h image area.
void Count(benchmark::State& st, int w, int h, size_t bytes) {
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * w * h);  // pixels
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes));
}

void BenchKernel(benchmark::State& st, Pair pair, int cpu, Size size) {
    Library& lib = Lib();
    const int w = size.w, h = size.h;
    std::vector<uint8_t> src;
    if (pair.raw) {
        src = RawFrame(w, h);
    } else {
        src.resize(static_cast<size_t>(3 * w) * h);
        std::mt19937 rng(2);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> dst(KV_KernelOutputBytes(pair.output, w, h));
    // CpuType is stored in the shared context before timing starts, so the kernel's per-CPU path
    // is the one that is measured.
    lib.block.context->Config->CpuType = static_cast<ULONG>(cpu);
    for (auto _ : st) {
        pair.fn(&lib.device, &lib.block, w, h, dst.data(), src.data(), 0, 5, 24);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Count(st, w, h, src.size());
}

void BenchMemcpy(benchmark::State& st, Size size) {
    const auto src = RawFrame(size.w, size.h);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Count(st, size.w, size.h, src.size());
}

// Colour checks on a flat red scene (R 200, G 0, B 0) in the kernels' arrangement: which way
// V (red difference) and U (blue difference) go tells whether red and blue were taken right.
std::vector<uint8_t> RedFrame(int w, int h) {
    // Only odd-line, odd-column samples are set. In RawFrame's arrangement those are the red
    // sites, so every blue and green sample is 0.
    std::vector<uint8_t> raw(static_cast<size_t>(w + 8) * (h + 4), 0);
    for (int y = 1; y < h + 4; y += 2)
        for (int x = 1; x < w + 8; x += 2) raw[static_cast<size_t>(y) * (w + 8) + x] = 200;
    return raw;
}
// In the chosen sample, red must show as V above 160 and U below the neutral 128; any other pair
// counts as wrong colours.
std::string Verdict(int u, int v) {
    return std::string(v > 160 && u < 128 ? "red is red" : "WRONG COLOURS") + " (U " + std::to_string(u) + ", V " +
           std::to_string(v) + ")";
}

#ifdef TARNOCAM_HAVE_OPENCV
void BenchOpenCv(benchmark::State& st, int code, Size size) {
    const int w = size.w, h = size.h;
    const auto area = ImageArea(RawFrame(w, h), w, h);
    // The Mat wraps the area's buffer without copying it. cvtColor only reads its source, and bgr
    // and yuv are allocated by the first call, then reused by later iterations.
    cv::Mat raw(h, w, CV_8UC1, const_cast<uint8_t*>(area.data()));
    cv::Mat bgr, yuv;
    for (auto _ : st) {
        cv::cvtColor(raw, bgr, code);
        cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
        benchmark::DoNotOptimize(yuv.data);
        benchmark::ClobberMemory();
    }
    Count(st, w, h, area.size());
}
std::string CheckOpenCv(int code) {
    const int w = 64, h = 32;
    const auto area = ImageArea(RedFrame(w, h), w, h);
    cv::Mat raw(h, w, CV_8UC1, const_cast<uint8_t*>(area.data())), bgr, yuv;
    cv::cvtColor(raw, bgr, code);
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    const uint8_t* p = yuv.data;
    // The I420 output is Y (w x h), then U and V (w/2 x h/2 each). At 64 x 32 the middle chroma
    // sample, row 8 and column 16, is U[2320] and V[2832].
    const int u = p[w * h + (h / 4) * (w / 2) + w / 4], v = p[w * h + w * h / 4 + (h / 4) * (w / 2) + w / 4];
    return Verdict(u, v);
}
#endif

#ifdef TARNOCAM_HAVE_SWSCALE
void BenchSwscale(benchmark::State& st, AVPixelFormat dstFormat, Size size) {
    const int w = size.w, h = size.h;
    const auto area = ImageArea(RawFrame(w, h), w, h);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BAYER_BGGR8, w, h, dstFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // 2 x w x h bytes hold either output: yuyv422 needs exactly that, and yuv420p needs 1.5 x w x
    // h.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
    const uint8_t* srcPlanes[1] = {area.data()};
    const int srcStride[1] = {w};
    uint8_t* dstPlanes[3];
    int dstStride[3];
    if (dstFormat == AV_PIX_FMT_YUV420P) {
        // The U plane starts after the w x h luma plane and the V plane a quarter-frame later,
        // each w/2 bytes per line.
        dstPlanes[0] = out.data(), dstPlanes[1] = out.data() + w * h, dstPlanes[2] = out.data() + w * h * 5 / 4;
        dstStride[0] = w, dstStride[1] = dstStride[2] = w / 2;
    } else {
        dstPlanes[0] = out.data(), dstPlanes[1] = dstPlanes[2] = nullptr;
        dstStride[0] = 2 * w, dstStride[1] = dstStride[2] = 0;
    }
    for (auto _ : st) {
        sws_scale(sws, srcPlanes, srcStride, 0, h, dstPlanes, dstStride);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
    Count(st, w, h, area.size());
}
std::vector<uint8_t> BlueFrame(int w, int h) {
    std::vector<uint8_t> raw(static_cast<size_t>(w + 8) * (h + 4), 0);
    // Only even-line, even-column samples are set. Those are the blue sites, the counterpart of
    // RedFrame.
    for (int y = 0; y < h + 4; y += 2)
        for (int x = 0; x < w + 8; x += 2) raw[static_cast<size_t>(y) * (w + 8) + x] = 200;
    return raw;
}

// Returns "U,V" of a mid-frame pixel of the conversion of a flat red or blue scene.
std::pair<int, int> SwscaleChroma(AVPixelFormat dstFormat, int w, int h, bool blue) {
    const auto area = ImageArea(blue ? BlueFrame(w, h) : RedFrame(w, h), w, h);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BAYER_BGGR8, w, h, dstFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
    const uint8_t* srcPlanes[1] = {area.data()};
    const int srcStride[1] = {w};
    int u = 0, v = 0;
    if (dstFormat == AV_PIX_FMT_YUV420P) {
        uint8_t* d[3] = {out.data(), out.data() + w * h, out.data() + w * h * 5 / 4};
        int ds[3] = {w, w / 2, w / 2};
        sws_scale(sws, srcPlanes, srcStride, 0, h, d, ds);
        u = d[1][(h / 4) * (w / 2) + w / 4], v = d[2][(h / 4) * (w / 2) + w / 4];
    } else {
        uint8_t* d[1] = {out.data()};
        int ds[1] = {2 * w};
        sws_scale(sws, srcPlanes, srcStride, 0, h, d, ds);
        // In yuyv422 each pixel pair is Y0 U Y1 V. Skipping w bytes on line h/2 lands on pixel
        // w/2, which is even when w is a multiple of 4 (pixel 32 at w = 64), so U and V are bytes
        // 1 and 3.
        const uint8_t* px = out.data() + (h / 2) * 2 * w + w;  // an even pixel mid-frame
        u = px[1], v = px[3];
    }
    sws_freeContext(sws);
    return {u, v};
}
std::string CheckSwscale(AVPixelFormat dstFormat, int w, int h) {
    const auto red = SwscaleChroma(dstFormat, w, h, false);
    const auto blue = SwscaleChroma(dstFormat, w, h, true);
    // Blue counts as swapped when it shows the red signature (V above 160, U below 128), the same
    // test Verdict applies to the red frame.
    const bool swapped = blue.second > 160 && blue.first < 128;
    return Verdict(red.first, red.second) + (swapped ? "; blue comes out RED" : "; blue is blue") + " (U " +
           std::to_string(blue.first) + ", V " + std::to_string(blue.second) + ")";
}
#endif

std::string CheckOurs() {
    Library& lib = Lib();
    const int w = 64, h = 32;
    const auto raw = RedFrame(w, h);
    std::vector<uint8_t> out(KV_KernelOutputBytes(KernelOutput::I420, w, h));
    lib.block.context->Config->CpuType = 0;
    // The kernel takes the full margined buffer, not ImageArea's crop, and runs with CpuType 0 so
    // the check always uses the same path.
    KV_RawToI420(&lib.device, &lib.block, w, h, out.data(), raw.data(), 0, 0, 0);
    return Verdict(out[w * h + (h / 4) * (w / 2) + w / 4], out[w * h + w * h / 4 + (h / 4) * (w / 2) + w / 4]);
}

std::string SizeName(Size s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The kernel CPU is selected before the AVX2 query and before CheckOurs, so both see the
    // chosen kernels.
    KV_SelectKernelCpu();
    benchmark::AddCustomContext("cpu_type_1", KV_KernelCpuHasAvx2() ? "AVX2" : "SSE2 (no AVX2)");
    benchmark::AddCustomContext("colours_ours_RawToI420", CheckOurs());
#ifdef TARNOCAM_HAVE_OPENCV
    // Set before the checks and the registrations, so OpenCV runs single-threaded in both.
    cv::setNumThreads(1);
    benchmark::AddCustomContext("colours_opencv_BayerRG2BGR", CheckOpenCv(cv::COLOR_BayerRG2BGR));
    benchmark::AddCustomContext("colours_opencv_BayerBG2BGR", CheckOpenCv(cv::COLOR_BayerBG2BGR));
    benchmark::AddCustomContext("colours_opencv_BayerRG2BGR_EA", CheckOpenCv(cv::COLOR_BayerRG2BGR_EA));
    benchmark::AddCustomContext("colours_opencv_BayerRG2BGR_VNG", CheckOpenCv(cv::COLOR_BayerRG2BGR_VNG));
#endif
#ifdef TARNOCAM_HAVE_SWSCALE
    // The check runs at 64 x 32 and at two of the benchmark sizes, so the reported colours cover
    // frames like the timed ones.
    for (const Size s : {Size{64, 32}, kSizes[0], kSizes[2]}) {
        benchmark::AddCustomContext("colours_swscale_yuv420p_" + SizeName(s), CheckSwscale(AV_PIX_FMT_YUV420P, s.w, s.h));
        benchmark::AddCustomContext("colours_swscale_yuyv422_" + SizeName(s), CheckSwscale(AV_PIX_FMT_YUYV422, s.w, s.h));
    }
#endif
    for (const Size s : kSizes) {
        for (const Pair& p : kPairs)
            for (int cpu = 0; cpu < 3; ++cpu)
                benchmark::RegisterBenchmark(("KV_" + std::string(p.name) + "/cpu" + std::to_string(cpu) + "/" + SizeName(s)).c_str(),
                                             BenchKernel, p, cpu, s);
#ifdef TARNOCAM_HAVE_OPENCV
        // Only the RG codes are timed; the BG result in the context shows how OpenCV's naming
        // lines up with this frame's arrangement.
        benchmark::RegisterBenchmark(("OpenCV_Bilinear_I420/" + SizeName(s)).c_str(), BenchOpenCv, cv::COLOR_BayerRG2BGR, s);
        benchmark::RegisterBenchmark(("OpenCV_EdgeAware_I420/" + SizeName(s)).c_str(), BenchOpenCv, cv::COLOR_BayerRG2BGR_EA, s);
        benchmark::RegisterBenchmark(("OpenCV_VNG_I420/" + SizeName(s)).c_str(), BenchOpenCv, cv::COLOR_BayerRG2BGR_VNG, s);
#endif
#ifdef TARNOCAM_HAVE_SWSCALE
        benchmark::RegisterBenchmark(("swscale_yuv420p/" + SizeName(s)).c_str(), BenchSwscale, AV_PIX_FMT_YUV420P, s);
        benchmark::RegisterBenchmark(("swscale_yuyv422/" + SizeName(s)).c_str(), BenchSwscale, AV_PIX_FMT_YUYV422, s);
#endif
        benchmark::RegisterBenchmark(("memcpy_raw/" + SizeName(s)).c_str(), BenchMemcpy, s);
    }
    // All colour checks have been recorded in the context by this point, so they appear in the
    // report ahead of any timing.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
