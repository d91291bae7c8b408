// `tarnocam capture`: plugs a virtual camera into the emulated bus, runs the whole driver under
// the stream class host, opens the video stream with a format chosen by data intersection and
// writes what the application received: I420 as a C420jpeg .y4m, YUY2 as a C422 .y4m (planes
// reordered), RGB24 as PNG frames (the bottom-up bitmap written upright). While it runs it shows
// frames, frame rate in bus time and dropped frames on one line; at the end a summary.
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cam_device.h"
#include "host/camera_controls.h"
#include "host/capture_client.h"
#include "host/chart_report.h"
#include "host/exposure_trace.h"
#include "host/installation.h"
#include "imaging/registry_access.h"
#include "imaging/snapshot/snapshot_files.h"
#include "minidriver/bridge.h"
#include "minidriver/device_context.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "sim/fault_plan_text.h"
#include "sim/renderer.h"
#include "tools/command_registry.h"
#include "tools/pgm_io.h"
#include "tools/picture_rgb.h"
#include "tools/png_io.h"
#include "tools/sensor_install.h"

namespace {

// Raw option values as CLI11 stores them; Run checks them before the device is plugged in. A
// negative frames, seconds or pressButtonAt means the option was not given.
struct Options {
    std::string sensor;
    std::string size = "640x480";
    std::string format = "i420";
    double fps = 30;
    std::string speed = "high";
    long frames = -1;
    double seconds = -1;
    std::string scene = "chart";
    double lux = 400;
    double cct = 5000;
    std::string lamp = "thermal";
    double greenExcess = 0.05;
    int mains = 0;
    std::string output;
    long pngEvery = 0;
    std::vector<std::string> sets;
    std::vector<std::string> setsAt;  // "FRAME:NAME=VALUE"
    std::string install;  // a camera installation (.reg, with its .csr beside it)
    std::string trace;    // per-frame exposure and white-balance trace (CSV)
    std::string plot;     // the trace drawn with gnuplot (PNG)
    std::string step;     // "FRAME:LUX": the light changes at that delivered frame
    bool chartReport = false;
    long pressButtonAt = -1;   // delivered frame at which the snapshot button is pressed  // score the last picture of the chart
    std::string faults;   // the camera's fault plan (sim/fault_plan_text.h)
};

// Usage errors exit with 2; Run returns 1 instead once the device or the stream fails.
int Fail(const std::string& message) {
    std::fprintf(stderr, "capture: %s\n", message.c_str());
    return 2;
}

// Accepts only a lowercase x with digits on both sides and each side from 1 to 4096: "640x480"
// gives a=640 with end at the x, then b=480 with end at the terminator.
bool ParseSize(const std::string& text, uint32_t* w, uint32_t* h) {
    const size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
    char* end = nullptr;
    const unsigned long a = std::strtoul(text.c_str(), &end, 10);
    if (end != text.c_str() + x) return false;
    const unsigned long b = std::strtoul(text.c_str() + x + 1, &end, 10);
    if (*end != '\0' || a == 0 || b == 0 || a > 4096 || b > 4096) return false;
    *w = static_cast<uint32_t>(a);
    *h = static_cast<uint32_t>(b);
    return true;
}

// A control change of `--set` (frame -1: once streaming) or `--set-at FRAME:NAME=VALUE`.
struct ControlChange {
    long frame;
    host::UserControl control;
    int32_t value;
    std::string text;
};

// Base 0 lets the value be decimal, 0x hexadecimal or 0-led octal, so "NAME=0x10" sets 16. errno
// is cleared first so that an out-of-range long shows as ERANGE, and the value must also fit
// int32_t. The whole text is kept for messages.
std::optional<ControlChange> ParseControlChange(const std::string& text, long frame) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq + 1 >= text.size()) return std::nullopt;
    // An unknown control name fails here, and the caller then lists the known names.
    auto control = host::FindUserControl(text.substr(0, eq));
    if (!control) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str() + eq + 1, &end, 0);
    if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return ControlChange{frame, *control, static_cast<int32_t>(value), text};
}

