// The stream class host (see host.h) and the stream class entry points drivers call.
#include "platform/streamclass/host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/irql.h"
#include "platform/power.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "platform/usb/usb_bus.h"
#include "platform/workitem.h"
#include "platform/verifier.h"

namespace platform::streamclass {
namespace {

// Zeroed, 16-byte aligned memory for extensions and request blocks.
struct ZeroBlock {
    // Stays null for a size of 0, so a driver that declares no extension is handed a null
    // extension pointer.
    void* p = nullptr;
    explicit ZeroBlock(size_t n = 0) {
        if (n) {
            // Allocated with 16-byte alignment and zero-filled; the destructor frees it with the
            // matching aligned delete.
            p = ::operator new(n, std::align_val_t{16});
            std::memset(p, 0, n);
        }
    }
    ~ZeroBlock() {
        if (p) ::operator delete(p, std::align_val_t{16});
    }
    // Copying is deleted because two copies would free the same block twice.
    ZeroBlock(const ZeroBlock&) = delete;
    ZeroBlock& operator=(const ZeroBlock&) = delete;
};

// The driver's initialization data, copied at registration, with its registry path (empty when
// none was given).
struct Registration {
    HW_INITIALIZATION_DATA data;
    std::string registryPath;
};

std::mutex g_registrationMutex;
// Keyed by driver object; registering the same driver again replaces its entry.
std::map<DRIVER_OBJECT*, Registration> g_registrations;

// Used only to name commands in verifier messages; any command not listed gets one shared
// placeholder name.
const char* CommandName(ULONG c) {
    switch (c) {
        case SRB_READ_DATA: return "SRB_READ_DATA";
        case SRB_WRITE_DATA: return "SRB_WRITE_DATA";
        case SRB_GET_STREAM_STATE: return "SRB_GET_STREAM_STATE";
        case SRB_SET_STREAM_STATE: return "SRB_SET_STREAM_STATE";
        case SRB_GET_STREAM_PROPERTY: return "SRB_GET_STREAM_PROPERTY";
        case SRB_SET_STREAM_PROPERTY: return "SRB_SET_STREAM_PROPERTY";
        case SRB_INDICATE_MASTER_CLOCK: return "SRB_INDICATE_MASTER_CLOCK";
        case SRB_PROPOSE_DATA_FORMAT: return "SRB_PROPOSE_DATA_FORMAT";
        case SRB_SET_DATA_FORMAT: return "SRB_SET_DATA_FORMAT";
        case SRB_GET_DATA_FORMAT: return "SRB_GET_DATA_FORMAT";
        case SRB_GET_STREAM_INFO: return "SRB_GET_STREAM_INFO";
        case SRB_OPEN_STREAM: return "SRB_OPEN_STREAM";
        case SRB_CLOSE_STREAM: return "SRB_CLOSE_STREAM";
        case SRB_GET_DEVICE_PROPERTY: return "SRB_GET_DEVICE_PROPERTY";
        case SRB_SET_DEVICE_PROPERTY: return "SRB_SET_DEVICE_PROPERTY";
        case SRB_INITIALIZE_DEVICE: return "SRB_INITIALIZE_DEVICE";
        case SRB_CHANGE_POWER_STATE: return "SRB_CHANGE_POWER_STATE";
        case SRB_UNINITIALIZE_DEVICE: return "SRB_UNINITIALIZE_DEVICE";
        case SRB_UNKNOWN_DEVICE_COMMAND: return "SRB_UNKNOWN_DEVICE_COMMAND";
        case SRB_PAGING_OUT_DRIVER: return "SRB_PAGING_OUT_DRIVER";
        case SRB_GET_DATA_INTERSECTION: return "SRB_GET_DATA_INTERSECTION";
        case SRB_INITIALIZATION_COMPLETE: return "SRB_INITIALIZATION_COMPLETE";
        case SRB_SURPRISE_REMOVAL: return "SRB_SURPRISE_REMOVAL";
        case SRB_NOTIFY_IDLE_STATE: return "SRB_NOTIFY_IDLE_STATE";
        default: return "SRB_(other)";
    }
}

// start is the interrupt time when the host was built; adjust is an offset added by
// adjustMasterClock and read by StreamClassQueryMasterClockSync after the map lock is released,
// hence atomic.
struct MasterClock {
    LONGLONG start = 0;
    std::atomic<LONGLONG> adjust{0};
};

}  // namespace

// A stream object handed to the driver, with its per-stream extension; streams are never freed
// before the host, so a late completion that names one still points at live memory.
struct HostStream {
    StreamClassHost::Impl* host = nullptr;
    HW_STREAM_OBJECT object{};
    ZeroBlock extension;
    bool open = false;
    bool closed = false;  // closed after being open: completions for it are late
    explicit HostStream(size_t extensionSize) : extension(extensionSize) {}
};

// A request block and everything its pointers reach, all owned by one object so they stay valid
// for as long as it sits in Impl::requests.
struct HostRequest {
    HW_STREAM_REQUEST_BLOCK srb{};  // the driver sees only this
    StreamClassHost::Impl* host = nullptr;
    HostStream* stream = nullptr;   // null for an adapter request
    ZeroBlock extension;
    // Notification event set once on completion; sendSync and waitRequest block on it.
    KEVENT done{};
    // Set by completion notifications, which may arrive on driver threads, and read by isCompleted
    // and eviction.
    std::atomic<bool> completed{false};
    // Set when the caller no longer needs the request; eviction requires both this and completed.
    bool released = false;
    // Storage a request's command data points at.
    struct {
        KSSTREAM_HEADER header;
        KS_FRAME_INFO frameInfo;
    } data{};
    KSPROPERTY property{};
    STREAM_PROPERTY_DESCRIPTOR propertyDescriptor{};
    // Host-owned copy of the open format, so the driver never reads the caller's memory.
    std::vector<UCHAR> buffer;
    explicit HostRequest(size_t extensionSize) : extension(extensionSize) {}
};

// Every live host and request, for the notifications to find them.
namespace {
// Guards every map below. TimeoutDpc and newRequest take it while holding timeoutMutex, and the
// event notification takes eventMutex while holding it, so those locks are always taken in that
// order.
std::mutex g_requestsMutex;
// Requests handed to the driver and not yet completed.
std::unordered_map<HW_STREAM_REQUEST_BLOCK*, HostRequest*> g_pending;
// Completed or given-up requests still in memory, kept so that a second or late completion can be
// told apart from one the host never sent.
std::unordered_map<HW_STREAM_REQUEST_BLOCK*, HostRequest*> g_retired;
std::unordered_map<PVOID, StreamClassHost::Impl*> g_hostsByExtension;
std::unordered_map<DEVICE_OBJECT*, StreamClassHost::Impl*> g_hostsByDevice;
// The host serving each physical device object, for the bus's removal notice to find it.
std::unordered_map<DEVICE_OBJECT*, StreamClassHost*> g_hostsByPhysical;
// Maps a clock handle (the MasterClock's address) to itself, so a handle from a driver can be
// checked before it is used.
std::unordered_map<HANDLE, MasterClock*> g_clocks;
}  // namespace

struct StreamClassHost::Impl {
    DRIVER_OBJECT* driver = nullptr;
    HW_INITIALIZATION_DATA reg{};
    HostOptions options;
    DEVICE_OBJECT* pdo = nullptr;
    DEVICE_OBJECT* fdo = nullptr;
    DEVICE_OBJECT* lower = nullptr;
    ZeroBlock deviceExtension;
    PORT_CONFIGURATION_INFORMATION config{};
    // Copied from the configuration the driver filled in during SRB_INITIALIZE_DEVICE;
    // getStreamInfo refuses to run while it is smaller than a stream header.
    ULONG streamDescriptorSize = 0;
    bool initialized = false;    // SRB_INITIALIZE_DEVICE succeeded
    bool uninitialized = false;  // SRB_UNINITIALIZE_DEVICE sent
    std::vector<std::unique_ptr<HostStream>> streams;
    std::deque<std::unique_ptr<HostRequest>> requests;  // all, retired ones kept for checking
    MasterClock clock;
    // Bytes from the last SRB_GET_STREAM_INFO; the property-set index lookups and
    // enableDeviceEvent read it.
    std::vector<UCHAR> lastStreamInfo;
    std::mutex eventMutex;
    std::vector<std::pair<GUID, ULONG>> enabledEvents;  // one entry per enabled instance
    // Counts only signals that matched an enabled entry.
    std::atomic<uint64_t> eventsSignalled{0};
    // A periodic timer whose DPC counts down the time-out counters of pending stream requests.
    KTIMER timeoutTimer{};
    KDPC timeoutDpc{};
    std::mutex timeoutMutex;  // the time-out walk and request eviction never overlap
    // SRB_SURPRISE_REMOVAL goes to the driver once, whoever asks first (the bus's removal
    // notice or the caller); a later ask waits for it and gets its status.
    std::mutex removalMutex;
    bool removalSent = false;
    NTSTATUS removalStatus = STATUS_SUCCESS;

