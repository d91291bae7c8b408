// `tarnocam controls`: brings up a virtual camera through the whole driver stack and lists every
// control its device property sets offer, with range, step, default and current value, under
// the names `capture --set` takes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/camera_controls.h"
#include "host/capture_client.h"
#include "minidriver/properties.h"
#include "platform/debug.h"
#include "sim/virtual_camera.h"
#include "tools/command_registry.h"
#include "tools/sensor_install.h"

namespace {

// Each field is filled by CLI11 before Run is called: sensor must be a name that
// sim::ParseSensorKind accepts, and speed is checked in Run. install is handed unchanged to
// tool::InstallForSensor, and all decides whether unoffered controls get their own lines.
struct Options {
    std::string sensor;
    std::string speed = "high";
    std::string install;
    bool all = false;
};

// Every failure of the command goes through here and exits the process with status 2, through the
// std::exit in the subcommand callback.
int Fail(const std::string& message) {
    std::fprintf(stderr, "controls: %s\n", message.c_str());
    return 2;
}

// Any property set other than the three named ones is labelled "compression", including a set this
// function does not know.
const char* SetName(const GUID& set) {
    if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) return "picture";
    if (IsEqualGUID(set, PROPSETID_VIDCAP_CAMERACONTROL)) return "camera";
    if (IsEqualGUID(set, PROPSETID_CAMERA_CUSTOM_SETTINGS)) return "custom";
    return "compression";
}

// The order of steps matters: the sensor and speed are validated first, then the installation is
// imported, and only then is the rig plugged in.
int Run(const Options& o) {
    auto kind = sim::ParseSensorKind(o.sensor);
    if (!kind) return Fail("unknown sensor '" + o.sensor + "'");
    if (o.speed != "high" && o.speed != "full") return Fail("--speed must be high or full");
    bool installed = false;
    std::string error;
    // Only a failed import is fatal; an import that succeeds with nothing installed just prints a
    // warning and continues.
    if (!tool::InstallForSensor(o.sensor, o.install, &installed, &error)) return Fail(error);
    if (!installed)
        std::fprintf(stderr, "controls: no installation for %s; registry defaults apply (no control offered)\n",
                     o.sensor.c_str());
    sim::CameraConfig config;
    config.sensor = *kind;
    // Speed has already been checked, so any value other than "high" here is "full".
    config.speed = o.speed == "high" ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
    host::CaptureRig rig(config);
    // Plugging in drives the device through the driver stack; a failing NTSTATUS is reported by
    // its name and no controls are listed.
    const NTSTATUS status = rig.plugIn();
    if (!NT_SUCCESS(status)) return Fail(std::string("device initialisation failed: ") + StatusName(status));
    host::CaptureClient client(rig.host());
    std::printf("%s at %s speed\n", o.sensor.c_str(), o.speed.c_str());
    std::string absent;
    for (const host::UserControl& c : host::UserControls()) {
        host::PublishedItem item;
        // Controls whose field is Quality count as published without asking the client; every
        // other control needs a published item that has a get handler.
        const bool published =
            c.field == host::ControlField::Quality || (client.publishedItem(*c.set, c.id, &item) && item.get);
        host::ControlReading r;
        // A control that is not published, or whose read fails, goes into the absent list, which
        // is comma-joined: two misses give "zoom, focus".
        if (!published || !NT_SUCCESS(host::ReadUserControl(client, c, &r))) {
            absent += std::string(absent.empty() ? "" : ", ") + c.name;
            // Without --all the missing controls appear only in the summary line; with --all each
            // one gets a "not offered" line and no summary is printed.
            if (!o.all) continue;
            std::printf("%20s %-11s : not offered\n", c.name, SetName(*c.set));
            continue;
        }
        std::printf("%20s %-11s : min=%d max=%d step=%d default=%d value=%d   %s\n", c.name, SetName(*c.set), r.minimum,
                    r.maximum, r.step, r.defaultValue, r.current, c.meaning);
    }
    // The summary is printed only when something was missing and --all was not given.
    if (!absent.empty() && !o.all) std::printf("not offered by this camera: %s\n", absent.c_str());
    return 0;
}

// The options live in a shared_ptr so that they outlive this lambda; CLI11 writes into them while
// parsing, and the callback exits with Run's status.
const tool::CommandRegistrar registrar([](CLI::App& app) {
    auto o = std::make_shared<Options>();
    CLI::App* c = app.add_subcommand("controls", "List every control of a virtual camera with range, step, default and value");
    c->add_option("--sensor", o->sensor, "Sensor of the virtual camera (e.g. ov7670)")->required();
    c->add_option("--speed", o->speed, "Link speed: high or full")->capture_default_str();
    c->add_option("--install", o->install, "Camera installation to import first (default: the shipped one)");
    c->add_flag("--all", o->all, "Also list the controls this camera does not offer, one line each");
    c->callback([o] { std::exit(Run(*o)); });
});

}  // namespace
