// The statistics gate (isStatisticsFrame slot): whether the frame just received may be
// measured. Every sensor's gate refuses a frame before sensor detection has run or whose length
// differs from RawFrameSize, and while one of the settle countdowns (ExposureSettle,
// ClockSettle, FlipSettle) holds a value in the sensor's refused range: the sensor is still
// applying a change of shutter, clock or orientation. A countdown of -1 (idle) or above the
// range lets the frame pass.
#pragma once
#include "imaging/context.h"

// The gate of a sensor code; the default (every frame passes) for a code without one.
OpIsStatisticsFrame KV_StatisticsGateFor(ULONG sensorType);

// The gates, installed by sensor (OV7660 uses the OV7725 gate).
int StatisticsGateOV7670(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGateOV7725(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGateOV9650(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGatePO1030(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGateS5K4AAFX(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGateS5K83AFX(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGateS5K4B1FX04(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
int StatisticsGateSOC360(LibHandle, LibBlock*, LibConfig* config, ULONG frameLength, ULONG, ULONG);