    // The device extension is allocated zeroed here with the size the driver registered.
    explicit Impl(size_t extSize) : deviceExtension(extSize) {}

    // The request is stored in requests here but only enters g_pending in issue, so a request
    // built but never issued is neither pending nor retired.
    HostRequest* newRequest(SRB_COMMAND command, HostStream* stream) {
        auto r = std::make_unique<HostRequest>(reg.PerRequestExtensionSize);
        HostRequest* q = r.get();
        q->host = this;
        q->stream = stream;
        // A notification event stays set once signalled, so a wait that starts after completion
        // returns at once.
        KeInitializeEvent(&q->done, NotificationEvent, FALSE);
        q->srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
        q->srb.Command = command;
        // Starts as pending; Finish reports a completion that leaves it so.
        q->srb.Status = STATUS_PENDING;
        q->srb.HwDeviceExtension = deviceExtension.p;
        q->srb.SRBExtension = q->extension.p;
        if (stream) {
            q->srb.StreamObject = &stream->object;
            // Marks a stream request; NewDataRequest adds SRB_HW_FLAGS_DATA_TRANSFER for reads and
            // writes.
            q->srb.Flags = SRB_HW_FLAGS_STREAM_REQUEST;
        }
        {
            std::lock_guard<std::mutex> t(timeoutMutex);
            // Evicting under timeoutMutex keeps the time-out DPC from walking a request while it
            // is being freed.
            evictRetiredLocked();
            requests.push_back(std::move(r));
        }
        return q;
    }

    // Keeps memory bounded on long runs: the oldest completed and released requests go first.
    void evictRetiredLocked() {
        constexpr size_t kKeep = 4096;
        while (requests.size() > kKeep) {
            HostRequest* oldest = requests.front().get();
            if (!oldest->completed.load() || !oldest->released) break;
            {
                std::lock_guard<std::mutex> g(g_requestsMutex);
                // Once dropped from g_retired, a later completion of this block is reported as one
                // the host never sent.
                g_retired.erase(&oldest->srb);
            }
            requests.pop_front();
        }
    }

    // Registers the request as pending before the driver sees it, so a completion made inside the
    // handler finds it; the data-transfer flag picks the data or control entry point, and adapter
    // requests go to HwReceivePacket, which registration requires.
    void issue(HostRequest* q) {
        {
            std::lock_guard<std::mutex> g(g_requestsMutex);
            g_pending[&q->srb] = q;
        }
        if (q->stream) {
            HW_STREAM_OBJECT* so = &q->stream->object;
            auto handler = (q->srb.Flags & SRB_HW_FLAGS_DATA_TRANSFER) ? so->ReceiveDataPacket : so->ReceiveControlPacket;
            if (!handler) {
                VerifierFail("stream %u has no %s entry point for %s", so->StreamNumber,
                             (q->srb.Flags & SRB_HW_FLAGS_DATA_TRANSFER) ? "data" : "control",
                             CommandName(q->srb.Command));
                // With no entry point the host completes the request itself, so its waiter is not
                // left blocked.
                complete(q, STATUS_NOT_IMPLEMENTED);
                return;
            }
            handler(&q->srb);
        } else {
            reg.HwReceivePacket(&q->srb);
        }
    }

    // Host-side completion of a request the driver could not take (no entry point).
    void complete(HostRequest* q, NTSTATUS status) {
        q->srb.Status = status;
        std::lock_guard<std::mutex> g(g_requestsMutex);
        g_pending.erase(&q->srb);
        g_retired[&q->srb] = q;
        q->completed = true;
        KeSetEvent(&q->done, 0, FALSE);
    }

