// Sensor initialisation as the sensor installation reaches it: per sensor code, the operations
// that belong to initialisation (sleepSensor), the register initialisation run last in the
// installation (pins, register lists, tone parameters) and the orientation routine that the
// frame routine calls.
#pragma once
#include "imaging/context.h"

// Orientation code 0..3 (bit 0 mirrors, bit 1 flips), before the mounting variant is applied.
using OpOrient = void (*)(LibHandle handle, LibBlock* block, LONG code);

struct SensorInit {
    ULONG code;
    void (*installOps)(SensorOps* ops);  // fills sleepSensor
    OpPlain initSensor;                  // pins, register lists, tone parameters
    OpOrient orientation;                // null: the sensor has no orientation control
};

// The record for a sensor code; null for MT9D111 and codes without a sensor (the defaults stay).
const SensorInit* FindSensorInit(ULONG sensorType);
