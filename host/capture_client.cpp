// The application side of a capture over the stream class host.
#include "host/capture_client.h"

#include <cstring>

#include "framework/registration.h"
#include "minidriver/camera_minidriver.h"
#include "platform/workitem.h"

namespace host {

// Falls through to "?" for any value outside the three enumerators, such as one cast from a stray
// integer.
const char* SubtypeName(Subtype s) {
    switch (s) {
        case Subtype::I420: return "I420";
        case Subtype::YUY2: return "YUY2";
        case Subtype::RGB24: return "RGB24";
    }
    return "?";
}

// Accepts only the all-lower or all-upper spelling, so "Yuy2" gives nullopt.
std::optional<Subtype> ParseSubtype(const std::string& text) {
    if (text == "i420" || text == "I420") return Subtype::I420;
    if (text == "yuy2" || text == "YUY2") return Subtype::YUY2;
    if (text == "rgb24" || text == "RGB24") return Subtype::RGB24;
    return std::nullopt;
}

// Width times height is formed in 64 bits so that large sizes cannot wrap. I420 takes 1.5 bytes a
// pixel, YUY2 2 and RGB24 3, so 640 by 480 gives 460800, 614400 and 921600.
uint64_t PictureBytes(Subtype s, uint32_t width, uint32_t height) {
    const uint64_t n = static_cast<uint64_t>(width) * height;
    return s == Subtype::I420 ? n * 3 / 2 : s == Subtype::YUY2 ? n * 2 : n * 3;
}

namespace {

// Maps a data range's subformat back to the enum; any other subformat gives nullopt, and
// offeredFormats then skips that range.
std::optional<Subtype> SubtypeOf(const GUID& g) {
    if (IsEqualGUID(g, MEDIASUBTYPE_I420)) return Subtype::I420;
    if (IsEqualGUID(g, MEDIASUBTYPE_YUY2)) return Subtype::YUY2;
    if (IsEqualGUID(g, MEDIASUBTYPE_RGB24)) return Subtype::RGB24;
    return std::nullopt;
}

// Given to DriverEntry as the driver's registry path.
constexpr const char* kServiceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam";

}  // namespace

// ---- CaptureRig --------------------------------------------------------------------------------

CaptureRig::CaptureRig(const sim::CameraConfig& config) {
    // The driver object is initialised and DriverEntry run before the camera is plugged into the
    // bus, so the stream class host is built last with both the registered driver and the device
    // object the bus returned.
    bus_ = std::make_unique<platform::usb::UsbBus>();
    camera_ = std::make_unique<sim::VirtualCamera>(config);
    IoInitializeDriverObject(&driver_, "tarnocam");
    DriverEntry(&driver_, kServiceKey, kCameraMinidriver);
    pdo_ = bus_->plugIn(*camera_);
    host_ = std::make_unique<platform::streamclass::StreamClassHost>(&driver_, pdo_);
}

// The work queues are drained both before and after the host is destroyed, so work queued by the
// host's own teardown also runs before the bus and the driver's adapter registration go.
CaptureRig::~CaptureRig() {
    platform::DrainWorkQueues();
    host_.reset();
    platform::DrainWorkQueues();
    bus_.reset();
    platform::streamclass::UnregisterAdapter(&driver_);
}

NTSTATUS CaptureRig::plugIn() { return host_->plugIn(); }

// The bus removes the device first; only then does the host send its removal request.
void CaptureRig::pullCable() {
    bus_->surpriseRemove(pdo_);
    host_->surpriseRemoval();
}

// ---- CaptureClient ------------------------------------------------------------------------------

CaptureClient::CaptureClient(platform::streamclass::StreamClassHost& host) : host_(host) {}

// A running stream is stopped before it is closed, the same order close() follows itself.
CaptureClient::~CaptureClient() {
    if (stream_) {
        if (running_) stop();
        close();
    }
}

// The descriptor is a stream header followed by the first stream's information, and only that
// stream's format array is read. Entries that are null, not a video data range by size, or of an
// unknown subtype are skipped, so success with an empty list means nothing usable was offered.
NTSTATUS CaptureClient::offeredFormats(std::vector<OfferedFormat>* out) {
    out->clear();
    std::vector<UCHAR> descriptor;
    NTSTATUS status = host_.getStreamInfo(&descriptor);
    if (!NT_SUCCESS(status)) return status;
    if (descriptor.size() < sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION)) return STATUS_UNSUCCESSFUL;
    HW_STREAM_HEADER header;
    std::memcpy(&header, descriptor.data(), sizeof header);
    if (header.NumberOfStreams < 1) return STATUS_UNSUCCESSFUL;
    HW_STREAM_INFORMATION info;
    std::memcpy(&info, descriptor.data() + sizeof header, sizeof info);
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries && info.StreamFormatsArray; ++i) {
        const KSDATAFORMAT* f = info.StreamFormatsArray[i];
        if (!f || f->FormatSize != sizeof(KS_DATARANGE_VIDEO)) continue;
        KS_DATARANGE_VIDEO range;
        std::memcpy(&range, f, sizeof range);
        std::optional<Subtype> subtype = SubtypeOf(range.DataRange.SubFormat);
        if (!subtype) continue;
        const KS_BITMAPINFOHEADER& b = range.VideoInfoHeader.bmiHeader;
        out->push_back({*subtype, static_cast<uint32_t>(b.biWidth), static_cast<uint32_t>(b.biHeight),
                        range.DataRange.SampleSize, range.VideoInfoHeader.AvgTimePerFrame, range});
    }
    return STATUS_SUCCESS;
}