    // A negative timeout means a synchronous wait bounded by options.synchronousLimitSeconds, with
    // a verifier report on expiry; as a relative 100 ns interval, 30 s becomes -300,000,000. A
    // non-negative timeout waits that many 100 ns units and returns false quietly.
    bool wait(HostRequest* q, LONGLONG timeout100ns) {
        if (timeout100ns < 0) {
            LARGE_INTEGER limit{-options.synchronousLimitSeconds * 10000000LL};
            if (KeWaitForSingleObject(&q->done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS) return true;
            VerifierFail("%s not completed after %lld s", CommandName(q->srb.Command),
                         static_cast<long long>(options.synchronousLimitSeconds));
            return false;
        }
        LARGE_INTEGER limit{-timeout100ns};
        return KeWaitForSingleObject(&q->done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
    }

    // On a time-out the result is STATUS_IO_TIMEOUT and the request stays pending; released is set
    // anyway, so it becomes evictable only after the driver does complete it.
    NTSTATUS sendSync(HostRequest* q, ULONG* bytes) {
        issue(q);
        NTSTATUS s = wait(q, -1) ? q->srb.Status : STATUS_IO_TIMEOUT;
        // Bytes are read even after a time-out, so they may be stale.
        if (bytes) *bytes = q->srb.ActualBytesTransferred;
        q->released = true;
        return s;
    }

    // Requests of `stream` (or, with null, every request of the device) still pending: each is
    // a driver fault. They are moved to the retired set so that a late completion is reported
    // as such rather than as unknown.
    void reportLeftPending(HostStream* stream, const char* when) {
        std::vector<HostRequest*> left;
        {
            std::lock_guard<std::mutex> g(g_requestsMutex);
            for (auto it = g_pending.begin(); it != g_pending.end();) {
                HostRequest* q = it->second;
                if (q->host == this && (stream == nullptr || q->stream == stream)) {
                    left.push_back(q);
                    g_retired[it->first] = q;
                    it = g_pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (HostRequest* q : left)
            VerifierFail("%s left pending when %s", CommandName(q->srb.Command), when);
    }

    // Only stream requests are counted down, once per tick. A counter of 0 is never decremented
    // and never expires, and a request whose counter reaches 0 gets the driver's time-out handler.
    // Data requests start at 15, so their handler runs on the fifteenth tick if they are still
    // pending.
    static void TimeoutDpc(KDPC*, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<Impl*>(context);
        std::lock_guard<std::mutex> t(self->timeoutMutex);
        std::vector<HW_STREAM_REQUEST_BLOCK*> expired;
        {
            std::lock_guard<std::mutex> g(g_requestsMutex);
            for (auto& [srb, q] : g_pending) {
                if (q->host != self || !q->stream) continue;
                // The driver may set the counter again at any time (a time-out handler, a
                // read that starts waiting): count down only from what is there, never below 0.
                ULONG c = __atomic_load_n(&srb->TimeoutCounter, __ATOMIC_RELAXED);
                // On failure the exchange reloads c with the current value, and the loop rechecks
                // it against 0 before trying again.
                while (c != 0 && !__atomic_compare_exchange_n(&srb->TimeoutCounter, &c, c - 1, false, __ATOMIC_RELAXED,
                                                              __ATOMIC_RELAXED)) {
                }
                // After a successful exchange c holds the value before the decrement, so 1 means
                // this tick took the counter to 0.
                if (c == 1) expired.push_back(srb);
            }
        }
        // Retired requests are kept until eviction, which this lock holds off, so a request
        // that completes meanwhile is still valid memory; the handler only sees pending ones.
        for (HW_STREAM_REQUEST_BLOCK* srb : expired) {
            // The handler runs with g_requestsMutex released, because it may complete the request
            // through a notification that takes that mutex.
            bool stillPending;
            {
                std::lock_guard<std::mutex> g(g_requestsMutex);
                stillPending = g_pending.count(srb) != 0;
            }
            // Without a time-out handler an expired request simply stays pending.
            if (stillPending && self->reg.HwRequestTimeoutHandler) self->reg.HwRequestTimeoutHandler(srb);
        }
    }
};

namespace {

// Moves a pending request to retired and returns it. A retired request is reported as late (stream
// closed or device uninitialised) or as completed twice, and an unknown block is reported as never
// sent; each of these returns null so the caller does not finish it again.
HostRequest* TakeForCompletion(HW_STREAM_REQUEST_BLOCK* srb, const char* how) {
    std::lock_guard<std::mutex> g(g_requestsMutex);
    auto it = g_pending.find(srb);
    if (it != g_pending.end()) {
        HostRequest* q = it->second;
        g_pending.erase(it);
        g_retired[srb] = q;
        return q;
    }
    auto r = g_retired.find(srb);
    if (r != g_retired.end()) {
        HostRequest* q = r->second;
        if (q->stream && q->stream->closed)
            VerifierFail("%s: %s completed after its stream was closed", how, CommandName(srb->Command));
        else if (q->host->uninitialized)
            VerifierFail("%s: %s completed after its device was uninitialised", how, CommandName(srb->Command));
        else
            VerifierFail("%s: %s completed twice", how, CommandName(srb->Command));
        return nullptr;
    }
    VerifierFail("%s: completion of a request the class driver never sent (%p)", how, static_cast<void*>(srb));
    return nullptr;
}

void Finish(HostRequest* q) {
    // Every request starts out STATUS_PENDING; completing it without a status would hand the
    // client a success (NT_SUCCESS) for a request nobody carried out.
    if (q->srb.Status == STATUS_PENDING)
        platform::VerifierFail("%s completed with STATUS_PENDING", CommandName(q->srb.Command));
    // Set before the event, so a waiter woken by it sees completed as true.
    q->completed = true;
    KeSetEvent(&q->done, 0, FALSE);
}

// The class device's PnP dispatch: query-interface and other PnP requests go to the driver as
// SRB_UNKNOWN_DEVICE_COMMAND; the IRP completes with the request's status.
NTSTATUS ClassDispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
    StreamClassHost::Impl* host = nullptr;
    {
        std::lock_guard<std::mutex> g(g_requestsMutex);
        auto it = g_hostsByDevice.find(device);
        if (it != g_hostsByDevice.end()) host = it->second;
    }
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (host && host->initialized && !host->uninitialized) {
        HostRequest* q = host->newRequest(SRB_UNKNOWN_DEVICE_COMMAND, nullptr);
        q->srb.Irp = irp;
        status = host->sendSync(q, nullptr);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Power requests reach the top of the camera's stack; the class device passes them down.
NTSTATUS ClassDispatchPower(DEVICE_OBJECT* device, IRP* irp) {
    // Forwards the IRP unchanged to the next device down; with none below, it completes at once
    // with STATUS_NO_SUCH_DEVICE.
    DEVICE_OBJECT* lower = device->LowerDevice;
    if (!lower) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(lower, irp);
}

// The operating system's notice that the device is gone reaches the class driver, which tells
// the minidriver with SRB_SURPRISE_REMOVAL from a worker thread (the notice may come at
// DISPATCH_LEVEL).
struct RemovalNotice {
    // Heap-allocated per notice and freed by SendRemovalNotice once the work item has run.
    WORK_QUEUE_ITEM item;
    DEVICE_OBJECT* physicalDevice;
};

// Looks the host up by physical device at run time; a host already forgotten by its destructor
// gets nothing.
void SendRemovalNotice(PVOID parameter) {
    auto* notice = static_cast<RemovalNotice*>(parameter);
    StreamClassHost* host = nullptr;
    {
        std::lock_guard<std::mutex> g(g_requestsMutex);
        auto it = g_hostsByPhysical.find(notice->physicalDevice);
        if (it != g_hostsByPhysical.end()) host = it->second;
    }
    // The host's destructor waits for this item before it goes away.
    if (host) (void)host->surpriseRemoval();
    delete notice;
}

void DeviceRemoved(PVOID context) {
    // The context is the physical device object passed to SetRemovalListener in the constructor.
    auto* notice = new RemovalNotice{{}, static_cast<DEVICE_OBJECT*>(context)};
    ExInitializeWorkItem(&notice->item, &SendRemovalNotice, notice);
    ExQueueWorkItem(&notice->item, DelayedWorkQueue);
}

// One device power request down the camera's stack, waited for.
struct PowerWait {
    // Lives on SetDevicePower's stack; the completion routine stores the status and sets the
    // event.
    KEVENT done;
    NTSTATUS status;
};

void PowerRequestDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* io) {
    auto* wait = static_cast<PowerWait*>(context);
    wait->status = io->Status;
    KeSetEvent(&wait->done, 0, FALSE);
}

// Any result other than STATUS_PENDING is returned without waiting; a pending request is waited
// for with no time limit.
NTSTATUS SetDevicePower(DEVICE_OBJECT* top, ULONG deviceState) {
    PowerWait wait{};
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    POWER_STATE state{};
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(deviceState);
    NTSTATUS s = PoRequestPowerIrp(top, IRP_MN_SET_POWER, state, &PowerRequestDone, &wait, nullptr);
    if (s != STATUS_PENDING) return s;
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    return wait.status;
}

}  // namespace

// ---- StreamClassHost ------------------------------------------------------------------------

StreamClassHost::StreamClassHost(DRIVER_OBJECT* driver, DEVICE_OBJECT* physicalDevice, HostOptions options) {
    // An unregistered driver leaves an Impl with no driver: initializeDevice then returns
    // STATUS_NO_SUCH_DEVICE, the other requests find the device uninitialised, and the destructor
    // returns at once.
    const HW_INITIALIZATION_DATA* reg = RegisteredAdapter(driver);
    if (!reg) {
        VerifierFail("stream class host: driver object %p is not registered", static_cast<void*>(driver));
        impl_ = std::make_unique<Impl>(0);
        return;
    }
    impl_ = std::make_unique<Impl>(reg->DeviceExtensionSize);
    Impl& m = *impl_;
    m.driver = driver;
    m.reg = *reg;
    m.options = options;
    m.pdo = physicalDevice;
    // A failed creation leaves fdo null, so initializeDevice later returns STATUS_NO_SUCH_DEVICE.
    if (IoCreateDevice(driver, 0, &m.fdo) != STATUS_SUCCESS) {
        VerifierFail("stream class host: cannot create the class device object");
        return;
    }
    m.fdo->Flags |= DO_DEVICE_INITIALIZING;
    m.fdo->DeviceExtension = m.deviceExtension.p;
    m.lower = IoAttachDeviceToDeviceStack(m.fdo, physicalDevice);
    // Stream time counts from here, so it reads near 0 right after construction.
    m.clock.start = KeQueryInterruptTime();
    {
        std::lock_guard<std::mutex> g(g_requestsMutex);
        g_hostsByExtension[m.deviceExtension.p] = &m;
        g_hostsByDevice[m.fdo] = &m;
        g_clocks[&m.clock] = &m.clock;
        // A second host on the same physical device replaces the first here; the destructor erases
        // the entry only if it still names its own host.
        g_hostsByPhysical[physicalDevice] = this;
    }
    if (options.forwardRemoval) platform::usb::SetRemovalListener(physicalDevice, &DeviceRemoved, physicalDevice);
    KeInitializeTimerEx(&m.timeoutTimer, NotificationTimer);
    KeInitializeDpc(&m.timeoutDpc, &Impl::TimeoutDpc, &m);
    // Fires first after timeoutTickMs and then every timeoutTickMs.
    KeSetTimerEx(&m.timeoutTimer, RelativeMs(m.options.timeoutTickMs), m.options.timeoutTickMs, &m.timeoutDpc);
}

// The steps run in order: forget the physical device so no new removal notice finds this host,
// drain any notice already running, uninitialise, stop the timer and flush its DPC before requests
// are freed, report what is left, drop the map entries, then detach and delete the device.
StreamClassHost::~StreamClassHost() {
    Impl& m = *impl_;
    if (!m.driver) return;
    {
        std::lock_guard<std::mutex> g(g_requestsMutex);
        auto it = g_hostsByPhysical.find(m.pdo);
        if (it != g_hostsByPhysical.end() && it->second == this) g_hostsByPhysical.erase(it);
    }
    // A removal notice that found this host before it was forgotten runs to its end first.
    platform::DrainWorkQueues();
    if (m.initialized && !m.uninitialized) uninitialize();
    KeCancelTimer(&m.timeoutTimer);
    KeRemoveQueueDpc(&m.timeoutDpc);
    KeFlushQueuedDpcs();
    // When uninitialize ran, it has already reported the leftovers.
    if (!m.uninitialized) m.reportLeftPending(nullptr, "the device went away");
    {
        std::lock_guard<std::mutex> g(g_requestsMutex);
        // All of this host's blocks leave the global maps because their memory goes with the Impl;
        // a later completion is then reported as never sent.
        for (auto& r : m.requests) {
            g_pending.erase(&r->srb);
            g_retired.erase(&r->srb);
        }
        g_hostsByExtension.erase(m.deviceExtension.p);
        g_hostsByDevice.erase(m.fdo);
        g_clocks.erase(&m.clock);
    }
    if (m.fdo) {
        if (m.lower) IoDetachDevice(m.lower);
        m.fdo->DeviceExtension = nullptr;
        IoDeleteDevice(m.fdo);
    }
}

// Stops after SRB_INITIALIZE_DEVICE if it fails, so SRB_INITIALIZATION_COMPLETE is sent only to an
// initialised device.
NTSTATUS StreamClassHost::plugIn() {
    NTSTATUS s = initializeDevice();
    if (!NT_SUCCESS(s)) return s;
    return initializationComplete();
}

// The configuration is rebuilt on each call; PhysicalDeviceObject gets the device returned by the
// attach, and RealPhysicalDeviceObject gets the physical device itself.
NTSTATUS StreamClassHost::initializeDevice() {
    Impl& m = *impl_;
    if (!m.driver || !m.fdo) return STATUS_NO_SUCH_DEVICE;
    m.config = {};
    m.config.SizeOfThisPacket = sizeof(PORT_CONFIGURATION_INFORMATION);
    m.config.HwDeviceExtension = m.deviceExtension.p;
    m.config.ClassDeviceObject = m.fdo;
    m.config.PhysicalDeviceObject = m.lower;
    m.config.RealPhysicalDeviceObject = m.pdo;
    m.config.NumberOfAccessRanges = 0;
    HostRequest* q = m.newRequest(SRB_INITIALIZE_DEVICE, nullptr);
    q->srb.CommandData.ConfigInfo = &m.config;
    NTSTATUS s = m.sendSync(q, nullptr);
    if (NT_SUCCESS(s)) {
        m.initialized = true;
        m.streamDescriptorSize = m.config.StreamDescriptorSize;
    }
    return s;
}

// Checks only that initialisation succeeded, not whether the device was since uninitialised.
NTSTATUS StreamClassHost::initializationComplete() {
    Impl& m = *impl_;
    if (!m.initialized) return STATUS_INVALID_DEVICE_STATE;
    return m.sendSync(m.newRequest(SRB_INITIALIZATION_COMPLETE, nullptr), nullptr);
}

// Open streams are closed first, and uninitialized is set even if the request fails, so every
// later device request is refused.
NTSTATUS StreamClassHost::uninitialize() {
    Impl& m = *impl_;
    if (!m.initialized || m.uninitialized) return STATUS_INVALID_DEVICE_STATE;
    for (auto& st : m.streams)
        if (st->open) closeStream(st.get());
    NTSTATUS s = m.sendSync(m.newRequest(SRB_UNINITIALIZE_DEVICE, nullptr), nullptr);
    m.uninitialized = true;
    m.reportLeftPending(nullptr, "the device was uninitialised");
    return s;
}

// STATUS_INVALID_DEVICE_STATE means deviceRequest sent nothing, so removalSent stays false and a
// later call tries again; the mutex is held across the synchronous send, so a second caller waits
// and gets the first status.
NTSTATUS StreamClassHost::surpriseRemoval() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> once(m.removalMutex);
    if (!m.removalSent) {
        m.removalStatus = deviceRequest(SRB_SURPRISE_REMOVAL, nullptr);
        m.removalSent = m.removalStatus != STATUS_INVALID_DEVICE_STATE;
    }
    return m.removalStatus;
}

// Returns the request's status; the power IRP statuses are ignored. States outside D0 to D3 get
// only the request, with no power IRP.
NTSTATUS StreamClassHost::changePowerState(ULONG deviceState) {
    Impl& m = *impl_;
    // As a class driver does: the minidriver hears of a power-down before the device is
    // suspended, and of a power-up once the device is working again.
    const bool up = deviceState == PowerDeviceD0;
    if (up && m.fdo) (void)SetDevicePower(m.fdo, deviceState);
    HostRequest* q = m.newRequest(SRB_CHANGE_POWER_STATE, nullptr);
    q->srb.CommandData.DeviceState = deviceState;
    const NTSTATUS s = m.sendSync(q, nullptr);
    if (!up && deviceState >= PowerDeviceD1 && deviceState <= PowerDeviceD3 && m.fdo)
        (void)SetDevicePower(m.fdo, deviceState);
    return s;
}

NTSTATUS StreamClassHost::notifyIdleState(bool idle) {
    Impl& m = *impl_;
    HostRequest* q = m.newRequest(SRB_NOTIFY_IDLE_STATE, nullptr);
    // The idle flag travels as the pointer value 1 or 0.
    q->srb.CommandData.Data = reinterpret_cast<PVOID>(static_cast<uintptr_t>(idle ? 1 : 0));
    return m.sendSync(q, nullptr);
}

// Refused with STATUS_INVALID_DEVICE_STATE before initialisation or after uninitialisation, so
// nothing is queued in those states.
NTSTATUS StreamClassHost::deviceRequest(SRB_COMMAND command, PVOID commandData, ULONG* bytes, IRP* irp) {
    Impl& m = *impl_;
    if (!m.initialized || m.uninitialized) return STATUS_INVALID_DEVICE_STATE;
    HostRequest* q = m.newRequest(command, nullptr);
    q->srb.CommandData.Data = commandData;
    q->srb.Irp = irp;
    return m.sendSync(q, bytes);
}

// The buffer is zeroed at the size the driver declared and copied into lastStreamInfo even when
// the request fails, so a failure leaves zeroes or partial writes there.
NTSTATUS StreamClassHost::getStreamInfo(std::vector<UCHAR>* descriptor) {
    Impl& m = *impl_;
    if (!m.initialized || m.uninitialized) return STATUS_INVALID_DEVICE_STATE;
    if (m.streamDescriptorSize < sizeof(HW_STREAM_HEADER)) return STATUS_INVALID_DEVICE_STATE;
    ZeroBlock buffer(m.streamDescriptorSize);
    HostRequest* q = m.newRequest(SRB_GET_STREAM_INFO, nullptr);
    q->srb.CommandData.StreamBuffer = static_cast<HW_STREAM_DESCRIPTOR*>(buffer.p);
    q->srb.NumberOfBytesToTransfer = m.streamDescriptorSize;
    NTSTATUS s = m.sendSync(q, nullptr);
    auto* bytes = static_cast<UCHAR*>(buffer.p);
    m.lastStreamInfo.assign(bytes, bytes + m.streamDescriptorSize);
    if (descriptor) *descriptor = m.lastStreamInfo;
    return s;
}

// Re-reads the stream information and calls the driver's event routine only if the set and id
// appear in its device event table. Each enable adds an entry and each disable removes one, so
// enabling twice needs two disables, while a signal still counts once.
NTSTATUS StreamClassHost::enableDeviceEvent(const GUID& set, ULONG id, bool enable) {
    Impl& m = *impl_;
    NTSTATUS s = getStreamInfo(nullptr);
    if (!NT_SUCCESS(s)) return s;
    HW_STREAM_HEADER header{};
    std::memcpy(&header, m.lastStreamInfo.data(), sizeof header);
    bool offered = false;
    for (ULONG i = 0; header.DeviceEventsArray && i < header.NumDevEventArrayEntries; ++i) {
        const KSEVENT_SET& es = header.DeviceEventsArray[i];
        if (!es.Set || !IsEqualGUID(*es.Set, set)) continue;
        // Only the header is copied; its table pointers still reach the driver's own memory.
        for (ULONG k = 0; es.EventItem && k < es.EventsCount; ++k) offered = offered || es.EventItem[k].EventId == id;
    }
    if (!offered || !header.DeviceEventRoutine) return STATUS_NOT_FOUND;
    HW_EVENT_DESCRIPTOR d{};
    d.Enable = enable;
    d.EventSet = &set;
    d.EventId = id;
    d.DeviceExtension = m.deviceExtension.p;
    s = header.DeviceEventRoutine(&d);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard<std::mutex> g(m.eventMutex);
    if (enable) {
        m.enabledEvents.emplace_back(set, id);
    } else {
        for (auto it = m.enabledEvents.begin(); it != m.enabledEvents.end(); ++it)
            if (IsEqualGUID(it->first, set) && it->second == id) {
                m.enabledEvents.erase(it);
                break;
            }
    }
    return s;
}

uint64_t StreamClassHost::deviceEventsSignalled() const { return impl_->eventsSignalled.load(); }

namespace {
// Index of a property set in a published table, as the class driver hands it over.
ULONG SetIndex(const KSPROPERTY_SET* sets, ULONG count, const GUID& set) {
    // Returns 0 both for the first set and for a set not found, so an unknown set is sent as index
    // 0.
    for (ULONG i = 0; sets && i < count; ++i)
        if (sets[i].Set && IsEqualGUID(*sets[i].Set, set)) return i;
    return 0;
}

// The index of the device's property set `set` as published in the last stream information
// (0 before any).
ULONG DeviceSetIndex(const std::vector<UCHAR>& streamInfo, const GUID& set) {
    // A buffer shorter than a header, such as before any getStreamInfo, yields index 0.
    if (streamInfo.size() < sizeof(HW_STREAM_HEADER)) return 0;
    HW_STREAM_HEADER h;
    std::memcpy(&h, streamInfo.data(), sizeof h);
    return SetIndex(h.DevicePropertiesArray, h.NumDevPropArrayEntries, set);
}

// Hands the property request over with its value buffer and waits for it.
NTSTATUS SendProperty(StreamClassHost::Impl& m, HostRequest* q, void* data, ULONG inputSize, ULONG outputSize,
                      ULONG* bytes) {
    q->propertyDescriptor.PropertyInfo = data;
    q->propertyDescriptor.PropertyInputSize = inputSize;
    q->propertyDescriptor.PropertyOutputSize = outputSize;
    q->srb.CommandData.PropertyInfo = &q->propertyDescriptor;
    return m.sendSync(q, bytes);
}

// A data request for one buffer of `size` bytes on `stream`, ready to issue.
HostRequest* NewDataRequest(StreamClassHost::Impl& m, HostStream* stream, SRB_COMMAND command, void* buffer,
                            ULONG size) {
    HostRequest* q = m.newRequest(command, stream);
    q->srb.Flags |= SRB_HW_FLAGS_DATA_TRANSFER;
    // The header Size includes the stream's media-specific bytes that the driver declared in its
    // stream object.
    q->data.header.Size = sizeof(KSSTREAM_HEADER) + stream->object.StreamHeaderMediaSpecific;
    q->data.header.FrameExtent = size;
    q->data.header.Data = buffer;
    q->srb.CommandData.DataBufferArray = &q->data.header;
    q->srb.NumberOfBuffers = 1;
    q->srb.NumberOfBytesToTransfer = size;
    // Fifteen time-out ticks; with a 1000 ms tick the driver's handler runs about 15 s after
    // issue.
    q->srb.TimeoutOriginal = q->srb.TimeoutCounter = 15;
    return q;
}
}  // namespace

// The set index comes from lastStreamInfo, so without an earlier getStreamInfo it is 0.
NTSTATUS StreamClassHost::deviceProperty(bool set, const GUID& set_, ULONG id, void* data, ULONG size, ULONG* bytes) {
    Impl& m = *impl_;
    if (!m.initialized || m.uninitialized) return STATUS_INVALID_DEVICE_STATE;
    HostRequest* q = m.newRequest(set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY, nullptr);
    q->property = KSPROPERTY{set_, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    q->propertyDescriptor.Property = &q->property;
    q->propertyDescriptor.PropertySetID = DeviceSetIndex(m.lastStreamInfo, set_);
    return SendProperty(m, q, data, sizeof(KSPROPERTY), size, bytes);
}

// The caller supplies the whole property description; the set index is looked up only when it is
// at least a KSPROPERTY long, and otherwise stays 0.
NTSTATUS StreamClassHost::deviceProperty(bool set, void* property, ULONG propertySize, void* data, ULONG dataSize,
                                         ULONG* bytes) {
    Impl& m = *impl_;
    if (!m.initialized || m.uninitialized) return STATUS_INVALID_DEVICE_STATE;
    HostRequest* q = m.newRequest(set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY, nullptr);
    q->propertyDescriptor.Property = static_cast<KSPROPERTY*>(property);
    if (property && propertySize >= sizeof(KSPROPERTY)) {
        KSPROPERTY header;
        std::memcpy(&header, property, sizeof header);
        q->propertyDescriptor.PropertySetID = DeviceSetIndex(m.lastStreamInfo, header.Set);
    }
    return SendProperty(m, q, data, propertySize, dataSize, bytes);
}

// Sent as an adapter request naming the new stream object. A zero format size gives a null
// OpenFormat, and a failed open still keeps the stream, marked closed.
NTSTATUS StreamClassHost::openStream(ULONG streamNumber, const void* format, ULONG formatSize, HostStream** stream) {
    Impl& m = *impl_;
    if (stream) *stream = nullptr;
    if (!m.initialized || m.uninitialized) return STATUS_INVALID_DEVICE_STATE;
    auto st = std::make_unique<HostStream>(m.reg.PerStreamExtensionSize);
    st->host = &m;
    st->object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    st->object.StreamNumber = streamNumber;
    st->object.HwStreamExtension = st->extension.p;
    st->object.HwDeviceExtension = m.deviceExtension.p;
    HostRequest* q = m.newRequest(SRB_OPEN_STREAM, nullptr);
    q->srb.StreamObject = &st->object;  // an adapter request naming the new stream object
    q->buffer.assign(static_cast<const UCHAR*>(format), static_cast<const UCHAR*>(format) + formatSize);
    q->srb.CommandData.OpenFormat = formatSize ? reinterpret_cast<KSDATAFORMAT*>(q->buffer.data()) : nullptr;
    NTSTATUS s = m.sendSync(q, nullptr);
    if (!NT_SUCCESS(s)) {
        // The stream object is kept (never reused) so that a late completion still finds memory.
        st->closed = true;
        m.streams.push_back(std::move(st));
        return s;
    }
    st->open = true;
    if (stream) *stream = st.get();
    m.streams.push_back(std::move(st));
    return s;
}

// The stream is marked closed whatever the driver answers; requests still pending on it are then
// reported and retired.
NTSTATUS StreamClassHost::closeStream(HostStream* stream) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return STATUS_INVALID_PARAMETER;
    HostRequest* q = m.newRequest(SRB_CLOSE_STREAM, nullptr);
    q->srb.StreamObject = &stream->object;
    NTSTATUS s = m.sendSync(q, nullptr);
    stream->open = false;
    stream->closed = true;
    m.reportLeftPending(stream, "its stream was closed");
    return s;
}

HW_STREAM_OBJECT* StreamClassHost::streamObject(HostStream* stream) const { return stream ? &stream->object : nullptr; }

NTSTATUS StreamClassHost::streamControl(HostStream* stream, SRB_COMMAND command, PVOID commandData, ULONG* bytes) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return STATUS_INVALID_PARAMETER;
    HostRequest* q = m.newRequest(command, stream);
    q->srb.CommandData.Data = commandData;
    return m.sendSync(q, bytes);
}

NTSTATUS StreamClassHost::setStreamState(HostStream* stream, KSSTATE state) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return STATUS_INVALID_PARAMETER;
    HostRequest* q = m.newRequest(SRB_SET_STREAM_STATE, stream);
    q->srb.CommandData.StreamState = state;
    return m.sendSync(q, nullptr);
}

NTSTATUS StreamClassHost::getStreamState(HostStream* stream, KSSTATE* state) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return STATUS_INVALID_PARAMETER;
    HostRequest* q = m.newRequest(SRB_GET_STREAM_STATE, stream);
    // Preset to all ones, outside the KSSTATE values, so a driver that never writes the state
    // leaves a value the caller can tell apart.
    q->srb.CommandData.StreamState = static_cast<KSSTATE>(0xFFFFFFFFu);
    NTSTATUS s = m.sendSync(q, nullptr);
    if (state) *state = q->srb.CommandData.StreamState;
    return s;
}

NTSTATUS StreamClassHost::indicateMasterClock(HostStream* stream, bool withClock) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return STATUS_INVALID_PARAMETER;
    HostRequest* q = m.newRequest(SRB_INDICATE_MASTER_CLOCK, stream);
    // The handle is the clock's address; null tells the driver it has no master clock.
    q->srb.CommandData.MasterClockHandle = withClock ? static_cast<HANDLE>(&m.clock) : nullptr;
    return m.sendSync(q, nullptr);
}

NTSTATUS StreamClassHost::streamProperty(HostStream* stream, bool set, const GUID& set_, ULONG id, void* data,
                                         ULONG size, ULONG* bytes) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return STATUS_INVALID_PARAMETER;
    HostRequest* q = m.newRequest(set ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY, stream);
    q->property = KSPROPERTY{set_, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    q->propertyDescriptor.Property = &q->property;
    // The stream's sets as published in the last stream information.
    if (m.lastStreamInfo.size() >= sizeof(HW_STREAM_HEADER)) {
        HW_STREAM_HEADER h;
        std::memcpy(&h, m.lastStreamInfo.data(), sizeof h);
        // The stream's information follows the header in an array; stream 2, for example, starts
        // at the header size plus two information records. Both the stream count and the buffer
        // length are checked before reading.
        size_t at = sizeof(HW_STREAM_HEADER) + stream->object.StreamNumber * sizeof(HW_STREAM_INFORMATION);
        if (stream->object.StreamNumber < h.NumberOfStreams && at + sizeof(HW_STREAM_INFORMATION) <= m.lastStreamInfo.size()) {
            HW_STREAM_INFORMATION info;
            std::memcpy(&info, m.lastStreamInfo.data() + at, sizeof info);
            q->propertyDescriptor.PropertySetID = SetIndex(info.StreamPropertiesArray, info.NumStreamPropArrayEntries, set_);
        }
    }
    return SendProperty(m, q, data, sizeof(KSPROPERTY), size, bytes);
}

// Issues without waiting; the caller waits, inspects and releases the returned request. A closed
// or null stream gets null.
HostRequest* StreamClassHost::submitRead(HostStream* stream, void* buffer, ULONG size) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return nullptr;
    HostRequest* q = NewDataRequest(m, stream, SRB_READ_DATA, buffer, size);
    // A client's frame information is whatever its memory held: marked here, so that a field
    // a test finds 0 is one the driver wrote.
    std::memset(&q->data.frameInfo, 0xA5, sizeof q->data.frameInfo);
    // Written after the fill, so only this field starts out meaningful.
    q->data.frameInfo.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    m.issue(q);
    return q;
}

