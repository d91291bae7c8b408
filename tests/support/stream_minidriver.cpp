/*
 * Implements a minidriver for the streaming tests on top of the framework. Two callback tables,
 * extended and basic, pass packets to the framework's ParsePacket and copy each assembled raw
 * frame into the client's buffer. Both tables record what they see into the TestMinidriver that
 * owns the device context, and MinidriverConfig hooks can replace or extend most steps. StreamRig
 * ties a UsbBus, DriverEntry and a stream-class host together. Each context takes its owner from
 * g_initialising when SRB_INITIALIZE_DEVICE arrives, so the rig sets that pointer before it
 * creates the host. When installed, TestScheduleRecovery restarts failed isochronous transfers
 * from a work item, guarded by the stream's recoveryCount.
 */
#include "support/stream_minidriver.h"

#include <algorithm>
#include <cstring>

#include "framework/cam_stream.h"
#include "framework/iso.h"
#include "framework/registration.h"
#include "framework/stream_util.h"
#include "platform/clock.h"
#include "platform/workitem.h"
#include "support/stream_device.h"

namespace streamtest {

namespace {

// Read when SRB_INITIALIZE_DEVICE arrives. Because it is a single pointer, only one rig may be
// starting at a time.
std::atomic<TestMinidriver*> g_initialising{nullptr};

TestDeviceContext* Ctx(PVOID context) { return static_cast<TestDeviceContext*>(context); }
TestMinidriver& Owner(PVOID context) { return *Ctx(context)->owner; }

// ---- bridge routines behind the library handle: recorded, not sent ----
TestDeviceContext* CtxOfHandle(LibDeviceHandle h) { return CONTAINING_RECORD(h, TestDeviceContext, bridge); }
// Every bridge register reads back as 0; bridge writes are only recorded, and sensor writes are
// dropped.
NTSTATUS ReadBridge(LibDeviceHandle, USHORT, UCHAR* value) {
    *value = 0;
    return STATUS_SUCCESS;
}
NTSTATUS WriteBridge(LibDeviceHandle h, USHORT reg, UCHAR value) {
    CtxOfHandle(h)->owner->recordBridgeWrite(reg, value);
    return STATUS_SUCCESS;
}
NTSTATUS WriteSensor8(LibDeviceHandle, UCHAR, UCHAR, UCHAR) { return STATUS_SUCCESS; }
NTSTATUS WriteSensor16(LibDeviceHandle, UCHAR, UCHAR, USHORT) { return STATUS_SUCCESS; }
constexpr BridgeRegisterRoutines kBridgeRoutines{ReadBridge, WriteBridge, WriteSensor8, WriteSensor16};

NTSTATUS SelectAlternate(PVOID context, UCHAR alternate) {
    CamDevice* device = DeviceFromContext(context);
    // Fails until the device has been configured and holds its interface information.
    if (!device->interfaceInfo) return STATUS_DEVICE_DATA_ERROR;
    std::vector<uint8_t> copy(device->interfaceInfo->Length);
    // The setting is changed on a copy of Length bytes, so the device's stored interface
    // information keeps its own AlternateSetting.
    std::memcpy(copy.data(), device->interfaceInfo, copy.size());
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(copy.data());
    info->AlternateSetting = alternate;
    return SelectAlternateInterface(context, info);
}

// ---- callbacks ----
NTSTATUS Initialize(DEVICE_OBJECT*, PVOID context) {
    TestDeviceContext* ctx = Ctx(context);
    // Each device starts with a reset parser that sends bridge traffic to the recording routines
    // above and has no library attached.
    ResetPacketParser(&ctx->parser);
    ctx->bridge.routines = &kBridgeRoutines;
    ctx->parser.bridge = &ctx->bridge;
    ctx->parser.library = nullptr;
    ctx->parser.headerCheck = ctx->owner->config.headerCheck;
    return STATUS_SUCCESS;
}
NTSTATUS Uninitialize(DEVICE_OBJECT*, PVOID) { return STATUS_SUCCESS; }
NTSTATUS SaveOrRestore(DEVICE_OBJECT*, PVOID) { return STATUS_SUCCESS; }

ULONG ProcessPacketExt(DEVICE_OBJECT* lower, PVOID context, PVOID frameContext, USBD_ISO_PACKET_DESCRIPTOR* syncPacket,
                       PVOID syncByte, USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload, BOOLEAN* frameStart,
                       ULONG* packetFlags, ULONG* validDataOffset) {
    // A configured processPacket replaces both parsing and frame logging and receives every
    // argument unchanged.
    if (CbProcessPacketExt own = Owner(context).config.processPacket)
        return own(lower, context, frameContext, syncPacket, syncByte, dataPacket, payload, frameStart, packetFlags,
                   validDataOffset);
    const ULONG n = ParsePacket(&Ctx(context)->parser, dataPacket, static_cast<const UCHAR*>(payload), frameStart,
                                packetFlags, validDataOffset);
    // With logFrames, the packet is logged after parsing. A non-null frameContext is logged as
    // readCurrent.
    if (Owner(context).config.logFrames)
        Owner(context).recordPacket(DeviceFromContext(context), dataPacket, static_cast<const UCHAR*>(payload),
                                    frameContext != nullptr);
    return n;
}
ULONG ProcessPacketBasic(DEVICE_OBJECT*, PVOID context, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                         USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID payload, BOOLEAN* frameStart, UCHAR*) {
    // The basic form has no offset output: payload is taken from the start of each packet.
    ULONG flags = 0;
    ULONG offset = 0;
    return ParsePacket(&Ctx(context)->parser, dataPacket, static_cast<const UCHAR*>(payload), frameStart, &flags,
                       &offset);
}

NTSTATUS NewFrameExt(PVOID context, PVOID frameContext, ULONG, ULONG*) {
    // Counts every new-frame call, and separately the calls that came without a frame context.
    Owner(context).newFrameCalls++;
    if (!frameContext) Owner(context).nullFrameContexts++;
    return STATUS_SUCCESS;
}
NTSTATUS NewFrameBasic(PVOID context, PVOID frameContext) { return NewFrameExt(context, frameContext, 0, nullptr); }

NTSTATUS CopyRawFrame(PVOID context, PVOID clientBuffer, ULONG clientLength, PVOID rawBuffer, ULONG rawBufferSize,
                      ULONG packetCount, ULONG* bytes, ULONG assembled, ULONG streamNumber) {
    // Copies no more than was assembled, than the client buffer holds, or than the raw buffer
    // holds. Example: 2740 assembled bytes into a 2000-byte client buffer copies 2000.
    const ULONG n = std::min({assembled, clientLength, rawBufferSize});
    if (n && clientBuffer && rawBuffer) std::memcpy(clientBuffer, rawBuffer, n);
    if (bytes) *bytes = n;  // none when the framework only tells of a frame it drops
    RawFrameCall call;
    call.assembledLength = assembled;
    call.packetCount = packetCount;
    call.rawBufferSize = rawBufferSize;
    call.streamNumber = streamNumber;
    // Records ~0 as the sequence when there is no raw buffer or too few bytes for a header.
    call.sequence = assembled >= 4 && rawBuffer ? ScriptedCamera::SequenceOf(static_cast<uint8_t*>(rawBuffer)) : ~0ull;
    Owner(context).recordRawFrame(call);
    // The onRawFrame hook runs after the call is recorded. rawFrameStatus is returned whatever was
    // copied.
    if (Owner(context).config.onRawFrame) Owner(context).config.onRawFrame();
    return Owner(context).config.rawFrameStatus;
}
NTSTATUS ProcessRawFrameExt(DEVICE_OBJECT*, PVOID context, PVOID, PVOID clientBuffer, ULONG clientLength,
                            PVOID rawBuffer, ULONG rawBufferSize, ULONG packetCount, ULONG* bytes, ULONG assembled,
                            ULONG streamNumber) {
    return CopyRawFrame(context, clientBuffer, clientLength, rawBuffer, rawBufferSize, packetCount, bytes, assembled,
                        streamNumber);
}
NTSTATUS ProcessRawFrameBasic(DEVICE_OBJECT*, PVOID context, PVOID, PVOID clientBuffer, ULONG clientLength,
                              PVOID rawBuffer, ULONG rawBufferSize, ULONG packetCount, ULONG* bytes) {
    // The basic form has no assembled-length argument, so the value in *bytes on entry serves as
    // the assembled length, and the stream number is 0.
    return CopyRawFrame(context, clientBuffer, clientLength, rawBuffer, rawBufferSize, packetCount, bytes, *bytes, 0);
}

NTSTATUS StartCaptureExt(DEVICE_OBJECT*, PVOID context, ULONG) {
    // Start and stop are counted before any configured hook runs; without a hook they succeed.
    Owner(context).captureStarts++;
    auto& start = Owner(context).config.startCapture;
    return start ? start(context) : STATUS_SUCCESS;
}
NTSTATUS StopCaptureExt(DEVICE_OBJECT*, PVOID context, ULONG) {
    Owner(context).captureStops++;
    auto& stop = Owner(context).config.stopCapture;
    return stop ? stop(context) : STATUS_SUCCESS;
}
NTSTATUS StartCaptureBasic(DEVICE_OBJECT* lower, PVOID context) { return StartCaptureExt(lower, context, 0); }
NTSTATUS StopCaptureBasic(DEVICE_OBJECT* lower, PVOID context) { return StopCaptureExt(lower, context, 0); }

NTSTATUS ConfigureExt(DEVICE_OBJECT*, PVOID context, USBD_INTERFACE_INFORMATION* info, USB_CONFIGURATION_DESCRIPTOR*,
                      ULONG pipeCount, USHORT* pipeConfig, USB_DEVICE_DESCRIPTOR*) {
    if (!info) return STATUS_SUCCESS;  // the configuration failed: nothing to drop
    // A configured configure callback takes over the pipe assignment. It receives the interface
    // and the pipe table but no descriptors.
    if (CbConfigureExt configure = Owner(context).config.configure)
        return configure(nullptr, context, info, nullptr, pipeCount, pipeConfig, nullptr);
    // Pipe 0 becomes the data pipe, shared with still capture when sharedStillPipe is set; every
    // other pipe is ignored.
    const USHORT data = Owner(context).config.sharedStillPipe ? PipeConfigWord(PIPE_ROLE_SHARED_DATA, PIPE_ASSOC_BOTH)
                                                              : PipeConfigWord(PIPE_ROLE_DATA, PIPE_ASSOC_VIDEO);
    for (ULONG j = 0; j < pipeCount; ++j) pipeConfig[j] = j == 0 ? data : PipeConfigWord(PIPE_ROLE_IGNORE, 0);
    return STATUS_SUCCESS;
}
// Declared ahead so that ConfigureBasic can register kExtended, which is defined after it.
const DeviceCallbacksExtended* ExtendedTable();

NTSTATUS ConfigureBasic(DEVICE_OBJECT*, PVOID context, USBD_INTERFACE_INFORMATION* info, USB_CONFIGURATION_DESCRIPTOR*,
                        LONG* dataPipe, LONG* syncPipe) {
    if (!info) return STATUS_SUCCESS;
    // With registerInConfigure, a device started on the basic table switches to the extended
    // callbacks during configuration.
    if (Owner(context).config.registerInConfigure)
        RegisterExtendedCallbacks(context, ExtendedTable(), CALLBACK_VERSION_EXTENDED, 0);
    *dataPipe = 0;
    *syncPipe = -1;
    return STATUS_SUCCESS;
}

NTSTATUS AllocateBandwidthExt(DEVICE_OBJECT*, PVOID context, ULONG* rawFrameSize, KS_DATAFORMAT_VIDEOINFOHEADER*,
                              ULONG) {
    const MinidriverConfig& config = Owner(context).config;
    // A failed selection returns before rawFrameSize or the parser is touched.
    NTSTATUS status = SelectAlternate(context, config.alternateSetting);
    if (!NT_SUCCESS(status)) return status;
    *rawFrameSize = config.rawFrameSize;
    // A zero maxRawFrame lets the parser accept frames up to rawFrameSize.
    Ctx(context)->parser.maxRawFrame = config.maxRawFrame ? config.maxRawFrame : config.rawFrameSize;
    return STATUS_SUCCESS;
}
NTSTATUS AllocateBandwidthBasic(DEVICE_OBJECT* lower, PVOID context, ULONG* rawFrameSize,
                                KS_DATAFORMAT_VIDEOINFOHEADER* format) {
    return AllocateBandwidthExt(lower, context, rawFrameSize, format, 0);
}
NTSTATUS FreeBandwidthExt(DEVICE_OBJECT*, PVOID context, ULONG) {
    Owner(context).bandwidthFrees++;
    // Counts the free, then returns the interface to alternate setting 0.
    return SelectAlternate(context, 0);
}
NTSTATUS FreeBandwidthBasic(DEVICE_OBJECT* lower, PVOID context) { return FreeBandwidthExt(lower, context, 0); }

// The same routines as kBasic in the same slots, with the extended signatures. It is registered at
// SRB_INITIALIZE_DEVICE or from ConfigureBasic.
constexpr DeviceCallbacksExtended kExtended{nullptr,          Initialize,         Uninitialize,    ProcessPacketExt,
                                            NewFrameExt,      ProcessRawFrameExt, StartCaptureExt, StopCaptureExt,
                                            ConfigureExt,     SaveOrRestore,      SaveOrRestore,   AllocateBandwidthExt,
                                            FreeBandwidthExt};
const DeviceCallbacksExtended* ExtendedTable() { return &kExtended; }
constexpr DeviceCallbacksBasic kBasic{nullptr,           Initialize,           Uninitialize,      ProcessPacketBasic,
                                      NewFrameBasic,     ProcessRawFrameBasic, StartCaptureBasic, StopCaptureBasic,
                                      ConfigureBasic,    SaveOrRestore,        SaveOrRestore,     AllocateBandwidthBasic,
                                      FreeBandwidthBasic};

void AdapterHandler(HW_STREAM_REQUEST_BLOCK* srb) {
    if (srb->Command == SRB_INITIALIZATION_COMPLETE) {
        // The minidriver's own step; the framework has nothing to add to it.
        srb->Status = STATUS_SUCCESS;
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
        return;
    }
    if (srb->Command == SRB_INITIALIZE_DEVICE) {
        // This first dispatch, with no table and FALSE, is used here only for the context it
        // returns, so the owner can be attached before the request goes on.
        PVOID context = AdapterDispatch(srb, nullptr, nullptr, FALSE);
        TestDeviceContext* ctx = Ctx(context);
        ctx->owner = g_initialising.load();
        // Unless basicTable is set, the extended table is registered before the framework handles
        // the request with kBasic below.
        if (!ctx->owner->config.basicTable)
            RegisterExtendedCallbacks(context, &kExtended, CALLBACK_VERSION_EXTENDED, ctx->owner->config.options);
    }
    AdapterDispatch(srb, &kBasic, nullptr, TRUE);
}

struct RecoveryWork {
    WORK_QUEUE_ITEM item;
    CamDevice* device;
    CamStream* stream;
};

void RunRecovery(PVOID parameter) {
    auto* work = static_cast<RecoveryWork*>(parameter);
    CamDevice* device = work->device;
    CamStream* stream = work->stream;
    const UCHAR number = stream->streamNumber;
    // After surprise removal, nothing is touched except the counter and the work item.
    if (!device->surpriseRemoved.load()) {
        KeWaitForSingleObject(&device->deviceLock, Executive, KernelMode, FALSE, nullptr);
        // Recovery goes ahead only for a stream that is still streaming, is not being stopped, and
        // is still marked with an error. Otherwise the lock is simply released.
        if (stream->streaming.load() && !(stream->flags.load() & kStreamStopPending) && stream->errorPending.load()) {
            LARGE_INTEGER step = RelativeMs(1);
            // Waits up to 5000 steps of 1 ms for the stream's transfers to go idle. If they never
            // do, errorPending stays set and nothing is restarted.
            for (int i = 0; i < 5000 && !IsoTransfersIdle(device, stream); ++i)
                KeDelayExecutionThread(KernelMode, FALSE, &step);
            if (IsoTransfersIdle(device, stream)) {
                g_testRecoveries++;
                stream->errorPending.store(0);
                // A failed restart marks the stream again and the next recovery tries anew.
                (void)StartIsoTransfers(device, stream, TRUE);
            }
        }
        KeReleaseSemaphore(&device->deviceLock, 0, 1, FALSE);
    }
    // Undone on every path, even when nothing was restarted, so that a later error can schedule a
    // new recovery.
    InterlockedDecrement(&device->recoveryCount[number]);
    delete work;
}

}  // namespace

std::atomic<int> g_testRecoveries{0};

void TestScheduleRecovery(CamDevice* device, CamStream* stream) {
    const UCHAR number = stream->streamNumber;
    // Streams outside recoveryCount's range are not recovered.
    if (number >= CAM_MAX_STREAMS) return;
    // Only the call that brings the count to 0 queues work. From the idle value -1, which the
    // fixture's steady check treats as no recovery, a second call made while one is pending
    // reaches 1 and is undone at once.
    if (InterlockedIncrement(&device->recoveryCount[number]) > 0) {
        InterlockedDecrement(&device->recoveryCount[number]);
        return;
    }
    auto* work = new RecoveryWork{{}, device, stream};
    ExInitializeWorkItem(&work->item, RunRecovery, work);
    ExQueueWorkItem(&work->item, CriticalWorkQueue);
}

// Returns a copy taken under the lock, so callers can read it while packets keep arriving.
std::vector<RawFrameCall> TestMinidriver::rawFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rawFrames_;
}
// Folds each byte in with xor and then a multiply. Hashing a frame packet by packet therefore
// equals hashing its bytes in one run, and with n = 0, h comes back unchanged.
uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::vector<FrameSeen> TestMinidriver::framesSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesSeen_;
}

