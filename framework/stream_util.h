// Small helpers shared by the stream, pipeline, frame thread and watchdog code.
#pragma once
#include "framework/cam_stream.h"
#include "platform/irql.h"
#include "platform/streamclass/streamclass.h"
#include "platform/sync.h"
#include "platform/usb/usb.h"

// Transfer geometry of a device: N packets per transfer, T transfers per stream (at most the
// records a stream has).
inline ULONG PacketsOf(const CamDevice* device) { return device->PacketsPerTransfer; }
inline ULONG TransfersOf(const CamDevice* device) {
    const ULONG t = device->TransferCount;
    return t > kMaxTransfersPerStream ? kMaxTransfersPerStream : t;
}

// Pipe `index` of an interface, or null when the index is not one of its pipes.
inline USBD_PIPE_INFORMATION* PipeInfo(USBD_INTERFACE_INFORMATION* info, LONG index) {
    if (!info || index < 0 || static_cast<ULONG>(index) >= info->NumberOfPipes) return nullptr;
    if (GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(index) + 1) > info->Length) return nullptr;
    return &info->Pipes[index];
}

// Stream number of the stream object a request was made on.
inline ULONG RequestStreamNumber(const RequestExtension* ext) {
    return ext && ext->request && ext->request->StreamObject ? ext->request->StreamObject->StreamNumber : 0;
}

inline KSSTREAM_HEADER* HeaderOf(HW_STREAM_REQUEST_BLOCK* srb) { return srb->CommandData.DataBufferArray; }

// A stream's spin lock taken from any level: at DPC level when already at DISPATCH_LEVEL (the
// completion routine), raising otherwise.
class AnyLevelSpinLock {
public:
    explicit AnyLevelSpinLock(KSPIN_LOCK* lock) : lock_(lock), raised_(KeGetCurrentIrql() < DISPATCH_LEVEL) {
        if (raised_)
            KeAcquireSpinLock(lock_, &old_);
        else
            KeAcquireSpinLockAtDpcLevel(lock_);
    }
    ~AnyLevelSpinLock() {
        if (raised_)
            KeReleaseSpinLock(lock_, old_);
        else
            KeReleaseSpinLockFromDpcLevel(lock_);
    }
    AnyLevelSpinLock(const AnyLevelSpinLock&) = delete;
    AnyLevelSpinLock& operator=(const AnyLevelSpinLock&) = delete;

private:
    KSPIN_LOCK* lock_;
    bool raised_;
    KIRQL old_ = PASSIVE_LEVEL;
};

// Holds the device's `deviceLock` (a semaphore of count 1) for a scope. PASSIVE_LEVEL only.
class DeviceLockGuard {
public:
    explicit DeviceLockGuard(CamDevice* device) : device_(device) {
        KeWaitForSingleObject(&device_->deviceLock, Executive, KernelMode, FALSE, nullptr);
    }
    ~DeviceLockGuard() { release(); }
    void release() {
        if (device_) KeReleaseSemaphore(&device_->deviceLock, 0, 1, FALSE);
        device_ = nullptr;
    }
    DeviceLockGuard(const DeviceLockGuard&) = delete;
    DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

private:
    CamDevice* device_;
};