HostRequest* StreamClassHost::submitWrite(HostStream* stream, const void* buffer, ULONG size) {
    Impl& m = *impl_;
    if (!stream || !stream->open) return nullptr;
    HostRequest* q = NewDataRequest(m, stream, SRB_WRITE_DATA, const_cast<void*>(buffer), size);
    // The whole buffer counts as data to write.
    q->data.header.DataUsed = size;
    m.issue(q);
    return q;
}

// A negative timeout waits with no limit and always returns true, unlike the bounded wait sendSync
// uses.
bool StreamClassHost::waitRequest(HostRequest* request, LONGLONG timeout100ns) {
    if (!request) return false;
    if (timeout100ns < 0) {
        KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
        return true;
    }
    return impl_->wait(request, timeout100ns);
}

bool StreamClassHost::isCompleted(HostRequest* request) const { return request && request->completed.load(); }
// These accessors expect a non-null request.
NTSTATUS StreamClassHost::requestStatus(HostRequest* request) const { return request->srb.Status; }
const KSSTREAM_HEADER& StreamClassHost::streamHeader(HostRequest* request) const { return request->data.header; }
const KS_FRAME_INFO& StreamClassHost::frameInfo(HostRequest* request) const { return request->data.frameInfo; }
HW_STREAM_REQUEST_BLOCK* StreamClassHost::srb(HostRequest* request) const { return &request->srb; }

