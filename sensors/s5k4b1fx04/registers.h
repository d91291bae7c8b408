// The S5K4B1FX04 timing list, which the exposure reset writes again (register 23 follows the
// mains frequency).
#pragma once
#include "imaging/context.h"

// Registers 20..23: the line timing for the sensor frame width and the mains frequency.
void WriteS5K4B1TimingList(LibHandle handle, const LibConfig* config, ULONG lightFrequency);
