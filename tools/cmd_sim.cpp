// tarnocam sim info|frame|stream: the virtual camera on its own.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/usb/usb_bus.h"
#include "sim/fault_plan_text.h"
#include "sim/renderer.h"
#include "sim/startup.h"
#include "sim/stream_host.h"
#include "sim/virtual_camera.h"
#include "tools/arg_parse.h"
#include "tools/command_registry.h"

namespace {

using platform::usb::LinkSpeed;

// Accepts up to 4096 in each direction and writes the outputs only on success.
bool ParseSize(const std::string& s, uint32_t* w, uint32_t* h) {
    const auto size = tool::ParseSize(s, 4096, 4096);
    if (!size) return false;
    *w = size->width;
    *h = size->height;
    return true;
}

bool ParseSpeed(const std::string& s, LinkSpeed* speed) {
    if (s == "high") *speed = LinkSpeed::High;
    else if (s == "full") *speed = LinkSpeed::Full;
    else return false;
    return true;
}

// Returns 2 for a bad argument and 1 for a malformed descriptor, and prints the device, its
// configuration, interfaces and endpoints.
int Info(const std::string& speedName) {
    LinkSpeed speed;
    if (!ParseSpeed(speedName, &speed)) {
        std::fprintf(stderr, "sim info: --speed must be high or full\n");
        return 2;
    }
    sim::VirtualCamera camera({.speed = speed});
    // A standard USB device descriptor is 18 bytes long.
    UCHAR dev[18];
    const auto dr = camera.getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, std::span<UCHAR>(dev));
    // The descriptor is read only when it came back whole, claims at least 18 bytes and has the
    // device type.
    if (!USBD_SUCCESS(dr.status) || dr.length < sizeof dev || dev[0] < sizeof dev ||
        dev[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        std::fprintf(stderr, "sim info: the device descriptor is malformed\n");
        return 1;
    }
    const auto* d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(dev);
    // BCD fields print as major.minor: bcdUSB 0x0200 shows as "2.00".
    std::printf("device: USB %x.%02x, class %02X, ep0 %u bytes, id %04X:%04X, release %x.%02x, %u configuration\n",
                d->bcdUSB >> 8, d->bcdUSB & 0xFF, d->bDeviceClass, d->bMaxPacketSize0, d->idVendor, d->idProduct,
                d->bcdDevice >> 8, d->bcdDevice & 0xFF, d->bNumConfigurations);
    std::vector<UCHAR> config(512);
    auto r = camera.getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, std::span<UCHAR>(config));
    // The buffer shrinks to the length actually received, capped at 512, or to nothing on failure.
    config.resize(USBD_SUCCESS(r.status) ? std::min<size_t>(r.length, config.size()) : 0);
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        std::fprintf(stderr, "sim info: the configuration descriptor is malformed\n");
        return 1;
    }
    const auto* c = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(config.data());
    // MaxPower is counted in units of 2 mA, so a field of 50 prints 100 mA.
    std::printf("configuration %u: %u bytes, %u interface, %u mA\n", c->bConfigurationValue, c->wTotalLength,
                c->bNumInterfaces, c->MaxPower * 2u);
    const char* unit = speed == LinkSpeed::High ? "microframe" : "frame";
    // Each descriptor is shown only when all of it was received and it is as long as its type.
    for (size_t pos = 0; pos + 2 <= config.size() && config[pos] >= 2 && pos + config[pos] <= config.size();
         pos += config[pos]) {
        if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[pos] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            const auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&config[pos]);
            std::printf("  interface %u alternate %u: %u endpoints\n", i->bInterfaceNumber, i->bAlternateSetting,
                        i->bNumEndpoints);
        } else if (config[pos + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && config[pos] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            const auto* e = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&config[pos]);
            // The low two bits of bmAttributes give the transfer type.
            const char* type[] = {"control", "isochronous", "bulk", "interrupt"};
            // At full speed only the low 11 bits count, so 0x03FF gives 1023 bytes per frame.
            const ULONG bytes = speed == LinkSpeed::High ? UsbEndpointBytesPerInterval(e->wMaxPacketSize)
                                                         : (e->wMaxPacketSize & 0x7FFu);
            std::printf("    endpoint %02X %s IN, wMaxPacketSize 0x%04X: %u bytes per %s, interval %u\n",
                        e->bEndpointAddress, type[e->bmAttributes & 3], e->wMaxPacketSize, bytes, unit, e->bInterval);
        }
    }
    return 0;
}

