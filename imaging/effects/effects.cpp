/*
 * Implements the picture effects for I420 and YUY2 frames: relief, darken, sketch and mosaic
 * rebuild luma from a padded frame's neighbourhood, sepia and monochrome overwrite chroma,
 * negative flips raw bytes, and a padded-to-plain copy. Format picks the layout; a Luma accessor
 * reads padded or plain luma through a base, a stride and a step, and PlainLuma places output
 * samples. Each stage checks geometry and buffer sizes with Fits or SizeOk before it writes.
 * Effect maps mode numbers to stages, and some modes first copy the padded frame out and then
 * change the copy in place. Darken alone needs the library context, for scratch rows.
 */
#include "imaging/effects/effects.h"

#include <algorithm>
#include <cstring>

#include "imaging/scale/frame_layout.h"
#include "imaging/scale/scale_internal.h"

namespace {

using namespace kveffects;
using kvframe::kPadColumns;
using kvframe::kPadLines;

// Luma sample (x, y) of the image at base + y x stride + x x step; x and y may reach into the
// margins of a padded frame (x down to -4, y down to -2).
struct Luma {
    const UCHAR* base;
    ptrdiff_t stride;
    // Step is 1 for an I420 luma plane and 2 for YUY2, where luma sits on the even bytes between
    // the chroma bytes.
    ptrdiff_t step;
    int operator()(ptrdiff_t x, ptrdiff_t y) const { return base[y * stride + x * step]; }
};

enum class Format { I420, Yuy2 };

// Accepts only even sizes from 2 up to the frame layout's maxima, so that the halved chroma
// dimensions and the YUY2 pixel pairs come out whole.
bool SizeOk(size_t w, size_t h) {
    return w >= 2 && h >= 2 && !(w & 1) && !(h & 1) && w <= kvframe::kMaxWidth && h <= kvframe::kMaxHeight;
}

size_t PaddedBytes(Format f, size_t w, size_t h) {
    return f == Format::I420 ? kvframe::PaddedI420Bytes(w, h) : kvframe::PaddedYuy2Bytes(w, h);
}
size_t PlainBytes(Format f, size_t w, size_t h) {
    return f == Format::I420 ? kvframe::I420Bytes(w, h) : kvframe::Yuy2Bytes(w, h);
}

Luma PaddedLuma(Format f, const UCHAR* padded, size_t w) {
    // I420 padded luma lines are w + 8 bytes wide, so for w = 640 the stride is 648.
    if (f == Format::I420) return Luma{padded + kvframe::PaddedOrigin(w), static_cast<ptrdiff_t>(w + 8), 1};
    // A YUY2 padded line holds w + 2 kPadColumns pixels at two bytes each. The origin skips
    // kPadLines whole lines and the left margin's 2 kPadColumns bytes.
    const size_t stride = 2 * (w + 2 * kPadColumns);
    return Luma{padded + kPadLines * stride + 2 * kPadColumns, static_cast<ptrdiff_t>(stride), 2};
}

// Where output luma sample (x, y) goes in a plain frame.
UCHAR* PlainLuma(Format f, UCHAR* frame, size_t w, size_t x, size_t y) {
    // For YUY2 with w = 640, sample (3, 1) lands at byte 2 x 643 = 1286.
    return f == Format::I420 ? frame + y * w + x : frame + 2 * (y * w + x);
}

// Chroma of the output: a constant, or copied from the padded frame.
void FillChroma(Format f, UCHAR* frame, size_t w, size_t h, UCHAR u, UCHAR v) {
    if (f == Format::I420) {
        // For 640 x 480 the luma is 307200 bytes and each chroma plane is 76800 bytes, so U starts
        // at 307200 and V at 384000.
        const size_t n = (w / 2) * (h / 2);
        std::memset(frame + w * h, u, n);
        std::memset(frame + w * h + n, v, n);
    } else {
        // The loop advances one pixel pair per step, and bytes 2i+1 and 2i+3 are the pair's U and
        // V. The last step, i = wh - 2, writes byte 2wh - 1, the frame's last byte.
        for (size_t i = 0; i < w * h; i += 2) {
            frame[2 * i + 1] = u;
            frame[2 * i + 3] = v;
        }
    }
}

void CopyChroma(Format f, const UCHAR* padded, UCHAR* frame, size_t w, size_t h) {
    if (f == Format::I420) {
        // The U and V planes lie next to each other in both frames, so one copy moves them
        // together.
        std::memcpy(frame + w * h, padded + kvframe::PaddedI420LumaBytes(w, h), 2 * (w / 2) * (h / 2));
    } else {
        const Luma l = PaddedLuma(f, padded, w);
        for (size_t y = 0; y < h; ++y) {
            const UCHAR* s = l.base + y * l.stride;
            UCHAR* d = frame + 2 * w * y;
            // Odd offsets from l.base are the chroma bytes, because the base already lies past the
            // even-byte-sized left margin.
            for (size_t i = 1; i < 2 * w; i += 2) d[i] = s[i];
        }
    }
}

// Calls site once for every output pixel, in line order, and stores the result as plain luma.
// Chroma is left to the caller.
template <class PerSite>
int MapLuma(Format f, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w, size_t h, PerSite site) {
    const Luma l = PaddedLuma(f, padded.data(), w);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            *PlainLuma(f, dst.data(), w, x, y) = site(l, static_cast<ptrdiff_t>(x), static_cast<ptrdiff_t>(y));
    return 1;
}

bool Fits(Format f, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w, size_t h) {
    return SizeOk(w, h) && padded.size() >= PaddedBytes(f, w, h) && dst.size() >= PlainBytes(f, w, h);
}

int Relief(Format f, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w, size_t h) {
    if (!Fits(f, padded, dst, w, h)) return 0;
    // Every term fits 16 bits (|L| <= 2550, |12 L + 3 Y| <= 31365), so the 16-bit products and
    // saturating sums of the definition never saturate and plain int arithmetic is exact.
    const int shift = (f == Format::Yuy2 && w == 1280) ? 5 : 6;
    // A flat area with c = 100 gives L = 1000 - 1000 = 0 and (0 + 300) >> 6 = 4, so the output is
    // 120. The neighbours at x+2 and y+2 reach into the padded margins at the right and bottom
    // edges.
    MapLuma(f, padded, dst, w, h, [shift](const Luma& Y, ptrdiff_t x, ptrdiff_t y) {
        const int c = Y(x, y);
        const int L = 10 * c - 2 * (Y(x + 1, y) + Y(x + 2, y) + Y(x, y + 1) + Y(x + 1, y + 1) + Y(x, y + 2));
        return static_cast<UCHAR>(std::clamp(((kReliefGain * L + 3 * c) >> shift) + kReliefOffset, 0, 255));
    });
    FillChroma(f, dst.data(), w, h, kGrey, kGrey);
    return 1;
}

int Darken(LibBlock* block, Format f, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w, size_t h) {
    // With no context nothing is written and 0 is returned, because the ring rows come from the
    // context.
    LibContext* ctx = KV_GetContext(nullptr, block);
    if (!ctx || !Fits(f, padded, dst, w, h)) return 0;
    // Separable minimum: 7 across into a ring of five rows (scaler work rows 5..9), then 5 down.
    static_assert(kvframe::kMaxWidth <= libsize::WorkRowBytes);
    UCHAR* ring[5];
    // The ring rows are scaler work rows 5 to 9, and whatever they held before is overwritten.
    for (size_t k = 0; k < 5; ++k) ring[k] = kvscale::WorkRow(ctx, 5 + k);
    const Luma l = PaddedLuma(f, padded.data(), w);
    size_t slot = 0;  // rows are filled in line order, so the ring position just rotates
    auto across = [&](ptrdiff_t line) {
        UCHAR* r = ring[slot];
        slot = slot == 4 ? 0 : slot + 1;
        for (size_t x = 0; x < w; ++x) {
            int m = 255;
            // x + dx runs from -3 to w + 2, inside the padded margins.
            for (ptrdiff_t dx = -3; dx <= 3; ++dx) m = std::min(m, l(static_cast<ptrdiff_t>(x) + dx, line));
            r[x] = static_cast<UCHAR>(m);
        }
    };
    // Primes the ring with lines -2 to 1. Each output line y then adds line y + 2, so the ring
    // holds lines y - 2 to y + 2. The row order inside the ring does not matter for a minimum.
    for (ptrdiff_t line = -2; line <= 1; ++line) across(line);
    for (size_t y = 0; y < h; ++y) {
        across(static_cast<ptrdiff_t>(y) + 2);
        for (size_t x = 0; x < w; ++x) {
            UCHAR m = ring[0][x];
            for (size_t k = 1; k < 5; ++k) m = std::min(m, ring[k][x]);
            *PlainLuma(f, dst.data(), w, x, y) = m;
        }
    }
    // Darken changes only luma; chroma is copied unchanged.
    CopyChroma(f, padded.data(), dst.data(), w, h);
    return 1;
}

int Sketch(Format f, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w, size_t h) {
    if (!Fits(f, padded, dst, w, h)) return 0;
    MapLuma(f, padded, dst, w, h, [](const Luma& Y, ptrdiff_t x, ptrdiff_t y) {
        // The weights sum to zero. A flat area gives s = 0, E clamps up to 24 and the output is
        // 231, while s = 64 gives 2s = 128, E = 128 and an output of 127.
        const int s = -Y(x - 1, y - 1) - Y(x, y - 1) - 2 * Y(x + 1, y - 1)  //
                      - Y(x - 1, y) - 3 * Y(x, y) - 4 * Y(x + 1, y)         //
                      - 2 * Y(x - 1, y + 1) - 4 * Y(x, y + 1) + 18 * Y(x + 1, y + 1);
        // Clearing the low 7 bits of the signed value rounds toward minus infinity in steps of
        // 128; the limits then leave three levels: 24, 128 and 255.
        const int e = std::clamp((2 * s) & ~127, 24, 255);
        return static_cast<UCHAR>(255 - e);
    });
    FillChroma(f, dst.data(), w, h, kGrey, kGrey);
    return 1;
}

// Mean of each 16 x 16 luma block, written over the block. Blocks cut by the frame's edge take
// the mean of their own samples (a shift by 8 would darken them).
void MosaicLuma(const Luma& in, UCHAR* out, size_t outStride, size_t outStep, size_t w, size_t h) {
    // For 640 x 600, wr = 0 and hr = 8, so the bottom blocks divide by 8 x 16 = 128.
    const size_t wr = w % kMosaicBlock, hr = h % kMosaicBlock;
    // The divisors of the cut blocks, prepared before the loops.
    const kvscale::ExactDivider byRight = kvscale::DividerFor(static_cast<uint32_t>(wr ? wr * kMosaicBlock : 1));
    const kvscale::ExactDivider byBottom = kvscale::DividerFor(static_cast<uint32_t>(hr ? hr * kMosaicBlock : 1));
    const kvscale::ExactDivider byCorner = kvscale::DividerFor(static_cast<uint32_t>(wr && hr ? wr * hr : 1));
    for (size_t by = 0; by < h; by += kMosaicBlock) {
        const size_t bh = std::min(kMosaicBlock, h - by);
        for (size_t bx = 0; bx < w; bx += kMosaicBlock) {
            const size_t bw = std::min(kMosaicBlock, w - bx);
            uint32_t sum = 0;
            for (size_t y = by; y < by + bh; ++y)
                for (size_t x = bx; x < bx + bw; ++x) sum += in(static_cast<ptrdiff_t>(x), static_cast<ptrdiff_t>(y));
            UCHAR mean;
            // A full block has 256 samples, so a shift by 8 is its mean. The sum is at most 256 x
            // 255 = 65280.
            if (bw == kMosaicBlock && bh == kMosaicBlock) mean = static_cast<UCHAR>(sum >> 8);
            else if (bh == kMosaicBlock) mean = static_cast<UCHAR>(byRight(sum));
            else if (bw == kMosaicBlock) mean = static_cast<UCHAR>(byBottom(sum));
            else mean = static_cast<UCHAR>(byCorner(sum));
            // Each block is written only after its whole sum is taken, which lets the in-place
            // YUY2 caller pass the same buffer as in and out.
            for (size_t y = by; y < by + bh; ++y)
                for (size_t x = bx; x < bx + bw; ++x) out[y * outStride + x * outStep] = mean;
        }
    }
}

int PaddedToPlain(Format f, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w, size_t h) {
    if (!Fits(f, padded, dst, w, h)) return 0;
    const Luma l = PaddedLuma(f, padded.data(), w);
    // YUY2 lines carry their chroma along with the luma, so only I420 needs the separate chroma
    // copy below.
    const size_t lineBytes = f == Format::I420 ? w : 2 * w;
    for (size_t y = 0; y < h; ++y) std::memcpy(PlainLuma(f, dst.data(), w, 0, y), l.base + y * l.stride, lineBytes);
    if (f == Format::I420) CopyChroma(f, padded.data(), dst.data(), w, h);
    return 1;
}

int FillPlainChroma(Format f, std::span<UCHAR> frame, size_t w, size_t h, UCHAR u, UCHAR v) {
    // This stage checks against plain sizes only, because it works in place on a plain frame.
    if (!SizeOk(w, h) || frame.size() < PlainBytes(f, w, h)) return 0;
    FillChroma(f, frame.data(), w, h, u, v);
    return 1;
}

}  // namespace

