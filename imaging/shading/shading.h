// Lens shading correction. The lens darkens the corners; with ShadeEnable 1 every full library
// start builds a per-sample gain map (8192 = 1.0) for the raw frame then in force from three
// radial gain curves (17 points each, 1024 = 1.0) read from the registry profile LensType
// selects, and the raw pre-processing multiplies every sample by its gain and, for red and
// blue, by the white-balance gain before the raw tables.
#pragma once
#include <array>

#include "imaging/context.h"

namespace shading {

constexpr size_t kPoints = 17;
using Curve = std::array<ULONG, kPoints>;

// Registry profiles, relative to the services root: LensType 6 the second profile (16 rings),
// 7 none, anything else the default profile (8 rings).
constexpr const char* DefaultProfileKey = "\\Tarnocam\\Default";
constexpr const char* SecondProfileKey = "\\Perlocam\\Q207";
constexpr UCHAR LensSecondProfile = 6;
constexpr UCHAR LensNoProfile = 7;

// The curves a missing registry value leaves in place.
extern const Curve DefaultR, DefaultG, DefaultB;

// Largest registry gain the 16-bit map can hold once scaled to 8192 = 1.0.
constexpr ULONG MaxProfileGain = 65535 / 8;

// Smallest r with r * r >= a.
ULONG CeilSqrt(uint64_t a);

}  // namespace shading

// Reads the profile's 51 registry values (ShadeGainR0 .. ShadeGainB16) under `key` into the
// config record's curves, over the defaults.
void KV_ReadShadeProfile(LibConfig* config, const char* key);

// Builds the map for SensorWidth x SensorHeight (plus margins) by LensType; called by the table
// preparation when ShadeEnable is 1. Returns 1 when a map is in place (LensType 7 and a ring
// width of 0 give gain 1.0 everywhere), 0 without shading, context or memory.
int KV_BuildShadeMap(LibHandle handle, LibBlock* block);

// The raw pre-processing with lens shading (applyColorTables slot): in place over the raw frame
// of (width + 8) x (height + 4) samples. Blue: ShadeLutB[(p x s x WbGainB) >> 21], green:
// RawLut[(p x s) >> 13], red: ShadeLutR[(p x s x WbGainR) >> 21], indexes saturated at 255.
// A frame of another size than the map's is processed with gain 1.0. Returns 0 and does
// nothing when ShadeEnable is not 1, else 1.
int KV_LutShade(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height);
