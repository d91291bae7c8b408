// A test minidriver for the streaming framework and a rig that runs it: the emulated bus, a
// camera (the scripted one or the virtual camera), the stream class host and the framework.
//
// The minidriver uses the product's packet callback (ParsePacket) with raw delivery off, and a
// raw-frame callback that copies the assembled raw frame into the client's buffer, so a test
// can compare what arrives with what the camera sent. Everything else it does is the least the
// framework needs: a pipe configuration with one isochronous data pipe for the video stream,
// an alternate setting with bandwidth while a stream is prepared, and a raw frame size.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/cam_device.h"
#include "minidriver/packet.h"
#include "platform/io.h"
#include "platform/streamclass/host.h"
#include "platform/usb/usb_bus.h"

namespace streamtest {

struct MinidriverConfig {
    ULONG rawFrameSize = 0;       // what AllocateBandwidth reports (the raw buffers' size)
    ULONG maxRawFrame = 0;        // the packet parser's limit; 0: rawFrameSize
    UCHAR alternateSetting = 1;   // selected while a stream is prepared
    ULONG headerCheck = 0;        // "ChkPacketHdr"
    bool basicTable = false;      // register no extended table: the basic callback forms
    bool registerInConfigure = false;  // the basic Configure tries to register the extended table
    ULONG options = 0;            // RegisterExtendedCallbacks options
    // Capture start and stop on the camera (register writes), called with the device context.
    std::function<NTSTATUS(PVOID deviceContext)> startCapture;
    std::function<NTSTATUS(PVOID deviceContext)> stopCapture;
    // Replaces the product packet callback (extended form) when set.
    CbProcessPacketExt processPacket = nullptr;
    // Installs the rig's stand-in recovery: a transfer that fails (a start frame the host was
    // too slow for, on a busy machine) has its stream's transfers restarted.
    bool recovery = true;
    // Keeps a record of every frame the packet loop was offered (FrameSeen), for tests that
    // account for each frame the camera sent.
    bool logFrames = false;
    // What the raw-frame callback returns after copying the frame.
    NTSTATUS rawFrameStatus = STATUS_SUCCESS;
    // Called by the raw-frame callback (on the frame thread) after copying the frame.
    std::function<void()> onRawFrame;
    // The data pipe is declared shared by the video and the still stream (two streams offered).
    bool sharedStillPipe = false;
    // The host tells the driver of a removal the bus reports (as the system does); off, a test
    // can watch the driver before it is told.
    bool hostForwardsRemoval = true;
    // Replaces the pipe configuration (extended form) when set.
    CbConfigureExt configure = nullptr;
};

// A frame of the camera's as the packet loop was offered it: a run of data packets between two
// zero-length packets. Recorded on the completion path, so a test can tell a frame the driver
// had to deliver from one it could not.
struct FrameSeen {
    uint64_t firstBusFrame = 0;  // (micro)frame of its first data packet
    uint64_t lastBusFrame = 0;   // (micro)frame of the zero-length packet that ended it
    uint64_t hash = 0;           // FNV-1a of the packets' payloads after their 4-byte headers
    uint64_t bytes = 0;          // those payload bytes
    bool readCurrent = false;    // a read was being assembled as its first packet came (one was
                                 // waiting at the frame start before it)
    bool whole = false;          // from the zero-length packet before it to the one after, every
                                 // (micro)frame was offered, none with an error
};

// FNV-1a over bytes, continuing from `h` (the offset basis by default).
uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull);

// The rig's recovery: one at a time per stream, in a work item, under deviceLock: waits for the
// stream's transfers to rest, then restarts them with rebuild.
void TestScheduleRecovery(CamDevice* device, CamStream* stream);
extern std::atomic<int> g_testRecoveries;