// The range is copied so the driver gets a data range of its own. With a null buffer and size 0
// the call is a size query whose needed size comes back in *bytes.
NTSTATUS CaptureClient::intersect(const KS_DATARANGE_VIDEO& range, void* buffer, uint32_t size, uint32_t* bytes) {
    KS_DATARANGE_VIDEO copy = range;
    STREAM_DATA_INTERSECT_INFO info{};
    info.StreamNumber = 0;
    info.DataRange = &copy.DataRange;
    info.DataFormatBuffer = buffer;
    info.SizeOfDataFormatBuffer = size;
    ULONG returned = 0;
    NTSTATUS status = host_.deviceRequest(SRB_GET_DATA_INTERSECTION, &info, &returned);
    if (bytes) *bytes = returned;
    return status;
}

NTSTATUS CaptureClient::chooseFormat(Subtype subtype, uint32_t width, uint32_t height, double fps,
                                     std::vector<uint8_t>* format) {
    std::vector<OfferedFormat> offered;
    NTSTATUS status = offeredFormats(&offered);
    if (!NT_SUCCESS(status)) return status;
    for (const OfferedFormat& o : offered) {
        if (o.subtype != subtype || o.width != width || o.height != height) continue;
        KS_DATARANGE_VIDEO range = o.range;
        // fps becomes a frame time in 100 ns units, rounded: 30 fps gives 1e7 / 30 + 0.5 =
        // 333333.8, stored as 333333.
        if (fps > 0) range.VideoInfoHeader.AvgTimePerFrame = static_cast<int64_t>(1e7 / fps + 0.5);
        uint32_t needed = 0;
        // First comes a size query, and the driver must answer STATUS_BUFFER_OVERFLOW with a
        // non-zero size. A success there is turned into STATUS_UNSUCCESSFUL and any other failure
        // is returned as it is. Only the first offered range matching subtype and size is tried.
        status = intersect(range, nullptr, 0, &needed);
        if (status != STATUS_BUFFER_OVERFLOW || needed == 0) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        format->assign(needed, 0);
        uint32_t bytes = 0;
        // The second call fills the buffer, which is then cut to the bytes the driver reported.
        status = intersect(range, format->data(), needed, &bytes);
        if (NT_SUCCESS(status)) format->resize(bytes);
        return status;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CaptureClient::property(bool set, void* property, uint32_t propertySize, void* data, uint32_t dataSize,
                                 uint32_t* bytes) {
    ULONG returned = 0;
    NTSTATUS status = host_.deviceProperty(set, property, propertySize, data, dataSize, &returned);
    if (bytes) *bytes = returned;
    return status;
}

namespace {
// The record holds at least a KSPROPERTY, and its front is overwritten with the set, id and get or
// set flag. A copy of the whole record goes in as the property buffer while the record itself is
// the data buffer. The driver's reply therefore lands in *data without writing over its own input.
NTSTATUS SendRecord(CaptureClient& client, bool set, const GUID& propertySet, uint32_t id, std::vector<uint8_t>* data) {
    if (data->size() < sizeof(KSPROPERTY)) data->resize(sizeof(KSPROPERTY), 0);
    const KSPROPERTY header{propertySet, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(data->data(), &header, sizeof header);
    std::vector<uint8_t> in = *data;
    return client.property(set, in.data(), static_cast<uint32_t>(in.size()), data->data(),
                           static_cast<uint32_t>(data->size()), nullptr);
}
}  // namespace

NTSTATUS CaptureClient::getProperty(const GUID& set, uint32_t id, uint32_t size, std::vector<uint8_t>* data) {
    // Resizing keeps what *data already holds, then pads with zeros or cuts to size; the header
    // then overwrites the front.
    data->resize(size, 0);
    return SendRecord(*this, false, set, id, data);
}

NTSTATUS CaptureClient::setProperty(const GUID& set, uint32_t id, std::vector<uint8_t>* data) {
    return SendRecord(*this, true, set, id, data);
}

// Reads once and then caches. publishedRead_ is set only after a descriptor with at least a header
// came back, so a failed read yields the empty list and is tried again on the next call.
const std::vector<PublishedItem>& CaptureClient::publishedItems() {
    if (publishedRead_) return published_;
    std::vector<UCHAR> descriptor;
    if (!NT_SUCCESS(host_.getStreamInfo(&descriptor)) || descriptor.size() < sizeof(HW_STREAM_HEADER)) return published_;
    publishedRead_ = true;
    HW_STREAM_HEADER header;
    std::memcpy(&header, descriptor.data(), sizeof header);
    // The tables live in the driver; in this process the application reads them in place.
    for (ULONG s = 0; header.DevicePropertiesArray && s < header.NumDevPropArrayEntries; ++s) {
        const KSPROPERTY_SET& set = header.DevicePropertiesArray[s];
        for (ULONG i = 0; set.Set && set.PropertyItem && i < set.PropertiesCount; ++i) {
            const KSPROPERTY_ITEM& it = set.PropertyItem[i];
            PublishedItem p;
            p.set = *set.Set;
            p.id = it.PropertyId;
            p.get = it.GetSupported;
            p.set_ = it.SetSupported;
            p.minProperty = it.MinProperty;
            p.minData = it.MinData;
            for (ULONG l = 0; it.Values && l < it.Values->MembersListCount; ++l) {
                const KSPROPERTY_MEMBERSLIST& list = it.Values->MembersList[l];
                // A stepped-range list gives the bounds and step and marks the item ranged; a list
                // flagged as default gives the default value. A later list of the same kind
                // overwrites an earlier one.
                if (list.MembersHeader.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES && list.Members) {
                    KSPROPERTY_STEPPING_LONG range;
                    std::memcpy(&range, list.Members, sizeof range);
                    p.ranged = true;
                    p.step = static_cast<int32_t>(range.SteppingDelta);
                    p.minimum = range.Bounds.SignedMinimum;
                    p.maximum = range.Bounds.SignedMaximum;
                } else if (list.MembersHeader.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT && list.Members) {
                    std::memcpy(&p.defaultValue, list.Members, sizeof p.defaultValue);
                }
            }
            published_.push_back(p);
        }
    }
    return published_;
}

bool CaptureClient::publishedItem(const GUID& set, uint32_t id, PublishedItem* item) {
    for (const PublishedItem& p : publishedItems())
        if (IsEqualGUID(p.set, set) && p.id == id) {
            *item = p;
            return true;
        }
    return false;
}

NTSTATUS CaptureClient::open(const std::vector<uint8_t>& format) {
    // Only one stream at a time. The image size comes from the format's bitmap header, and the
    // counters start again with each open.
    if (stream_) return STATUS_INVALID_DEVICE_STATE;
    if (format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_INVALID_PARAMETER;
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    std::memcpy(&f, format.data(), sizeof f);
    imageSize_ = f.VideoInfoHeader.bmiHeader.biSizeImage;
    completed_ = delivered_ = 0;
    return host_.openStream(0, format.data(), static_cast<ULONG>(format.size()), &stream_);
}

NTSTATUS CaptureClient::formatRequest(bool set, const std::vector<uint8_t>& format) {
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    if (format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> copy(format);  // the driver gets a buffer of its own, as from a caller
    const NTSTATUS status = host_.streamControl(stream_, set ? SRB_SET_DATA_FORMAT : SRB_PROPOSE_DATA_FORMAT,
                                                copy.data());
    // Only an accepted set changes the sizes, so reads posted from now on use the new picture
    // size; a proposal changes nothing here.
    if (set && NT_SUCCESS(status)) {
        KS_DATAFORMAT_VIDEOINFOHEADER f;
        std::memcpy(&f, format.data(), sizeof f);
        imageSize_ = f.VideoInfoHeader.bmiHeader.biSizeImage;
        readBytes_ = imageSize_;
    }
    return status;
}
NTSTATUS CaptureClient::proposeFormat(const std::vector<uint8_t>& format) { return formatRequest(false, format); }
NTSTATUS CaptureClient::setFormat(const std::vector<uint8_t>& format) { return formatRequest(true, format); }

// The buffer is moved into the queue, which keeps its allocation, so the pointer given to
// submitRead stays valid until the read is collected. A failed submit returns false with nothing
// queued.
bool CaptureClient::post() {
    Posted p;
    p.buffer.assign(readBytes_, 0);
    p.request = host_.submitRead(stream_, p.buffer.data(), readBytes_);
    if (!p.request) return false;
    posted_.push_back(std::move(p));
    return true;
}

NTSTATUS CaptureClient::run(unsigned reads, uint32_t readBytes) {
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    // A readBytes of 0 means the format's image size.
    readBytes_ = readBytes ? readBytes : imageSize_;
    // The stream is told it is the master clock and then goes through pause to run. Reads are
    // posted only after run succeeded, and a post that fails ends the posting early without
    // failing run.
    host_.indicateMasterClock(stream_, true);
    NTSTATUS status = host_.setStreamState(stream_, KSSTATE_PAUSE);
    if (NT_SUCCESS(status)) status = host_.setStreamState(stream_, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return status;
    running_ = true;
    for (unsigned i = 0; i < reads; ++i)
        if (!post()) break;
    return STATUS_SUCCESS;
}

// Only the oldest read is waited on, so frames come out in posting order even if a later read
// completed first. The timeout is in 100 ns units, so 0.5 s waits 5000000.
bool CaptureClient::next(Frame* frame, double timeoutSeconds) {
    if (posted_.empty()) return false;
    Posted& p = posted_.front();
    if (!host_.waitRequest(p.request, static_cast<LONGLONG>(timeoutSeconds * 1e7))) return false;
    const KSSTREAM_HEADER& h = host_.streamHeader(p.request);
    const KS_FRAME_INFO& fi = host_.frameInfo(p.request);
    frame->status = host_.requestStatus(p.request);
    // DataUsed is clamped to the buffer so that a larger report cannot copy past it.
    const uint32_t used = h.DataUsed <= p.buffer.size() ? h.DataUsed : static_cast<uint32_t>(p.buffer.size());
    frame->data.assign(p.buffer.begin(), p.buffer.begin() + used);
    frame->presentationTime = h.PresentationTime.Time;
    frame->duration = h.Duration;
    frame->optionsFlags = h.OptionsFlags;
    frame->pictureNumber = fi.PictureNumber;
    frame->dropCount = fi.DropCount;
    frame->frameFlags = fi.dwFrameFlags;
    host_.releaseRequest(p.request);
    posted_.pop_front();
    // completed_ counts every collected read; delivered_ counts only the successful ones that
    // carry data.
    ++completed_;
    if (NT_SUCCESS(frame->status) && used > 0) ++delivered_;
    // While running, a fresh read replaces the collected one, which keeps the number outstanding
    // constant.
    if (running_) post();
    return true;
}

// Waits on each outstanding read in order, releases it and counts it as completed; any frame data
// is dropped.
void CaptureClient::collectAll() {
    while (!posted_.empty()) {
        Posted& p = posted_.front();
        host_.waitRequest(p.request, -1);
        host_.releaseRequest(p.request);
        posted_.pop_front();
        ++completed_;
    }
}

NTSTATUS CaptureClient::stop() {
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    // running_ is cleared first so that nothing is reposted; after the stop request, every
    // outstanding read is waited for and collected.
    running_ = false;
    NTSTATUS status = host_.setStreamState(stream_, KSSTATE_STOP);
    collectAll();
    return status;
}

NTSTATUS CaptureClient::close() {
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    if (running_) stop();
    collectAll();
    // stream_ is cleared whatever closeStream returns.
    NTSTATUS status = host_.closeStream(stream_);
    stream_ = nullptr;
    return status;
}

}  // namespace host
