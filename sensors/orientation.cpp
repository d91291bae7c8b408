/*
 * Two shared orientation routines. Both mask the code to 0..3, turn it to 3 - code for AgcGainType
 * 6, and write nothing when the result already equals FlipCode. KV_OrientBy hands the code to a
 * sensor's own writer and sets the settle countdown chosen by the member pointer to 2;
 * KV_OrientOmniMirror writes only register 1E on the given bus, with the caller's settle count.
 */
#include "sensors/orientation.h"

#include "sensors/frame_routine.h"
#include "sensors/omnivision_registers.h"

void KV_OrientBy(LibHandle handle, LibBlock* block, LONG code, OrientationWrites writes, LONG LibConfig::*settle) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    code &= 3;
    if (ctx->Ops->AgcGainType == 6) code = 3 - code;
    if (code == c->FlipCode) return;
    writes(handle, code);
    c->FlipCode = code;
    // The member pointer lets one sensor arm its clock countdown instead of FlipSettle.
    SettleStore(c->*settle, 2);
}

void KV_OrientOmniMirror(LibHandle handle, LibBlock* block, LONG code, UCHAR bus, UCHAR plain, UCHAR mirrored,
                         LONG settle) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    const ULONG agc = ctx->Ops->AgcGainType;
    code &= 3;
    if (agc == 6) code = 3 - code;
    // Other variants return before FlipCode changes, so a later supported variant still writes.
    if (agc != 0 && agc != 3 && agc != 4 && agc != 6) return;
    if (code == c->FlipCode) return;
    bool mirror = (code & 1) != 0;
    if (agc == 3) mirror = !mirror;
    WriteSensorRegister8(handle, bus, ov_vga_reg::Mvfp, mirror ? mirrored : plain);
    c->FlipCode = code;
    SettleStore(c->FlipSettle, settle);
}
