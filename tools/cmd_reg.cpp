// `tarnocam reg`: bring a virtual camera up through the stream class host and the framework's
// device initialisation (with the camera minidriver), then read or write a bridge
// register, write a sensor register or read the EEPROM through the bridge protocol.
// --trace prints every control request of the operation as it crosses the emulated bus.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/camera_minidriver.h"
#include "platform/debug.h"
#include "platform/streamclass/host.h"
#include "platform/usb/usb_bus.h"
#include "sim/virtual_camera.h"
#include "tools/command_registry.h"

namespace {

// Arguments stay text until Run parses them, so every range check happens in one place, before the
// camera is built.
struct Options {
    std::string sensor = "ov7670";
    std::string speed = "high";
    bool trace = false;
    // The operation's arguments as given: a register address, or a sensor's bus address, or an
    // EEPROM length first; then the value or the sensor register; then the sensor value.
    std::string target, second, sensorValue;
    // Set by the chosen subcommand's callback just before Run; None is refused by Run.
    enum class Operation { None, Read, Write, SensorWrite, EepromRead } operation = Operation::None;
};

// Base 0 lets strtoul read "0x42" as hex, "066" as octal and "66" as decimal; "0x8140" gives
// 33088, which passes a 0xFFFF limit.
std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // The leading-minus test is needed because strtoul accepts "-1" and wraps it to a huge value
    // rather than failing.
    if (*end != '\0' || v > max || text[0] == '-') return std::nullopt;
    return v;
}

// The format must hold exactly one %s for `what`; the tool exits with status 1 and never returns.
[[noreturn]] void Fail(const char* format, const std::string& what) {
    std::fprintf(stderr, format, what.c_str());
    std::fputc('\n', stderr);
    std::exit(1);
}

// The number in `text`, at most `max`; otherwise the tool stops with `error` and the text.
unsigned long Parse(const std::string& text, unsigned long max, const char* error) {
    const std::optional<unsigned long> v = Number(text, max);
    if (!v) Fail(error, text);
    return *v;
}

int Run(const Options& o) {
    std::optional<sim::SensorKind> sensor = sim::ParseSensorKind(o.sensor);
    if (!sensor) Fail("unknown sensor: %s", o.sensor);
    if (o.speed != "high" && o.speed != "full") Fail("speed must be high or full, not %s", o.speed);

    // Check the operation's arguments before anything is brought up.
    unsigned long a = 0, b = 0, c = 0;
    // Becomes true only for a sensor value ending in ":16".
    bool sixteen = false;
    switch (o.operation) {
        case Options::Operation::Read: a = Parse(o.target, 0xFFFF, "bad register address: %s"); break;
        case Options::Operation::Write:
            a = Parse(o.target, 0xFFFF, "bad register address: %s");
            b = Parse(o.second, 0xFF, "bad register value (one byte): %s");
            break;
        case Options::Operation::SensorWrite: {
            a = Parse(o.target, 0xFF, "bad sensor bus address: %s");
            b = Parse(o.second, 0xFF, "bad sensor register: %s");
            std::string value = o.sensorValue;
            // "0x1234:16" becomes a 16-bit write of 0x1234; the length test keeps a bare ":16"
            // from being stripped to nothing, so it fails as a number.
            if (value.size() > 3 && value.compare(value.size() - 3, 3, ":16") == 0) {
                sixteen = true;
                value.resize(value.size() - 3);
            }
            const std::optional<unsigned long> v = Number(value, sixteen ? 0xFFFF : 0xFF);
            if (!v) Fail("bad sensor value: %s", o.sensorValue);  // the value as given, suffix and all
            c = *v;
            break;
        }
        case Options::Operation::EepromRead:
            // The upper bound is BRIDGE_EEPROM_MAX; a length of 0 is accepted and reads nothing.
            a = Parse(o.target, BRIDGE_EEPROM_MAX, "EEPROM length must be 0 to 4096: %s");
            break;
        default:
            // Fail does not return, so nothing below runs without an operation.
            Fail("%s", "no operation");
    }

    sim::CameraConfig config;
    config.sensor = *sensor;
    config.speed = o.speed == "high" ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
    sim::VirtualCamera camera(config);

    platform::usb::UsbBus bus;
    DRIVER_OBJECT driver{};
    // The driver object is initialised and registered through DriverEntry with the minidriver
    // before the camera is plugged into the bus.
    IoInitializeDriverObject(&driver, "tarnocam");
    NTSTATUS status = DriverEntry(&driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam",
                                  kCameraMinidriver);
    if (!NT_SUCCESS(status)) Fail("driver registration failed: %s", StatusName(status));
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    int exitCode = 0;
    {
        platform::streamclass::StreamClassHost host(&driver, pdo);
        status = host.plugIn();
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "device initialisation failed: %s\n", StatusName(status));
            exitCode = 1;
        } else {
            // The camera's bring-up (sensor detection, scripts) is not part of the operation.
            if (o.trace)
                camera.setRequestObserver([](const sim::ControlLogEntry& e) {
                    std::printf("%s\n", sim::FormatLogEntry(e).c_str());
                    std::fflush(stdout);
                });
            // The bridge handle comes from the camera context in the host's device extension,
            // which exists only after plugIn succeeded.
            CameraContext* ctx = CameraContextOf(host.deviceExtension());
            LibDeviceHandle handle = BridgeHandle(&ctx->bridge);
            switch (o.operation) {
                case Options::Operation::Read: {
                    UCHAR value = 0;
                    status = ReadBridgeRegister(handle, static_cast<USHORT>(a), &value);
                    if (NT_SUCCESS(status)) {
                        // The value is followed by its set bits from high to low: 0x05 prints
                        // "bits 2, 0", and 0 prints "no bits set".
                        std::printf("0x%04lX = 0x%02X (", a, value);
                        if (value == 0) std::printf("no bits set");
                        const char* sep = "bits";
                        for (int bit = 7; bit >= 0; --bit)
                            if (value & (1u << bit)) {
                                std::printf("%s %d", sep, bit);
                                sep = ",";
                            }
                        std::printf(")\n");
                    }
                    break;
                }
                case Options::Operation::Write:
                    status = WriteBridgeRegister(handle, static_cast<USHORT>(a), static_cast<UCHAR>(b));
                    if (NT_SUCCESS(status)) std::printf("0x%04lX <- 0x%02lX\n", a, b);
                    break;
                case Options::Operation::SensorWrite:
                    status = sixteen ? WriteSensorRegister16(handle, static_cast<UCHAR>(a), static_cast<UCHAR>(b),
                                                             static_cast<USHORT>(c))
                                     : WriteSensorRegister8(handle, static_cast<UCHAR>(a), static_cast<UCHAR>(b),
                                                            static_cast<UCHAR>(c));
                    if (NT_SUCCESS(status))
                        std::printf(sixteen ? "sensor 0x%02lX reg 0x%02lX <- 0x%04lX\n" : "sensor 0x%02lX reg 0x%02lX <- 0x%02lX\n",
                                    a, b, c);
                    break;
                case Options::Operation::EepromRead: {
                    // The buffer is exactly the asked length; a length of 0 prints no rows.
                    std::vector<UCHAR> data(a);
                    status = BridgeEepromRead(&ctx->bridge, data.data(), static_cast<ULONG>(a));
                    if (NT_SUCCESS(status))
                        for (size_t i = 0; i < data.size(); i += 16) {
                            std::printf("%04zX:", i);
                            for (size_t j = i; j < data.size() && j < i + 16; ++j) std::printf(" %02X", data[j]);
                            std::printf("\n");
                        }
                    break;
                }
                case Options::Operation::None:
                    break;  // refused before the camera came up
            }
            // One check covers all four operations, because each leaves its result in status.
            if (!NT_SUCCESS(status)) {
                std::fprintf(stderr, "bridge access failed: %s\n", StatusName(status));
                exitCode = 1;
            }
            std::fflush(stdout);
            // The observer is removed before uninitialize so the trace stops with the operation.
            camera.setRequestObserver(nullptr);  // the shutdown is not part of the operation
            host.uninitialize();
        }
    }
    // Teardown runs in reverse order of bring-up: unplug the device, then unregister the adapter.
    bus.unplug(pdo);
    platform::streamclass::UnregisterAdapter(&driver);
    return exitCode;
}

