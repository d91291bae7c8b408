// The orientation routine of the OmniVision sensors that only mirror (OV7660, OV9650): the
// picture is flipped by the library, the sensor's register 1E only mirrors it.
#pragma once
#include "imaging/context.h"
#include "sensors/register_writers.h"

// Applies the mounting variant (AgcGainType 0 or 4: as is; 3: mirror values swapped; 6: code
// 3 - c; any other: nothing is written), then writes 1E = plain or mirrored unless the code is
// already in force; FlipSettle = 1.
void OrientByMirror(LibHandle handle, LibBlock* block, LONG code, SensorWriter writer, UCHAR plain, UCHAR mirrored);