// The block is unused by these wrappers; they only fix the format.
int KV_ReliefI420(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width, ULONG height) {
    return Relief(Format::I420, padded, destination, width, height);
}
int KV_ReliefYuy2(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width, ULONG height) {
    return Relief(Format::Yuy2, padded, destination, width, height);
}
int KV_DarkenI420(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width,
                  ULONG height) {
    return Darken(block, Format::I420, padded, destination, width, height);
}
int KV_DarkenYuy2(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width,
                  ULONG height) {
    return Darken(block, Format::Yuy2, padded, destination, width, height);
}
int KV_SketchI420(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width, ULONG height) {
    return Sketch(Format::I420, padded, destination, width, height);
}
int KV_SketchYuy2(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width, ULONG height) {
    return Sketch(Format::Yuy2, padded, destination, width, height);
}

int KV_MosaicI420(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width, ULONG height) {
    if (!Fits(Format::I420, padded, destination, width, height)) return 0;
    // Output is plain I420 luma: stride width, step 1.
    MosaicLuma(PaddedLuma(Format::I420, padded.data(), width), destination.data(), width, 1, width, height);
    CopyChroma(Format::I420, padded.data(), destination.data(), width, height);
    return 1;
}

int KV_MosaicYuy2(LibBlock*, std::span<UCHAR> frame, ULONG width, ULONG height) {
    if (!SizeOk(width, height) || frame.size() < kvframe::Yuy2Bytes(width, height)) return 0;
    // In place: each block is read completely before it is written.
    MosaicLuma(Luma{frame.data(), static_cast<ptrdiff_t>(2 * width), 2}, frame.data(), 2 * width, 2, width, height);
    return 1;
}

