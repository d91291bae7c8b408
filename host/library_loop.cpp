/*
 * Runs the imaging library in-process against a virtual camera. The library's register routines
 * become vendor control requests on the camera's control endpoint, and each Step renders a raw
 * frame and hands it to the library's frame processing. Calls go in order: the constructor seeds
 * SensorType, Initialize sets up the library, its buffers and the DSP, Start selects a format,
 * then Step repeats. Output holds the last processed image, and Stop and the destructor undo Start
 * and Initialize. LoopControls supplies the control blocks passed with each frame.
 */
#include "host/library_loop.h"

#include <algorithm>
#include <cstring>

#include "imaging/frame_entry.h"
#include "imaging/library.h"
#include "imaging/pipelines/pipeline.h"
#include "imaging/registry_access.h"
#include "platform/registry.h"

namespace host {

namespace {

constexpr UCHAR kBridgeRequest = 0x04;
constexpr USHORT kOpRegisterRead = 0x14;
constexpr USHORT kOpBatch = 0x19;
// These are USB bmRequestType values: vendor request to the device, host to device (0x40) and
// device to host (0xC0).
constexpr UCHAR kVendorOut = 0x40, kVendorIn = 0xC0;
constexpr const char* kServiceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam";

// Both the default and the current value are `value`; the control is enabled unless told
// otherwise.
ControlBlock Control(LONG value, LONG autoFlag = 0, LONG enable = 1) {
    ControlBlock b{};
    b.Enable = enable;
    b.AutoFg = autoFlag;
    b.CurVal = value;
    b.Defaul = value;
    return b;
}

}  // namespace

LoopControls LoopControls::Defaults() {
    LoopControls c;
    namespace pc = picture_control;
    c.picture[pc::Brightness] = Control(50);
    c.picture[pc::Contrast] = Control(0);
    c.picture[pc::Saturation] = Control(50);
    c.picture[pc::Sharpness] = Control(50);
    c.picture[pc::Gamma] = Control(0);
    c.picture[pc::ColorEnable] = Control(1);
    c.camera[camera_control::Exposure] = Control(0, 1);
    c.custom[0] = Control(0, 1);  // automatic white balance
    c.custom[1] = Control(2);     // 60 Hz
    c.custom[4] = Control(256);
    c.custom[5] = Control(256);
    c.custom[6] = Control(256);
    return c;
}

// An out-of-range index is ignored. Otherwise the control is enabled and only its current value
// changes, not its default.
void LoopControls::Set(unsigned pictureIndex, LONG value) {
    if (pictureIndex >= picture.size()) return;
    picture[pictureIndex].Enable = 1;
    picture[pictureIndex].CurVal = value;
}

ULONG RegistryCodeFor(sim::SensorKind kind) {
    switch (kind) {
        case sim::SensorKind::OV7660: return 12;
        case sim::SensorKind::OV7670: return 46;
        case sim::SensorKind::OV7725: return 55;
        case sim::SensorKind::OV9650: return 10;
        case sim::SensorKind::PO1030: return 21;
        case sim::SensorKind::S5K4AAFX: return 36;
        case sim::SensorKind::S5K83AFX: return 45;
        case sim::SensorKind::S5K4B1FX04: return 51;
        case sim::SensorKind::SOC360: return 57;
        case sim::SensorKind::MT9D111: return 47;
    }
    // Reached only for values outside the listed kinds.
    return 0;
}

// The library's device handle: the four register routines as the bridge protocol's requests,
// answered by the camera's control endpoint directly.
struct LibraryLoop::Device {
    // Self casts the handle, which points at `device`, back to the Device, so `device` must stay
    // the first member.
    LibDevice device;  // first: the handle points here
    sim::VirtualCamera* camera;

    static Device* Self(LibDeviceHandle h) { return reinterpret_cast<Device*>(h); }

    // A short IN transfer counts as failure, just like a failed transfer.
    NTSTATUS Request(bool in, USHORT op, USHORT index, std::span<UCHAR> data) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup{};
        setup.bmRequestType = in ? kVendorIn : kVendorOut;
        setup.bRequest = kBridgeRequest;
        setup.wValue = op;
        setup.wIndex = index;
        setup.wLength = static_cast<USHORT>(data.size());
        const platform::usb::ControlResult r = camera->controlRequest(setup, data);
        if (!USBD_SUCCESS(r.status)) return STATUS_UNSUCCESSFUL;
        if (in && r.length < data.size()) return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    }