// Groups logged packets into FrameSeen records. A frame opens at a data packet and closes at the
// next zero-length packet. It stays whole only if it followed an empty packet and each packet's
// bus frame is one past the previous one's.
void TestMinidriver::recordPacket(CamDevice* device, const USBD_ISO_PACKET_DESCRIPTOR* packet, const UCHAR* payload,
                                  bool readCurrent) {
    // The packet's (micro)frame: its transfer's start frame (set by the bus for an
    // as-soon-as-possible submission) plus its index in the transfer.
    CamStream* stream = device->streams[0];
    bool known = false;
    uint64_t busFrame = 0;
    if (stream) {
        // Finds the transfer whose URB packet array holds this descriptor. The bus frame is that
        // URB's StartFrame plus the descriptor's index, kept to 32 bits.
        for (ULONG k = 0; k < TransfersOf(device) && !known; ++k) {
            const TransferRecord& t = stream->transfers[k];
            if (!t.dataUrb) continue;
            // Only addresses of the other transfers' URBs are looked at: their restart DPCs may
            // be rebuilding them meanwhile.
            const _URB_ISOCH_TRANSFER& urb = static_cast<URB*>(t.dataUrb)->UrbIsochronousTransfer;
            if (packet >= urb.IsoPacket && packet < urb.IsoPacket + PacketsOf(device)) {
                busFrame = static_cast<ULONG>(urb.StartFrame + static_cast<ULONG>(packet - urb.IsoPacket));
                known = true;
            }
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // An unknown bus frame breaks contiguity for this packet and, through haveBusFrame_, for the
    // next one too.
    const bool contiguous = known && haveBusFrame_ && busFrame == lastBusFrame_ + 1;
    const bool afterEmpty = lastWasEmpty_;
    lastBusFrame_ = busFrame;
    haveBusFrame_ = known;
    lastWasEmpty_ = false;
    // A failed packet spoils the open frame without closing it. It also clears lastWasEmpty_, so a
    // frame opened by the next packet is not whole.
    if (!USBD_SUCCESS(packet->Status)) {
        if (frameOpen_) open_.whole = false;  // a packet of the frame is missing
        return;
    }
    // A zero-length packet closes the open frame. With kSmallFrames, each close records 1020 +
    // 1020 + 696 = 2736 bytes.
    if (packet->Length == 0) {
        if (frameOpen_) {
            open_.whole = open_.whole && contiguous;
            open_.lastBusFrame = busFrame;
            framesSeen_.push_back(open_);
            frameOpen_ = false;
        }
        lastWasEmpty_ = true;
        return;
    }
    if (!frameOpen_) {
        open_ = FrameSeen{};
        open_.firstBusFrame = busFrame;
        open_.hash = Fnv1a(nullptr, 0);
        open_.readCurrent = readCurrent;
        // whole is set true only here, so a frame that opens without an empty packet just before
        // it is never recorded as whole.
        open_.whole = afterEmpty && contiguous;
        frameOpen_ = true;
    } else if (!contiguous) {
        open_.whole = false;
    }
    // Every packet's 4-byte header is skipped, the first packet's included; a packet of 4 bytes or
    // fewer adds nothing.
    if (payload && packet->Length > 4) {
        open_.hash = Fnv1a(payload + 4, packet->Length - 4, open_.hash);
        open_.bytes += packet->Length - 4;
    }
}

std::vector<std::pair<USHORT, UCHAR>> TestMinidriver::bridgeWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bridgeWrites_;
}
void TestMinidriver::recordRawFrame(const RawFrameCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    rawFrames_.push_back(call);
}
void TestMinidriver::recordBridgeWrite(USHORT reg, UCHAR value) {
    std::lock_guard<std::mutex> lock(mutex_);
    bridgeWrites_.emplace_back(reg, value);
}

KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width, LONG height, ULONG imageSize, LONGLONG avgTimePerFrame) {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    f.DataFormat.FormatSize = sizeof f;
    // SampleSize and biSizeImage are set to imageSize as given, not derived from width and height;
    // the subtype is YUY2 at 16 bits.
    f.DataFormat.SampleSize = imageSize;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    f.DataFormat.SubFormat = MEDIASUBTYPE_YUY2;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    f.VideoInfoHeader.AvgTimePerFrame = avgTimePerFrame;
    f.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    f.VideoInfoHeader.bmiHeader.biWidth = width;
    f.VideoInfoHeader.bmiHeader.biHeight = height;
    f.VideoInfoHeader.bmiHeader.biPlanes = 1;
    f.VideoInfoHeader.bmiHeader.biBitCount = 16;
    f.VideoInfoHeader.bmiHeader.biSizeImage = imageSize;
    return f;
}