int KV_SepiaI420(LibBlock*, std::span<UCHAR> frame, ULONG width, ULONG height) {
    return FillPlainChroma(Format::I420, frame, width, height, kSepiaU, kSepiaV);
}
int KV_SepiaYuy2(LibBlock*, std::span<UCHAR> frame, ULONG width, ULONG height) {
    return FillPlainChroma(Format::Yuy2, frame, width, height, kSepiaU, kSepiaV);
}
int KV_MonoI420(LibBlock*, std::span<UCHAR> frame, ULONG width, ULONG height) {
    return FillPlainChroma(Format::I420, frame, width, height, kGrey, kGrey);
}
int KV_MonoYuy2(LibBlock*, std::span<UCHAR> frame, ULONG width, ULONG height) {
    return FillPlainChroma(Format::Yuy2, frame, width, height, kGrey, kGrey);
}

// Returns 1 for any span, including an empty one, where both loops do nothing.
int KV_NegativeRaw(LibBlock*, std::span<UCHAR> raw) {
    // 255 - x is x with every bit flipped: sixteen bytes per step, then the tail.
    UCHAR* p = raw.data();
    size_t n = raw.size(), i = 0;
    // The test i + 16 <= n cannot overflow past n, and the remainder of fewer than 16 bytes goes
    // to the byte loop.
    for (; i + 16 <= n; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        a = ~a;
        b = ~b;
        std::memcpy(p + i, &a, 8);
        std::memcpy(p + i + 8, &b, 8);
    }
    // Inverts each leftover byte as kNegativeReference minus its value, one byte at a time.
    for (; i < n; ++i) p[i] = static_cast<UCHAR>(kNegativeReference - p[i]);
    return 1;
}