// Sends one change through the driver's property sets; false (with a message) when refused.
bool ApplyChange(host::CaptureClient& client, const ControlChange& c) {
    // On refusal the control's range is read back for the message; if that read fails too, the
    // message has no range. The leading newline ends the progress line.
    const NTSTATUS status = host::SetUserControl(client, c.control, c.value);
    if (NT_SUCCESS(status)) return true;
    host::ControlReading r;
    std::string range;
    if (NT_SUCCESS(host::ReadUserControl(client, c.control, &r)))
        range = " (range " + std::to_string(r.minimum) + " to " + std::to_string(r.maximum) + ")";
    std::fprintf(stderr, "\ncapture: %s refused: %s%s\n", c.text.c_str(), StatusName(status), range.c_str());
    return false;
}

// ---- Output -----------------------------------------------------------------------------------

std::vector<uint8_t> ToRgb(host::Subtype s, uint32_t w, uint32_t h, const std::vector<uint8_t>& p) {
    // Any subtype other than RGB24 and I420 is treated as YUY2.
    const picture::Layout layout = s == host::Subtype::RGB24  ? picture::Layout::Bgr24
                                   : s == host::Subtype::I420 ? picture::Layout::I420
                                                              : picture::Layout::Yuy2;
    return picture::TopDownRgb(layout, w, h, p);
}

// What the button and the indicator did, printed as it happens.
constexpr uint64_t kButtonHoldFrames = 15;
// The last button count, indicator state and Snap value seen; ReportOutsideWorld prints only what
// differs and then stores the new values.
struct OutsideWorld {
    uint64_t presses;
    bool lit;
    ULONG snap = 0;
};
// The status value the button routine raises for the companion application.
ULONG SnapStatus() {
    // Reads Snap from the vendor key and falls back to the service key when that read fails; the
    // status of the fallback read is ignored.
    ULONG snap = 0;
    if (!NT_SUCCESS(RegReadDword(libreg::VendorKey, "Snap", &snap))) (void)RegReadDword(libreg::ServiceKey, "Snap", &snap);
    return snap;
}
void ReportOutsideWorld(const sim::VirtualCamera& camera, uint64_t frame, OutsideWorld* seen) {
    // Compared only for change, so several presses between two pictures print one line.
    const uint64_t presses = camera.buttonPresses();
    if (presses != seen->presses) std::printf("\nframe %llu: snapshot button pressed\n", static_cast<unsigned long long>(frame));
    const bool lit = camera.indicatorLit();
    if (lit != seen->lit) std::printf("\nframe %llu: indicator %s\n", static_cast<unsigned long long>(frame), lit ? "on" : "off");
    const ULONG snap = SnapStatus();
    if (snap != seen->snap) std::printf("\nframe %llu: status value Snap = %lu\n", static_cast<unsigned long long>(frame), static_cast<unsigned long>(snap));
    seen->presses = presses;
    seen->lit = lit;
    seen->snap = snap;
}

// The still the driver wrote after a press: its file, "Snap", and for I420 and YUY2 a PNG beside
// it (the driver writes a bitmap itself for RGB24).
void ReportSnapshot(host::Subtype subtype) {
    const std::string path = platform::MapDriverPath(kSnapshotFile);
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty and so lands in the no-still branch.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 3) {
        std::printf("no still written (%s)\n", path.c_str());
        return;
    }
    // Bytes 1 and 2 hold width and height in units of 8 pixels, so 80 and 60 give 640x480; the
    // picture starts at byte 3.
    const uint32_t w = file[1] * 8u, h = file[2] * 8u;
    std::printf("still written: %s (%ux%u)\n", path.c_str(), w, h);
    if (subtype == host::Subtype::RGB24) {
        std::printf("still written: %s\n", platform::MapDriverPath(kSnapshotBitmapFile).c_str());
        return;
    }
    const std::vector<uint8_t> frame(file.begin() + 3, file.end());
    // A body whose length does not match the subtype's picture size gets no PNG and no message.
    if (frame.size() != host::PictureBytes(subtype, w, h)) return;
    // Replaces the extension with .png; with no dot, rfind gives npos and .png is appended to the
    // whole path.
    const std::string png = path.substr(0, path.rfind('.')) + ".png";
    std::string error;
    if (pngio::WriteRgb(png, static_cast<int>(w), static_cast<int>(h), ToRgb(subtype, w, h, frame), &error))
        std::printf("wrote %s\n", png.c_str());
    else
        std::fprintf(stderr, "capture: %s\n", error.c_str());
}

std::string Stem(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // Drops the extension only when the last dot follows the last slash: "out/cap.y4m" gives
    // "out/cap", while "out.d/cap" is kept whole.
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
}