    static NTSTATUS Read(LibDeviceHandle h, USHORT reg, UCHAR* value) {
        UCHAR b = 0;
        const NTSTATUS s = Self(h)->Request(true, kOpRegisterRead, reg, std::span<UCHAR>(&b, 1));
        if (NT_SUCCESS(s)) *value = b;
        return s;
    }
    static NTSTATUS Write(LibDeviceHandle h, USHORT reg, UCHAR value) {
        // One four-byte record: command 0x13, the register low byte then high byte, then the
        // value.
        UCHAR record[4] = {0x13, static_cast<UCHAR>(reg), static_cast<UCHAR>(reg >> 8), value};
        return Self(h)->Request(false, kOpBatch, 0, record);
    }
    // One batch: prepare, bus address, register index, the data bytes, then the control byte.
    static NTSTATUS Sensor(LibDeviceHandle h, UCHAR bus, UCHAR reg, const UCHAR* bytes, int n) {
        std::vector<UCHAR> batch;
        auto record = [&](UCHAR cmd, USHORT address, UCHAR v) {
            batch.insert(batch.end(), {cmd, static_cast<UCHAR>(address), static_cast<UCHAR>(address >> 8), v});
        };
        record(0x23, 0x8174, 0x06);
        record(0x23, 0x8162, 0x80);
        record(0x13, 0x816A, bus);
        record(0x13, 0x816B, reg);
        for (int i = 0; i < n; ++i) record(0x13, 0x816C, bytes[i]);
        record(0x13, 0x8168, static_cast<UCHAR>(0x10 + n));
        // With n data bytes the batch has 5 + n records of four bytes each. Sensor16 makes 7
        // records (28 bytes) with control byte 0x12, sending the high byte first.
        return Self(h)->Request(false, kOpBatch, 0, batch);
    }
    static NTSTATUS Sensor8(LibDeviceHandle h, UCHAR bus, UCHAR reg, UCHAR value) { return Sensor(h, bus, reg, &value, 1); }
    static NTSTATUS Sensor16(LibDeviceHandle h, UCHAR bus, UCHAR reg, USHORT value) {
        const UCHAR bytes[2] = {static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)};
        return Sensor(h, bus, reg, bytes, 2);
    }
    // Static storage keeps the table that device.routines points to alive for the whole program.
    static constexpr BridgeRegisterRoutines kRoutines{Read, Write, Sensor8, Sensor16};
};

LibraryLoop::LibraryLoop(const sim::CameraConfig& camera, bool keepRegistry)
    : camera_(std::make_unique<sim::VirtualCamera>(camera)), device_(std::make_unique<Device>()) {
    device_->device.routines = &Device::kRoutines;
    device_->camera = camera_.get();
    ULONG existing = 0;
    // With keepRegistry set, a SensorType already in the service key wins over the camera's
    // sensor.
    if (!keepRegistry || !NT_SUCCESS(RegReadDword(kServiceKey, "SensorType", &existing)))
        RegWriteDword(kServiceKey, "SensorType", RegistryCodeFor(camera.sensor));
}

LibraryLoop::~LibraryLoop() {
    Stop();
    // UnInitialize runs only when Initialize produced a context.
    if (block_.context) KV_UnInitialize(Handle(), &block_);
}

LibDeviceHandle LibraryLoop::Handle() { return &device_->device; }

bool LibraryLoop::Initialize() {
    if (KV_Initialize(Handle(), &block_) != 1) return false;
    ULONG rawBytes = 0, imageBytes = 0;
    KV_GetBufferSizes(Handle(), &block_, &rawBytes, &imageBytes);
    raw_.assign(rawBytes, 0);
    return KV_DspInit(Handle(), &block_) == 1;
}

bool LibraryLoop::Start(ULONG formatCode, ULONG width, ULONG height, ULONG busMode, ULONG frameRate,
                        ULONG packetSize) {
    if (!block_.context) return false;
    // A restart first undoes the previous Start.
    Stop();
    // The streaming interface, as the minidriver selects it before the library starts.
    camera_->setConfiguration(1);
    camera_->setInterface(0, 3);
    const KV_StartRecord start{busMode, formatCode, width, height, frameRate, packetSize, 1};
    if (KV_InitalLibEx(Handle(), &block_, &start) != 1) return false;
    width_ = width;
    height_ = height;
    format_ = formatCode;
    // At least one byte, so out_.data() is usable even when the library reports a size of zero.
    out_.assign(std::max<size_t>(KV_OutputFrameBytes(KV_OutFormatFromCode(formatCode), width, height), 1), 0);
    started_ = true;
    return true;
}

void LibraryLoop::Stop() {
    if (!started_) return;
    KV_UnInitalLib(Handle(), &block_);
    started_ = false;
}

bool LibraryLoop::RenderRaw() {
    if (!camera_->sensorRunning()) {
        rawSize_ = 0;
        return false;
    }
    const double period = camera_->sensorFramePeriod();
    // Time advances before rendering, so the first frame is at one period. A sensor without a
    // period falls back to 1/30 s.
    time_ += period > 0 ? period : 1.0 / 30;
    const std::vector<uint8_t> samples = camera_->renderFrame(time_);
    if (samples.empty()) {
        rawSize_ = 0;
        return false;
    }
    // The frame passed on is two zero bytes followed by the samples.
    std::vector<uint8_t> frame(2, 0);
    frame.insert(frame.end(), samples.begin(), samples.end());
    SetRaw(frame);
    return true;
}

void LibraryLoop::SetRaw(std::span<const uint8_t> frame) {
    // The copy goes after a four-byte reserve and is cut to fit: with raw_ at 1000 bytes, a
    // 1200-byte frame copies 996. A buffer of four bytes or fewer copies nothing.
    const size_t n = std::min(frame.size(), raw_.size() > 4 ? raw_.size() - 4 : size_t{0});
    if (n) std::memcpy(raw_.data() + 4, frame.data(), n);
    rawSize_ = static_cast<ULONG>(n);
}

int LibraryLoop::Process() {
    // The frame tick comes before each ProcessFrame call.
    if (!started_ || raw_.size() < 4) return 0;
    KV_FrameTick(Handle(), &block_);
    return KV_ProcessFrame(Handle(), &block_, out_.data(), raw_.data() + 4, rawSize_, controls.picture.data(),
                           controls.camera.data(), controls.custom.data(), nullptr);
}

// Returns 0 without processing when no frame could be rendered.
int LibraryLoop::Step() { return RenderRaw() ? Process() : 0; }

std::span<const UCHAR> LibraryLoop::Output() const { return out_; }

}  // namespace host
