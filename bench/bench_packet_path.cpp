// The cost of the framework's packet path per second of high-speed video: the packet loop over
// completed isochronous transfers (ProcessPacket with the product packet callback, frame starts,
// hand-off of finished frames, payload copies into the raw buffers), set against a plain memory
// copy of the same payload bytes.
//
// Transfers are built exactly as a prepared stream builds them (256 packets of 3072 bytes, the
// widest high-speed alternate setting) and filled with the bridge's packet format: frames of
// `dataPackets` full packets followed by zero-length packets. The bus-limited payload rate is
// 8000 x (3072 - 4) bytes a second, so bytes-per-second here says directly which share of one
// core the framework needs at that rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "framework/cam_device.h"
#include "framework/cam_stream.h"
#include "framework/iso.h"
#include "minidriver/packet.h"
#include "platform/io.h"
#include "platform/streamclass/streamclass.h"
#include "platform/usb/usb.h"

namespace {

constexpr ULONG kPackets = 256;
constexpr ULONG kMaxPacket = 3072;
constexpr ULONG kTransfers = 4;

struct BenchContext {
    PacketParser parser;
};

ULONG ProcessPacket(DEVICE_OBJECT*, PVOID context, PVOID, USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                    USBD_ISO_PACKET_DESCRIPTOR* packet, PVOID payload, BOOLEAN* frameStart, ULONG* flags, ULONG* offset) {
    return ParsePacket(&static_cast<BenchContext*>(context)->parser, packet, static_cast<const UCHAR*>(payload),
                       frameStart, flags, offset);
}
NTSTATUS NewFrame(PVOID, PVOID, ULONG, ULONG*) { return STATUS_SUCCESS; }

// A device and a prepared video stream with its transfers, outside any bus: the benchmark plays
// the bus by filling the transfers' packets and handing them to the packet loop.
class PacketPath {
public:
    // Frames of `dataPackets` full packets and `emptyPackets` zero-length ones; the frame cycle
    // must divide kTransfers x kPackets so that the transfers repeat seamlessly.
    PacketPath(ULONG dataPackets, ULONG emptyPackets) {
        deviceMemory_.assign(sizeof(CamDevice) + sizeof(BenchContext), 0);
        device_ = reinterpret_cast<CamDevice*>(deviceMemory_.data());
        auto* context = static_cast<BenchContext*>(ContextFromDevice(device_));
        ResetPacketParser(&context->parser);
        frameBytes_ = 4 + dataPackets * (kMaxPacket - 4);
        context->parser.maxRawFrame = frameBytes_;

        lower_.StackSize = 1;
        device_->lowerDevice = &lower_;
        device_->callbackVersion = CALLBACK_VERSION_EXTENDED;
        device_->callbacks.extended.ProcessPacket = ProcessPacket;
        device_->callbacks.extended.NewFrame = NewFrame;
        device_->PacketsPerTransfer = kPackets;
        device_->TransferCount = kTransfers;
        device_->started.store(2);
        InitializeListHead(&device_->FrameQueue);
        KeInitializeSpinLock(&device_->frameQueueLock);
        KeInitializeSemaphore(&device_->frameWake, 0, 0x7FFFFFFF);

        info_.assign(GET_USBD_INTERFACE_SIZE(1), 0);
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(info_.data());
        info->Length = static_cast<USHORT>(info_.size());
        info->NumberOfPipes = 1;
        info->Pipes[0].MaximumPacketSize = kMaxPacket;
        info->Pipes[0].PipeType = UsbdPipeTypeIsochronous;
        info->Pipes[0].PipeHandle = 1;
        device_->interfaceInfo = info;

        streamMemory_ = std::make_unique<CamStream>();
        stream_ = streamMemory_.get();
        stream_->signature = kStreamSignature;
        stream_->device = device_;
        stream_->dataPipeIndex = 0;
        stream_->syncPipeIndex = -1;
        stream_->pipeKind = kPipeKindIso;
        stream_->streaming.store(1);
        InitializeListHead(&stream_->pendingReads);
        KeInitializeSpinLock(&stream_->pendingReadsLock);
        KeInitializeSpinLock(&stream_->currentRequestLock);
        device_->streams[0] = stream_;
        for (ULONG i = 0; i < kTransfers; ++i)
            ok_ = ok_ && NT_SUCCESS(AllocateIsoTransfer(device_, stream_, info, &stream_->transfers[i], i));

        // The packet stream: one cycle of frames spread over the transfers.
        const ULONG cycle = dataPackets + emptyPackets;
        for (ULONG t = 0; t < kTransfers; ++t) {
            TransferRecord* tr = &stream_->transfers[t];
            auto* urb = &static_cast<URB*>(tr->dataUrb)->UrbIsochronousTransfer;
            for (ULONG i = 0; i < kPackets; ++i) {
                const ULONG k = (t * kPackets + i) % cycle;
                UCHAR* p = tr->dataArea + urb->IsoPacket[i].Offset;
                urb->IsoPacket[i].Status = USBD_STATUS_SUCCESS;
                urb->IsoPacket[i].Length = k < dataPackets ? kMaxPacket : 0;
                if (k < dataPackets) {
                    std::memset(p, static_cast<int>(i), kMaxPacket);
                    p[0] = 0xFF;
                    payloadBytes_ += k == 0 ? kMaxPacket : kMaxPacket - 4;
                }
            }
        }
        payloadBytes_ /= kTransfers;  // per transfer, on average

        // Read requests with their raw buffers; they go round: pendingReads -> current ->
        // frame queue -> pendingReads.
        for (int r = 0; r < 4; ++r) {
            auto req = std::make_unique<Request>();
            req->object.StreamNumber = 0;
            req->object.HwStreamExtension = stream_;
            req->srb.StreamObject = &req->object;
            req->raw.assign(frameBytes_, 0);
            req->ext.signature = kRequestSignature;
            req->ext.request = &req->srb;
            req->ext.rawBuffer = req->raw.data();
            req->ext.rawBufferSize = frameBytes_;
            InsertTailList(&stream_->pendingReads, &req->ext.link);
            requests_.push_back(std::move(req));
        }
    }

