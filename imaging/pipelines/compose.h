// The building blocks the six pipeline routines compose: one conversion, scaling or effect stage
// each, over three buffers (the raw frame, WorkFrame and the output) with their capacities. A
// stage that cannot run (a geometry it does not serve, a buffer too small) refuses, and the
// pipeline then drops the frame instead of delivering whatever the buffer held.
#pragma once
#include <span>

#include "imaging/context.h"
#include "imaging/scale/scale.h"

namespace kvpipe {

// Picture effects by EffectMode.
enum class Effect { None, Neighbourhood, Chroma, Negative, Invalid };
Effect ClassifyEffect(ULONG mode);

// Which buffer holds a frame between stages.
enum class Buf { Raw, Work, Target };

class Composer {
public:
    // flips: orientation 2 and 3 take the bottom-up kernels (false: the family never flips).
    Composer(LibHandle handle, LibBlock* block, std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation,
             bool flips);

    // False when there is no context, no conversion format, or an output buffer smaller than
    // the frame: nothing may run.
    bool Usable() const { return usable_; }

    LibConfig* Config() const { return c_; }
    bool Yuy2() const { return yuy2_; }
    ULONG OutW() const { return c_->OutWidth; }
    ULONG OutH() const { return c_->OutHeight; }
    bool Zoomed() const { return zoom_ != 0; }
    ULONG EffectMode() const { return c_->EffectMode; }
    Bytes Span(Buf b) const;

    // Bytes of a plain frame of w x h in the conversion layout.
    size_t PlainBytes(ULONG w, ULONG h) const;

    // Conversions from the raw frame (or a half-scaled raw frame) at w x h.
    bool Full(Buf src, ULONG w, ULONG h, Buf dst, LONG sharpness);
    bool Padded(Buf src, ULONG w, ULONG h, Buf dst, bool mosaic, LONG sharpness);
    bool Half(Buf src, ULONG w, ULONG h, Buf dst, LONG sharpness);
    // Raw 2w x 2h to raw w x h, and to half-size RGB w x h.
    bool BayerHalf(Buf src, Buf dst, ULONG w, ULONG h);
    bool HalfDemosaic(Buf src, Buf dst, ULONG w, ULONG h);
    // Neighbourhood effect from a padded frame; chroma effect in place; negative on the raw frame.
    bool EffectFromPadded(Buf src, Buf dst, ULONG w, ULONG h);
    bool ChromaEffect(Buf frame, ULONG w, ULONG h);
    bool Negative();
    // Scalers on plain frames.
    bool Down2(Buf src, Buf dst, ULONG w, ULONG h);
    bool Up352(Buf src, Buf dst);
    bool Up1280(Buf src, Buf dst, ULONG height);
    bool Up1600(Buf src, Buf dst);
    bool Sharpen(Buf frame, ULONG w, ULONG h, LONG sharpness);
    bool CropScale(Buf src, ULONG sw, ULONG sh, const CropWindow& window, Buf dst, ULONG ow, ULONG oh);
    // Copies `lines` lines of a plain frame `w` wide from line `first` of src to the top of dst.
    bool CopyLines(Buf src, Buf dst, ULONG w, ULONG first, ULONG lines);

    // The zoom window of the output mapped onto a sw x sh frame of the same picture (centred:
    // pan and tilt not applied). ZoomOnFor takes the window of an ow x oh picture instead.
    CropWindow ZoomOn(ULONG sw, ULONG sh, bool centred = false) const;
    CropWindow ZoomOnFor(ULONG ow, ULONG oh, ULONG sw, ULONG sh, bool centred = false) const;
    // The zoom window when zoom is set, else the whole frame.
    CropWindow WindowOn(ULONG sw, ULONG sh, bool centred = false) const {
        return Zoomed() ? ZoomOn(sw, sh, centred) : Whole(sw, sh);
    }
    // The whole of a sw x sh frame.
    static CropWindow Whole(ULONG sw, ULONG sh) { return CropWindow{0, 0, sw, sh}; }

    // The last step: grey chroma when colour is off (I420, YUY2), or the RGB conversion of the
    // I420 frame in the output. Returns 1, or 0 when `produced` is false or the step refused.
    int Finish(bool produced);

private:
    LibHandle handle_;
    LibBlock* block_;
    LibContext* ctx_ = nullptr;
    LibConfig* c_ = nullptr;
    SensorOps* ops_ = nullptr;
    std::span<UCHAR> raw_, out_, work_;
    bool flip_ = false;
    bool yuy2_ = false;
    bool usable_ = false;
    ULONG zoom_ = 0;
};

}  // namespace kvpipe
