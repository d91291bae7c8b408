// The S5K4AAFX pipeline: 640 x 480 frames for the small outputs, 1280 x 960 reduced 2:1 for
// 640 wide, 1024 x 768 for 720, 800 and 1024, 1280 x OutHeight for 1280, and 1280 x 960
// enlarged 4 to 5 for 1600 x 1200.
#include "imaging/kernels/kernels.h"
#include <algorithm>

#include "imaging/pipelines/pipeline.h"
#include "imaging/pipelines/recipes.h"

using namespace kvpipe;

namespace {

// Only YUY2 is made. The 1280 x 960 picture is enlarged to 1600 x 1200 first, so the zoom window
// is taken on the enlarged frame. With zoom, the enlargement goes to the work buffer Produce left
// free, and crop-and-scale then brings the window back to 1600 x 1200 in the output.
bool Out1600(Composer& k, LONG sharpness) {
    Buf where = Buf::Work;
    if (!k.Yuy2() || !Produce(k, 1280, 960, sharpness, Buf::Work, &where)) return false;
    if (!k.Zoomed()) return k.Up1600(where, Buf::Target);
    const Buf up = Other(where);
    return k.Up1600(where, up) && k.CropScale(up, 1600, 1200, k.ZoomOn(1600, 1200), Buf::Target, 1600, 1200);
}

}  // namespace

int KV_PipelineS5K4AA(LibHandle handle, LibBlock* block, LONG /*saturation*/, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    LibConfig* c = ctx->Config;
    const ULONG ow = c->OutWidth;
    // Chosen by the requested width and format before any other check, so the kernels are
    // installed even when this frame is later dropped.
    if ((ow == 720 || ow == 800) && c->OutFormat == 3) {
        // Its own raw-to-YUY2 pair for the 1024 x 768 frame; it stays until the next start.
        ctx->Ops->convertFull = KV_RawToYuy2Alt;
        ctx->Ops->convertFullFlip = KV_RawToYuy2AltFlip;
    }
    Composer k(handle, block, raw, out, orientation, true);
    if (!k.Usable() || ClassifyEffect(k.EffectMode()) == Effect::Invalid) return 0;
    // The zoom raises sharpness by Zoom x 10 >> 9, with Zoom held at KV_MaxZoom: Zoom 512 adds 10,
    // and 767 adds 14.
    if (k.Zoomed()) sharpness += static_cast<LONG>((std::min<ULONG>(c->Zoom, KV_MaxZoom) * 10) >> 9);
    const ULONG sw = c->SensorWidth, sh = c->SensorHeight;
    const bool vga = sw == 640 && sh == 480;
    bool ok = false;
    switch (ow) {
        case 160:
        case 176:
        case 320:
        case 352: ok = vga && SmallFromVga(k, sharpness); break;
        case 640: {
            Buf where;
            // The 1280 x 960 frame is halved to 640 x 480 by the half-size path; with zoom,
            // HalfFrom converts the whole frame and crop-and-scales it instead.
            ok = sw == 1280 && sh == 960 && HalfFrom(k, sw, sh, sharpness, true, &where);
            break;
        }
        case 720:
        case 800:
        // These widths come only as YUY2, from a 1024 x 768 sensor frame.
        case 1024: ok = k.Yuy2() && sw == 1024 && sh == 768 && ScaledFrom(k, sw, sh, sharpness); break;
        case 1280: ok = k.Yuy2() && sw == 1280 && sh == k.OutH() && ScaledFrom(k, sw, sh, sharpness); break;
        case 1600: ok = sw == 1280 && sh == 960 && k.OutH() == 1200 && Out1600(k, sharpness); break;
        default: break;
    }
    return k.Finish(ok);
}
