// The OV7660 pipeline: the VGA compositions with the picture flipped in the library by the
// orientation code, its own raw-to-I420 kernel pair, and a gentler sharpening of upscaled luma.
#include "imaging/kernels/kernels.h"
#include "imaging/pipelines/pipeline.h"
#include "imaging/pipelines/recipes.h"

using namespace kvpipe;

int KV_PipelineOV7660(LibHandle handle, LibBlock* block, LONG /*saturation*/, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    // The I420 kernels this sensor's pictures are tuned for; they stay in the slots until the
    // next library start installs the slots afresh.
    if (ctx->Config->OutFormat == 0 || ctx->Config->OutFormat == 1) {
        ctx->Ops->convertFull = KV_RawToI420Alt;
        ctx->Ops->convertFullFlip = KV_RawToI420AltFlip;
    }
    Composer k(handle, block, raw, out, orientation, true);
    if (!k.Usable() || ClassifyEffect(k.EffectMode()) == Effect::Invalid) return 0;
    const LibConfig* c = k.Config();
    if (c->SensorWidth != 640 || c->SensorHeight != 480) return 0;
    const UpscaleSharpening up{7, 3};
    bool ok = false;
    switch (k.OutW()) {
        case 160: ok = Out160(k, sharpness); break;
        case 176: ok = Out176(k, sharpness, up); break;
        case 320: {
            Buf where;
            ok = HalfFrom(k, 640, 480, sharpness, true, &where);
            break;
        }
        case 352: ok = Out352(k, sharpness, up); break;
        case 640: ok = ScaledFrom(k, 640, 480, sharpness); break;
        default: ok = LargeFromVga(k, sharpness); break;
    }
    return k.Finish(ok);
}
