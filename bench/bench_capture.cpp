// What the whole stack costs per delivered frame: the virtual camera on the emulated bus, the
// bus completions with the packet callback, the framework's frame assembly and frame thread,
// the camera minidriver's raw-frame callback and the image library, measured as the process's
// CPU time while an application collects frames at the bus-limited rate. The virtual camera's
// rendering of the same frames is measured apart (BM_RenderFrame) so that the driver's own share
// is the difference of the two, side by side in one run.
//
// Reported per benchmark: the time column is CPU time per delivered frame (manual time); the
// counters give frames per second of bus time, the share of one core at that rate, frames lost
// (sent by the camera but not delivered) and frames delivered.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/capture_client.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "sim/startup.h"

namespace {

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double BusSeconds() { return static_cast<double>(KeQueryInterruptTime()) * 1e-7; }

struct Case {
    sim::SensorKind sensor;
    const char* installation;
    host::Subtype subtype;
    uint32_t width, height;
};

void Capture(benchmark::State& state, Case c) {
    platform::RegistryReset();
    const std::string reg = std::string(TARNOCAM_SOURCE_DIR) + "/installations/" + c.installation + ".reg";
    if (!platform::RegImportFile(reg).ok) {
        state.SkipWithError("installation not found");
        return;
    }
    sim::CameraConfig config;
    config.sensor = c.sensor;
    host::CaptureRig rig(config);
    if (!NT_SUCCESS(rig.plugIn())) {
        state.SkipWithError("device initialisation failed");
        return;
    }
    host::CaptureClient client(rig.host());
    std::vector<uint8_t> format;
    if (!NT_SUCCESS(client.chooseFormat(c.subtype, c.width, c.height, 30, &format)) ||
        !NT_SUCCESS(client.open(format)) || !NT_SUCCESS(client.run(4))) {
        state.SkipWithError("stream did not start");
        return;
    }
    // The first frames after a start are the library's grey fill and the stream settling.
    host::Frame frame;
    for (int i = 0; i < 8; ++i)
        if (!client.next(&frame, 10)) {
            state.SkipWithError("no frames");
            return;
        }
    const uint64_t sentBefore = rig.camera().framesSent();
    const double busBefore = BusSeconds();
    uint64_t delivered = 0;
    double cpuTotal = 0;
    for (auto _ : state) {
        const double cpu = ProcessCpuSeconds();
        if (!client.next(&frame, 10)) {
            state.SkipWithError("frames stopped");
            break;
        }
        const double spent = ProcessCpuSeconds() - cpu;
        cpuTotal += spent;
        state.SetIterationTime(spent);
        if (NT_SUCCESS(frame.status) && frame.data.size() == client.imageSize()) ++delivered;
    }
    const double bus = BusSeconds() - busBefore;
    const uint64_t sent = rig.camera().framesSent() - sentBefore;
    client.stop();
    client.close();
    const double fps = bus > 0 ? static_cast<double>(delivered) / bus : 0;
    state.counters["fps"] = fps;
    state.counters["core_share_pct"] = delivered ? 100.0 * cpuTotal / static_cast<double>(delivered) * fps : 0;
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["lost"] = sent > delivered ? static_cast<double>(sent - delivered) : 0;
}

// The virtual camera's rendering of one sensor frame, as the stream renders it.
void RenderFrame(benchmark::State& state, sim::SensorKind sensor, uint32_t width, uint32_t height) {
    sim::CameraConfig config;
    config.sensor = sensor;
    sim::VirtualCamera camera(config);
    sim::ApplyStartupState(camera, width, height);
    double t = 0;
    for (auto _ : state) {
        const double cpu = ProcessCpuSeconds();
        std::vector<uint8_t> frame = camera.renderFrame(t);
        benchmark::DoNotOptimize(frame.data());
        state.SetIterationTime(ProcessCpuSeconds() - cpu);
        t += 1.0 / 30;
    }
}

}  // namespace

BENCHMARK_CAPTURE(Capture, ov7670_640x480_I420, Case{sim::SensorKind::OV7670, "ov7670", host::Subtype::I420, 640, 480})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderFrame, ov7670_640x480, sim::SensorKind::OV7670, 640, 480)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Capture, ov9650_1280x1024_YUY2,
                  Case{sim::SensorKind::OV9650, "ov9650", host::Subtype::YUY2, 1280, 1024})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderFrame, ov9650_1280x1024, sim::SensorKind::OV9650, 1280, 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
