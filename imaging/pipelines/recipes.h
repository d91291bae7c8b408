// The compositions the pipeline routines share: how one output size is made from one sensor
// frame, with or without an effect or zoom. Each returns false when a stage refused (the frame
// is then dropped).
#pragma once
#include "imaging/pipelines/compose.h"

namespace kvpipe {

// Family-specific strength of the sharpening of upscaled luma: level x num >> shift.
struct UpscaleSharpening {
    LONG num = 1;
    int shift = 0;
    LONG Of(LONG level) const { return (level * num) >> shift; }
};

// The picture of the whole sw x sh raw frame with the effect applied, as a plain frame in `want`
// (Work or Target) or, for the neighbourhood effects, wherever the effect put it; *where names it.
bool Produce(Composer& k, ULONG sw, ULONG sh, LONG sharpness, Buf want, Buf* where);

// The whole sw x sh frame (or the zoom window of it) scaled to the output with crop-and-scale;
// straight into the output when the sizes agree and there is no zoom.
bool ScaledFrom(Composer& k, ULONG sw, ULONG sh, LONG sharpness, bool centredZoom = false);

// An output of half the frame's size (sw = 2 x output width): half-size demosaic and convertHalf,
// with an effect the Bayer half-scale, the padded conversion and the effect; with zoom the full
// conversion and crop-and-scale. final: the result goes to the output; otherwise (a further stage
// follows, zoom not applied) to a work buffer named in *where.
bool HalfFrom(Composer& k, ULONG sw, ULONG sh, LONG sharpness, bool final, Buf* where);

// 160 x 120, 176 x 144 and 352 x 288 outputs from a 640 x 480 frame.
bool Out160(Composer& k, LONG sharpness);
bool Out176(Composer& k, LONG sharpness, UpscaleSharpening up);
bool Out352(Composer& k, LONG sharpness, UpscaleSharpening up);

// The small outputs of a 640 x 480 frame by the output width: 160 x 120, 176 x 144, the half-size
// 320 x 240 and 352 x 288, with the plain upscale sharpening. False for any other width.
bool SmallFromVga(Composer& k, LONG sharpness);

// The large YUY2 outputs of the VGA sensors from a 640 x 480 frame: 1280 wide through the
// 640 x 480 to 1280 x OutHeight upscaler (zoom centred), 720 and 800 wide with crop-and-scale.
// The sharpness level is raised to level x 18 >> 4. False for any other width.
bool LargeFromVga(Composer& k, LONG sharpness);

// The other buffer of a pair of work buffers.
inline Buf Other(Buf b) { return b == Buf::Work ? Buf::Raw : Buf::Work; }

}  // namespace kvpipe
