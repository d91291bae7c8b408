// Raw-domain look-up tables: brightness, gamma and the white-balance gains folded into three
// 256-entry tables (RawLutR, RawLut for green, RawLutB) applied to the raw Bayer samples before
// demosaicing, the white-balance step that rebuilds them, and the in-place raw pre-processing
// routines that apply them (the ops table's applyColorTables slot).
#pragma once
#include "imaging/context.h"

// Rebuilds the three raw tables from the tone curve GammaIndex + Gamma, the offsets (each raised
// by BrightOffset) and the gains: RawLut from GainG (>> 8), RawLutR and RawLutB from the
// products WbGainR x GainR and WbGainB x GainB (>> 16). Returns 0 without a context.
int KV_BuildRawLuts(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains,
                    LONG offsetR, LONG offsetG, LONG offsetB, LONG gammaIndex);

// One white-balance step on the gain record's means with the table rebuild. Returns 1 when the
// gains changed (tables rebuilt, AwbPeriod 2), 0 when they did not (AwbPeriod 5) or without a
// context.
int KV_AwbStepLuts(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains,
                   LONG gammaIndex, LONG offsetR, LONG offsetG, LONG offsetB);

// The step of the white-balance ladder for a mean difference d (by magnitude).
ULONG KV_AwbStepFor(LONG difference);

// The tone curve GammaIndex + Gamma selects, limited to the bank.
int KV_ToneCurveIndex(LONG gammaIndex, ULONG gamma);

// In place over the whole raw frame of (width + 8) x (height + 4) samples (width and height the
// sensor size; the margins are included). The buffer must hold that many bytes.
int KV_LutAll(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height);
int KV_LutBayer(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height);
