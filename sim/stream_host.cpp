/*
 * Drives the virtual camera from the host side through URBs. Each request helper wraps one URB in
 * a fresh IRP and blocks until the completion routine signals an event. ConfigureCamera reads the
 * configuration descriptor in two passes, selects the configuration and then the alternate
 * setting, and collects the pipe handles. RunHostStream keeps a fixed set of isochronous transfers
 * cycling: each completion feeds its packets to the Stream's frame assembler under its mutex and
 * resubmits, until enough bus time is counted. The pipe is then aborted, and every transfer must
 * retire before the IRPs are freed.
 */
#include "sim/stream_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/irql.h"
#include "platform/pool.h"
#include "platform/sync.h"

namespace sim {

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the
// caller, which reads its status and frees or reuses it.
NTSTATUS SetEventDone(DEVICE_OBJECT*, IRP*, PVOID context) {
    KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void PrepareUrbIrp(IRP* irp, URB* urb, PIO_COMPLETION_ROUTINE routine, PVOID context) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The routine runs on success, error and cancel alike, which both the waiters and the
    // resubmission depend on.
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
}

}  // namespace

NTSTATUS SubmitUrbAndWait(DEVICE_OBJECT* pdo, URB* urb) {
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    IRP* irp = IoAllocateIrp(pdo->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PrepareUrbIrp(irp, urb, SetEventDone, &done);
    NTSTATUS status = IoCallDriver(pdo, irp);
    // Waits even when IoCallDriver fails, since the completion routine sets the event in every
    // case; the result is read from the IRP.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS BridgeRequest(DEVICE_OBJECT* pdo, bool in, uint16_t value, uint16_t index, std::vector<uint8_t>& data) {
    URB urb{};
    // IN requests accept a short reply, and an empty data vector sends a null buffer of length 0.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, 0, 4, value, index,
                          data.empty() ? nullptr : data.data(), nullptr, static_cast<ULONG>(data.size()), nullptr);
    return SubmitUrbAndWait(pdo, &urb);
}

NTSTATUS WriteRegisters(DEVICE_OBJECT* pdo, const std::vector<std::pair<uint16_t, uint8_t>>& writes) {
    std::vector<uint8_t> batch;
    // Each write takes four bytes: 0x13, register low byte, register high byte, value. Register
    // 0x8115 set to 0 becomes 13 15 81 00, and all writes go out in one OUT request.
    for (auto [reg, v] : writes) {
        batch.push_back(0x13);
        batch.push_back(static_cast<uint8_t>(reg & 0xFF));
        batch.push_back(static_cast<uint8_t>(reg >> 8));
        batch.push_back(v);
    }
    return BridgeRequest(pdo, false, 0x19, 0, batch);
}

NTSTATUS AbortPipe(DEVICE_OBJECT* pdo, USBD_PIPE_HANDLE pipe) {
    URB urb{};
    UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, pipe);
    return SubmitUrbAndWait(pdo, &urb);
}

static void TakePipes(const USBD_INTERFACE_INFORMATION& info, HostPipes* pipes) {
    // When there are several isochronous or interrupt pipes, the last of each kind wins; other
    // pipe types are ignored.
    for (ULONG j = 0; j < info.NumberOfPipes; ++j) {
        const USBD_PIPE_INFORMATION& p = info.Pipes[j];
        if (p.PipeType == UsbdPipeTypeIsochronous) {
            pipes->iso = p.PipeHandle;
            pipes->isoMaxPacket = p.MaximumPacketSize;
        } else if (p.PipeType == UsbdPipeTypeInterrupt) {
            pipes->interrupt = p.PipeHandle;
        }
    }
}