void StreamClassHost::cancelRequest(HostRequest* request) {
    // Nothing happens once the request has completed or when the driver has no cancel routine; the
    // routine is called at DISPATCH_LEVEL.
    if (!request || request->completed.load() || !impl_->reg.HwCancelPacket) return;
    RunAtIrql(DISPATCH_LEVEL, [&] { impl_->reg.HwCancelPacket(&request->srb); });
}

void StreamClassHost::releaseRequest(HostRequest* request) {
    // After release, a completed request may be freed by eviction inside any later newRequest, so
    // the pointer must not be used again.
    if (request) request->released = true;
}

// Shifts the stream time seen through this host's clock handle.
void StreamClassHost::adjustMasterClock(LONGLONG delta100ns) { impl_->clock.adjust += delta100ns; }
HANDLE StreamClassHost::masterClockHandle() const { return &impl_->clock; }
PVOID StreamClassHost::deviceExtension() const { return impl_->deviceExtension.p; }
DEVICE_OBJECT* StreamClassHost::classDevice() const { return impl_->fdo; }
DEVICE_OBJECT* StreamClassHost::physicalDevice() const { return impl_->pdo; }
ULONG StreamClassHost::streamDescriptorSize() const { return impl_->streamDescriptorSize; }

size_t StreamClassHost::pendingRequests() const {
    std::lock_guard<std::mutex> g(g_requestsMutex);
    size_t n = 0;
    // Counts this host's entries in the shared pending map.
    for (auto& [srb, q] : g_pending)
        if (q->host == impl_.get()) ++n;
    return n;
}

