#include "framework/registration.h"

#include "framework/iso.h"
#include "framework/recovery.h"
#include "framework/frame_thread.h"
#include "framework/still.h"
#include "framework/stream.h"

NTSTATUS RegisterAdapter(DRIVER_OBJECT* driverObject, const char* registryPath, ULONG deviceContextSize,
                         ULONG frameContextSize, PHW_RECEIVE_DEVICE_SRB adapterHandler) {
    // Built on the stack, every field not named below zero: no interrupt routine, no filter
    // instances, no DMA, no name extensions.
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_VALUE;
    data.HwReceivePacket = adapterHandler;
    data.HwCancelPacket = &CancelRequest;
    data.HwRequestTimeoutHandler = &RequestTimeout;
    data.DeviceExtensionSize = static_cast<ULONG>(sizeof(CamDevice)) + deviceContextSize;
    data.PerRequestExtensionSize = static_cast<ULONG>(kRequestExtensionSize) + frameContextSize;
    data.PerStreamExtensionSize = static_cast<ULONG>(sizeof(CamStream));
    data.BufferAlignment = 3;
    data.TurnOffSynchronization = TRUE;
    SetStillCopyRoutine(&DeliverStillCopy);
    // Failed transfers are repaired by the framework's recovery from here on.
    SetRecoveryScheduler(&ScheduleRecovery);
    return StreamClassRegisterAdapter(driverObject, registryPath, &data);
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath, const MinidriverDescription& minidriver) {
    return RegisterAdapter(driverObject, registryPath, minidriver.deviceContextSize, minidriver.frameContextSize,
                           minidriver.adapterHandler);
}