    ~PacketPath() {
        for (ULONG i = 0; i < kTransfers; ++i) FreeIsoTransfer(stream_, &stream_->transfers[i]);
    }

    bool ok() const { return ok_; }
    size_t payloadBytesPerTransfer() const { return payloadBytes_; }

    // One completed transfer through the packet loop; finished frames go back to the queue.
    void runTransfer(ULONG index) {
        // Transfers follow one another on the bus, as they do while the camera streams.
        TransferRecord* t = &stream_->transfers[index % kTransfers];
        static_cast<URB*>(t->dataUrb)->UrbIsochronousTransfer.StartFrame = index * kPackets;
        AssembleTransfer(device_, stream_, t);
        while (!IsListEmpty(&device_->FrameQueue)) InsertTailList(&stream_->pendingReads, RemoveHeadList(&device_->FrameQueue));
    }

    // The floor: every non-empty packet's bytes copied once, as one memcpy per packet.
    void copyPayload(ULONG index, UCHAR* out) const {
        const TransferRecord* tr = &stream_->transfers[index % kTransfers];
        const auto* urb = &static_cast<const URB*>(tr->dataUrb)->UrbIsochronousTransfer;
        for (ULONG p = 0; p < kPackets; ++p) {
            const ULONG n = urb->IsoPacket[p].Length;
            if (!n) continue;
            std::memcpy(out, tr->dataArea + urb->IsoPacket[p].Offset + 4, n - 4);
            out += n - 4;
        }
    }

private:
    struct Request {
        HW_STREAM_OBJECT object{};
        HW_STREAM_REQUEST_BLOCK srb{};
        RequestExtension ext{};
        std::vector<UCHAR> raw;
    };

    std::vector<UCHAR> deviceMemory_;
    CamDevice* device_ = nullptr;
    DEVICE_OBJECT lower_{};
    std::vector<UCHAR> info_;
    std::unique_ptr<CamStream> streamMemory_;
    CamStream* stream_ = nullptr;
    std::vector<std::unique_ptr<Request>> requests_;
    ULONG frameBytes_ = 0;
    size_t payloadBytes_ = 0;
    bool ok_ = true;
};

// Share of one core (in %) that this throughput needs at the bus-limited payload rate of
// 8000 x 3068 bytes a second: (bus rate / measured rate) x 100.
void ReportCoreShare(benchmark::State& state, size_t bytesPerIteration) {
    constexpr double kBusRate = 8000.0 * (kMaxPacket - 4);
    state.counters["core_share_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration) / (kBusRate * 100.0),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Frames of 431 packets and 81 empty packets: two 1280x1024-sized frames (1.32 MB) in every
// four transfers, close to the bus-limited stream of that size.
void BM_PacketLoop(benchmark::State& state) {
    PacketPath path(static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)));
    if (!path.ok()) {
        state.SkipWithError("transfers could not be built");
        return;
    }
    ULONG i = 0;
    for (auto _ : state) path.runTransfer(i++);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(path.payloadBytesPerTransfer()));
    ReportCoreShare(state, path.payloadBytesPerTransfer());
}
BENCHMARK(BM_PacketLoop)->Args({431, 81})->Args({509, 3})->Args({101, 27});

// The same payload bytes moved with one memory copy per packet: the floor the loop is compared to.
void BM_MemcpySamePayload(benchmark::State& state) {
    PacketPath path(static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)));
    std::vector<UCHAR> out(kPackets * kMaxPacket);
    ULONG i = 0;
    for (auto _ : state) {
        path.copyPayload(i++, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(path.payloadBytesPerTransfer()));
    ReportCoreShare(state, path.payloadBytesPerTransfer());
}
BENCHMARK(BM_MemcpySamePayload)->Args({431, 81});

}  // namespace

BENCHMARK_MAIN();
