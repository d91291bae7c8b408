/*
 * Runs the stages a pipeline routine chains, each naming its source and destination by Buf. Span
 * turns a Buf into a view, and most stages refuse when source and destination are the same buffer
 * or a view is too small. Each stage then calls either the ops conversion kernel, chosen by flip_,
 * or the YUY2 or I420 routine, chosen by yuy2_; a stage succeeds only when that callee returns 1.
 * The constructor records the context, format, flip and clamped zoom that all later stages read,
 * and Finish is the closing step.
 */
#include "imaging/pipelines/compose.h"

#include <algorithm>
#include <cstring>

#include "imaging/effects/effects.h"
#include "imaging/kernels/kernels.h"
#include "imaging/pipelines/pipeline.h"
#include "imaging/scale/frame_layout.h"
#include "imaging/tables/rgb.h"

namespace kvpipe {

// Modes 1, 2, 6 and 8 need a pixel's neighbours, 3 and 4 only alter chroma, and 5 inverts the raw
// frame. Mode 7 and anything above 8 are Invalid.
Effect ClassifyEffect(ULONG mode) {
    switch (mode) {
        case 0: return Effect::None;
        case 1:
        case 2:
        case 6:
        case 8: return Effect::Neighbourhood;
        case 3:
        case 4: return Effect::Chroma;
        case 5: return Effect::Negative;
        default: return Effect::Invalid;
    }
}

Composer::Composer(LibHandle handle, LibBlock* block, std::span<UCHAR> raw, std::span<UCHAR> out,
                   LONG orientation, bool flips)
    : handle_(handle), block_(block), raw_(raw), out_(out) {
    // With no context or no WorkFrame, c_ and ops_ stay null and usable_ stays false, so stages
    // that read them must not be called.
    ctx_ = KV_GetContext(handle, block);
    if (!ctx_ || !ctx_->WorkFrame) return;
    c_ = ctx_->Config;
    ops_ = ctx_->Ops;
    work_ = std::span<UCHAR>(ctx_->WorkFrame, ctx_->WorkFrameBytes());
    // Registry-loaded codes may carry any bits: only the two low ones name an orientation.
    flip_ = flips && (orientation & 2) != 0;
    // Only format 3 converts to YUY2. Formats 0 and 1 both convert to I420, and Finish turns
    // format 0 into RGB24 afterwards.
    yuy2_ = c_->OutFormat == 3;
    zoom_ = std::min<ULONG>(c_->Zoom, KV_MaxZoom);
    const size_t need = KV_OutputFrameBytes(c_->OutFormat, c_->OutWidth, c_->OutHeight);
    // Format 2 has no frame size (need is 0), so a stream without a conversion format is never
    // usable.
    usable_ = need != 0 && out.size() >= need && out.data() && raw.data();
}

Bytes Composer::Span(Buf b) const {
    switch (b) {
        case Buf::Raw: return raw_;
        case Buf::Work: return work_;
        case Buf::Target: return out_;
    }
    // Reached only for a value outside the three enumerators; the empty view then fails every size
    // check.
    return {};
}

size_t Composer::PlainBytes(ULONG w, ULONG h) const {
    return yuy2_ ? kvframe::Yuy2Bytes(w, h) : kvframe::I420Bytes(w, h);
}

namespace {
// The kernels read one buffer while writing another, so a stage never works from a buffer into
// itself.
bool Distinct(Buf a, Buf b) { return a != b; }
}  // namespace

bool Composer::Full(Buf src, ULONG w, ULONG h, Buf dst, LONG sharpness) {
    if (!Distinct(src, dst)) return false;
    const Bytes s = Span(src), d = Span(dst);
    const size_t need = KV_KernelOutputBytes(yuy2_ ? KernelOutput::Yuy2 : KernelOutput::I420, w, h);
    if (s.size() < kvframe::RawBytes(w, h) || d.size() < need) return false;
    KV_KernelFn k = flip_ ? ops_->convertFullFlip : ops_->convertFull;
    return k(handle_, block_, w, h, d.data(), s.data(), 0, c_->SatLevel, sharpness) == 1;
}

bool Composer::Padded(Buf src, ULONG w, ULONG h, Buf dst, bool mosaic, LONG sharpness) {
    if (!Distinct(src, dst)) return false;
    const Bytes s = Span(src), d = Span(dst);
    // The mosaic flag reaches the kernel as mode 1, and the same mode sizes the output, because a
    // padded frame's size depends on it.
    const ULONG mode = mosaic ? 1 : 0;
    const size_t need = KV_KernelOutputBytes(yuy2_ ? KernelOutput::PaddedYuy2 : KernelOutput::PaddedI420, w, h, mode);
    if (s.size() < kvframe::RawBytes(w, h) || d.size() < need) return false;
    KV_KernelFn k = flip_ ? ops_->convertPaddedFlip : ops_->convertPadded;
    return k(handle_, block_, w, h, d.data(), s.data(), mode, c_->SatLevel, sharpness) == 1;
}

bool Composer::Half(Buf src, ULONG w, ULONG h, Buf dst, LONG sharpness) {
    if (!Distinct(src, dst)) return false;
    const Bytes s = Span(src), d = Span(dst);
    const size_t need = KV_KernelOutputBytes(yuy2_ ? KernelOutput::Yuy2 : KernelOutput::I420, w, h);
    if (s.size() < kvframe::HalfRgbBytes(w, h) || d.size() < need) return false;
    KV_KernelFn k = flip_ ? ops_->convertHalfFlip : ops_->convertHalf;
    return k(handle_, block_, w, h, d.data(), s.data(), 0, c_->SatLevel, sharpness) == 1;
}

bool Composer::BayerHalf(Buf src, Buf dst, ULONG w, ULONG h) {
    return Distinct(src, dst) && KV_BayerHalf(block_, Span(src), Span(dst), w, h) == 1;
}

bool Composer::HalfDemosaic(Buf src, Buf dst, ULONG w, ULONG h) {
    return Distinct(src, dst) && KV_HalfDemosaic(block_, Span(src), Span(dst), w, h) == 1;
}

bool Composer::EffectFromPadded(Buf src, Buf dst, ULONG w, ULONG h) {
    if (!Distinct(src, dst)) return false;
    const ULONG mode = c_->EffectMode;
    // Effect mode 8 on a YUY2 stream takes the mosaic path; every other mode and format uses the
    // general effect routine from src to dst.
    if (yuy2_ && mode == 8) {
        // The padded YUY2 kernel with its mosaic flag already wrote a plain frame: the mosaic
        // works in place, so the frame is moved to its destination first.
        const size_t n = kvframe::Yuy2Bytes(w, h);
        const Bytes s = Span(src), d = Span(dst);
        if (s.size() < n || d.size() < n) return false;
        std::memcpy(d.data(), s.data(), n);
        return KV_MosaicYuy2(block_, d, w, h) == 1;
    }
    return (yuy2_ ? KV_EffectYuy2 : KV_EffectI420)(block_, mode, Span(src), Span(dst), w, h) == 1;
}

bool Composer::ChromaEffect(Buf frame, ULONG w, ULONG h) {
    // ClassifyEffect sends only modes 3 and 4 here: 3 is sepia and 4 falls to mono.
    const bool sepia = c_->EffectMode == 3;
    if (yuy2_) return (sepia ? KV_SepiaYuy2 : KV_MonoYuy2)(block_, Span(frame), w, h) == 1;
    return (sepia ? KV_SepiaI420 : KV_MonoI420)(block_, Span(frame), w, h) == 1;
}

// Always works in place on the raw frame at the sensor size, whatever the current stage geometry.
bool Composer::Negative() {
    const size_t n = kvframe::RawBytes(c_->SensorWidth, c_->SensorHeight);
    if (raw_.size() < n) return false;
    return KV_NegativeRaw(block_, raw_.first(n)) == 1;
}

bool Composer::Down2(Buf src, Buf dst, ULONG w, ULONG h) {
    if (!Distinct(src, dst)) return false;
    return (yuy2_ ? KV_Down2Yuy2 : KV_Down2I420)(block_, Span(src), Span(dst), w, h) == 1;
}

bool Composer::Up352(Buf src, Buf dst) {
    if (!Distinct(src, dst)) return false;
    return (yuy2_ ? KV_Up352Yuy2 : KV_Up352I420)(block_, Span(src), Span(dst)) == 1;
}

bool Composer::Up1280(Buf src, Buf dst, ULONG height) {
    // These upscalers exist only for YUY2, so on an I420 stream they refuse.
    return yuy2_ && Distinct(src, dst) && KV_Up1280Yuy2(block_, Span(src), Span(dst), height) == 1;
}

bool Composer::Up1600(Buf src, Buf dst) {
    return yuy2_ && Distinct(src, dst) && KV_Up1600Yuy2(block_, Span(src), Span(dst)) == 1;
}

bool Composer::Sharpen(Buf frame, ULONG w, ULONG h, LONG sharpness) {
    return (yuy2_ ? KV_SharpenYuy2 : KV_SharpenI420)(block_, Span(frame), w, h, sharpness) == 1;
}

bool Composer::CropScale(Buf src, ULONG sw, ULONG sh, const CropWindow& window, Buf dst, ULONG ow, ULONG oh) {
    // Reading and writing one buffer would overwrite samples the later lines still read.
    if (!Distinct(src, dst)) return false;
    return (yuy2_ ? KV_CropScaleYuy2 : KV_CropScaleI420)(block_, Span(src), sw, sh, window, Span(dst), ow, oh) == 1;
}

bool Composer::CopyLines(Buf src, Buf dst, ULONG w, ULONG first, ULONG lines) {
    if (!Distinct(src, dst) || !yuy2_) return false;
    // A YUY2 line is 2 bytes per pixel. With w = 640, first = 60 and lines = 480, the source must
    // hold 540 × 1280 bytes, and 614400 bytes are copied.
    const size_t stride = 2 * size_t{w};
    const Bytes s = Span(src), d = Span(dst);
    if (s.size() < (size_t{first} + lines) * stride || d.size() < size_t{lines} * stride) return false;
    std::memcpy(d.data(), s.data() + size_t{first} * stride, size_t{lines} * stride);
    return true;
}

CropWindow Composer::ZoomOn(ULONG sw, ULONG sh, bool centred) const {
    return ZoomOnFor(OutW(), OutH(), sw, sh, centred);
}

// Example: ow = 640, oh = 480 at zoom 256 gives the window 80, 60, 480 × 360. Mapped onto 1280 ×
// 960 that becomes 160, 120, 960 × 720. The 64-bit products keep large coordinates from
// overflowing.
CropWindow Composer::ZoomOnFor(ULONG ow, ULONG oh, ULONG sw, ULONG sh, bool centred) const {
    if (ow == 0 || oh == 0 || sw < 2 || sh < 2) return Whole(sw, sh);
    const CropWindow z = KV_PipelineZoomWindow(ow, oh, zoom_, centred ? 0 : c_->PanX, centred ? 0 : c_->TiltY);
    CropWindow m{static_cast<ULONG>(uint64_t{z.x0} * sw / ow), static_cast<ULONG>(uint64_t{z.y0} * sh / oh),
                 static_cast<ULONG>(uint64_t{z.width} * sw / ow), static_cast<ULONG>(uint64_t{z.height} * sh / oh)};
    m.width = std::max<ULONG>(m.width, 2);
    m.height = std::max<ULONG>(m.height, 2);
    // The window is shifted back inside the frame rather than shrunk, which keeps its 2 × 2
    // minimum size.
    if (m.x0 + m.width > sw) m.x0 = sw - m.width;
    if (m.y0 + m.height > sh) m.y0 = sh - m.height;
    return m;
}

int Composer::Finish(bool produced) {
    if (!produced) return 0;
    const size_t w = OutW(), h = OutH();
    if (c_->OutFormat == 0) {
        // The I420 frame in the output moves to WorkFrame, from where it becomes the bottom-up
        // bitmap in the output.
        const size_t n = kvframe::I420Bytes(w, h);
        if (work_.size() < n) return 0;
        // The I420 source and the RGB24 destination would otherwise be one buffer.
        std::memcpy(work_.data(), out_.data(), n);
        return KV_I420ToRgb24(work_.first(n), out_, c_->OutWidth, c_->OutHeight) == 1 ? 1 : 0;
    }
    if (c_->ColorEnable != 1) {
        if (yuy2_) {
            // In YUY2 every odd byte is chroma, so setting those bytes to 128 leaves only luma.
            for (size_t i = 1; i < 2 * w * h; i += 2) out_[i] = 128;
        } else {
            // I420 chroma follows the w × h luma plane and takes w × h / 2 bytes: at 640 × 480
            // that is 153600 bytes from offset 307200.
            std::memset(out_.data() + w * h, 128, w * h / 2);
        }
    }
    return 1;
}

}  // namespace kvpipe

