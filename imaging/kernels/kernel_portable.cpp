// The portable implementation: plain C++ over blocks of eight sites. It is the reference the
// vector implementations must match byte for byte, so it spells every rounding and saturation
// out one site at a time.
#include "imaging/kernels/kernel_engine.h"
#include "imaging/kernels/sharpen.h"

namespace kernels {
namespace {

constexpr int kBlock = 8;

struct Rgb {
    int r, g, b;
};

// Colour at a green site from its two nearest samples of that colour and their greens.
inline int FromPair(int c1, int c2, int g, int g1, int g2) {
    return Clamp255(RoundAvg(c1, c2) + g - RoundAvg(g1, g2));
}

// Colour at a red or blue site from the four diagonal samples of the other colour: the sums
// cannot overflow 16 bits and the subtraction stops at zero before the clamp to 255.
inline int FromDiagonals(int g, int c4, int g4) {
    int t = g + (c4 >> 2) - (g4 >> 2);
    return Clamp255(t < 0 ? 0 : t);
}

Rgb RawSite(const KernelView& v, int L, int x) {
    const UCHAR* rm = v.rawLine[L - 1];
    const UCHAR* r0 = v.rawLine[L];
    const UCHAR* rp = v.rawLine[L + 1];
    const UCHAR* gm = v.greenRow[(L - 1) % 5];
    const UCHAR* g0 = v.greenRow[L % 5];
    const UCHAR* gp = v.greenRow[(L + 1) % 5];
    const bool evenLine = (L & 1) == 0;
    const bool colourSite = ((x & 1) == 0) == evenLine;  // blue on even lines, red on odd
    if (colourSite) {
        const int own = r0[x];
        const int g = g0[x];
        const int c4 = rm[x - 1] + rm[x + 1] + rp[x - 1] + rp[x + 1];
        const int g4 = gm[x - 1] + gm[x + 1] + gp[x - 1] + gp[x + 1];
        const int other = FromDiagonals(g, c4, g4);
        return evenLine ? Rgb{other, g, own} : Rgb{own, g, other};
    }
    int g = r0[x];
    if (v.shape.secondGreenPass) {
        const UCHAR* fm = v.flagRow[(L - 1) % 5];
        const UCHAR* f0 = v.flagRow[L % 5];
        const UCHAR* fp = v.flagRow[(L + 1) % 5];
        if (f0[x - 1] + f0[x + 1] + fm[x] + fp[x] > 3) g = (g0[x - 1] + g0[x + 1] + gm[x] + gp[x]) >> 2;
    }
    const int along = FromPair(r0[x - 1], r0[x + 1], g, g0[x - 1], g0[x + 1]);
    const int across = FromPair(rm[x], rp[x], g, gm[x], gp[x]);
    return evenLine ? Rgb{across, g, along} : Rgb{along, g, across};
}

// One row of the colour matrix on a site: each colour widened and shifted left by 7, the high
// half of each product, saturating 16-bit sums in the order R, G, B. Result at scale 4.
inline int MatrixRow(const Rgb& c, const std::array<Vector16, 3>& m) {
    auto mulhi = [](int a, int k) { return (a * k) >> 16; };
    int s = Sat16(mulhi(c.r << 7, m[0][0]) + mulhi(c.g << 7, m[1][0]));
    return Sat16(s + mulhi(c.b << 7, m[2][0]));
}

inline int LumaOf(const Rgb& c, const KernelConstants& k) { return Clamp255(MatrixRow(c, k.matrixY) >> 2); }

// Chroma bytes. The shifts round up (ceiling) rather than down: the products above already
// round down, and with two downward roundings a grey site would come out one step below 128.
inline UCHAR ChromaByte(int scale4) {
    int q = Sat16(scale4 + 3) >> 2;
    q = q < -128 ? -128 : q > 127 ? 127 : q;
    return static_cast<UCHAR>(q + 128);
}
// a, b: the pair on the first line; c, d: the pair below. Pair sums first, then the lines.
inline UCHAR ChromaByte2x2(int a, int b, int c, int d) {
    int s = Sat16(Sat16(a + b) + Sat16(c + d));
    int q = Sat16(s + 15) >> 4;
    q = q < -128 ? -128 : q > 127 ? 127 : q;
    return static_cast<UCHAR>(q + 128);
}

struct Portable {
    static void BeginRaw(const KernelView& v) { ClearGreenRows(v); }
    static void ExtendLuma(const KernelView& v, int r) { ExtendLumaLine(v, r); }
    static void MirrorTopLuma(const KernelView& v) { MirrorTopLumaLines(v); }
    static void GreenLine(const KernelView& v, int L) {
        BeginGreenLine(v, L);
        UCHAR* g = v.greenRow[L % 5];
        UCHAR* f = v.flagRow[L % 5];
        const int first = 4 + (L & 1);  // first red or blue column of the blocks
        for (int x0 = 4; x0 < v.w + 4; x0 += kBlock) {
            for (int x = x0 + (first - 4); x < x0 + kBlock; x += 2) {
                int flag = 0;
                g[x] = static_cast<UCHAR>(GreenAtSite(v, L, x, &flag));
                f[x] = static_cast<UCHAR>(flag);
            }
        }
    }

