// The S5K83AFX page-5 timing list, which the exposure reset writes again (its line timing
// follows the mains frequency).
#pragma once
#include "imaging/context.h"

// Page 5 selected, then the window and line-timing registers for `lightFrequency`.
void WriteS5K83TimingList(LibHandle handle, ULONG lightFrequency);
