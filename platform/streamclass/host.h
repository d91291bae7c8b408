// The stream class host: plays the class driver's side for a registered camera driver.
//
// StreamClassRegisterAdapter (streamclass.h) keeps the driver's registration record with its
// driver object. A StreamClassHost then stands for one device the class driver serves: it
// creates the class device object on top of the bus's physical device object, allocates the
// device extension zeroed at the registered size, and sends the adapter and stream requests in
// the order a class driver does (initialise, initialisation complete, stream information, open,
// stream requests, close, power, idle, surprise removal, uninitialise).
//
// It checks the completion rules: StreamClassDeviceNotification(DeviceRequestComplete) and
// StreamClassStreamNotification(StreamRequestComplete) are the only ways a request ends; a
// request completed twice, through the wrong notification or for the wrong device, completed
// after its stream was closed or its device uninitialised, or left uncompleted when its stream
// is closed or its device uninitialised, is reported through platform::VerifierFail.
//
// Request time-outs: once a second (platform clock) every pending stream request with a
// non-zero TimeoutCounter is counted down; at zero the registered time-out handler is called
// (at DISPATCH_LEVEL), which may set the counter again.
//
// Threading: adapter and stream requests are sent at PASSIVE_LEVEL from the caller's thread;
// any number of requests may be in flight at once (the driver turns off class synchronisation).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/streamclass/streamclass.h"

namespace platform::streamclass {

struct HostRequest;
struct HostStream;

struct HostOptions {
    // A synchronous request not completed within this much platform time is reported (once) and
    // the wait gives up with STATUS_IO_TIMEOUT; the request stays registered as pending.
    LONGLONG synchronousLimitSeconds = 120;
    // Time-out handler tick.
    LONG timeoutTickMs = 1000;
    // A removal the bus reports is passed on to the driver as SRB_SURPRISE_REMOVAL.
    bool forwardRemoval = true;
};

class StreamClassHost {
public:
    // `driver` must have been registered (StreamClassRegisterAdapter); `physicalDevice` is the
    // bus's device object of the camera.
    StreamClassHost(DRIVER_OBJECT* driver, DEVICE_OBJECT* physicalDevice, HostOptions options = {});
    // Closes open streams and uninitialises the device if that was not done, then checks that no
    // request was left pending and frees everything.
    ~StreamClassHost();
    StreamClassHost(const StreamClassHost&) = delete;
    StreamClassHost& operator=(const StreamClassHost&) = delete;

    // SRB_INITIALIZE_DEVICE, then (on success) SRB_INITIALIZATION_COMPLETE.
    NTSTATUS plugIn();
    NTSTATUS initializeDevice();         // SRB_INITIALIZE_DEVICE only
    NTSTATUS initializationComplete();   // SRB_INITIALIZATION_COMPLETE only
    // Closes open streams, then SRB_UNINITIALIZE_DEVICE.
    NTSTATUS uninitialize();
    // SRB_SURPRISE_REMOVAL, sent once: also sent by the host itself (from a worker thread) when
    // the bus reports the device removed; a second call returns the first one's status.
    NTSTATUS surpriseRemoval();
    // SRB_CHANGE_POWER_STATE (1 D0 .. 4 D3), with the device power request down the stack: after
    // the request when powering down, before it when powering up.
    NTSTATUS changePowerState(ULONG deviceState);
    NTSTATUS notifyIdleState(bool idle);
    // Any adapter request with the given command data (SRB_GET_DATA_INTERSECTION, unknown
    // commands...). `bytes` receives ActualBytesTransferred.
    NTSTATUS deviceRequest(SRB_COMMAND command, PVOID commandData, ULONG* bytes = nullptr, IRP* irp = nullptr);