double CpuSeconds() {
    rusage u{};
    // RUSAGE_SELF sums user and system time over all of the process's threads.
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// KeQueryInterruptTime counts 100 ns units, so 1e-7 turns it into seconds of the emulated bus
// clock.
double BusSeconds() { return static_cast<double>(KeQueryInterruptTime()) * 1e-7; }

// ---- The capture --------------------------------------------------------------------------------

int Run(const Options& o) {
    // Most options are checked before anything is installed or plugged in, so a usage error
    // returns 2 without touching the device.
    auto kind = sim::ParseSensorKind(o.sensor);
    if (!kind) return Fail("unknown sensor '" + o.sensor + "'");
    uint32_t width = 0, height = 0;
    if (!ParseSize(o.size, &width, &height)) return Fail("--size must be WxH, e.g. 640x480");
    auto subtype = host::ParseSubtype(o.format);
    if (!subtype) return Fail("--format must be i420, yuy2 or rgb24");
    if (o.speed != "high" && o.speed != "full") return Fail("--speed must be high or full");
    if (!(o.fps > 0 && o.fps <= 120)) return Fail("--fps must be above 0 and at most 120");
    if (o.mains != 0 && o.mains != 50 && o.mains != 60) return Fail("--mains must be 0, 50 or 60");
    if (!(o.lux >= 0 && o.lux < 1e7)) return Fail("--lux must be from 0 to 10000000");
    if (!(o.cct >= 2000 && o.cct <= 12000)) return Fail("--cct must be from 2000 to 12000");
    if (o.lamp != "thermal" && o.lamp != "fluorescent") return Fail("--lamp must be thermal or fluorescent");
    if (!(o.greenExcess >= -0.5 && o.greenExcess <= 1)) return Fail("--green-excess must be from -0.5 to 1");
    if (o.frames >= 0 && o.seconds >= 0) return Fail("give --frames or --seconds, not both");
    // Both caps hold even when the other option is unset, because an unset value is -1.
    if (o.seconds > 3600 || o.frames > 1000000) return Fail("at most one hour or a million frames");
    if (o.pngEvery < 0) return Fail("--png-every must not be negative");
    long stepFrame = -1;
    double stepLux = 0;
    if (!o.step.empty()) {
        char* end = nullptr;
        stepFrame = std::strtol(o.step.c_str(), &end, 10);
        // "60:10000" gives stepFrame 60 with end at the colon, then stepLux 10000; the light
        // changes when the 61st picture arrives, which is zero-based frame 60.
        if (end == o.step.c_str() || *end != ':' || stepFrame < 0) return Fail("--step takes FRAME:LUX, e.g. 60:10000");
        const char* luxText = end + 1;
        stepLux = std::strtod(luxText, &end);
        if (end == luxText || *end != '\0' || !(stepLux >= 0 && stepLux < 1e7))
            return Fail("--step takes FRAME:LUX with LUX from 0 to 10000000");
    }
    // --trace wins; otherwise --plot puts its CSV beside the plot, so "--plot run/ae.png" traces
    // to "run/ae.csv". An empty path means no sampling.
    const std::string tracePath = !o.trace.empty() ? o.trace : !o.plot.empty() ? Stem(o.plot) + ".csv" : std::string();
    std::vector<ControlChange> changes;
    const std::string controlHelp = "; controls: " + host::UserControlNames();
    for (const std::string& text : o.sets) {
        // Frame -1 marks a change that goes in right after the stream starts.
        auto change = ParseControlChange(text, -1);
        if (!change) return Fail("--set takes NAME=VALUE: " + text + controlHelp);
        changes.push_back(*change);
    }
    for (const std::string& text : o.setsAt) {
        char* end = nullptr;
        const long frame = std::strtol(text.c_str(), &end, 10);
        // The frame number must be followed directly by a colon: "120:NAME=5" applies after 120
        // pictures.
        auto change = end != text.c_str() && *end == ':' && frame >= 0 ? ParseControlChange(end + 1, frame) : std::nullopt;
        if (!change) return Fail("--set-at takes FRAME:NAME=VALUE: " + text + controlHelp);
        changes.push_back(*change);
    }
    bool installed = false;
    std::string installError;
    // A failed import stops the run with 2; a missing installation only warns.
    if (!tool::InstallForSensor(o.sensor, o.install, &installed, &installError)) return Fail(installError);
    if (!installed)
        std::fprintf(stderr, "capture: no installation for %s (give --install FILE.reg); registry defaults apply\n",
                     o.sensor.c_str());
    const long maxFrames = o.frames >= 0 ? o.frames : -1;
    // With neither limit given, the capture lasts 5 bus seconds. --frames alone sets no time limit
    // (-1), though the no-picture timeout still ends a stalled stream.
    const double maxSeconds = o.seconds >= 0 ? o.seconds : (o.frames >= 0 ? -1 : 5);

    sim::CameraConfig config;
    config.sensor = *kind;
    config.speed = o.speed == "high" ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
    if (o.scene == "chart") {
        config.scene.kind = sim::SceneKind::Chart;
    } else if (o.scene == "grey" || o.scene == "flat") {
        config.scene.kind = sim::SceneKind::Flat;
    } else {
        config.scene.kind = sim::SceneKind::Image;
        config.scene.imagePath = o.scene;
        // A throwaway renderer loads the image now, so a bad scene file is reported before the
        // device is plugged in.
        sim::FrameRenderer probe(1);
        std::string error;
        if (!probe.setScene(config.scene, &error)) return Fail(error);
    }
    config.scene.lux = o.lux;
    config.scene.colourTemperature = o.cct;
    config.scene.lamp = o.lamp == "fluorescent" ? sim::LampKind::Fluorescent : sim::LampKind::Thermal;
    config.scene.greenExcess = o.greenExcess;
    config.scene.mainsHz = o.mains;

    std::string faultError;
    // Parsed after the installation step, so a bad plan still returns 2, but only once the import
    // has run.
    const std::optional<sim::FaultPlan> faults = sim::ParseFaultPlan(o.faults, &faultError);
    if (!faults) return Fail("--faults: " + faultError + " (known: " + sim::kFaultPlanKeys + ")");

    host::CaptureRig rig(config);
    NTSTATUS status = rig.plugIn();
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "capture: device initialisation failed: %s\n", StatusName(status));
        return 1;
    }
    host::CaptureClient client(rig.host());
    std::vector<uint8_t> format;
    // On failure the offered formats are listed, so the user can pick a size and subtype the
    // driver serves at this speed.
    status = client.chooseFormat(*subtype, width, height, o.fps, &format);
    if (!NT_SUCCESS(status)) {
        std::vector<host::OfferedFormat> offered;
        client.offeredFormats(&offered);
        std::string list;
        for (const auto& f : offered)
            list += std::string(list.empty() ? "" : ", ") + host::SubtypeName(f.subtype) + " " + std::to_string(f.width) +
                    "x" + std::to_string(f.height);
        std::fprintf(stderr, "capture: %s %ux%u is not offered at %s speed (%s); offered: %s\n",
                     host::SubtypeName(*subtype), width, height, o.speed.c_str(), StatusName(status), list.c_str());
        return 1;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER chosen;
    // AvgTimePerFrame is in 100 ns units: 333333 gives 1e7/333333, about 30.0 fps; 0 falls back to
    // the asked rate.
    std::memcpy(&chosen, format.data(), sizeof chosen);
    const double interval = static_cast<double>(chosen.VideoInfoHeader.AvgTimePerFrame);
    const double streamFps = interval > 0 ? 1e7 / interval : o.fps;
    status = client.open(format);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "capture: opening the stream failed: %s\n", StatusName(status));
        return 1;
    }

    pgmio::Y4mWriter y4m;
    // Y4M takes only I420 and YUY2; RGB24 output goes to PNG frames under the stem.
    const bool toY4m = !o.output.empty() && *subtype != host::Subtype::RGB24;
    const std::string stem = o.output.empty() ? std::string() : Stem(o.output);
    const pgmio::YuvLayout layout = *subtype == host::Subtype::I420 ? pgmio::YuvLayout::I420 : pgmio::YuvLayout::Yuy2;
    // The Y4M header gets a whole-number rate, so 29.97 becomes 30.
    if (toY4m && !y4m.Open(o.output, layout, static_cast<int>(width), static_cast<int>(height),
                           std::lround(streamFps > 0 ? streamFps : 30)))
        return Fail("cannot write " + o.output);
    // RGB24 with an output and no --png-every writes every picture; otherwise the given N is used,
    // and 0 writes none.
    const long pngEvery = *subtype == host::Subtype::RGB24 && !o.output.empty() && o.pngEvery == 0 ? 1 : o.pngEvery;

    auto* device = static_cast<CamDevice*>(rig.host().deviceExtension());
    auto* ctx = CameraContextOf(device);
    // Baselines are taken before the stream runs, so the summary counts only this capture.
    const uint64_t sentBefore = rig.camera().framesSent();
    const double cpuBefore = CpuSeconds();
    const double busBefore = BusSeconds();
    status = client.run(4);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "capture: starting the stream failed: %s\n", StatusName(status));
        return 1;
    }
    // The camera misbehaves from the first frame of the stream on.
    rig.camera().faults().set(*faults);
    // Capture start reads the controls from the registry: changes go in once streaming.
    bool refused = false;
    // A refusal is remembered for the exit code but does not stop the capture.
    for (const ControlChange& c : changes)
        if (c.frame < 0) refused |= !ApplyChange(client, c);

    host::ExposureTrace trace;
    // Seeded with the state at stream start, so that only later changes print.
    OutsideWorld outside{rig.camera().buttonPresses(), rig.camera().indicatorLit(), SnapStatus()};
    std::vector<uint8_t> lastPicture;
    uint64_t delivered = 0, failed = 0, written = 0, pngs = 0;
    double firstBus = -1, lastBus = -1;
    bool writeError = false, gaveUp = false;
    // A camera whose frames the driver drops (at full speed every sensor but one) completes reads
    // without pictures for ever: give up after this much bus time without a picture.
    constexpr double kNoPictureSeconds = 5.0;
    // Starting from stream start means that a stream which never yields a picture also stops after
    // kNoPictureSeconds of failed reads.
    double lastPictureBus = busBefore;
    // On a terminal the progress line is redrawn in place after every picture; otherwise a line is
    // printed every 30 pictures.
    const bool tty = isatty(fileno(stderr));
    // A limit of -1 is off. Only delivered pictures count toward maxFrames; failed reads do not.
    while ((maxFrames < 0 || static_cast<long>(delivered) < maxFrames) &&
           (maxSeconds < 0 || BusSeconds() - busBefore < maxSeconds)) {
        host::Frame frame;
        // Fails when no read completes at all within kNoPictureSeconds of bus time.
        if (!client.next(&frame, kNoPictureSeconds)) {
            std::fprintf(stderr, "\ncapture: no frame for %g s of bus time; stopping\n", kNoPictureSeconds);
            gaveUp = true;
            break;
        }
        const double now = BusSeconds();
        // A read counts as failed when its status failed or its length differs from the image size
        // of the open format.
        if (!NT_SUCCESS(frame.status) || frame.data.size() != client.imageSize()) {
            ++failed;
            // Removal ends the loop at once instead of waiting for the no-picture timeout.
            if (frame.status == STATUS_DEVICE_NOT_CONNECTED || frame.status == STATUS_DEVICE_REMOVED ||
                device->surpriseRemoved.load()) {
                std::fprintf(stderr, "\ncapture: the camera was removed\n");
                gaveUp = true;
                break;
            }
            if (now - lastPictureBus > kNoPictureSeconds) {
                std::fprintf(stderr,
                             "\ncapture: no picture for %g s of bus time: the camera sent %llu frames, the driver "
                             "dropped them%s; stopping\n",
                             kNoPictureSeconds, static_cast<unsigned long long>(rig.camera().framesSent() - sentBefore),
                             o.speed == "full" && *kind != sim::SensorKind::PO1030
                                 ? " (at full speed only the PO1030's frames become pictures)"
                                 : "");
                gaveUp = true;
                break;
            }
            continue;
        }
        // delivered counts pictures from 1, and delivered-1 is the zero-based frame index used in
        // messages, the trace and PNG names. So an option naming frame N acts when delivered
        // reaches N+1.
        ++delivered;
        lastPictureBus = now;
        // Sampled only when a trace path exists, with the bus time elapsed since stream start.
        if (!tracePath.empty()) trace.sample(BridgeHandle(&ctx->bridge), &ctx->library, delivered - 1, now - busBefore);
        // The press is scheduled from the camera's current sent-frame count.
        if (o.pressButtonAt >= 0 && static_cast<long>(delivered) == o.pressButtonAt + 1)
            rig.camera().scheduleButtonPress(rig.camera().framesSent(), kButtonHoldFrames);
        ReportOutsideWorld(rig.camera(), delivered - 1, &outside);
        if (stepFrame >= 0 && static_cast<long>(delivered) == stepFrame + 1) {
            // Only the lux changes; the rest of the scene is copied from the camera.
            sim::SceneConfig lit = rig.camera().scene();
            lit.lux = stepLux;
            rig.camera().setScene(lit);
        }
        for (const ControlChange& c : changes)
            if (c.frame >= 0 && static_cast<long>(delivered) == c.frame + 1) refused |= !ApplyChange(client, c);
        // The rate counts intervals between pictures: 31 pictures whose bus times span 1.0 s give
        // 30 fps.
        if (firstBus < 0) firstBus = now;
        lastBus = now;
        // Only the last picture is kept, for the chart report after the stream stops.
        if (o.chartReport) lastPicture = frame.data;
        if (toY4m) {
            writeError |= !y4m.Write(frame.data);
            // Counts pictures handed to the writer even when that write failed; the failure is
            // kept in writeError.
            ++written;
        }
        // Every Nth picture (the Nth, the 2Nth, ...): the first pictures after a start are the
        // library's grey fill, not worth a file of their own.
        if (pngEvery > 0 && !stem.empty() && delivered % static_cast<uint64_t>(pngEvery) == 0) {
            char name[32];
            // Uses the zero-based index with six digits: with N=60, the 60th picture gives
            // "cap-000059.png" under the stem "cap".
            std::snprintf(name, sizeof name, "-%06llu.png", static_cast<unsigned long long>(delivered - 1));
            std::string error;
            if (!pngio::WriteRgb(stem + name, static_cast<int>(width), static_cast<int>(height),
                                 ToRgb(*subtype, width, height, frame.data), &error)) {
                std::fprintf(stderr, "\ncapture: %s\n", error.c_str());
                writeError = true;
            } else {
                ++pngs;
            }
        }
        // The dropped count here is the driver's drop count plus the reads that failed in this
        // loop.
        if (tty || delivered % 30 == 0) {
            const double span = lastBus - firstBus;
            std::fprintf(stderr, "%sframes %llu  %.1f fps  dropped %llu%s", tty ? "\r" : "",
                         static_cast<unsigned long long>(delivered), span > 0 ? (delivered - 1) / span : 0.0,
                         static_cast<unsigned long long>(FrameCount(&ctx->parser.drops) + failed), tty ? "   " : "\n");
        }
    }
    const double busSpan = BusSeconds() - busBefore;
    const uint64_t sent = rig.camera().framesSent() - sentBefore;
    const double cpu = CpuSeconds() - cpuBefore;
    // The first pipe's maximum packet size feeds the bus limit. It is 0 without an interface or
    // pipes, which turns the limit off.
    const ULONG packet =
        device->interfaceInfo && device->interfaceInfo->NumberOfPipes ? device->interfaceInfo->Pipes[0].MaximumPacketSize : 0;
    const uint64_t driverDrops = FrameCount(&ctx->parser.drops);
    // What an application reads as the stream's dropped frames: the frames the library refused
    // and those lost before it (no read waiting, a hole in the packets).
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ULONG droppedBytes = 0;
    // Queried while the stream is still open; when the query fails, the summary leaves the line
    // out.
    const bool haveDropped =
        NT_SUCCESS(rig.host().streamProperty(client.stream(), false, PROPSETID_VIDCAP_DROPPEDFRAMES,
                                             KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped, sizeof dropped, &droppedBytes));
    // The sensor's frame period while it streams (a stop puts it into standby).
    const double sensorPeriod = rig.camera().sensorFramePeriod();
    // The stream is stopped before it is closed; the Y4M file is closed last, so a failed close
    // still counts as a write error.
    client.stop();
    client.close();
    if (toY4m) writeError |= !y4m.Close();
    if (tty) std::fprintf(stderr, "\n");

    // Limits: the sensor's frame period at its registers, and the bus at the selected setting
    // (each frame costs its packets plus one zero-length packet).
    const double sensorLimit = sensorPeriod > 0 ? 1.0 / sensorPeriod : 0;
    // Bytes of one raw sensor frame: the sensor's pixels plus two.
    const double rawBytes = 2.0 + static_cast<double>(rig.camera().frameWidth()) * rig.camera().frameHeight();
    const double packetsPerSecond = o.speed == "high" ? 8000 : 1000;
    // Packets per frame are ceil(rawBytes / (packet - 4)) plus the zero-length one. A 640x480
    // frame is 307202 bytes, and 1024-byte packets carry 1020 of them, giving 302 + 1 = 303
    // packets and 8000 / 303, about 26.4 fps at high speed. Packets of 4 bytes or less give 0.
    const double busLimit =
        packet > 4 ? packetsPerSecond / (std::ceil(rawBytes / (packet - 4)) + 1) : 0;
    const double span = lastBus - firstBus;
    // Same interval count as the progress line; fewer than two pictures give 0.
    const double rate = delivered > 1 && span > 0 ? (delivered - 1) / span : 0;
    std::printf("%s %s %ux%u at %s speed: %llu frames delivered in %.2f s of bus time, %.2f fps "
                "(asked %.2f; sensor limit %.2f, bus limit %.2f)\n",
                o.sensor.c_str(), host::SubtypeName(*subtype), width, height, o.speed.c_str(),
                static_cast<unsigned long long>(delivered), busSpan, rate, streamFps, sensorLimit, busLimit);
    // The not-delivered count is clamped at 0 so that the unsigned subtraction cannot wrap.
    std::printf("camera sent %llu frames; %llu not delivered (%llu dropped by the driver, %llu reads without a "
                "picture); CPU %.2f ms per delivered frame (whole process, virtual camera included)\n",
                static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(sent > delivered ? sent - delivered : 0),
                static_cast<unsigned long long>(driverDrops), static_cast<unsigned long long>(failed),
                delivered ? cpu * 1e3 / static_cast<double>(delivered) : 0.0);
    if (haveDropped)
        std::printf("dropped-frames property: %lld dropped (refused by the library or begun with no read waiting)\n",
                    static_cast<long long>(dropped.DropCount));
    // Printed when a fault plan was given or any recovery was requested, using the first set of
    // counters.
    const RecoveryCounters& recovery = device->recoveryCounters[0];
    if (!o.faults.empty() || recovery.requested.load())
        std::printf("recovery: %u asked for, %u run, %u succeeded, %u failed, %u held back, %u reads failed\n",
                    recovery.requested.load(), recovery.run.load(), recovery.succeeded.load(), recovery.failed.load(),
                    recovery.deferred.load(), recovery.requestsFailed.load());
    if (toY4m) std::printf("wrote %s (%llu frames)\n", o.output.c_str(), static_cast<unsigned long long>(written));
    if (pngs) std::printf("wrote %llu PNG frames %s-NNNNNN.png\n", static_cast<unsigned long long>(pngs), stem.c_str());
    if (!tracePath.empty()) {
        std::string error;
        if (!trace.writeCsv(tracePath, &error)) {
            std::fprintf(stderr, "capture: %s\n", error.c_str());
            writeError = true;
        } else {
            std::printf("wrote %s (%zu frames)\n", tracePath.c_str(), trace.rows().size());
            char title[160];
            // With --step 60:10000 the title adds " then 10000 lux"; snprintf cuts it at 159
            // characters.
            std::snprintf(title, sizeof title, "%s, %g lux%s, %g K, mains %d Hz", o.sensor.c_str(), o.lux,
                          o.step.empty() ? "" : (" then " + o.step.substr(o.step.find(':') + 1) + " lux").c_str(),
                          o.cct, o.mains);
            if (!o.plot.empty()) {
                // The plot is drawn from the CSV just written, so it runs only after that write
                // succeeds.
                if (!host::PlotTrace(tracePath, o.plot, title, &error)) {
                    std::fprintf(stderr, "capture: %s\n", error.c_str());
                    writeError = true;
                } else {
                    std::printf("wrote %s\n", o.plot.c_str());
                }
            }
        }
    }
    // Printed only when the loop stopped at its limits; a give-up has already printed its reason.
    if (delivered == 0 && !gaveUp)
        std::fprintf(stderr, "capture: no picture in %.2f s of bus time (the camera sent %llu frames)\n", busSpan,
                     static_cast<unsigned long long>(sent));
    // Runs when the camera's press count, as last seen, is nonzero.
    if (outside.presses) ReportSnapshot(*subtype);
    if (o.chartReport && !lastPicture.empty()) {
        // The picture is converted to top-down RGB at the requested size before the chart is
        // measured.
        const auto report = host::chart::MeasureChart(ToRgb(*subtype, width, height, lastPicture),
                                                      static_cast<int>(width), static_cast<int>(height));
        std::printf("%s", host::chart::FormatReport(report).c_str());
    }
    // A write error exits 1, then a refused control exits 1; success also needs at least one
    // picture and no give-up.
    if (writeError) {
        std::fprintf(stderr, "capture: writing the output failed\n");
        return 1;
    }
    if (refused) return 1;
    return delivered > 0 && !gaveUp ? 0 : 1;
}