// One call of the raw-frame callback.
struct RawFrameCall {
    ULONG assembledLength = 0;
    ULONG packetCount = 0;
    ULONG rawBufferSize = 0;
    ULONG streamNumber = 0;
    uint64_t sequence = 0;  // from the frame's first header (bytes 1..3)
};

// The test side of the minidriver: configuration and what the callbacks saw.
class TestMinidriver {
public:
    explicit TestMinidriver(MinidriverConfig config) : config(std::move(config)) {}
    MinidriverConfig config;

    std::vector<RawFrameCall> rawFrames() const;
    std::vector<std::pair<USHORT, UCHAR>> bridgeWrites() const;
    std::vector<FrameSeen> framesSeen() const;
    std::atomic<uint64_t> newFrameCalls{0};
    std::atomic<uint64_t> captureStarts{0};
    std::atomic<uint64_t> captureStops{0};
    std::atomic<uint64_t> bandwidthFrees{0};
    std::atomic<uint64_t> nullFrameContexts{0};

    // Used by the callbacks.
    void recordRawFrame(const RawFrameCall& call);
    void recordBridgeWrite(USHORT reg, UCHAR value);
    // One packet as the packet loop offered it, with what the packet callback made of it.
    void recordPacket(CamDevice* device, const USBD_ISO_PACKET_DESCRIPTOR* packet, const UCHAR* payload,
                      bool readCurrent);

private:
    mutable std::mutex mutex_;
    std::vector<RawFrameCall> rawFrames_;
    std::vector<std::pair<USHORT, UCHAR>> bridgeWrites_;
    std::vector<FrameSeen> framesSeen_;
    FrameSeen open_;
    bool frameOpen_ = false;
    bool lastWasEmpty_ = false;
    uint64_t lastBusFrame_ = 0;
    bool haveBusFrame_ = false;
};

// The device context of the test minidriver (follows CamDevice in the device extension).
struct TestDeviceContext {
    PacketParser parser;
    LibDevice bridge;  // register routines that record into the TestMinidriver
    TestMinidriver* owner;
};

// A format of the video stream: biSizeImage = imageSize, AvgTimePerFrame as given.
KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width, LONG height, ULONG imageSize, LONGLONG avgTimePerFrame);

class StreamRig {
public:
    StreamRig(platform::usb::UsbFunction& camera, MinidriverConfig config);
    ~StreamRig();
    StreamRig(const StreamRig&) = delete;
    StreamRig& operator=(const StreamRig&) = delete;

    platform::streamclass::StreamClassHost& host() { return *host_; }
    platform::usb::UsbBus& bus() { return *bus_; }
    TestMinidriver& minidriver() { return minidriver_; }
    CamDevice* device() const;
    CamStream* stream(platform::streamclass::HostStream* stream) const;
    TestDeviceContext* context() const;
    DEVICE_OBJECT* physicalDevice() const { return pdo_; }

    NTSTATUS plugIn() { return host_->plugIn(); }
    // Opens stream `number` (0 video, 1 still) with `format`; null on failure (status in *status
    // when given).
    platform::streamclass::HostStream* open(const KS_DATAFORMAT_VIDEOINFOHEADER& format, NTSTATUS* status = nullptr,
                                            ULONG number = 0);

private:
    TestMinidriver minidriver_;
    std::unique_ptr<platform::usb::UsbBus> bus_;
    DEVICE_OBJECT* pdo_ = nullptr;
    DRIVER_OBJECT driver_{};
    std::unique_ptr<platform::streamclass::StreamClassHost> host_;
};

// A read that owns its buffer (move-only: the request points into the buffer).
struct Read {
    Read() = default;
    Read(Read&&) = default;
    Read& operator=(Read&&) = default;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    std::vector<uint8_t> buffer;
    platform::streamclass::HostRequest* request = nullptr;
};

// Waits for a read at most `seconds` of platform time; true when it completed.
bool WaitRead(platform::streamclass::StreamClassHost& host, const Read& read, double seconds = 30);

}  // namespace streamtest