    // SRB_GET_STREAM_INFO into a buffer of the StreamDescriptorSize the driver announced.
    NTSTATUS getStreamInfo(std::vector<UCHAR>* descriptor);
    NTSTATUS deviceProperty(bool set, const GUID& set_, ULONG id, void* data, ULONG size, ULONG* bytes);
    // A device property request with an application's own buffers, handed to the driver as they
    // are (not copied, sizes not checked against the published item tables): the property
    // buffer (a KSPROPERTY header first, when it is long enough for one) and the data buffer.
    // `bytes` receives ActualBytesTransferred (the needed size of a size query).
    NTSTATUS deviceProperty(bool set, void* property, ULONG propertySize, void* data, ULONG dataSize, ULONG* bytes);

    // SRB_OPEN_STREAM with a copy of `format` (formatSize bytes). On failure *stream is null.
    NTSTATUS openStream(ULONG streamNumber, const void* format, ULONG formatSize, HostStream** stream);
    NTSTATUS closeStream(HostStream* stream);
    HW_STREAM_OBJECT* streamObject(HostStream* stream) const;

    // Stream control requests.
    NTSTATUS streamControl(HostStream* stream, SRB_COMMAND command, PVOID commandData, ULONG* bytes = nullptr);
    NTSTATUS setStreamState(HostStream* stream, KSSTATE state);
    NTSTATUS getStreamState(HostStream* stream, KSSTATE* state);
    // SRB_INDICATE_MASTER_CLOCK with the host's clock (or none).
    NTSTATUS indicateMasterClock(HostStream* stream, bool withClock);
    NTSTATUS streamProperty(HostStream* stream, bool set, const GUID& set_, ULONG id, void* data, ULONG size,
                            ULONG* bytes);

    // A read request left pending: the caller waits for it, may cancel it, and releases it.
    // The stream header carries `buffer` (FrameExtent = size); a KS_FRAME_INFO follows it when
    // the stream asked for one.
    HostRequest* submitRead(HostStream* stream, void* buffer, ULONG size);
    // A write request (SRB_WRITE_DATA) of `size` bytes from `buffer`, left pending likewise.
    HostRequest* submitWrite(HostStream* stream, const void* buffer, ULONG size);
    // Waits for completion (forever when timeout100ns is negative); true when completed.
    bool waitRequest(HostRequest* request, LONGLONG timeout100ns = -1);
    bool isCompleted(HostRequest* request) const;
    NTSTATUS requestStatus(HostRequest* request) const;
    const KSSTREAM_HEADER& streamHeader(HostRequest* request) const;
    const KS_FRAME_INFO& frameInfo(HostRequest* request) const;
    HW_STREAM_REQUEST_BLOCK* srb(HostRequest* request) const;
    // The class driver's cancellation: the registered cancel routine at DISPATCH_LEVEL.
    void cancelRequest(HostRequest* request);
    // The caller is done with the request (after completion).
    void releaseRequest(HostRequest* request);

    // Device events offered in the stream information: an application enables (or disables) one
    // instance of event `id` of `set` through the driver's event routine. STATUS_NOT_FOUND when
    // the driver does not offer it.
    NTSTATUS enableDeviceEvent(const GUID& set, ULONG id, bool enable);
    // Signals the driver made while at least one instance of the event was enabled.
    uint64_t deviceEventsSignalled() const;

    // The master clock the host hands out: stream time in 100 ns since the clock was made, plus
    // an adjustment tests may set (negative: the clock reads earlier).
    void adjustMasterClock(LONGLONG delta100ns);
    HANDLE masterClockHandle() const;

    PVOID deviceExtension() const;
    DEVICE_OBJECT* classDevice() const;
    DEVICE_OBJECT* physicalDevice() const;
    ULONG streamDescriptorSize() const;
    // Requests sent to the driver that have not completed.
    size_t pendingRequests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Registration of a driver object, or null.
const HW_INITIALIZATION_DATA* RegisteredAdapter(DRIVER_OBJECT* driver);
// Forgets a driver object's registration (its devices must be gone).
void UnregisterAdapter(DRIVER_OBJECT* driver);

}  // namespace platform::streamclass