size_t KV_OutputFrameBytes(ULONG outFormat, ULONG width, ULONG height) {
    const size_t w = width, h = height;
    switch (outFormat) {
        // RGB24 uses 3 bytes per pixel, so 640 × 480 needs 921600 bytes. Format 2 and unknown
        // codes return 0.
        case 0: return w * h * 3;
        case 1: return kvframe::I420Bytes(w, h);
        case 3: return kvframe::Yuy2Bytes(w, h);
        default: return 0;
    }
}

CropWindow KV_PipelineZoomWindow(ULONG outWidth, ULONG outHeight, ULONG zoom, ULONG panX, ULONG tiltY) {
    zoom = std::min<ULONG>(zoom, KV_MaxZoom);
    // The inset on each side is zoom/2048 of the frame: 640 wide at zoom 256 gives dx = 80, so the
    // window is 480 wide.
    const uint64_t dx = (uint64_t{outWidth} * zoom) >> 11;
    const uint64_t dy = (uint64_t{outHeight} * zoom) >> 11;
    // Pan moves the left edge left by panX/320 of the inset: panX 160 gives x0 = 40, and panX 320
    // or more puts the edge at 0. Tilt works the same way over 240.
    const int64_t x0 = static_cast<int64_t>(dx) - static_cast<int64_t>(uint64_t{panX} * dx / 320);
    const int64_t y0 = static_cast<int64_t>(dy) - static_cast<int64_t>(uint64_t{tiltY} * dy / 240);
    return CropWindow{static_cast<ULONG>(x0 < 0 ? 0 : x0), static_cast<ULONG>(y0 < 0 ? 0 : y0),
                      static_cast<ULONG>(outWidth - 2 * dx), static_cast<ULONG>(outHeight - 2 * dy)};
}