const HW_INITIALIZATION_DATA* RegisteredAdapter(DRIVER_OBJECT* driver) {
    std::lock_guard<std::mutex> g(g_registrationMutex);
    auto it = g_registrations.find(driver);
    // The pointer reaches into the map entry; the constructor copies the data, so a later
    // registration change does not alter an existing host.
    return it == g_registrations.end() ? nullptr : &it->second.data;
}

void UnregisterAdapter(DRIVER_OBJECT* driver) {
    std::lock_guard<std::mutex> g(g_registrationMutex);
    g_registrations.erase(driver);
}

}  // namespace platform::streamclass

// ---- Entry points drivers call --------------------------------------------------------------

using namespace platform::streamclass;

NTSTATUS StreamClassRegisterAdapter(DRIVER_OBJECT* driverObject, const char* registryPath,
                                    const HW_INITIALIZATION_DATA* data) {
    // Rejects a null driver or data block, a wrong size field or a missing HwReceivePacket; a null
    // registry path is stored as an empty string.
    if (!driverObject || !data || data->HwInitializationDataSize != HW_INITIALIZATION_DATA_SIZE_VALUE ||
        !data->HwReceivePacket)
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(g_registrationMutex);
        g_registrations[driverObject] = Registration{*data, registryPath ? registryPath : ""};
    }
    // Every device of this driver then has its PnP and power IRPs handled by the class dispatch
    // routines above.
    driverObject->MajorFunction[IRP_MJ_PNP] = &ClassDispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = &ClassDispatchPower;
    return STATUS_SUCCESS;
}

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, PVOID hwDeviceExtension,
                                   HW_STREAM_REQUEST_BLOCK* srb) {
    // ReadyForNextDeviceRequest is accepted and ignored; any other type without a completion is
    // reported.
    if (type != DeviceRequestComplete) {
        if (type != ReadyForNextDeviceRequest)
            platform::VerifierFail("StreamClassDeviceNotification: type %u with a request", static_cast<unsigned>(type));
        return;
    }
    HostRequest* q = TakeForCompletion(srb, "DeviceRequestComplete");
    if (!q) return;
    if (q->stream)
        platform::VerifierFail("DeviceRequestComplete used for the stream request %s", CommandName(srb->Command));
    // Mismatches are reported, but the request is still finished so its waiter is released.
    if (hwDeviceExtension != q->srb.HwDeviceExtension)
        platform::VerifierFail("DeviceRequestComplete for %s names another device extension", CommandName(srb->Command));
    Finish(q);
}

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, PVOID hwDeviceExtension,
                                   const GUID* eventSet, ULONG eventId) {
    if (type != SignalMultipleDeviceEvents) {
        platform::VerifierFail("StreamClassDeviceNotification: type %u with an event set", static_cast<unsigned>(type));
        return;
    }
    // The host lookup and the event match run under g_requestsMutex, with eventMutex taken inside
    // it.
    std::lock_guard<std::mutex> g(g_requestsMutex);
    auto host = g_hostsByExtension.find(hwDeviceExtension);
    if (host == g_hostsByExtension.end()) {
        platform::VerifierFail("SignalMultipleDeviceEvents for an unknown device extension");
        return;
    }
    // A null event set is ignored once the device extension is known.
    if (!eventSet) return;
    StreamClassHost::Impl& m = *host->second;
    std::lock_guard<std::mutex> e(m.eventMutex);
    for (const auto& [set, id] : m.enabledEvents)
        if (IsEqualGUID(set, *eventSet) && id == eventId) {
            m.eventsSignalled.fetch_add(1);
            break;
        }
}