const tool::CommandRegistrar registrar([](CLI::App& app) {
    // Shared so that the callback keeps the options alive after this lambda returns; CLI11 writes
    // each parsed value into its field.
    auto o = std::make_shared<Options>();
    CLI::App* c = app.add_subcommand("capture", "Capture video from a virtual camera through the whole driver stack");
    // fallthrough lets options of the parent command appear after the subcommand.
    c->fallthrough();
    c->add_option("--sensor", o->sensor, "Sensor of the virtual camera (e.g. ov7670)")->required();
    c->add_option("--size", o->size, "Frame size WxH")->capture_default_str();
    c->add_option("--format", o->format, "i420, yuy2 or rgb24")->capture_default_str();
    c->add_option("--fps", o->fps, "Frame rate asked for in the data intersection")->capture_default_str();
    c->add_option("--speed", o->speed, "Link speed: high or full")->capture_default_str();
    auto* frames = c->add_option("--frames", o->frames, "Frames to deliver");
    // CLI11 rejects --seconds given with --frames; Run checks the same pair again.
    c->add_option("--seconds", o->seconds, "Bus seconds to capture (default 5)")->excludes(frames);
    c->add_option("--scene", o->scene, "chart, grey or a PNG file")->capture_default_str();
    c->add_option("--lux", o->lux, "Illuminance on the scene")->capture_default_str();
    c->add_option("--cct", o->cct, "Colour temperature of the light, kelvin")->capture_default_str();
    c->add_option("--lamp", o->lamp, "Kind of light: thermal (daylight, filament) or fluorescent")->capture_default_str();
    c->add_option("--green-excess", o->greenExcess,
                  "Fluorescent light: the green samples' excess over a black body of the same colour temperature")
        ->capture_default_str();
    c->add_option("--mains", o->mains, "Mains frequency of the light: 0, 50 or 60")->capture_default_str();
    c->add_option("-o,--output", o->output, "OUT.y4m (I420, YUY2) or a name stem for PNG frames (RGB24)");
    c->add_option("--png-every", o->pngEvery, "Also write every Nth frame as a PNG next to the output");
    c->add_option("--install", o->install,
                  "Camera installation to import first (default: installations/SENSOR.reg when present)");
    c->add_option("--set", o->sets, "NAME=VALUE: change a control once streaming (repeatable; see `controls`)");
    c->add_option("--set-at", o->setsAt, "FRAME:NAME=VALUE: change a control after FRAME frames (repeatable)");
    c->add_option("--trace", o->trace, "Write the exposure and white-balance state of every frame to FILE.csv");
    c->add_option("--plot", o->plot, "Draw luma, exposure index and gains over the frames into FILE.png (gnuplot)");
    c->add_option("--step", o->step, "FRAME:LUX: change the light at that delivered frame (a light step)");
    c->add_option("--press-button-at", o->pressButtonAt,
                   "Press the camera's snapshot button at this delivered frame (held for half a second)");
    c->add_flag("--chart-report", o->chartReport,
                "Score the last picture of the chart: CIEDE2000 colour error, grey balance, MTF50 and overshoot");
    c->add_option("--faults", o->faults,
                  std::string("Faults of the camera from the start of the stream, comma-separated: ") +
                      sim::kFaultPlanKeys);
    // The hive is saved once the camera is gone, so that it holds what the driver wrote back.
    c->callback([o] {
        // The exit code comes from Run, and the hive is saved whatever the result; std::exit then
        // ends the process from inside the callback.
        const int rc = Run(*o);
        if (!host::SaveHive()) std::fprintf(stderr, "capture: cannot write %s\n", host::HivePath().c_str());
        std::exit(rc);
    });
});

}  // namespace
