// The conversion kernels' internal view of one call: where the source lines are, where each
// output line goes, and which rows hold the state in flight. The entry points build it from the
// library context; the three implementations (portable, SSE2, AVX2) only see this view, so the
// same view gives the same bytes whichever implementation runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imaging/kernels/kernel_constants.h"
#include "platform/types.h"

namespace kernels {

enum class Source : uint8_t { Raw, HalfRgb };
enum class Layout : uint8_t { I420, Yuy2 };

// What one kernel pair does (both members of a pair share it; the flip lives in the line tables).
struct PairShape {
    Source source;
    Layout layout;
    bool secondGreenPass;
    bool sharpen;
    bool padded;
};

struct KernelView {
    PairShape shape;
    int w = 0;  // image width, a multiple of 16
    int h = 0;  // image height, even
    // Raw source: rawLine[L] for buffer lines L = -1 .. h + 4; lines -1 and h + 4 lie outside
    // the buffer and point at lines 1 and h + 2 (mirror about the first and last line).
    // Half-size RGB: rawLine[r] for image lines r = 0 .. h - 1, each w red, w green, w blue.
    const UCHAR* const* rawLine = nullptr;
    // Output luma line of image line r (flipped kernels point these bottom-up). I420: w bytes of
    // luma; YUY2: 2w bytes of packed pixels.
    UCHAR* const* yLine = nullptr;
    // I420 chroma line j (image lines 2j, 2j + 1), w / 2 bytes each.
    UCHAR* const* uLine = nullptr;
    UCHAR* const* vLine = nullptr;
    // Padded layouts: the whole output luma area (h + 4 lines of stride bytes, image at line 2,
    // column 4) whose margins are filled by mirroring after the conversion.
    UCHAR* padBase = nullptr;
    ptrdiff_t padStride = 0;
    // Work rows. greenRow[L % 5] and flagRow[L % 5]: green and flatness flag of buffer line L for
    // every column of the line (w + 8 bytes). lumaRing[(r + 6) % 6]: unsharpened luma of image
    // line r, entry x + 2 for column x, x = -2 .. w + 1. chromaRow[r % 4]: YUY2 chroma bytes of
    // image line r (U at even, V at odd columns), w bytes.
    UCHAR* greenRow[5] = {};
    UCHAR* flagRow[5] = {};
    int16_t* lumaRing[6] = {};
    UCHAR* chromaRow[4] = {};
    // Vector implementations' work areas, one per line in flight, each kPlaneStride entries
    // per part so that every part sits at a fixed distance from the line's base:
    // lineSlot[(L + 6) % 6] holds, for buffer line L, the even columns (entry i = column 2i),
    // the odd columns (entry i = column 2i + 1), the green interpolated at its red or blue sites
    // and their flatness as a lane mask (all ones when flat), indexed like the plane those
    // sites lie in. lumaSlot[(r + 6) % 6] holds the unsharpened luma of image line r: even
    // columns (entry j = column 2j), then the odd ones (column 2j + 1), j = -1 .. w / 2.
    // Null when the context has no room for them; the vector code then runs the reference.
    int16_t* lineSlot[6] = {};
    int16_t* lumaSlot[6] = {};
    const KernelConstants* k = nullptr;
};

// Distance between the parts of a work area: a whole line of the widest frame, and not a
// multiple of 4 KiB in bytes, so that parts do not share cache sets.
constexpr int kPlaneStride = 2208;
constexpr int kLineSlotParts = 4, kLumaSlotParts = 2;
// The context work rows the vector code may use (the scalers own the rest).
constexpr size_t kKernelWorkRows = 48;

// Implementations. Each converts the whole frame described by the view.
void RunPortable(const KernelView& v);
#if defined(__x86_64__) || defined(__i386__)
void RunSse2(const KernelView& v);
void RunAvx2(const KernelView& v);
bool CpuHasAvx2();
#endif

// ---------------------------------------------------------------------------------------------
// Pieces every implementation shares: the single margin sites, the line extensions and the
// padded margins are a few samples per line and run as plain code everywhere.

inline int RoundAvg(int a, int b) { return (a + b + 1) >> 1; }
inline int Clamp255(int x) { return x < 0 ? 0 : x > 255 ? 255 : x; }
inline int Sat16(int x) { return x < -32768 ? -32768 : x > 32767 ? 32767 : x; }

// Green at a red or blue site of buffer line L, column x, by the edge-directed rule with
// threshold T_g and rounding averages. Returns the green; *flag receives the flatness flag.
inline int GreenAtSite(const KernelView& v, int L, int x, int* flag) {
    const UCHAR* m2 = v.rawLine[L - 2];
    const UCHAR* m1 = v.rawLine[L - 1];
    const UCHAR* r0 = v.rawLine[L];
    const UCHAR* p1 = v.rawLine[L + 1];
    const UCHAR* p2 = v.rawLine[L + 2];
    const int c = r0[x];
    const int gu = m1[x], gd = p1[x], gl = r0[x - 1], gr = r0[x + 1];
    const int du = gu - gd, dl = gl - gr;
    const int ev = c - RoundAvg(m2[x], p2[x]), eh = c - RoundAvg(r0[x - 2], r0[x + 2]);
    const int dV = (du < 0 ? -du : du) + (ev < 0 ? -ev : ev);
    const int dH = (dl < 0 ? -dl : dl) + (eh < 0 ? -eh : eh);
    const int tg = v.k->greenThreshold[0];
    if (dV < tg && dH < tg) {
        *flag = 1;
        return RoundAvg(RoundAvg(gu, gd), RoundAvg(gl, gr));
    }
    *flag = 0;
    return dH < dV ? RoundAvg(gl, gr) : RoundAvg(gu, gd);
}

// The margin site in front of the first block of a line: threshold 20, truncating averages,
// gradients from the absolute-difference table.
inline int GreenAtMarginSite(const KernelView& v, int L, int x, int* flag) {
    const UCHAR* m2 = v.rawLine[L - 2];
    const UCHAR* m1 = v.rawLine[L - 1];
    const UCHAR* r0 = v.rawLine[L];
    const UCHAR* p1 = v.rawLine[L + 1];
    const UCHAR* p2 = v.rawLine[L + 2];
    const UCHAR* ad = kAbsDiff.data() + 512;
    const int c = r0[x];
    const int gu = m1[x], gd = p1[x], gl = r0[x - 1], gr = r0[x + 1];
    const int dV = ad[gu - gd] + ad[c - ((m2[x] + p2[x]) >> 1)];
    const int dH = ad[gl - gr] + ad[c - ((r0[x - 2] + r0[x + 2]) >> 1)];
    if (dV < 20 && dH < 20) {
        *flag = 1;
        return (gu + gd + gl + gr) >> 2;
    }
    *flag = 0;
    return dH < dV ? (gl + gr) >> 1 : (gu + gd) >> 1;
}

// The two single sites of buffer line L outside the blocks: column 3 on green-red lines with the
// margin rule, column w + 4 on blue-green lines with the block rule. The blocks fill the red and
// blue sites of columns 4 .. w + 3. Only red and blue sites of the green and flag rows are ever
// read; the rest of each row stays as ClearGreenRows left it.
inline void BeginGreenLine(const KernelView& v, int L) {
    UCHAR* g = v.greenRow[L % 5];
    UCHAR* f = v.flagRow[L % 5];
    int flag = 0;
    if (L & 1) {
        g[3] = static_cast<UCHAR>(GreenAtMarginSite(v, L, 3, &flag));
        f[3] = static_cast<UCHAR>(flag);
    } else {
        g[v.w + 4] = static_cast<UCHAR>(GreenAtSite(v, L, v.w + 4, &flag));
        f[v.w + 4] = static_cast<UCHAR>(flag);
    }
}

// Once per frame: the green and flag rows start cleared, so that no byte the blocks load (even
// in lanes they then discard) is undefined.
inline void ClearGreenRows(const KernelView& v) {
    for (int i = 0; i < 5; ++i) {
        std::memset(v.greenRow[i], 0, static_cast<size_t>(v.w) + 8);
        std::memset(v.flagRow[i], 0, static_cast<size_t>(v.w) + 8);
    }
}

inline int16_t* RingLine(const KernelView& v, int r) { return v.lumaRing[(r + 6) % 6]; }

// Extends a fresh luma line by two mirrored samples on each side.
inline void ExtendLumaLine(const KernelView& v, int r) {
    int16_t* y = RingLine(v, r) + 2;
    const int w = v.w;
    y[-2] = y[2];
    y[-1] = y[1];
    y[w] = y[w - 2];
    y[w + 1] = y[w - 3];
}

// The two luma lines above the first image line mirror image lines 2 and 1.
inline void MirrorTopLumaLines(const KernelView& v) {
    const int n = v.w + 4;
    const int16_t* a = RingLine(v, 2);
    const int16_t* b = RingLine(v, 1);
    int16_t* ta = RingLine(v, -2);
    int16_t* tb = RingLine(v, -1);
    for (int i = 0; i < n; ++i) {
        ta[i] = a[i];
        tb[i] = b[i];
    }
}

// Fills the margins of a padded output by mirroring about the first and last image sample of
// each line and about the first and last image line, so that the effects reading around a site
// never see undefined bytes. YUY2: luma per pixel, chroma per pixel pair.
void FillPaddedMargins(const KernelView& v);

// Runs the per-line steps that do not depend on the implementation, in the order the walkers
// need them; `Impl` supplies the block loops.
template <class Impl>
void WalkFrame(const KernelView& v) {
    const int h = v.h;
    if (v.shape.source == Source::Raw) {
        Impl::BeginRaw(v);
        Impl::GreenLine(v, 1);
        Impl::GreenLine(v, 2);
    }
    for (int r = 0; r < h; r += 2) {
        if (v.shape.source == Source::Raw) {
            Impl::GreenLine(v, r + 3);
            Impl::GreenLine(v, r + 4);
        }
        Impl::ColourPair(v, r);
        if (!v.shape.sharpen) continue;
        Impl::ExtendLuma(v, r);
        Impl::ExtendLuma(v, r + 1);
        if (r == 2) Impl::MirrorTopLuma(v);
        if (r >= 2) {
            Impl::SharpenLinePair(v, r - 2);
        }
    }
    if (v.shape.sharpen) {
        // Sharpening trails by two lines; the last two go out as they are.
        Impl::LumaLine(v, h - 2, false);
        Impl::LumaLine(v, h - 1, false);
    }
    if (v.padBase) FillPaddedMargins(v);
}

}  // namespace kernels
