// The application side of a capture: what a capture program does with the camera driver over
// the stream class host. A CaptureRig puts a virtual camera on an emulated bus and the camera
// driver behind a stream class host; a CaptureClient then reads the offered formats, picks one
// by data intersection (size, subtype, frame rate), opens the video stream, goes to run with
// several reads posted, hands out completed frames with their presentation times, and stops and
// closes. The tests and `tarnocam capture` use the same path.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/streamclass/host.h"
#include "platform/streamclass/ks.h"
#include "platform/usb/usb_bus.h"
#include "sim/virtual_camera.h"

namespace host {

enum class Subtype { I420, YUY2, RGB24 };
const char* SubtypeName(Subtype s);
std::optional<Subtype> ParseSubtype(const std::string& text);  // "i420", "yuy2", "rgb24"
// Bytes of one picture.
uint64_t PictureBytes(Subtype s, uint32_t width, uint32_t height);

struct OfferedFormat {
    Subtype subtype;
    uint32_t width;
    uint32_t height;
    uint32_t sampleSize;
    int64_t avgTimePerFrame;  // 100 ns
    KS_DATARANGE_VIDEO range;
};

// The virtual camera on its bus with the camera driver registered and a stream class host for it.
class CaptureRig {
public:
    explicit CaptureRig(const sim::CameraConfig& config);
    ~CaptureRig();
    CaptureRig(const CaptureRig&) = delete;
    CaptureRig& operator=(const CaptureRig&) = delete;

    // Device initialisation and initialisation complete.
    NTSTATUS plugIn();
    sim::VirtualCamera& camera() { return *camera_; }
    platform::usb::UsbBus& bus() { return *bus_; }
    platform::streamclass::StreamClassHost& host() { return *host_; }
    DEVICE_OBJECT* physicalDevice() const { return pdo_; }
    // Pulls the cable: the bus removes the device and the host sends the removal request.
    void pullCable();

private:
    std::unique_ptr<platform::usb::UsbBus> bus_;
    std::unique_ptr<sim::VirtualCamera> camera_;
    DRIVER_OBJECT driver_{};
    DEVICE_OBJECT* pdo_ = nullptr;
    std::unique_ptr<platform::streamclass::StreamClassHost> host_;
};

struct Frame {
    NTSTATUS status = 0;
    std::vector<uint8_t> data;  // the bytes the driver reported (DataUsed)
    int64_t presentationTime = 0;  // 100 ns, stream time
    int64_t duration = 0;
    int64_t pictureNumber = 0;
    int64_t dropCount = 0;
    uint32_t optionsFlags = 0;
    uint32_t frameFlags = 0;
};

// One item of a device property set as the driver published it with the stream information:
// support flags, minimum sizes and, for ranged items, the stepping range and default.
struct PublishedItem {
    GUID set{};
    uint32_t id = 0;
    bool get = false, set_ = false;
    uint32_t minProperty = 0, minData = 0;
    bool ranged = false;
    int32_t minimum = 0, maximum = 0, step = 0, defaultValue = 0;
};

class CaptureClient {
public:
    explicit CaptureClient(platform::streamclass::StreamClassHost& host);
    ~CaptureClient();  // stops and closes what is still open
    CaptureClient(const CaptureClient&) = delete;
    CaptureClient& operator=(const CaptureClient&) = delete;

    // The video stream's data ranges from the stream information.
    NTSTATUS offeredFormats(std::vector<OfferedFormat>* out);
    // Data intersection for the offered range of that subtype and size, asking for `fps`
    // (0: whatever the range says). The chosen format in *format (KS_DATAFORMAT_VIDEOINFOHEADER).
    NTSTATUS chooseFormat(Subtype subtype, uint32_t width, uint32_t height, double fps,
                          std::vector<uint8_t>* format);
    // Raw intersection call: the caller's range, the output buffer size; bytes returned.
    NTSTATUS intersect(const KS_DATARANGE_VIDEO& range, void* buffer, uint32_t size, uint32_t* bytes);

    // Device properties. `property` sends the caller's own buffers as they are: the property
    // buffer (header first) and the data buffer; *bytes gets what the driver reported (the
    // needed size of a size query).
    NTSTATUS property(bool set, void* property, uint32_t propertySize, void* data, uint32_t dataSize, uint32_t* bytes);
    // The usual form: the request record of `size` bytes (header first, the rest as *data holds
    // it or zero) goes in as the property and comes back as the data.
    NTSTATUS getProperty(const GUID& set, uint32_t id, uint32_t size, std::vector<uint8_t>* data);
    NTSTATUS setProperty(const GUID& set, uint32_t id, std::vector<uint8_t>* data);
    // The device property sets of the last stream information (read once when needed).
    const std::vector<PublishedItem>& publishedItems();
    bool publishedItem(const GUID& set, uint32_t id, PublishedItem* item);

    NTSTATUS open(const std::vector<uint8_t>& format);
    // Asks whether the open stream could take another format; gives it that format (later reads
    // are posted with the new picture size; the ones posted stay as they are).
    NTSTATUS proposeFormat(const std::vector<uint8_t>& format);
    NTSTATUS setFormat(const std::vector<uint8_t>& format);
    // To run, with `reads` reads of `readBytes` (0: the format's image size) posted.
    NTSTATUS run(unsigned reads, uint32_t readBytes = 0);
    // The next completed read in order; reposts a read in its place while running. False when
    // none completed within `timeoutSeconds` of platform time.
    bool next(Frame* frame, double timeoutSeconds);
    // To stop; every posted read is completed (by the driver) and collected.
    NTSTATUS stop();
    NTSTATUS close();

    bool isOpen() const { return stream_ != nullptr; }
    platform::streamclass::HostStream* stream() const { return stream_; }
    uint32_t imageSize() const { return imageSize_; }
    // Reads posted and not yet collected.
    size_t outstanding() const { return posted_.size(); }
    // Reads completed with each status since open, and how many completed at all.
    uint64_t completed() const { return completed_; }
    uint64_t delivered() const { return delivered_; }

private:
    struct Posted {
        std::vector<uint8_t> buffer;
        platform::streamclass::HostRequest* request = nullptr;
    };
    bool post();
    NTSTATUS formatRequest(bool set, const std::vector<uint8_t>& format);
    void collectAll();

    platform::streamclass::StreamClassHost& host_;
    platform::streamclass::HostStream* stream_ = nullptr;
    std::vector<PublishedItem> published_;
    bool publishedRead_ = false;
    std::deque<Posted> posted_;
    bool running_ = false;
    uint32_t imageSize_ = 0;
    uint32_t readBytes_ = 0;
    uint64_t completed_ = 0;
    uint64_t delivered_ = 0;
};

}  // namespace host