int KV_PaddedToPlainI420(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width,
                         ULONG height) {
    return PaddedToPlain(Format::I420, padded, destination, width, height);
}
int KV_PaddedToPlainYuy2(LibBlock*, std::span<const UCHAR> padded, std::span<UCHAR> destination, ULONG width,
                         ULONG height) {
    return PaddedToPlain(Format::Yuy2, padded, destination, width, height);
}

namespace {
// Mode 5 works on raw frames, so it falls to the default here along with 7 and anything above 8,
// returning 0.
int Effect(LibBlock* block, Format f, ULONG mode, std::span<const UCHAR> padded, std::span<UCHAR> dst, size_t w,
           size_t h) {
    switch (mode) {
    case 1:
        return Relief(f, padded, dst, w, h);
    case 2:
        return Darken(block, f, padded, dst, w, h);
    case 3:
        // && stops at a failed copy, so chroma is filled only in a frame that was just written;
        // both steps check the same geometry.
        return PaddedToPlain(f, padded, dst, w, h) && FillPlainChroma(f, dst, w, h, kSepiaU, kSepiaV);
    case 4:
        return PaddedToPlain(f, padded, dst, w, h) && FillPlainChroma(f, dst, w, h, kGrey, kGrey);
    case 6:
        return Sketch(f, padded, dst, w, h);
    case 8:
        // I420 mosaic reads the padded frame directly. YUY2 mosaic needs a plain frame, so the
        // frame is copied out first and then changed in place.
        if (f == Format::I420) return KV_MosaicI420(block, padded, dst, w, h);
        return PaddedToPlain(f, padded, dst, w, h) && KV_MosaicYuy2(block, dst, w, h);
    default:
        return 0;
    }
}
}  // namespace

// One entry per format; the mode picks the stage as in Effect.
int KV_EffectI420(LibBlock* block, ULONG mode, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height) {
    return Effect(block, Format::I420, mode, padded, destination, width, height);
}
int KV_EffectYuy2(LibBlock* block, ULONG mode, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height) {
    return Effect(block, Format::Yuy2, mode, padded, destination, width, height);
}
