// The OV9650 pipeline, the reference composition. Its sensor frames are 640 x 480 for every
// output but the 1280-wide ones (1280 x OutHeight): the 720-, 800- and 1024-wide outputs are
// converted at 640 x 480 and scaled with crop-and-scale, since that is the frame the sensor's
// window delivers at those sizes.
#include <algorithm>

#include "imaging/pipelines/pipeline.h"
#include "imaging/pipelines/recipes.h"

using namespace kvpipe;

int KV_PipelineOV9650(LibHandle handle, LibBlock* block, LONG /*saturation*/, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation) {
    Composer k(handle, block, raw, out, orientation, true);
    if (!k.Usable() || ClassifyEffect(k.EffectMode()) == Effect::Invalid) return 0;
    const LibConfig* c = k.Config();
    if (k.Zoomed()) sharpness += static_cast<LONG>(std::min<ULONG>(c->Zoom, KV_MaxZoom) / 50);
    const ULONG sw = c->SensorWidth, sh = c->SensorHeight;
    const bool vga = sw == 640 && sh == 480;
    bool ok = false;
    switch (k.OutW()) {
        case 160:
        case 176:
        case 320:
        case 352: ok = vga && SmallFromVga(k, sharpness); break;
        case 640:
        case 720:
        case 800:
        case 1024: ok = vga && ScaledFrom(k, sw, sh, sharpness); break;
        case 1280: ok = sw == 1280 && sh == k.OutH() && ScaledFrom(k, sw, sh, sharpness); break;
        default: break;
    }
    return k.Finish(ok);
}
