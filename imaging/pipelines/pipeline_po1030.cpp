// The PO1030's full-speed pipeline, from its 320 x 240 sensor frame: 160 x 120 by the half-size
// demosaic, 176 x 144 by the same and the PO1030 scaler, 320 x 240 directly, 352 x 288 through
// the 320 x 240 to 352 x 288 upscaler, 640 x 480 with crop-and-scale.
#include "imaging/pipelines/pipeline.h"
#include "imaging/pipelines/recipes.h"

using namespace kvpipe;

int KV_PipelinePO1030(LibHandle handle, LibBlock* block, LONG /*saturation*/, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation) {
    Composer k(handle, block, raw, out, orientation, true);
    if (!k.Usable() || ClassifyEffect(k.EffectMode()) == Effect::Invalid) return 0;
    const LibConfig* c = k.Config();
    if (c->SensorWidth != 320 || c->SensorHeight != 240) return k.Finish(false);
    bool ok = false;
    Buf where = Buf::Target;
    switch (k.OutW()) {
        case 160: ok = HalfFrom(k, 320, 240, sharpness, true, &where); break;
        case 176:
            if (k.Zoomed()) {
                ok = ScaledFrom(k, 320, 240, sharpness);
            } else {
                ok = HalfFrom(k, 320, 240, sharpness, false, &where) &&
                     (k.Yuy2() ? KV_ScalePO1030Yuy2 : KV_ScalePO1030I420)(block, k.Span(where), k.Span(Buf::Target)) == 1;
            }
            break;
        case 352:
            if (k.Zoomed()) {
                ok = ScaledFrom(k, 320, 240, sharpness);
            } else {
                ok = Produce(k, 320, 240, sharpness, Buf::Work, &where) && k.Up352(where, Buf::Target);
            }
            break;
        case 320:
        case 640: ok = ScaledFrom(k, 320, 240, sharpness); break;
        default: break;
    }
    return k.Finish(ok);
}
