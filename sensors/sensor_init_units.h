// The per-sensor records, one defined in each sensor's registers.cpp.
#pragma once
#include "sensors/sensor_init.h"

extern const SensorInit kOV7660Init;
extern const SensorInit kOV7670Init;
extern const SensorInit kOV7725Init;
extern const SensorInit kOV9650AInit;
extern const SensorInit kOV9650BInit;
extern const SensorInit kPO1030Init;
extern const SensorInit kS5K4AAFXInit;
extern const SensorInit kS5K83AFXInit;
extern const SensorInit kS5K4B1FX04Init;
extern const SensorInit kSOC360Init;

// Routines one sensor shares with another.
void SleepOV7670(LibHandle handle, LibBlock* block);
