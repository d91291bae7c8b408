// The image library in-process, wired straight to the virtual camera: the library's device
// handle issues its bridge register requests to the camera's register space (no bus, no
// framework, no minidriver), and every raw frame is rendered from the sensor's registers as
// they stand, so that exposure, white balance and orientation close their loops in a test.
//
//   host::LibraryLoop loop({.sensor = sim::SensorKind::OV7670});
//   loop.Initialize();                       // KV_Initialize, KV_DspInit
//   loop.Start(host::kFormatI420, 640, 480); // KV_InitalLibEx
//   for (int i = 0; i < 20; ++i) loop.Step();// render, KV_FrameTick, KV_ProcessFrame
//   auto picture = loop.Output();
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/context.h"
#include "imaging/control_block.h"
#include "sim/virtual_camera.h"

namespace host {

// The start record's format codes.
constexpr ULONG kFormatRgb24 = 1;
constexpr ULONG kFormatI420 = 2;
constexpr ULONG kFormatYuy2 = 3;

// The controls the minidriver would hand over with every frame.
struct LoopControls {
    std::array<ControlBlock, PictureControlCount> picture{};
    std::array<ControlBlock, CameraControlCount> camera{};
    std::array<ControlBlock, CustomSettingCount> custom{};

    // Brightness 50, saturation 50, sharpness 50, gamma 0, colour on, automatic exposure and
    // white balance, 60 Hz mains (light-frequency mode 2), orientation 0, gains 256, no effect,
    // no zoom.
    static LoopControls Defaults();
    void Set(unsigned pictureIndex, LONG value);  // marks the control present
};

// The registry code the camera installations write for a sensor.
ULONG RegistryCodeFor(sim::SensorKind kind);

class LibraryLoop {
public:
    // Writes the sensor's registry code (unless the registry already names one and keepRegistry
    // is set) and creates the camera.
    explicit LibraryLoop(const sim::CameraConfig& camera, bool keepRegistry = false);
    ~LibraryLoop();
    LibraryLoop(const LibraryLoop&) = delete;
    LibraryLoop& operator=(const LibraryLoop&) = delete;

    sim::VirtualCamera& Camera() { return *camera_; }
    LibDeviceHandle Handle();
    LibBlock* Block() { return &block_; }
    LibContext* Context() { return block_.context; }

    // KV_Initialize and KV_DspInit. False when the library could not be initialised.
    bool Initialize();
    // A capture start: the camera's streaming interface comes up and the library starts.
    bool Start(ULONG formatCode, ULONG width, ULONG height, ULONG busMode = 2, ULONG frameRate = 15,
               ULONG packetSize = 1024);
    void Stop();

    // Renders the sensor's next frame (2-byte prefix and samples) into the raw buffer. False when
    // the sensor delivers nothing (not powered, in reset or standby, no window).
    bool RenderRaw();
    // A stored raw frame (prefix and samples) instead; longer frames are cut at the buffer.
    void SetRaw(std::span<const uint8_t> frame);
    // KV_FrameTick, then KV_ProcessFrame over the raw buffer. Returns its result.
    int Process();
    // RenderRaw and Process; 0 also when no frame was rendered.
    int Step();

    LoopControls controls = LoopControls::Defaults();
    std::span<const UCHAR> Output() const;
    std::span<const UCHAR> Raw() const { return {raw_.data() + 4, rawSize_}; }
    ULONG RawSize() const { return rawSize_; }
    ULONG OutWidth() const { return width_; }
    ULONG OutHeight() const { return height_; }
    ULONG OutFormatCode() const { return format_; }

private:
    struct Device;
    std::unique_ptr<sim::VirtualCamera> camera_;
    std::unique_ptr<Device> device_;
    LibBlock block_{nullptr};
    std::vector<UCHAR> raw_;  // 4-byte frame header, then the data
    std::vector<UCHAR> out_;
    ULONG rawSize_ = 0;
    ULONG width_ = 0, height_ = 0, format_ = 0;
    double time_ = 0;
    bool started_ = false;
};

}  // namespace host
