// Pin sequences that several sensors share.
#pragma once
#include "imaging/context.h"

// The OmniVision power-up pins: direction P (0x15 when SnapItem is 2, else 0x05), level 0,
// mode 06, pull 00.
void PowerPinsA(LibHandle handle, const LibConfig* config);