void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type, HW_STREAM_OBJECT* streamObject,
                                   HW_STREAM_REQUEST_BLOCK* srb) {
    // The ready-for-next notifications are accepted and ignored.
    if (type != StreamRequestComplete) {
        if (type != ReadyForNextStreamDataRequest && type != ReadyForNextStreamControlRequest)
            platform::VerifierFail("StreamClassStreamNotification: type %u", static_cast<unsigned>(type));
        return;
    }
    HostRequest* q = TakeForCompletion(srb, "StreamRequestComplete");
    if (!q) return;
    if (!q->stream)
        platform::VerifierFail("StreamRequestComplete used for the adapter request %s", CommandName(srb->Command));
    else if (streamObject != &q->stream->object)
        platform::VerifierFail("StreamRequestComplete for %s names another stream object", CommandName(srb->Command));
    Finish(q);
}

void StreamClassQueryMasterClockSync(HANDLE masterClock, HW_TIME_CONTEXT* timeContext) {
    MasterClock* clock = nullptr;
    {
        std::lock_guard<std::mutex> g(g_requestsMutex);
        auto it = g_clocks.find(masterClock);
        if (it != g_clocks.end()) clock = it->second;
    }
    // Without a time context it returns before checking the handle, so an unknown handle goes
    // unreported.
    if (!timeContext) return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // SystemTime is filled in for every function, even when the clock is unknown.
    timeContext->SystemTime = static_cast<ULONGLONG>(now.QuadPart);
    if (!clock) {
        platform::VerifierFail("StreamClassQueryMasterClockSync with an unknown clock handle");
        timeContext->Time = 0;
        return;
    }
    // Other functions leave Time untouched.
    if (timeContext->Function == TIME_GET_STREAM_TIME) {
        // Interrupt time since start plus the adjustment, floored at 0: 5,000,000 units elapsed
        // with an adjustment of -6,000,000 gives -1,000,000, reported as 0.
        LONGLONG t = KeQueryInterruptTime() - clock->start + clock->adjust.load();
        timeContext->Time = static_cast<ULONGLONG>(t < 0 ? 0 : t);
    }
}
