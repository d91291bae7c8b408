// The background routine chosen by SnapItem: 1 watches the snapshot button (bit 6 of bridge
// register 0x8176, 0 while pressed), raises the status value "Snap" and asks for a still; 2
// drives the indicator (bit 4 of the same register). It runs on a system thread of its own,
// started by the DSP start-up and the state restore, and is stopped (and waited for) by the
// state save, a new library initialisation and the uninitialisation, so that no routine
// outlives, or runs beside, what it uses. Passive level only.
#pragma once
#include "imaging/context.h"

inline constexpr USHORT kButtonRegister = 0x8176;  // general-purpose pin levels
inline constexpr UCHAR kButtonBit = 0x40;           // the snapshot button, 0 while pressed
inline constexpr UCHAR kIndicatorBit = 0x10;

void KV_StartButtonRoutine(LibHandle handle, LibBlock* block);
void KV_StartIndicatorRoutine(LibHandle handle, LibBlock* block);
// Starts the routine SnapItem names unless one runs.
void KV_StartSnapRoutine(LibHandle handle, LibBlock* block);
// Asks a running routine to stop (for SnapItem 1 also drops a pending still request) and waits
// until its thread has ended.
void KV_StopSnapRoutine(LibHandle handle, LibBlock* block);

// SnapshotRequest is set by the routine's thread and read and cleared by the frame path.
inline bool KV_SnapshotRequested(LibConfig* c) { return __atomic_load_n(&c->SnapshotRequest, __ATOMIC_ACQUIRE) != 0; }
inline void KV_SetSnapshotRequest(LibConfig* c, ULONG v) { __atomic_store_n(&c->SnapshotRequest, v, __ATOMIC_RELEASE); }