StreamRig::StreamRig(platform::usb::UsbFunction& camera, MinidriverConfig config) : minidriver_(std::move(config)) {
    bus_ = std::make_unique<platform::usb::UsbBus>();
    pdo_ = bus_->plugIn(camera);
    IoInitializeDriverObject(&driver_, "streamtest");
    DriverEntry(&driver_, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\StreamTest",
                MinidriverDescription{sizeof(TestDeviceContext), sizeof(ULONG), &AdapterHandler});
    // AdapterHandler reads this pointer when SRB_INITIALIZE_DEVICE arrives; it is set before the
    // host is constructed.
    g_initialising.store(&minidriver_);
    // The test scheduler is installed only when the config asks for it; the destructor clears it
    // again.
    if (minidriver_.config.recovery) SetRecoveryScheduler(TestScheduleRecovery);
    platform::streamclass::HostOptions options;
    options.forwardRemoval = minidriver_.config.hostForwardsRemoval;
    host_ = std::make_unique<platform::streamclass::StreamClassHost>(&driver_, pdo_, options);
}

StreamRig::~StreamRig() {
    // The work queues are drained before and after the host goes, so queued RunRecovery items,
    // which use the device and stream, run while those still exist.
    platform::DrainWorkQueues();
    host_.reset();
    platform::DrainWorkQueues();
    bus_.reset();
    platform::streamclass::UnregisterAdapter(&driver_);
    SetRecoveryScheduler(nullptr);
}

CamDevice* StreamRig::device() const { return static_cast<CamDevice*>(host_->deviceExtension()); }
TestDeviceContext* StreamRig::context() const { return Ctx(ContextFromDevice(device())); }

CamStream* StreamRig::stream(platform::streamclass::HostStream* s) const {
    return static_cast<CamStream*>(host_->streamObject(s)->HwStreamExtension);
}

platform::streamclass::HostStream* StreamRig::open(const KS_DATAFORMAT_VIDEOINFOHEADER& format, NTSTATUS* status,
                                                   ULONG number) {
    platform::streamclass::HostStream* s = nullptr;
    NTSTATUS st = host_->openStream(number, &format, sizeof format, &s);
    // status is optional; on any failure status the stream comes back null.
    if (status) *status = st;
    return NT_SUCCESS(st) ? s : nullptr;
}

bool WaitRead(platform::streamclass::StreamClassHost& host, const Read& read, double seconds) {
    // Seconds become 100 ns units: 2.5 s gives 25,000,000.
    return host.waitRequest(read.request, static_cast<LONGLONG>(seconds * 1e7));
}

}  // namespace streamtest
