/*
 * Default routines that ignore their arguments and return 1, 0, STATUS_SUCCESS or nothing.
 * KV_InstallDefaultOps writes one into every operation slot so that a later call never meets an
 * empty slot. Library start and InstallSensorOps later overwrite the slots that a recognised
 * sensor needs; the rest keep these.
 */
#include "sensors/sensor_ops.h"

namespace sensor_defaults {
// Returns 1 without changing any exposure.
int StepExposure(LibHandle, LibBlock*, SensorOps*, GainRecord*, LONG) { return 1; }
void StepWhiteBalance(LibHandle, LibBlock*, LibConfig*, SensorOps*, GainRecord*) {}
void ResetExposure(LibHandle, LibBlock*, SensorOps*, LibConfig*, GainRecord*) {}
void ApplyDebugExposure(LibHandle, LibBlock*, LONG) {}
void Nothing(LibHandle, LibBlock*) {}
// Returns 1 for every frame, so with the default each frame counts as a statistics frame.
int IsStatisticsFrame(LibHandle, LibBlock*, LibConfig*, ULONG, ULONG, ULONG) { return 1; }
// A target of 0 for any input.
LONG GetExposureTarget(LibHandle, LibBlock*, LONG) { return 0; }
void UpdateColorTables(LibHandle, LibBlock*, LibConfig*, GainRecord*) {}
int RawUnchanged(LibHandle, LibBlock*, UCHAR*, ULONG, ULONG) { return 1; }
void WithOpsNothing(LibHandle, LibBlock*, SensorOps*) {}
void SetColorMatrix(LibHandle, LibBlock*, LONG) {}
int KernelNothing(LibHandle, LibBlock*, ULONG, ULONG, UCHAR*, const UCHAR*, ULONG, LONG, LONG) { return 1; }
int MeasureNothing(LibHandle, LibBlock*, GainRecord*, const UCHAR*) { return 1; }
// Returns 1 and leaves both buffers untouched.
ULONGLONG ProcessFrame(LibHandle, LibBlock*, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, UCHAR*,
                       UCHAR*, LONG, LONG) {
    return 1;
}
// Reports success without writing anything.
NTSTATUS SaveSnapshotNothing(LibHandle, LibBlock*, const UCHAR*, ULONG, ULONG) { return STATUS_SUCCESS; }
void SetWhiteBalancePreset(LibHandle, LibBlock*, SensorOps*, GainRecord*, ULONG) {}
}  // namespace sensor_defaults

void KV_InstallDefaultOps(SensorOps* ops, GainRecord* gains) {
    using namespace sensor_defaults;
    // The gains slot is filled even when ops is null; with a null ops the function returns right
    // after it.
    if (gains) gains->setWhiteBalancePreset = SetWhiteBalancePreset;
    if (!ops) return;
    ops->stepExposure = StepExposure;
    ops->stepWhiteBalance = StepWhiteBalance;
    ops->resetExposure = ResetExposure;
    ops->applyDebugExposure = ApplyDebugExposure;
    ops->debugRegisterWrite = Nothing;
    ops->isStatisticsFrame = IsStatisticsFrame;
    ops->getExposureTarget = GetExposureTarget;
    ops->updateColorTables = UpdateColorTables;
    // applyColorTables and filterFrame share RawUnchanged, which leaves the raw bytes as they are
    // and returns 1.
    ops->applyColorTables = RawUnchanged;
    ops->spare10 = Nothing;
    ops->initDemosaicThreshold = WithOpsNothing;
    ops->initSharpenThreshold = WithOpsNothing;
    ops->spareHook = Nothing;
    ops->setColorMatrix = SetColorMatrix;
    // The kernel, statistics and still-writer slots have no default of their own: the library
    // start fills them. Until then they hold routines that change nothing, so that no caller
    // can reach an empty slot.
    ops->convertFull = KernelNothing;
    ops->convertFullFlip = KernelNothing;
    ops->convertPadded = KernelNothing;
    ops->convertPaddedFlip = KernelNothing;
    ops->convertHalf = KernelNothing;
    ops->convertHalfFlip = KernelNothing;
    ops->measureExposure = MeasureNothing;
    ops->filterFrame = RawUnchanged;
    ops->holdExposure = WithOpsNothing;
    ops->spare24 = Nothing;
    ops->applyPendingExposure = WithOpsNothing;
    ops->spare26 = Nothing;
    // KV_AnnounceSensor calls this default for sensor codes without an init record, so their
    // standby writes nothing.
    ops->sleepSensor = Nothing;
    ops->spare28 = Nothing;
    // Both frame slots start with the same routine. InstallSensorOps replaces processFrameAlt only
    // for rows that name one.
    ops->processFrame = ProcessFrame;
    ops->processFrameAlt = ProcessFrame;
    ops->spare31 = Nothing;
    ops->saveSnapshot = SaveSnapshotNothing;
    ops->measureWhiteBalance = MeasureNothing;
    ops->setSceneColorMatrix = SetColorMatrix;
}
