// The frame entry as the frame thread runs it: KV_ProcessFrame on an OV9650 frame of the virtual
// camera's chart at 640 x 480 and 1280 x 1024 into I420 (the frame routine with every stage this
// build has: border repair, statistics, raw tables, defect filter, conversion), side by side with
// an OpenCV pipeline doing comparable work (raw LUT, edge-aware demosaic, colour matrix by
// cv::transform, I420 conversion) in the same run. One thread each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/library_loop.h"
#include "imaging/library.h"
#include "platform/registry.h"

#ifdef TARNOCAM_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr const char* kServiceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam";

struct Size {
    ULONG w, h;
};

// A started OV9650 loop with one rendered frame kept aside (the frame routine works in place, so
// every iteration starts from a fresh copy).
struct Rig {
    Rig(Size s, ULONG cpu) {
        platform::RegistryReset();
        RegWriteDword(kServiceKey, "CPU_TYPE", cpu);
        loop = std::make_unique<host::LibraryLoop>(sim::CameraConfig{.sensor = sim::SensorKind::OV9650});
        ok = loop->Initialize() && loop->Start(host::kFormatI420, s.w, s.h);
        // Exposure held at the manual value: no frame is dropped for a change settling.
        loop->controls.camera[4].AutoFg = 0;
        for (int i = 0; i < 40; ++i) loop->Step();
        ok = ok && loop->RenderRaw();
        frame.assign(loop->Raw().begin(), loop->Raw().end());
    }
    std::unique_ptr<host::LibraryLoop> loop;
    std::vector<uint8_t> frame;
    bool ok = false;
};

void BenchProcessFrame(benchmark::State& st, Size size, ULONG cpu) {
    Rig rig(size, cpu);
    if (!rig.ok) {
        st.SkipWithError("the library loop did not deliver a frame");
        return;
    }
    int64_t delivered = 0;
    for (auto _ : st) {
        rig.loop->SetRaw(rig.frame);
        delivered += rig.loop->Process();
        benchmark::DoNotOptimize(rig.loop->Output().data());
        benchmark::ClobberMemory();
    }
    st.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered) / static_cast<double>(st.iterations()));
    st.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(size.w) * size.h, benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef TARNOCAM_HAVE_OPENCV
// LUT on the raw samples, edge-aware demosaic, 3 x 3 colour matrix, I420.
void BenchOpenCv(benchmark::State& st, Size size) {
    Rig rig(size, 1);
    if (!rig.ok) {
        st.SkipWithError("no frame");
        return;
    }
    const int w = static_cast<int>(size.w), h = static_cast<int>(size.h);
    // The image area of the raw frame (after the 2-byte prefix, inside the 4-column, 2-line margin).
    cv::Mat full(h + 4, w + 8, CV_8UC1, rig.frame.data() + 2);
    cv::Mat raw = full(cv::Rect(4, 2, w, h)).clone();
    cv::Mat lut(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) lut.at<uint8_t>(i) = static_cast<uint8_t>(std::min(255.0, 255.0 * std::pow(i / 255.0, 0.8)));
    const cv::Matx33f matrix(1.2f, -0.1f, -0.1f, -0.1f, 1.2f, -0.1f, -0.1f, -0.1f, 1.2f);
    cv::Mat mapped, bgr, corrected, yuv;
    for (auto _ : st) {
        cv::LUT(raw, lut, mapped);
        cv::cvtColor(mapped, bgr, cv::COLOR_BayerRG2BGR_EA);
        cv::transform(bgr, corrected, matrix);
        cv::cvtColor(corrected, yuv, cv::COLOR_BGR2YUV_I420);
        benchmark::DoNotOptimize(yuv.data);
        benchmark::ClobberMemory();
    }
    st.counters["pixels/s"] = benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
}
#endif

std::string Name(Size s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

int Register() {
    for (Size s : {Size{640, 480}, Size{1280, 1024}}) {
        for (ULONG cpu : {1u, 0u, 2u})
            benchmark::RegisterBenchmark(("KV_ProcessFrame_OV9650_I420/cpu" + std::to_string(cpu) + "/" + Name(s)).c_str(),
                                         BenchProcessFrame, s, cpu)
                ->Unit(benchmark::kMillisecond);
#ifdef TARNOCAM_HAVE_OPENCV
        benchmark::RegisterBenchmark(("OpenCV_LutEaMatrixI420/" + Name(s)).c_str(), BenchOpenCv, s)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    return 0;
}
const int g_registered = Register();

}  // namespace

int main(int argc, char** argv) {
#ifdef TARNOCAM_HAVE_OPENCV
    cv::setNumThreads(1);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
