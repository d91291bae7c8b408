// `tarnocam develop`: runs the image library in-process against the virtual camera (the library
// loop: the library's register requests go straight to the camera, each raw frame is rendered
// from the sensor's registers) through the frame entry, and writes the finished pictures: .y4m
// with every frame delivered, or .png of the last. `tarnocam develop IN.pgm ...` develops a stored
// raw frame (8-bit PGM of (W + 8) x (H + 4) samples) instead, repeated --frames times.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/library_loop.h"
#include "imaging/control_block.h"
#include "imaging/library.h"
#include "platform/registry.h"
#include "sim/sensor_model.h"
#include "sim/virtual_camera.h"
#include "tools/command_registry.h"
#include "tools/pgm_io.h"
#include "tools/picture_rgb.h"
#include "tools/png_io.h"

namespace {

// Options of one develop run, filled in by the command line through the registrar below and read
// only by Develop; an empty input means the virtual camera renders every raw frame.
struct DevelopOptions {
    std::string input;  // stored raw frame (optional)
    std::string output;
    std::string sensor = "ov7670";
    std::string size = "640x480";
    std::string format = "i420";
    int frames = 30;
    std::string scene = "chart";
    double lux = 400;
    double cct = 5000;
    int mains = 60;
    int orientation = 0;
    std::string effect;
    int zoom = 0, pan = 0, tilt = 0;
    int saturation = 50, sharpness = 50, brightness = 50, gamma = 0;
    int busMode = 2;
};

// Prints the message with the command's prefix and returns 1, so callers can end with `return
// Fail(...)` and hand the exit code straight back.
int Fail(const std::string& message) {
    std::fprintf(stderr, "develop: %s\n", message.c_str());
    return 1;
}

// Effect by name or number (EffectMode).
bool ParseEffect(const std::string& e, LONG* mode) {
    // Names map to fixed mode numbers; any other text must be a plain decimal number from 0 to
    // 255, so "sepia" gives 3, "7" gives 7, and "3x" or "300" are refused.
    static const struct {
        const char* name;
        LONG mode;
    } kNames[] = {{"relief", 1}, {"darken", 2}, {"sepia", 3}, {"mono", 4},
                  {"negative", 5}, {"sketch", 6}, {"mosaic", 8}};
    for (const auto& n : kNames)
        if (e == n.name) {
            *mode = n.mode;
            return true;
        }
    // The empty check is needed because strtol on "" leaves end on the terminator and would read
    // as 0.
    char* end = nullptr;
    const long v = std::strtol(e.c_str(), &end, 10);
    if (e.empty() || *end != '\0' || v < 0 || v > 255) return false;
    *mode = static_cast<LONG>(v);
    return true;
}

// The delivered frame as top-down RGB.
std::vector<uint8_t> ToRgb(ULONG code, ULONG w, ULONG h, std::span<const UCHAR> p) {
    // Only the RGB24 and I420 codes are tested, so any other code is read as YUY2.
    const picture::Layout layout = code == host::kFormatRgb24  ? picture::Layout::Bgr24
                                   : code == host::kFormatI420 ? picture::Layout::I420
                                                               : picture::Layout::Yuy2;
    return picture::TopDownRgb(layout, w, h, p);
}

// The size test comes first so that the subtraction cannot wrap below zero; "a.png" ends with
// ".png", while ".pn" is simply too short.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every option is checked and the stored frame read before the library loop exists, so a bad
// argument never starts the camera; then controls are set, frames run, and the output is closed or
// written.
int Develop(const DevelopOptions& o) {
    const auto kind = sim::ParseSensorKind(o.sensor);
    if (!kind) return Fail("unknown sensor '" + o.sensor + "'");
    int w = 0, h = 0;
    // "640x480" scans two numbers; "640" scans one and is refused, as is anything above 1600x1200.
    if (std::sscanf(o.size.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 1600 || h > 1200)
        return Fail("bad --size '" + o.size + "'");
    // The command line only admits i420, yuy2 or rgb24, so the final branch means rgb24.
    const ULONG code = o.format == "i420" ? host::kFormatI420 : o.format == "yuy2" ? host::kFormatYuy2 : host::kFormatRgb24;
    LONG effect = 0;
    if (!o.effect.empty() && !ParseEffect(o.effect, &effect)) return Fail("bad --effect '" + o.effect + "'");
    // The output's extension alone picks the kind of file: .png keeps only a single picture, .y4m
    // every delivered frame.
    const bool png = EndsWith(o.output, ".png");
    if (!png && !EndsWith(o.output, ".y4m")) return Fail("the output must be .y4m or .png");

    pgmio::Gray stored;
    if (!o.input.empty()) {
        std::string error;
        if (!pgmio::ReadPgm(o.input, &stored, &error)) return Fail(error);
    }

    // Only "chart" and "grey" name built-in scenes; any other text, including "flat", is taken as
    // the path of an image file.
    sim::CameraConfig camera{.sensor = *kind};
    if (o.scene == "chart") {
        camera.scene.kind = sim::SceneKind::Chart;
    } else if (o.scene == "grey") {
        camera.scene.kind = sim::SceneKind::Flat;
    } else {
        camera.scene.kind = sim::SceneKind::Image;
        camera.scene.imagePath = o.scene;
    }
    camera.scene.lux = o.lux;
    camera.scene.colourTemperature = o.cct;
    camera.scene.mainsHz = o.mains;

    // The large outputs run the large buffer set (the one whose format lists offer them).
    if (w > 640) RegWriteDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", "ImageSize", 6);
    // The loop is built and initialised only after the ImageSize value above is written for widths
    // over 640.
    host::LibraryLoop loop(camera);
    if (!loop.Initialize()) return Fail("the library could not be initialised");
    // Start takes the format code, the size and the bus mode, and must succeed before any control
    // or frame is touched.
    if (!loop.Start(code, static_cast<ULONG>(w), static_cast<ULONG>(h), static_cast<ULONG>(o.busMode)))
        return Fail("the library did not start");

    host::LoopControls& c = loop.controls;
    c.Set(picture_control::Brightness, o.brightness);
    c.Set(picture_control::Saturation, o.saturation);
    c.Set(picture_control::Sharpness, o.sharpness);
    c.Set(picture_control::Gamma, o.gamma);
    // Mains 50 sets 1, 60 sets 2, and daylight (0) sets 0.
    c.custom[1].CurVal = o.mains == 50 ? 1 : o.mains == 60 ? 2 : 0;
    c.custom[2].CurVal = o.orientation;
    // The flag is raised only when an effect was given, and the mode stays 0 otherwise.
    c.custom[11].AutoFg = effect != 0 ? 1 : 0;
    c.custom[11].CurVal = effect;
    c.custom[12].CurVal = o.zoom;
    // Tilt goes in the high 16 bits and pan in the low 16: pan 320 and tilt 240 give 0x00F00140.
    c.custom[13].CurVal = static_cast<LONG>((static_cast<ULONG>(o.tilt) << 16) | (static_cast<ULONG>(o.pan) & 0xFFFF));

    // Every delivered frame into one .y4m: I420 as 4:2:0, YUY2 as planar 4:2:2, RGB24 as 4:4:4.
    const pgmio::YuvLayout layout = code == host::kFormatI420   ? pgmio::YuvLayout::I420
                                    : code == host::kFormatYuy2 ? pgmio::YuvLayout::Yuy2
                                                                : pgmio::YuvLayout::I444;
    pgmio::Y4mWriter y4m;
    // The writer is opened before any frame runs, so an unwritable .y4m fails before the library
    // does any work.
    if (!png && !y4m.Open(o.output, layout, w, h, 30)) return Fail("cannot write " + o.output);
    // rendered counts raw frames handed to the library, and delivered counts those for which
    // Process returned 1.
    int delivered = 0, rendered = 0;
    for (int i = 0; i < o.frames; ++i) {
        int result = 0;
        if (!o.input.empty()) {
            // A fresh buffer is built on every pass: two zero bytes, then the stored samples, so
            // the same raw frame is developed --frames times.
            std::vector<uint8_t> frame(2, 0);
            frame.insert(frame.end(), stored.samples.begin(), stored.samples.end());
            loop.SetRaw(frame);
            ++rendered;
            result = loop.Process();
        } else if (loop.RenderRaw()) {
            ++rendered;
            result = loop.Process();
        }
        if (result != 1) continue;
        ++delivered;
        // For .png nothing is written inside the loop; the picture is taken from the loop's output
        // after the last pass.
        if (png) continue;
        // RGB24 output is split into three planes for the 4:4:4 file; I420 and YUY2 output goes to
        // the writer as delivered.
        const bool written = layout == pgmio::YuvLayout::I444
                                 ? y4m.Write(picture::Yuv444Planes(loop.Output(), static_cast<size_t>(w), static_cast<size_t>(h)))
                                 : y4m.Write(loop.Output());
        if (!written) return Fail("cannot write " + o.output);
    }
    // Close is checked too, so a write that fails only on closing still fails the run.
    if (!png && !y4m.Close()) return Fail("cannot write " + o.output);
    std::fprintf(stderr, "develop: %d of %d frames rendered, %d delivered\n", rendered, o.frames, delivered);
    // The counts are printed first, so a run that delivered nothing still shows how many frames
    // were rendered.
    if (delivered == 0) return Fail("no frame was delivered");
    if (png) {
        std::string error;
        if (!pngio::WriteRgb(o.output, w, h, ToRgb(code, static_cast<ULONG>(w), static_cast<ULONG>(h), loop.Output()), &error))
            return Fail(error);
    }
    return 0;
}

// The options live in a shared object that both the bound options and the callback hold, and the
// callback ends the process with Develop's result.
const tool::CommandRegistrar registrar([](CLI::App& app) {
    auto o = std::make_shared<DevelopOptions>();
    CLI::App* cmd = app.add_subcommand(
        "develop", "Run the image library on the virtual camera (or a stored raw frame) through the frame entry");
    // The positional input is optional; when given it must name an existing file.
    cmd->add_option("input", o->input, "Stored raw frame: 8-bit PGM of (W + 8) x (H + 4) samples")->check(CLI::ExistingFile);
    cmd->add_option("-o,--output", o->output, "OUT.y4m (every frame delivered) or OUT.png (the last)")->required();
    cmd->add_option("--sensor", o->sensor, "Sensor of the virtual camera")->capture_default_str();
    cmd->add_option("--size", o->size, "Output size WxH")->capture_default_str();
    cmd->add_option("--format", o->format, "Output format")->check(CLI::IsMember({"i420", "yuy2", "rgb24"}))->capture_default_str();
    cmd->add_option("--frames", o->frames, "Frames to run")->check(CLI::Range(1, 100000))->capture_default_str();
    cmd->add_option("--scene", o->scene, "chart, grey or a PNG file")->capture_default_str();
    cmd->add_option("--lux", o->lux, "Illuminance on the scene")->check(CLI::Range(0.0, 1e6))->capture_default_str();
    cmd->add_option("--cct", o->cct, "Colour temperature of the light (kelvin)")->check(CLI::Range(2000.0, 12000.0))->capture_default_str();
    cmd->add_option("--mains", o->mains, "Mains frequency of the lamps (0: daylight)")->check(CLI::IsMember({0, 50, 60}))->capture_default_str();
    // Orientation and the zoom options below have no capture_default_str, so their defaults are
    // not shown in the help.
    cmd->add_option("--orientation", o->orientation, "0 normal, 1 mirrored, 2 flipped, 3 both")->check(CLI::Range(0, 3));
    cmd->add_option("--effect", o->effect, "relief, darken, sepia, mono, negative, sketch, mosaic or a number");
    cmd->add_option("--zoom", o->zoom, "Digital zoom")->check(CLI::Range(0, 65535));
    cmd->add_option("--pan", o->pan, "Zoom window across (0 centred, 320: left edge)")->check(CLI::Range(0, 65535));
    cmd->add_option("--tilt", o->tilt, "Zoom window down (0 centred, 240: top edge)")->check(CLI::Range(0, 65535));
    cmd->add_option("--saturation", o->saturation, "Saturation control")->check(CLI::Range(0, 1000))->capture_default_str();
    cmd->add_option("--sharpness", o->sharpness, "Sharpness control")->check(CLI::Range(0, 1000))->capture_default_str();
    cmd->add_option("--brightness", o->brightness, "Brightness control")->check(CLI::Range(0, 1000))->capture_default_str();
    cmd->add_option("--gamma", o->gamma, "Gamma control")->check(CLI::Range(0, 70))->capture_default_str();
    cmd->add_option("--bus-mode", o->busMode, "2 high speed, 1 full speed")->check(CLI::IsMember({1, 2}));
    cmd->callback([o] { std::exit(Develop(*o)); });
});

}  // namespace