NTSTATUS ConfigureCamera(DEVICE_OBJECT* pdo, uint8_t alternate, HostPipes* pipes) {
    std::vector<uint8_t> config(9);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, config.data(), nullptr, 9, nullptr);
    NTSTATUS status = SubmitUrbAndWait(pdo, &urb);
    if (!NT_SUCCESS(status)) return status;
    // The first pass reads only the 9-byte header, to learn the little-endian total length held in
    // bytes 2-3.
    const uint16_t total = static_cast<uint16_t>(config[2] | config[3] << 8);
    if (total < 9) return STATUS_DEVICE_DATA_ERROR;
    config.resize(total);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, config.data(), nullptr, total, nullptr);
    status = SubmitUrbAndWait(pdo, &urb);
    if (!NT_SUCCESS(status)) return status;
    // Only what arrived is parsed: the total the device states the second time may differ.
    const ULONG received = urb.UrbControlDescriptorRequest.TransferBufferLength;
    if (received < 9) return STATUS_DEVICE_DATA_ERROR;
    config.resize(std::min<size_t>(received, total));
    auto* c = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
    // The descriptor's own total is clamped to the bytes held, and the parser is given that same
    // length.
    c->wTotalLength = static_cast<USHORT>(std::min<size_t>(c->wTotalLength, config.size()));
    // Matches interface 0, setting 0, of any class, subclass and protocol; the second entry ends
    // the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptorEx(c, static_cast<ULONG>(config.size()), c, 0, 0, -1, -1, -1), nullptr},
                                         {nullptr, nullptr}};
    if (!list[0].InterfaceDescriptor) return STATUS_DEVICE_DATA_ERROR;
    URB* select = USBD_CreateConfigurationRequestEx(c, list);
    if (!select) return STATUS_INSUFFICIENT_RESOURCES;
    status = SubmitUrbAndWait(pdo, select);
    HostPipes chosen;
    if (NT_SUCCESS(status)) {
        chosen.configuration = select->UrbSelectConfiguration.ConfigurationHandle;
        TakePipes(*list[0].Interface, &chosen);
    }
    // The select URB is freed on success and on failure; the pipes are read from it first.
    ExFreePool(select);
    if (!NT_SUCCESS(status)) return status;
    *pipes = chosen;  // configured, at setting 0, even if the setting asked for is refused
    if (alternate == 0) return STATUS_SUCCESS;
    return SelectAlternate(pdo, chosen, alternate, pipes);
}

NTSTATUS SelectAlternate(DEVICE_OBJECT* pdo, const HostPipes& current, uint8_t alternate, HostPipes* pipes) {
    const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
    // The record is addressed through URB, so the block holds at least a whole one.
    std::vector<uint64_t> block((std::max<size_t>(size, sizeof(URB)) + 7) / 8, 0);
    auto* urb = reinterpret_cast<URB*>(block.data());
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size), current.configuration, 0, alternate);
    urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));
    urb->UrbSelectInterface.Interface.NumberOfPipes = 2;
    // Room for an interface with two pipes, each allowing transfers of up to 98304 bytes.
    for (int j = 0; j < 2; ++j) urb->UrbSelectInterface.Interface.Pipes[j].MaximumTransferSize = 98304;
    const NTSTATUS status = SubmitUrbAndWait(pdo, urb);
    // On failure *pipes is left as it was, so ConfigureCamera's caller keeps the setting-0 pipes.
    if (!NT_SUCCESS(status)) return status;
    HostPipes next;
    next.configuration = current.configuration;
    TakePipes(urb->UrbSelectInterface.Interface, &next);
    *pipes = next;
    return STATUS_SUCCESS;
}

namespace {

struct Stream;

// One in-flight isochronous transfer. Its IRP is reused for every submission, and its buffer holds
// packets x maxPacket bytes, with packet i starting at IsoPacket[i].Offset.
struct Transfer {
    Stream* stream = nullptr;
    IRP* irp = nullptr;
    std::vector<uint64_t> urbBlock;
    std::vector<uint8_t> buffer;
    URB* urb() { return reinterpret_cast<URB*>(urbBlock.data()); }
};

struct Stream {
    DEVICE_OBJECT* pdo = nullptr;
    USBD_PIPE_HANDLE pipe = 0;
    ULONG packets = 0;
    ULONG maxPacket = 0;
    // stopping blocks resubmission. outstanding counts transfers not yet retired, and idle is set
    // when it reaches 0.
    std::atomic<bool> stopping{false};
    std::atomic<int> outstanding{0};
    KEVENT idle{};
    KEVENT reached{};              // the bus time asked for has been received, or the stream ended
    uint64_t targetPackets = 0;
    std::vector<Transfer> transfers;
    // Assembly (completions of one stream run one at a time on the bus thread, but guard anyway).
    std::mutex mutex;
    int state = 0;  // 0 waiting for a gap, 1 between frames, 2 inside a frame
    uint64_t current = 0;
    bool damaged = false;
    bool haveNextStart = false;
    ULONG nextStart = 0;
    std::vector<uint8_t> assembling;
    bool keep = false;
    uint64_t emptyRun = 0;
    bool dataSeen = false;
    HostStreamResult result;
    // Packets are assembled and counted only while this is set. It is cleared when targetPackets
    // is reached or when the waiter gives up.
    bool counting = false;