    static void ColourPair(const KernelView& v, int r) {
        const KernelConstants& k = *v.k;
        const int w = v.w;
        for (int x0 = 0; x0 < w; x0 += kBlock) {
            Rgb c[2][kBlock];
            for (int line = 0; line < 2; ++line) {
                for (int i = 0; i < kBlock; ++i) {
                    const int x = x0 + i;
                    if (v.shape.source == Source::Raw) {
                        c[line][i] = RawSite(v, r + line + 2, x + 4);
                    } else {
                        const UCHAR* s = v.rawLine[r + line];
                        c[line][i] = Rgb{s[x], s[w + x], s[2 * w + x]};
                    }
                }
            }
            int y[2][kBlock], u[2][kBlock], vv[2][kBlock];
            for (int line = 0; line < 2; ++line) {
                for (int i = 0; i < kBlock; ++i) {
                    y[line][i] = LumaOf(c[line][i], k);
                    u[line][i] = MatrixRow(c[line][i], k.matrixU);
                    vv[line][i] = MatrixRow(c[line][i], k.matrixV);
                }
            }
            if (v.shape.layout == Layout::I420) {
                UCHAR* up = v.uLine[r / 2] + x0 / 2;
                UCHAR* vp = v.vLine[r / 2] + x0 / 2;
                for (int i = 0; i < kBlock; i += 2) {
                    up[i / 2] = ChromaByte2x2(u[0][i], u[0][i + 1], u[1][i], u[1][i + 1]);
                    vp[i / 2] = ChromaByte2x2(vv[0][i], vv[0][i + 1], vv[1][i], vv[1][i + 1]);
                }
            }
            for (int line = 0; line < 2; ++line) {
                const int row = r + line;
                if (v.shape.layout == Layout::Yuy2) {
                    // U from the first site of each pair, V from the second.
                    UCHAR* chroma = v.shape.sharpen ? v.chromaRow[row % 4] + x0 : nullptr;
                    UCHAR* out = v.shape.sharpen ? nullptr : v.yLine[row] + 2 * x0;
                    for (int i = 0; i < kBlock; i += 2) {
                        const UCHAR cu = ChromaByte(u[line][i]);
                        const UCHAR cv = ChromaByte(vv[line][i + 1]);
                        if (chroma) {
                            chroma[i] = cu;
                            chroma[i + 1] = cv;
                        } else {
                            out[2 * i] = static_cast<UCHAR>(y[line][i]);
                            out[2 * i + 1] = cu;
                            out[2 * i + 2] = static_cast<UCHAR>(y[line][i + 1]);
                            out[2 * i + 3] = cv;
                        }
                    }
                    if (!v.shape.sharpen) continue;
                } else if (!v.shape.sharpen) {
                    UCHAR* out = v.yLine[row] + x0;
                    for (int i = 0; i < kBlock; ++i) out[i] = static_cast<UCHAR>(y[line][i]);
                    continue;
                }
                int16_t* ring = RingLine(v, row) + 2 + x0;
                for (int i = 0; i < kBlock; ++i) ring[i] = static_cast<int16_t>(y[line][i]);
            }
        }
    }

