// The S5K4AAFX window list, which the exposure reset writes again (its timing follows the mains
// frequency).
#pragma once
#include "imaging/context.h"

// Page 2 selected, then the window list for the sensor frame size; a 1280-wide frame of a
// height without a list writes nothing after the page select.
void WriteS5K4AAWindowList(LibHandle handle, const LibConfig* config, ULONG lightFrequency);
