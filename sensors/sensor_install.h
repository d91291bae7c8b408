// The sensor's operations at DSP start-up and at every library start: the announcement (name,
// standby routine) and the installation (frame routine, raw-table variant, threshold loaders,
// statistics handlers and the sensor frame size for the requested output, then the exposure and
// initialisation operations, and last the sensor's register initialisation).
#pragma once
#include "imaging/context.h"

// DSP start-up after detection: prints the sensor's name, chooses sleepSensor, writes
// StartPreview = 0 and puts the sensor to sleep. Returns 1 (0 without context).
int KV_AnnounceSensor(LibHandle handle, LibBlock* block);

// Library start: the detected sensor's operations into the ops table, its frame size for the
// requested output and its register initialisation. Unrecognised codes and MT9D111 keep the
// defaults (640 x 480, every frame grey).
void InstallSensorOps(LibHandle handle, LibBlock* block);

// The sensor frame a sensor code runs at for the config's OutWidth, OutHeight, BusMode and
// buffer set; false for codes that install nothing.
bool KV_SensorFrameSize(const LibConfig* config, ULONG* width, ULONG* height);