    void onPacket(const USBD_ISO_PACKET_DESCRIPTOR& d, const uint8_t* data) {
        if (!counting) return;
        // The packet that reaches the target is still processed; later packets are ignored.
        if (++result.packets >= targetPackets) counting = false;
        if (!USBD_SUCCESS(d.Status)) {
            result.errorPackets++;
            // The frame in hand lost this packet's bytes: it ends short and is not counted.
            if (state == 2) damaged = true;
            return;
        }
        result.payloadBytes += d.Length;
        // A zero-length packet ends the frame in hand, counted as complete if undamaged and as
        // damaged otherwise. In states 0 and 1 it only moves the state to 1.
        if (d.Length == 0) {
            result.emptyPackets++;
            emptyRun++;
            if (state == 2 && damaged) {
                result.damagedFrames++;
            } else if (state == 2) {
                result.frames++;
                result.frameBytes += current;
                if (keep) result.lastFrame = assembling;
            }
            state = 1;
            damaged = false;
            current = 0;
            if (keep) assembling.clear();
            return;
        }
        // A run is recorded only when data lies on both sides of it, so leading and trailing
        // zero-length packets never count.
        if (dataSeen) result.longestEmptyRun = std::max(result.longestEmptyRun, emptyRun);
        dataSeen = true;
        emptyRun = 0;
        // Data before the first gap belongs to a frame already in progress, so it is skipped.
        if (state == 0) return;
        if (data[0] != 0xFF) result.badHeaders++;
        // The 4 header bytes are dropped from every data packet, so a 1024-byte packet adds 1020
        // and a packet shorter than 4 bytes adds nothing.
        const ULONG n = d.Length >= 4 ? d.Length - 4 : 0;
        current += n;
        if (keep) assembling.insert(assembling.end(), data + 4, data + 4 + n);
        state = 2;
    }
};

void Submit(Transfer* t);

NTSTATUS TransferDone(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    Stream* s = t->stream;
    bool reached = false;
    {
        std::lock_guard lock(s->mutex);
        auto& u = t->urb()->UrbIsochronousTransfer;
        // A transfer whose every packet failed still covered its bus time: its packets count.
        const bool allFailed = u.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED;
        if (!NT_SUCCESS(irp->IoStatus.Status) && s->counting) s->result.transfersFailed++;
        // Other failed transfers skip their packets entirely: they add no bus time and leave
        // nextStart unchanged.
        if (NT_SUCCESS(irp->IoStatus.Status) || allFailed) {
            // A transfer that starts later than the previous one ended left bus frames nobody
            // fetched: the frame in hand is missing their bytes.
            if (s->haveNextStart && u.StartFrame != s->nextStart && s->state == 2) s->damaged = true;
            // For example, a transfer starting at bus frame 100 with 32 packets expects the next
            // transfer to start at 132.
            s->nextStart = u.StartFrame + u.NumberOfPackets;
            s->haveNextStart = true;
            for (ULONG i = 0; i < u.NumberOfPackets; ++i)
                s->onPacket(u.IsoPacket[i], t->buffer.data() + u.IsoPacket[i].Offset);
        }
        // Read under the lock; it is true once counting is off, whether this transfer's packets
        // turned it off or the waiter did.
        reached = !s->counting;
    }
    const bool gone = irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED || irp->IoStatus.Status == STATUS_DEVICE_REMOVED;
    if (gone) {
        std::lock_guard lock(s->mutex);
        s->result.deviceGone = true;
    }
    if (reached) KeSetEvent(&s->reached, 0, FALSE);
    // The last transfer to retire sets reached as well as idle, so the waiter wakes even when the
    // device vanished before the target.
    if (!s->stopping.load() && !gone) {
        Submit(t);
    } else if (--s->outstanding == 0) {
        KeSetEvent(&s->reached, 0, FALSE);
        KeSetEvent(&s->idle, 0, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Submit(Transfer* t) {
    Stream* s = t->stream;
    // The URB is rebuilt before each submission, with the whole word block as its length, and the
    // IRP is reset for reuse.
    UsbBuildIsochronousInRequest(t->urb(), static_cast<ULONG>(t->urbBlock.size() * 8), s->pipe, t->buffer.data(),
                                 s->packets, s->maxPacket, true, 0);
    IoReuseIrp(t->irp, STATUS_NOT_SUPPORTED);
    PrepareUrbIrp(t->irp, t->urb(), TransferDone, t);
    IoCallDriver(s->pdo, t->irp);
}

}  // namespace

HostStreamResult RunHostStream(DEVICE_OBJECT* pdo, const HostStreamOptions& options) {
    HostStreamResult out;
    HostPipes pipes;
    out.status = ConfigureCamera(pdo, options.alternate, &pipes);
    if (!NT_SUCCESS(out.status)) return out;
    out.maxPacket = pipes.isoMaxPacket;
    if (pipes.isoMaxPacket == 0) {
        out.status = STATUS_DEVICE_DATA_ERROR;
        return out;
    }
    auto s = std::make_unique<Stream>();
    s->pdo = pdo;
    s->pipe = pipes.iso;
    s->maxPacket = pipes.isoMaxPacket;
    s->packets = options.packetsPerTransfer ? options.packetsPerTransfer : (options.highSpeed ? 256 : 32);
    s->keep = options.keepLastFrame;
    const ULONG count = options.transfers ? options.transfers : (options.highSpeed ? 4 : 2);
    KeInitializeEvent(&s->idle, NotificationEvent, FALSE);
    KeInitializeEvent(&s->reached, NotificationEvent, FALSE);
    // One packet per 125 µs microframe at high speed, or per 1 ms frame at full speed. Two seconds
    // at high speed is 16000 packets, and the target is never below 1.
    s->targetPackets = std::max<uint64_t>(1, static_cast<uint64_t>(options.seconds * (options.highSpeed ? 8000.0 : 1000.0)));
    s->transfers.resize(count);
    for (auto& t : s->transfers) {
        t.stream = s.get();
        t.irp = IoAllocateIrp(pdo->StackSize, FALSE);
        t.urbBlock.assign((GET_ISO_URB_SIZE(s->packets) + 7) / 8, 0);
        t.buffer.assign(static_cast<size_t>(s->packets) * s->maxPacket, 0);
    }
    // counting and outstanding are set before the first Submit, since completions may run as soon
    // as a transfer is submitted.
    s->counting = true;
    const LONGLONG start = KeQueryInterruptTime();
    s->outstanding = static_cast<int>(count);
    for (auto& t : s->transfers) Submit(&t);
    // Until the packets of `seconds` of bus time have come in; a host far behind the clock gives
    // up after twenty times that (the result then covers what did come in).
    LARGE_INTEGER limit{-static_cast<LONGLONG>(std::max(10.0, 20.0 * options.seconds) * 1e7)};
    KeWaitForSingleObject(&s->reached, Executive, KernelMode, FALSE, &limit);
    {
        std::lock_guard lock(s->mutex);
        // Cleared under the lock so that completions still running add nothing to the result.
        s->counting = false;
    }
    const LONGLONG end = KeQueryInterruptTime();
    s->stopping = true;
    // Abort the pipe, then wait on idle, so that every transfer has retired before its IRP is
    // freed and the Stream destroyed.
    AbortPipe(pdo, pipes.iso);
    KeWaitForSingleObject(&s->idle, Executive, KernelMode, FALSE, nullptr);
    for (auto& t : s->transfers) IoFreeIrp(t.irp);
    out = std::move(s->result);
    out.maxPacket = pipes.isoMaxPacket;
    out.seconds = (end - start) / 1e7;
    // Rates are per second of bus time that the received packets cover, so a host that runs
    // behind the platform clock (a loaded machine, a sanitizer build) still measures the camera.
    out.busSeconds = static_cast<double>(out.packets) / (options.highSpeed ? 8000.0 : 1000.0);
    out.framesPerSecond = out.busSeconds > 0 ? out.frames / out.busSeconds : 0;
    out.bytesPerFrame = out.frames ? static_cast<double>(out.frameBytes) / out.frames : 0;
    // For example, 16000 packets of at most 3072 bytes carrying 24576000 bytes gives 0.5.
    out.utilisation = out.packets ? static_cast<double>(out.payloadBytes) / (static_cast<double>(out.packets) * out.maxPacket) : 0;
    return out;
}

}  // namespace sim