// The register options stay text so an empty one can mean that the startup default is kept.
struct FrameOptions {
    std::string sensor = "ov7670";
    std::string size = "640x480";
    std::string scene = "chart";
    double lux = 400;
    double cct = 5000;
    int mains = 0;
    std::string shutter;  // empty: the default
    std::string gain;
    std::string divider;
    uint64_t seed = 1;
    std::string output;
};

// Both "grey" and "flat" pick the flat scene, and any other text is a picture path; it always
// returns true.
bool SceneFrom(const std::string& scene, sim::SceneConfig* s) {
    if (scene == "chart") {
        s->kind = sim::SceneKind::Chart;
    } else if (scene == "grey" || scene == "flat") {
        s->kind = sim::SceneKind::Flat;
    } else {
        s->kind = sim::SceneKind::Image;
        s->imagePath = scene;
    }
    return true;
}

// The raw frame is rendered at time 0 and written as a binary PGM of the camera's full sample
// grid, with register overrides applied before rendering.
int Frame(const FrameOptions& o) {
    auto kind = sim::ParseSensorKind(o.sensor);
    uint32_t w = 0, h = 0;
    if (!kind) {
        std::fprintf(stderr, "sim frame: unknown sensor '%s'\n", o.sensor.c_str());
        return 2;
    }
    if (!ParseSize(o.size, &w, &h)) {
        std::fprintf(stderr, "sim frame: --size must be WxH\n");
        return 2;
    }
    if (o.mains != 0 && o.mains != 50 && o.mains != 60) {
        std::fprintf(stderr, "sim frame: --mains must be 0, 50 or 60\n");
        return 2;
    }
    if (!tool::InRange(o.lux, 0, 1e6)) {
        std::fprintf(stderr, "sim frame: --lux must be a number from 0 to 1000000\n");
        return 2;
    }
    if (!tool::InRange(o.cct, 2000, 12000)) {
        std::fprintf(stderr, "sim frame: --cct must be a number from 2000 to 12000 (kelvin)\n");
        return 2;
    }
    // Register values must fit the registers the sensor has for them.
    const sim::SensorFamily& family = sim::Family(*kind);
    // Gain may take 16 bits when the sensor has word registers or a separate high gain register,
    // otherwise 8.
    const uint64_t gainMax = family.wordRegisters || family.gainHighReg >= 0 ? 0xFFFF : 0xFF;
    uint64_t dividerMax = 0;
    // The divider's limit follows the sensor's clock source; with no clock source only 0 is
    // accepted.
    switch (family.clock) {
    case sim::ClockSource::BridgeDivider: dividerMax = 0x3F; break;
    case sim::ClockSource::SamsungReg02: dividerMax = 30; break;
    case sim::ClockSource::S5K4B1Mode: dividerMax = 0xFF; break;
    case sim::ClockSource::None: dividerMax = 0; break;
    }
    // text refers to the option string; value is filled only when that option was given and parsed
    // within max.
    struct Register {
        const char* option;
        const std::string& text;
        uint64_t max;
        std::optional<uint64_t> value;
    };
    // The order matters: entries 0, 1 and 2 are read below as shutter, gain and divider.
    Register registers[] = {{"--shutter", o.shutter, 0xFFFF, {}}, {"--gain", o.gain, gainMax, {}},
                            {"--divider", o.divider, dividerMax, {}}};
    for (Register& r : registers) {
        if (r.text.empty()) continue;
        r.value = tool::ParseUnsigned(r.text, r.max);
        if (!r.value) {
            std::fprintf(stderr, "sim frame: %s must be a number from 0 to %llu for the %s\n", r.option,
                         static_cast<unsigned long long>(r.max), std::string(sim::SensorName(*kind)).c_str());
            return 2;
        }
    }
    sim::SceneConfig scene;
    SceneFrom(o.scene, &scene);
    scene.lux = o.lux;
    scene.colourTemperature = o.cct;
    scene.mainsHz = o.mains;
    // The seed goes to the camera, so the same seed gives the same noise.
    sim::VirtualCamera camera({.sensor = *kind, .seed = o.seed});
    // The scene's picture is decoded once, by the camera that uses it.
    if (std::string error; !camera.setScene(scene, &error)) {
        std::fprintf(stderr, "sim frame: %s\n", error.c_str());
        return 1;
    }
    sim::StartupOverrides over;
    // The startup overrides need a mains frequency, so daylight (0) is treated as 50 here while
    // the scene keeps 0.
    over.mainsHz = o.mains ? o.mains : 50;
    if (registers[0].value) over.shutterLines = static_cast<uint32_t>(*registers[0].value);
    if (registers[1].value) over.gainCode = static_cast<uint32_t>(*registers[1].value);
    if (registers[2].value) over.divider = static_cast<uint32_t>(*registers[2].value);
    // The returned size is the sensor frame; frameWidth and frameHeight give the sample grid
    // actually rendered and written.
    const sim::FrameSize f = sim::ApplyStartupState(camera, w, h, over);
    const uint32_t fw = camera.frameWidth(), fh = camera.frameHeight();
    const auto samples = camera.renderFrame(0.0);
    // The success line only once the file is whole on disk: a full disk shows at the flush
    // or the close, not at the write.
    std::FILE* out = std::fopen(o.output.c_str(), "wb");
    bool written = out != nullptr;
    if (written) {
        // Header "P5", the width and height, and 255 as the maximum sample value, followed by the
        // samples in binary.
        written = std::fprintf(out, "P5\n%u %u\n255\n", fw, fh) > 0 &&
                  std::fwrite(samples.data(), 1, samples.size(), out) == samples.size() && std::fflush(out) == 0;
        // The file is closed even when a write failed, and a failed close also fails the command.
        written = std::fclose(out) == 0 && written;
    }
    if (!written) {
        std::fprintf(stderr, "sim frame: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("%s: sensor frame %ux%u, %u x %u samples, shutter %u lines, gain %.3f, line %.2f us, %.2f frames/s\n",
                o.output.c_str(), f.width, f.height, fw, fh, camera.shutterLines(), camera.sensorGain(),
                camera.lineTime() * 1e6, 1.0 / camera.sensorFramePeriod());
    return 0;
}

// Seconds are bus time, checked in Stream to lie in (0, 3600]; faults is a comma-separated plan.
struct StreamOptions {
    std::string sensor = "ov7670";
    std::string size = "640x480";
    std::string speed = "high";
    double seconds = 2;
    int alternate = 1;
    bool trace = false;
    std::string faults;
};

int Stream(const StreamOptions& o) {
    auto kind = sim::ParseSensorKind(o.sensor);
    uint32_t w = 0, h = 0;
    LinkSpeed speed;
    // All arguments are checked together and answered with a single usage line and status 2.
    if (!kind || !ParseSize(o.size, &w, &h) || !ParseSpeed(o.speed, &speed) || o.alternate < 1 || o.alternate > 3 ||
        !(o.seconds > 0 && o.seconds <= 3600)) {
        std::fprintf(stderr, "sim stream: bad arguments (sensor name, WxH, high|full, alternate 1..3, seconds)\n");
        return 2;
    }
    std::string why;
    const std::optional<sim::FaultPlan> plan = sim::ParseFaultPlan(o.faults, &why);
    if (!plan) {
        std::fprintf(stderr, "sim stream: --faults: %s (known: %s)\n", why.c_str(), sim::kFaultPlanKeys);
        return 2;
    }
    platform::usb::UsbBus bus;
    sim::VirtualCamera camera({.sensor = *kind, .speed = speed});
    // The fault plan and the trace observer are installed before the camera is plugged in and
    // started.
    camera.faults().set(*plan);
    if (o.trace)
        camera.setRequestObserver([](const sim::ControlLogEntry& e) {
            std::printf("  %s\n", sim::FormatLogEntry(e).c_str());
        });
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    const sim::FrameSize f = sim::ApplyStartupState(camera, w, h);
    const uint32_t fw = camera.frameWidth(), fh = camera.frameHeight();
    const double sensorFps = 1.0 / camera.sensorFramePeriod();
    sim::HostStreamResult r =
        sim::RunHostStream(pdo, {.alternate = static_cast<uint8_t>(o.alternate), .seconds = o.seconds,
                                 .highSpeed = speed == LinkSpeed::High});
    // The device is unplugged before the result is checked, so it is removed on failure too.
    bus.unplug(pdo);
    if (!NT_SUCCESS(r.status)) {
        std::fprintf(stderr, "sim stream: %s\n", StatusName(r.status));
        return 1;
    }
    // The bus limit takes 8000 packets a second at high speed or 1000 at full speed, each carrying
    // maxPacket less 4 bytes; 3072-byte packets at high speed give 24,544,000 bytes/s, and for a
    // 640 x 480 sample grid 24,544,000 / 307,202 is about 79.9 frames/s.
    const double perSecond = (speed == LinkSpeed::High ? 8000.0 : 1000.0) * (r.maxPacket > 4 ? r.maxPacket - 4 : 0);
    const double busFps = perSecond / (2.0 + static_cast<double>(fw) * fh);
    std::printf("sensor %s, sensor frame %ux%u (%u x %u samples), %s speed, alternate %d: %u bytes per %s\n",
                std::string(sim::SensorName(*kind)).c_str(), f.width, f.height, fw, fh, o.speed.c_str(), o.alternate,
                r.maxPacket, speed == LinkSpeed::High ? "microframe" : "frame");
    std::printf("frames per second: %.2f (sensor %.2f, bus limit %.2f) over %.2f s of bus time, %llu frames\n", r.framesPerSecond,
                sensorFps, busFps, r.busSeconds, static_cast<unsigned long long>(r.frames));
    std::printf("bytes per frame: %.0f\n", r.bytesPerFrame);
    std::printf("bus utilisation: %.1f %% (%llu packets, %llu empty, %llu errors)\n", r.utilisation * 100.0,
                static_cast<unsigned long long>(r.packets), static_cast<unsigned long long>(r.emptyPackets),
                static_cast<unsigned long long>(r.errorPackets));
    // The per-kind fault counts are printed next to the frames the camera itself reports sending.
    std::printf("faults: %llu packet errors, %llu bad headers, %llu failed transfers, camera sent %llu frames\n",
                static_cast<unsigned long long>(r.errorPackets), static_cast<unsigned long long>(r.badHeaders),
                static_cast<unsigned long long>(r.transfersFailed),
                static_cast<unsigned long long>(camera.framesSent()));
    // A removed device fails the command even though the counts were printed.
    if (r.deviceGone) {
        std::fprintf(stderr, "sim stream: the device was removed after %.2f s of bus time (of %.2f s asked for)\n",
                     r.busSeconds, o.seconds);
        return 1;
    }
    return 0;
}

// Each subcommand keeps its options in its own shared object captured by its callback, which ends
// the process with the subcommand's status.
tool::CommandRegistrar registrar([](CLI::App& app) {
    auto* sim = app.add_subcommand("sim", "The virtual camera on its own: descriptors, one raw frame, a stream");
    sim->require_subcommand(1);

    auto* info = sim->add_subcommand("info", "Descriptors and alternate settings");
    auto infoSpeed = std::make_shared<std::string>("high");
    info->add_option("--speed", *infoSpeed, "high or full")->capture_default_str();
    info->callback([infoSpeed] { std::exit(Info(*infoSpeed)); });

    auto* frame = sim->add_subcommand("frame", "One raw frame as the sensor delivers it, as an 8-bit PGM");
    auto fo = std::make_shared<FrameOptions>();
    frame->add_option("--sensor", fo->sensor, "Sensor name (ov7670, ov9650, ...)")->capture_default_str();
    frame->add_option("--size", fo->size, "Output size WxH the driver would ask for")->capture_default_str();
    frame->add_option("--scene", fo->scene, "chart, grey or a PNG file")->capture_default_str();
    frame->add_option("--lux", fo->lux, "Illuminance")->capture_default_str();
    frame->add_option("--cct", fo->cct, "Colour temperature of the light, kelvin")->capture_default_str();
    frame->add_option("--mains", fo->mains, "Mains frequency of the light: 0, 50 or 60")->capture_default_str();
    // Left empty, shutter, gain and divider keep the values ApplyStartupState chooses.
    frame->add_option("--shutter", fo->shutter, "Shutter in lines (default: one half-period)");
    frame->add_option("--gain", fo->gain, "Gain register value (default: unity)");
    frame->add_option("--divider", fo->divider, "Clock divider (default 0)");
    frame->add_option("--seed", fo->seed, "Noise seed")->capture_default_str();
    frame->add_option("-o,--output", fo->output, "Output PGM file")->required();
    frame->callback([fo] { std::exit(Frame(*fo)); });

    auto* stream = sim->add_subcommand("stream", "Run the bus and the camera with a minimal host loop");
    auto so = std::make_shared<StreamOptions>();
    stream->add_option("--sensor", so->sensor, "Sensor name")->capture_default_str();
    stream->add_option("--size", so->size, "Output size WxH")->capture_default_str();
    stream->add_option("--seconds", so->seconds, "Seconds of bus time")->capture_default_str();
    stream->add_option("--speed", so->speed, "high or full")->capture_default_str();
    stream->add_option("--alt", so->alternate, "Alternate setting 1..3")->capture_default_str();
    stream->add_flag("--trace", so->trace, "Print every control request as it crosses the bus");
    stream->add_option("--faults", so->faults, std::string("Faults of the camera, comma-separated: ") + sim::kFaultPlanKeys);
    stream->callback([so] { std::exit(Stream(*so)); });
});

}  // namespace
