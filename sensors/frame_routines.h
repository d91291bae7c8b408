// Every sensor family's processFrame (and the PO1030's full-speed processFrameAlt), each the frame
// routine skeleton over the family's own record (sensors/<sensor>/frame.cpp).
#pragma once
#include "imaging/context.h"

#define KV_DECLARE_PROCESS_FRAME(name)                                                                    \
    ULONGLONG name(LibHandle h, LibBlock* b, LONG brightness, LONG saturation, LONG sharpness, LONG two, \
                   LONG gamma, LONG frequency, LONG preset, ULONG rawSize, UCHAR* raw, UCHAR* out,       \
                   LONG orientation, LONG lowLight)

KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameOV7670);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameOV7660);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameOV9650);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameOV7725);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFramePO1030);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFramePO1030Alt);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameS5K4AAFX);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameS5K83AFX);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameS5K4B1FX04);
KV_DECLARE_PROCESS_FRAME(KV_ProcessFrameSOC360);

#undef KV_DECLARE_PROCESS_FRAME

// The orientation routines (code 0..3: bit 0 mirrors, bit 1 flips), each applying the sensor's
// mounting variant, writing only when the code differs from FlipCode, and arming its settle count.
void KV_OrientOV7670(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientOV7660(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientOV9650(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientOV7725(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientPO1030(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientS5K4AAFX(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientS5K83AFX(LibHandle handle, LibBlock* block, LONG code);
void KV_OrientS5K4B1FX04(LibHandle handle, LibBlock* block, LONG code);