    static void SharpenLinePair(const KernelView& v, int r) {
        LumaLine(v, r, true);
        LumaLine(v, r + 1, true);
    }

    // Writes output luma line r from the ring: sharpened, or as it is for the last two lines.
    static void LumaLine(const KernelView& v, int r, bool sharpen) {
        const KernelConstants& k = *v.k;
        const int16_t* a = RingLine(v, r - 2) + 2;
        const int16_t* b = RingLine(v, r - 1) + 2;
        const int16_t* c = RingLine(v, r) + 2;
        const int16_t* d = RingLine(v, r + 1) + 2;
        const int ts = k.sharpenThreshold[0];
        const int s = k.sharpness[0];
        UCHAR* out = v.yLine[r];
        const UCHAR* chroma = v.shape.layout == Layout::Yuy2 ? v.chromaRow[r % 4] : nullptr;
        for (int x0 = 0; x0 < v.w; x0 += kBlock) {
            for (int x = x0; x < x0 + kBlock; ++x) {
                int y = c[x];
                if (sharpen) y = SharpenedLuma(y, HighPass(a, b, c, d, x), ts, s);
                if (chroma) {
                    out[2 * x] = static_cast<UCHAR>(y);
                    out[2 * x + 1] = chroma[x];
                } else {
                    out[x] = static_cast<UCHAR>(y);
                }
            }
        }
    }
};

}  // namespace

void RunPortable(const KernelView& v) { WalkFrame<Portable>(v); }

void FillPaddedMargins(const KernelView& v) {
    const int w = v.w, h = v.h;
    const ptrdiff_t stride = v.padStride;
    UCHAR* base = v.padBase;
    if (v.shape.layout == Layout::I420) {
        for (int line = 2; line < h + 2; ++line) {
            UCHAR* p = base + line * stride + 4;  // image column 0
            for (int i = 1; i <= 4; ++i) {
                p[-i] = p[i];
                p[w - 1 + i] = p[w - 1 - i];
            }
        }
    } else {
        for (int line = 2; line < h + 2; ++line) {
            UCHAR* p = base + line * stride + 8;  // pixel 0
            for (int i = 1; i <= 4; ++i) {
                p[-2 * i] = p[2 * i];
                p[2 * (w - 1 + i)] = p[2 * (w - 1 - i)];
            }
            for (int pair = 1; pair <= 2; ++pair) {
                const int left = -pair, right = w / 2 - 1 + pair;
                p[4 * left + 1] = p[4 * pair + 1];
                p[4 * left + 3] = p[4 * pair + 3];
                p[4 * right + 1] = p[4 * (w / 2 - 1 - pair) + 1];
                p[4 * right + 3] = p[4 * (w / 2 - 1 - pair) + 3];
            }
        }
    }
    for (int i = 1; i <= 2; ++i) {
        const UCHAR* topSrc = base + (2 + i) * stride;
        UCHAR* topDst = base + (2 - i) * stride;
        const UCHAR* botSrc = base + (h + 1 - i) * stride;
        UCHAR* botDst = base + (h + 1 + i) * stride;
        for (ptrdiff_t x = 0; x < stride; ++x) {
            topDst[x] = topSrc[x];
            botDst[x] = botSrc[x];
        }
    }
}

}  // namespace kernels
