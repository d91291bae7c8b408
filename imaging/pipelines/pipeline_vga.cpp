// The VGA pipeline: OV7670, OV7725, S5K83AFX, SOC360 and the PO1030 at high speed, all with
// 640 x 480 sensor frames. The sensor carries out every orientation itself (its mirror and flip
// registers), so this pipeline never flips.
#include "imaging/pipelines/pipeline.h"
#include "imaging/pipelines/recipes.h"

using namespace kvpipe;

int KV_PipelineVga(LibHandle handle, LibBlock* block, LONG /*saturation*/, LONG sharpness, std::span<UCHAR> raw,
                   std::span<UCHAR> out, LONG orientation) {
    Composer k(handle, block, raw, out, orientation, false);
    if (!k.Usable() || ClassifyEffect(k.EffectMode()) == Effect::Invalid) return 0;
    const LibConfig* c = k.Config();
    if (c->SensorWidth != 640 || c->SensorHeight != 480) return 0;
    bool ok = false;
    switch (k.OutW()) {
        case 160:
        case 176:
        case 320:
        case 352: ok = SmallFromVga(k, sharpness); break;
        case 640: ok = ScaledFrom(k, 640, 480, sharpness); break;
        default: ok = LargeFromVga(k, sharpness); break;  // 720, 800, 1280 YUY2; 1024 is not made
    }
    return k.Finish(ok);
}
