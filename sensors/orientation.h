// The orientation routines the sensor families share (code 0..3: bit 0 mirrors, bit 1 flips).
#pragma once
#include "imaging/context.h"

// Puts orientation code 0..3 into the sensor's registers.
using OrientationWrites = void (*)(LibHandle handle, LONG code);

// For a sensor that turns the picture with its own registers: the code is turned for AgcGainType
// 6 and nothing is written when it equals FlipCode; otherwise the sensor's writes, the new
// FlipCode, and two frames on the settle countdown `settle` (FlipSettle, or for S5K83AFX the
// clock's).
void KV_OrientBy(LibHandle handle, LibBlock* block, LONG code, OrientationWrites writes, LONG LibConfig::*settle);

// Shared by OV7660 and OV9650: register 1E mirrors; the mounting variant (AgcGainType) keeps the
// code (0, 4), swaps the two values (3), turns the code (6) or leaves the sensor alone (others).
void KV_OrientOmniMirror(LibHandle handle, LibBlock* block, LONG code, UCHAR bus, UCHAR plain, UCHAR mirrored,
                         LONG settle);
