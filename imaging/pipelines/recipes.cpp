/*
 * These routines chain Composer stages over three buffers: the raw frame (reused as scratch once
 * it has been read), the work frame and the output. Stages are joined with && or early returns, so
 * the first stage that refuses ends the recipe with false. The effect class picks the path. The
 * negative is applied to the raw frame before conversion, the chroma effect to a converted frame,
 * and the neighbourhood effects read a padded conversion from one buffer into another. Zoom is
 * done by crop-and-scale as the last scaling stage.
 */
#include "imaging/pipelines/recipes.h"

namespace kvpipe {

// *where starts as want and differs only for a neighbourhood effect asked into Work. Callers that
// follow with crop-and-scale read from *where and may use Other(*where) as free scratch.
bool Produce(Composer& k, ULONG sw, ULONG sh, LONG sharpness, Buf want, Buf* where) {
    *where = want;
    switch (ClassifyEffect(k.EffectMode())) {
        case Effect::None:
            return k.Full(Buf::Raw, sw, sh, want, sharpness);
        case Effect::Negative:
            return k.Negative() && k.Full(Buf::Raw, sw, sh, want, sharpness);
        case Effect::Chroma:
            return k.Full(Buf::Raw, sw, sh, want, sharpness) && k.ChromaEffect(want, sw, sh);
        case Effect::Neighbourhood: {
            // The padded frame goes to WorkFrame; the effect reads it into the wanted buffer, or
            // into the raw frame (no longer needed) when WorkFrame was the one wanted.
            if (want == Buf::Work) *where = Buf::Raw;
            return k.Padded(Buf::Raw, sw, sh, Buf::Work, k.EffectMode() == 8, sharpness) &&
                   k.EffectFromPadded(Buf::Work, *where, sw, sh);
        }
        case Effect::Invalid:
            break;
    }
    return false;
}

// The direct case writes into the output with no extra copy. Otherwise the picture is produced
// into a work buffer and the window from WindowOn, centred when centredZoom is set, is scaled to
// OutW x OutH.
bool ScaledFrom(Composer& k, ULONG sw, ULONG sh, LONG sharpness, bool centredZoom) {
    Buf where = Buf::Target;
    if (sw == k.OutW() && sh == k.OutH() && !k.Zoomed()) return Produce(k, sw, sh, sharpness, Buf::Target, &where);
    return Produce(k, sw, sh, sharpness, Buf::Work, &where) &&
           k.CropScale(where, sw, sh, k.WindowOn(sw, sh, centredZoom), Buf::Target, k.OutW(), k.OutH());
}

// w and h are half the frame: 640 x 480 gives 320 x 240. When final is false, zoom is ignored
// here, because the caller's later stage applies it.
bool HalfFrom(Composer& k, ULONG sw, ULONG sh, LONG sharpness, bool final, Buf* where) {
    const ULONG w = sw / 2, h = sh / 2;
    *where = Buf::Target;
    if (k.Zoomed() && final) return ScaledFrom(k, sw, sh, sharpness);
    switch (ClassifyEffect(k.EffectMode())) {
        case Effect::Negative:
            if (!k.Negative()) return false;
            [[fallthrough]];
        case Effect::None:
            // The half demosaic has moved the picture into Work, so Raw is free to take the
            // result.
            if (!final) *where = Buf::Raw;
            return k.HalfDemosaic(Buf::Raw, Buf::Work, w, h) && k.Half(Buf::Work, w, h, *where, sharpness);
        case Effect::Chroma:
        case Effect::Neighbourhood:
            // Raw holds the padded frame that the effect reads, so the result goes to Work.
            if (!final) *where = Buf::Work;
            return k.BayerHalf(Buf::Raw, Buf::Work, w, h) &&
                   k.Padded(Buf::Work, w, h, Buf::Raw, k.EffectMode() == 8, sharpness) &&
                   k.EffectFromPadded(Buf::Raw, *where, w, h);
        case Effect::Invalid:
            break;
    }
    return false;
}

// A 320 x 240 frame is made from the 640 x 480 raw frame by the Bayer half-scale, then reduced 2:1
// to the output, or crop-and-scaled on its zoom window. frame tracks which buffer holds the 320 x
// 240 picture.
bool Out160(Composer& k, LONG sharpness) {
    constexpr ULONG w = 320, h = 240;
    // The negative works on the raw frame, so it must come before the Bayer half-scale reads it.
    if (ClassifyEffect(k.EffectMode()) == Effect::Negative && !k.Negative()) return false;
    if (!k.BayerHalf(Buf::Raw, Buf::Work, w, h)) return false;
    Buf frame = Buf::Raw;
    switch (ClassifyEffect(k.EffectMode())) {
        case Effect::None:
        case Effect::Negative:
            if (!k.Full(Buf::Work, w, h, Buf::Raw, sharpness)) return false;
            break;
        case Effect::Chroma:
        case Effect::Neighbourhood:
            if (!k.Padded(Buf::Work, w, h, Buf::Raw, k.EffectMode() == 8, sharpness) ||
                !k.EffectFromPadded(Buf::Raw, Buf::Work, w, h))
                return false;
            frame = Buf::Work;
            break;
        case Effect::Invalid:
            return false;
    }
    if (k.Zoomed()) return k.CropScale(frame, w, h, k.ZoomOn(w, h), Buf::Target, k.OutW(), k.OutH());
    return k.Down2(frame, Buf::Target, k.OutW(), k.OutH());
}

// A 320 x 240 frame is made first. Without an effect, crop-and-scale makes the output directly.
// The neighbourhood and chroma effects go through 352 x 288 and are then halved, or
// crop-and-scaled on the zoom window.
bool Out176(Composer& k, LONG sharpness, UpscaleSharpening up) {
    constexpr ULONG w = 320, h = 240;
    if (ClassifyEffect(k.EffectMode()) == Effect::Negative && !k.Negative()) return false;
    if (!k.BayerHalf(Buf::Raw, Buf::Work, w, h)) return false;
    switch (ClassifyEffect(k.EffectMode())) {
        case Effect::None:
        case Effect::Negative:
            return k.Full(Buf::Work, w, h, Buf::Raw, sharpness) &&
                   k.CropScale(Buf::Raw, w, h, k.WindowOn(w, h), Buf::Target, k.OutW(), k.OutH());
        case Effect::Neighbourhood:
            if (!k.Padded(Buf::Work, w, h, Buf::Raw, k.EffectMode() == 8, sharpness) ||
                !k.EffectFromPadded(Buf::Raw, Buf::Work, w, h) || !k.Up352(Buf::Work, Buf::Raw))
                return false;
            if (k.Zoomed()) return k.CropScale(Buf::Raw, 352, 288, k.ZoomOn(352, 288), Buf::Target, k.OutW(), k.OutH());
            return k.Down2(Buf::Raw, Buf::Target, k.OutW(), k.OutH());
        case Effect::Chroma: {
            // Converted without sharpening, upscaled, sharpened, then reduced and coloured.
            if (!k.Full(Buf::Work, w, h, Buf::Raw, 0) || !k.Up352(Buf::Raw, Buf::Work) ||
                !k.Sharpen(Buf::Work, 352, 288, up.Of(sharpness)))
                return false;
            const bool ok = k.Zoomed()
                                ? k.CropScale(Buf::Work, 352, 288, k.ZoomOn(352, 288), Buf::Target, k.OutW(), k.OutH())
                                : k.Down2(Buf::Work, Buf::Target, k.OutW(), k.OutH());
            // The chroma effect is applied last, on the output itself, so it also covers the
            // scaling.
            return ok && k.ChromaEffect(Buf::Target, k.OutW(), k.OutH());
        }
        case Effect::Invalid:
            break;
    }
    return false;
}

// Without an effect, the full 640 x 480 conversion is crop-and-scaled straight to the output. The
// effects go through a 320 x 240 frame and the 352 x 288 upscaler instead.
bool Out352(Composer& k, LONG sharpness, UpscaleSharpening up) {
    constexpr ULONG sw = 640, sh = 480, w = 320, h = 240;
    const Effect e = ClassifyEffect(k.EffectMode());
    switch (e) {
        case Effect::None:
            return k.Full(Buf::Raw, sw, sh, Buf::Work, sharpness) &&
                   k.CropScale(Buf::Work, sw, sh, k.WindowOn(sw, sh), Buf::Target, k.OutW(), k.OutH());
        case Effect::Neighbourhood:
            if (!k.BayerHalf(Buf::Raw, Buf::Work, w, h) ||
                !k.Padded(Buf::Work, w, h, Buf::Raw, k.EffectMode() == 8, sharpness) ||
                !k.EffectFromPadded(Buf::Raw, Buf::Work, w, h))
                return false;
            if (!k.Zoomed()) return k.Up352(Buf::Work, Buf::Target);
            return k.Up352(Buf::Work, Buf::Raw) &&
                   k.CropScale(Buf::Raw, 352, 288, k.ZoomOn(352, 288), Buf::Target, k.OutW(), k.OutH());
        case Effect::Negative:
        case Effect::Chroma: {
            // Converted without sharpening at 320 x 240, upscaled, the upscaled luma sharpened,
            // then the effect (the negative was applied to the raw frame first).
            if (e == Effect::Negative && !k.Negative()) return false;
            if (!k.BayerHalf(Buf::Raw, Buf::Work, w, h) || !k.Full(Buf::Work, w, h, Buf::Raw, 0)) return false;
            // Without zoom the upscale lands in the output itself, so the sharpening and the
            // chroma effect run there.
            const Buf up352 = k.Zoomed() ? Buf::Work : Buf::Target;
            if (!k.Up352(Buf::Raw, up352) || !k.Sharpen(up352, 352, 288, up.Of(sharpness))) return false;
            if (k.Zoomed() && !k.CropScale(Buf::Work, 352, 288, k.ZoomOn(352, 288), Buf::Target, k.OutW(), k.OutH()))
                return false;
            // The negative needs no later stage, because it was applied to the raw frame before
            // conversion.
            return e == Effect::Negative || k.ChromaEffect(Buf::Target, k.OutW(), k.OutH());
        }
        case Effect::Invalid:
            break;
    }
    return false;
}

bool LargeFromVga(Composer& k, LONG sharpness) {
    constexpr ULONG sw = 640, sh = 480;
    // Level 8 becomes 8 x 18 = 144, and 144 >> 4 = 9.
    const LONG raised = (sharpness * 18) >> 4;
    const ULONG ow = k.OutW();
    if (ow == 720 || ow == 800) return k.Yuy2() && ScaledFrom(k, sw, sh, raised);
    if (ow != 1280 || !k.Yuy2()) return false;
    Buf where = Buf::Work;
    if (!Produce(k, sw, sh, raised, Buf::Work, &where)) return false;
    const Buf up = Other(where);
    if (k.OutH() == 800) {
        // The upscaler makes 1280 x 960 (its line map for 800 is the 960 one): the middle 800
        // lines keep the picture's shape.
        if (!k.Up1280(where, up, 960)) return false;
        // The 80 lines at top and bottom are dropped: (960 - 800) / 2 = 80.
        if (!k.Zoomed()) return k.CopyLines(up, Buf::Target, 1280, 80, 800);
        return k.CropScale(up, 1280, 960, k.ZoomOnFor(1280, 800, 1280, 800, true), Buf::Target, ow, 800);
    }
    // Any other height is upscaled straight to the output, or with zoom to the other work buffer
    // and then crop-and-scaled on a centred window.
    if (!k.Zoomed()) return k.Up1280(where, Buf::Target, k.OutH());
    return k.Up1280(where, up, k.OutH()) &&
           k.CropScale(up, 1280, k.OutH(), k.ZoomOn(1280, k.OutH(), true), Buf::Target, ow, k.OutH());
}

// The empty UpscaleSharpening gives level x 1 >> 0, which leaves the level unchanged.
bool SmallFromVga(Composer& k, LONG sharpness) {
    switch (k.OutW()) {
        case 160: return Out160(k, sharpness);
        case 176: return Out176(k, sharpness, {});
        case 320: {
            Buf where;
            return HalfFrom(k, 640, 480, sharpness, true, &where);
        }
        case 352: return Out352(k, sharpness, {});
        default: return false;
    }
}

}  // namespace kvpipe