// The four operations as subcommands: their words on the command line and where each goes.
struct Argument {
    // Rows with fewer than three arguments leave the rest value-initialised, so their name is null
    // and the registrar skips them.
    const char* name;  // null: no more arguments
    // Pointer to the Options member that receives the word, so one loop can bind every argument.
    std::string Options::*field;
    const char* help;
};
struct Subcommand {
    const char* name;
    const char* description;
    Options::Operation operation;
    std::array<Argument, 3> arguments;
};
// Each row gives a subcommand, its operation and up to three positional arguments in command-line
// order.
const std::array<Subcommand, 4> kSubcommands{{
    {"read", "Read one bridge register", Options::Operation::Read,
     {{{"ADDR", &Options::target, "Register address (e.g. 0x8140)"}}}},
    {"write", "Write one bridge register", Options::Operation::Write,
     {{{"ADDR", &Options::target, "Register address"}, {"VALUE", &Options::second, "Byte to write"}}}},
    {"sensor-write", "Write a sensor register through the bridge (one batch)", Options::Operation::SensorWrite,
     {{{"BUS", &Options::target, "Sensor bus address (e.g. 0x42)"},
       {"REG", &Options::second, "Sensor register"},
       {"VALUE", &Options::sensorValue, "Value; append :16 for a 16-bit write (high byte first)"}}}},
    {"eeprom-read", "Read N bytes of EEPROM from address 0 (N at most 4096)", Options::Operation::EepromRead,
     {{{"N", &Options::target, "Number of bytes"}}}},
}};

// The shared Options outlives this function because every subcommand callback keeps a copy of the
// pointer.
const tool::CommandRegistrar registrar([](CLI::App& app) {
    auto opts = std::make_shared<Options>();
    CLI::App* reg = app.add_subcommand("reg", "Read and write bridge, sensor and EEPROM registers of a virtual camera");
    reg->add_option("--sensor", opts->sensor, "Sensor of the virtual camera (e.g. ov7670)")->capture_default_str();
    reg->add_option("--speed", opts->speed, "Link speed: high or full")->capture_default_str();
    reg->add_flag("--trace", opts->trace, "Print every control request crossing the bus");
    // Exactly one of the four operations must be named after reg.
    reg->require_subcommand(1);

    for (const Subcommand& row : kSubcommands) {
        CLI::App* sub = reg->add_subcommand(row.name, row.description);
        for (const Argument& arg : row.arguments)
            if (arg.name) sub->add_option(arg.name, (*opts).*arg.field, arg.help)->required();
        // The operation is captured by value per row, so each subcommand sets its own before Run,
        // whose result becomes the exit status.
        sub->callback([opts, operation = row.operation] {
            opts->operation = operation;
            std::exit(Run(*opts));
        });
    }
});

}  // namespace
