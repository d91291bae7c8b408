// Defaults of the sensor ops table and the gain record's preset slot: harmless routines that do
// nothing, return 1 or return 0, so that every slot holds a routine from KV_Initialize on and a
// camera without recognised sensor still runs (every frame then stays the grey fill).
#pragma once
#include "imaging/context.h"

// Writes the default routine into every operation slot of `ops` (data members untouched) and
// the do-nothing preset loader into `gains`.
void KV_InstallDefaultOps(SensorOps* ops, GainRecord* gains);

// The defaults, for tests and for sensors that keep one of them.
namespace sensor_defaults {
int StepExposure(LibHandle, LibBlock*, SensorOps*, GainRecord*, LONG);
void StepWhiteBalance(LibHandle, LibBlock*, LibConfig*, SensorOps*, GainRecord*);
void ResetExposure(LibHandle, LibBlock*, SensorOps*, LibConfig*, GainRecord*);
void ApplyDebugExposure(LibHandle, LibBlock*, LONG);
void Nothing(LibHandle, LibBlock*);
int IsStatisticsFrame(LibHandle, LibBlock*, LibConfig*, ULONG, ULONG, ULONG);
LONG GetExposureTarget(LibHandle, LibBlock*, LONG);
void UpdateColorTables(LibHandle, LibBlock*, LibConfig*, GainRecord*);
int RawUnchanged(LibHandle, LibBlock*, UCHAR*, ULONG, ULONG);
void WithOpsNothing(LibHandle, LibBlock*, SensorOps*);
void SetColorMatrix(LibHandle, LibBlock*, LONG);
int KernelNothing(LibHandle, LibBlock*, ULONG, ULONG, UCHAR*, const UCHAR*, ULONG, LONG, LONG);
int MeasureNothing(LibHandle, LibBlock*, GainRecord*, const UCHAR*);
ULONGLONG ProcessFrame(LibHandle, LibBlock*, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, UCHAR*,
                       UCHAR*, LONG, LONG);
NTSTATUS SaveSnapshotNothing(LibHandle, LibBlock*, const UCHAR*, ULONG, ULONG);
void SetWhiteBalancePreset(LibHandle, LibBlock*, SensorOps*, GainRecord*, ULONG);
}  // namespace sensor_defaults
