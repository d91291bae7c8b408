// The S5K4B1FX04 pipeline: the whole sensor frame (800 x 600 or 1600 x 1200) is converted at its
// size and crop-and-scale makes every output from it; 1280 x 800 is the middle of a 1280 x 1024
// picture.
#include <algorithm>

#include "imaging/pipelines/pipeline.h"
#include "imaging/pipelines/recipes.h"

using namespace kvpipe;

int KV_PipelineS5K4B1(LibHandle handle, LibBlock* block, LONG /*saturation*/, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation) {
    Composer k(handle, block, raw, out, orientation, true);
    if (!k.Usable() || ClassifyEffect(k.EffectMode()) == Effect::Invalid) return 0;
    const LibConfig* c = k.Config();
    if (k.Zoomed()) sharpness += static_cast<LONG>((std::min<ULONG>(c->Zoom, KV_MaxZoom) * 10) >> 9);
    const ULONG sw = c->SensorWidth, sh = c->SensorHeight;
    if (!((sw == 800 && sh == 600) || (sw == 1600 && sh == 1200))) return k.Finish(false);
    bool ok = false;
    if (k.OutW() == 1280 && k.OutH() == 800) {
        Buf where = Buf::Work;
        ok = k.Yuy2() && Produce(k, sw, sh, sharpness, Buf::Work, &where);
        const Buf scaled = Other(where);
        ok = ok && k.CropScale(where, sw, sh, k.Zoomed() ? k.ZoomOnFor(1280, 1024, sw, sh) : Composer::Whole(sw, sh),
                               scaled, 1280, 1024) &&
             k.CopyLines(scaled, Buf::Target, 1280, 112, 800);
    } else {
        ok = ScaledFrom(k, sw, sh, sharpness);
    }
    return k.Finish(ok);
}
