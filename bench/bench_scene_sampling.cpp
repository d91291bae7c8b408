// What the virtual camera's lens costs: building the per-scene base of a window (the scene taken
// through the lens's point spread) against taking the scene at each sample's centre, and one
// frame rendered from the cached base beside them. The base is built once per scene and window.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/lens.h"
#include "sim/renderer.h"

namespace {

sim::ExposureParams Window(uint32_t w, uint32_t h, const sim::PointSpread& lens) {
    sim::ExposureParams p;
    p.width = w;
    p.height = h;
    p.arrayWidth = w;
    p.arrayHeight = h;
    p.shutterLines = 100;
    p.lens = lens;
    return p;
}

// Each iteration builds the base anew: the scene is set again, which invalidates it.
void BuildBase(benchmark::State& state, uint32_t w, uint32_t h, sim::PointSpread lens) {
    sim::FrameRenderer renderer(1);
    sim::SceneConfig scene;
    const sim::ExposureParams p = Window(w, h, lens);
    std::vector<uint8_t> out(size_t{w} * h);
    for (auto _ : state) {
        renderer.setScene(scene);
        renderer.render(p, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void RenderFromBase(benchmark::State& state, uint32_t w, uint32_t h, sim::PointSpread lens) {
    sim::FrameRenderer renderer(1);
    sim::ExposureParams p = Window(w, h, lens);
    std::vector<uint8_t> out(size_t{w} * h);
    renderer.render(p, out.data());
    for (auto _ : state) {
        ++p.frameIndex;
        renderer.render(p, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

const sim::PointSpread kOV7670 = sim::LensSpread(sim::SensorKind::OV7670);
const sim::PointSpread kS5K4AAFX = sim::LensSpread(sim::SensorKind::S5K4AAFX);

BENCHMARK_CAPTURE(BuildBase, vga_point_sampled, 648, 484, sim::PointSpread{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BuildBase, vga_through_lens, 648, 484, kOV7670)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BuildBase, sxga_point_sampled, 1288, 964, sim::PointSpread{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BuildBase, sxga_through_lens, 1288, 964, kS5K4AAFX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderFromBase, vga_frame, 648, 484, kOV7670)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
