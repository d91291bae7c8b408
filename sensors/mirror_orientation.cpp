/*
 * Writes only the mirror bit of register 1E through the caller's writer, after the mounting
 * variant in AgcGainType has adjusted the code; FlipCode keeps the adjusted code, so a repeated
 * code writes nothing.
 */
#include "sensors/mirror_orientation.h"

#include "sensors/omnivision_registers.h"

void OrientByMirror(LibHandle handle, LibBlock* block, LONG code, SensorWriter writer, UCHAR plain, UCHAR mirrored) {
    LibConfig* c = KV_GetConfig(handle, block);
    const SensorOps* ops = KV_GetOps(handle, block);
    if (!c || !ops) return;
    code &= 3;
    bool swapped = false;
    switch (ops->AgcGainType) {
    case 0:
    case 4: break;
    case 3: swapped = true; break;
    case 6: code = 3 - code; break;
    default: return;  // other mounting variants leave the sensor as it is
    }
    if (code == c->FlipCode) return;
    // Mirror is bit 0 exclusive-or the swap, e.g. variant 3 with code 1 writes plain.
    const bool mirror = ((code & 1) != 0) != swapped;
    writer(handle, ov_reg::Mvfp, mirror ? mirrored : plain);
    c->FlipCode = code;
    c->FlipSettle = 1;
}
