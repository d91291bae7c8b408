// The bridge's capture window: which rows and columns of the sensor's output the bridge takes
// into a frame, chosen by sensor code and sensor frame size.
#pragma once
#include <array>

#include "imaging/context.h"

struct CaptureWindow {
    std::array<UCHAR, 8> rows;  // first row (big-endian), 0, 0, end row (big-endian), 0, 0
    std::array<UCHAR, 4> cols;  // first column, end column (big-endian)
};

// The window for a sensor code, bus mode and sensor frame size.
const CaptureWindow& CaptureWindowFor(ULONG sensorType, ULONG busMode, ULONG sensorWidth, ULONG sensorHeight);

// Clock and interface set-up, then the row and column bytes through the window registers.
// The library start runs it when BusMode is 1 or 2.
void ProgramCaptureWindow(LibHandle handle, LibBlock* block);
