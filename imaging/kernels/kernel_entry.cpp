// The kernels' entry points: a thin layer that turns (context, geometry, buffers) into the
// kernel view and hands it to the implementation CpuType names.
#include <atomic>

#include "imaging/kernels/kernel_engine.h"
#include "imaging/kernels/kernels.h"
#include "platform/debug.h"

namespace kernels {
namespace {

// -1 undecided, 0 no AVX2, 1 AVX2.
std::atomic<int> g_avx2{-1};

// Caches the probe in g_avx2 with relaxed ordering. Two threads racing on the first call may both
// probe, but both store the same value, so the race only repeats work. A build for another
// processor stores 0, so this returns false there.
bool HasAvx2() {
    int state = g_avx2.load(std::memory_order_relaxed);
    if (state < 0) {
#if defined(__x86_64__) || defined(__i386__)
        state = CpuHasAvx2() ? 1 : 0;
#else
        state = 0;
#endif
        g_avx2.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

// The eight shapes behind the sixteen kernels: each shape serves a normal and a flipped kernel,
// and the two Half shapes read Source::HalfRgb instead of Bayer samples.
constexpr PairShape kRawI420{Source::Raw, Layout::I420, true, true, false};
constexpr PairShape kRawI420Alt{Source::Raw, Layout::I420, false, true, false};
constexpr PairShape kRawI420Pad{Source::Raw, Layout::I420, false, false, true};
constexpr PairShape kRawYuy2{Source::Raw, Layout::Yuy2, true, true, false};
constexpr PairShape kRawYuy2Alt{Source::Raw, Layout::Yuy2, false, true, false};
constexpr PairShape kRawYuy2Pad{Source::Raw, Layout::Yuy2, false, false, true};
constexpr PairShape kHalfYuy2{Source::HalfRgb, Layout::Yuy2, false, true, false};
constexpr PairShape kHalfI420{Source::HalfRgb, Layout::I420, false, true, false};

// One luma ring line holds int16_t values for w + 4 columns, e.g. w = 640 gives 2 * 644 = 1288
// bytes.
constexpr size_t RingLineBytes(size_t w) { return 2 * (w + 4); }

// True when the prepared tables give every row at least the call's width.
bool LinesCover(const LibContext* c, size_t w) {
    // Strides are taken from the distance between the first two entries of each table; the checks
    // below then require every entry to follow that spacing.
    const size_t s = static_cast<size_t>(c->Row5Ptr[1] - c->Row5Ptr[0]);
    const size_t s9 = static_cast<size_t>(c->Row9Ptr[1] - c->Row9Ptr[0]);
    const size_t ring = static_cast<size_t>(c->RingLinePtr[1] - c->RingLinePtr[0]);
    if (c->Row5Ptr[0] != c->RowBuf5 || c->Row9Ptr[0] != c->RowBuf9 || c->RingLinePtr[0] != c->LineRing) return false;
    // Reversed pointers are rejected here because the casts above would otherwise turn a negative
    // distance into a huge stride.
    if (c->Row5Ptr[1] < c->Row5Ptr[0] || c->Row9Ptr[1] < c->Row9Ptr[0] || c->RingLinePtr[1] < c->RingLinePtr[0])
        return false;
    // These are the same lower bounds KV_PrepareKernelLines applies, e.g. w = 640 needs rows of at
    // least 648 bytes and ring lines of at least 1288.
    if (s < w + 8 || s9 < w + 8 || ring < RingLineBytes(w)) return false;
    if (5 * s > c->RowBuf5Bytes() || 9 * s9 > c->RowBuf9Bytes() || 6 * ring > c->LineRingBytes()) return false;
    for (size_t k = 0; k < 5; ++k)
        if (c->Row5Ptr[k] != c->RowBuf5 + k * s) return false;
    for (size_t k = 0; k < 9; ++k)
        if (c->Row9Ptr[k] != c->RowBuf9 + k * s9) return false;
    for (size_t i = 0; i < 6; ++i)
        if (c->RingLinePtr[i] != c->LineRing + i * ring) return false;
    return true;
}

// Returns 0 only when there is no context or config; every refusal after that, and every run,
// returns 1 and leaves the destination untouched on refusal.
int Run(const PairShape& shape, bool flip, LibHandle handle, LibBlock* block, ULONG width, ULONG height,
        UCHAR* dst, const UCHAR* src, ULONG mode, LONG sharpness) {
    LibContext* c = KV_GetContext(handle, block);
    if (!c || !c->Config) return 0;
    const ULONG cpu = c->Config->CpuType;
    if (cpu > 2) return 1;
    if (!dst || !src || !c->LineRing || !c->RowBuf5 || !c->RowBuf9) return 1;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // Example: 640 x 480 passes, while a width of 648 fails because 648 % 16 is 8, and a height of
    // 481 fails on oddness.
    if (width < 16 || width % 16 != 0 || width > 4096 || height < 2 || height % 2 != 0) return 1;
    // Raw line table: buffer lines -1 .. h + 4.
    if (height + 6 > libsize::MaxLines || height / 2 > libsize::MaxChromaLines) return 1;
    // The tables are rebuilt only when the current ones are too narrow, with rows of width + 8
    // bytes, the raw source's stride.
    if (!LinesCover(c, width) && !KV_PrepareKernelLines(c, width, width + 8)) return 1;

    // The sharpness level is written into the context's shared kernel constants on every call,
    // before any implementation reads them.
    SetSharpness(c->Kernel, sharpness);

    KernelView v;
    v.shape = shape;
    v.w = w;
    v.h = h;
    v.k = &c->Kernel;

    if (shape.source == Source::Raw) {
        const size_t stride = width + 8;
        c->RawLinePtr[0] = src + 1 * stride;  // line -1 mirrors line 1
        for (int L = 0; L < h + 4; ++L) c->RawLinePtr[static_cast<size_t>(L) + 1] = src + L * stride;
        c->RawLinePtr[static_cast<size_t>(h) + 5] = src + static_cast<size_t>(h + 2) * stride;  // line h + 4
        v.rawLine = c->RawLinePtr.data() + 1;
    } else {
        // Each half-size line is 3 * width bytes: width red, then width green, then width blue
        // samples.
        for (int r = 0; r < h; ++r) c->RawLinePtr[static_cast<size_t>(r)] = src + static_cast<size_t>(r) * 3 * width;
        v.rawLine = c->RawLinePtr.data();
    }

    // Output geometry.
    size_t yStride = 0, firstLine = 0, firstByte = 0;
    UCHAR* chroma = nullptr;
    const bool yuy2 = shape.layout == Layout::Yuy2;
    // Padded YUY2 with mode flag 1 falls back to the plain layout, matching KV_KernelOutputBytes.
    const bool padded = shape.padded && !(yuy2 && mode == 1);
    if (yuy2) {
        yStride = padded ? 2 * (width + 8) : 2 * width;
    } else {
        yStride = padded ? width + 8 : width;
        // Chroma follows the whole Y plane; for padded I420 at 640 x 480 that is 648 * 484 =
        // 313632 bytes in.
        chroma = dst + yStride * (padded ? height + 4 : height);
    }
    if (padded) {
        firstLine = 2;
        firstByte = yuy2 ? 8 : 4;
        v.padBase = dst;
        v.padStride = static_cast<ptrdiff_t>(yStride);
    }
    for (int r = 0; r < h; ++r) {
        const size_t line = firstLine + static_cast<size_t>(flip ? h - 1 - r : r);
        c->YLinePtr[static_cast<size_t>(r)] = dst + line * yStride + firstByte;
    }
    v.yLine = c->YLinePtr.data();
    if (!yuy2) {
        const size_t cw = width / 2, ch = height / 2;
        for (size_t j = 0; j < ch; ++j) {
            // Chroma lines are flipped too; the V plane starts cw * ch bytes after the U plane.
            const size_t line = flip ? ch - 1 - j : j;
            c->ULinePtr[j] = chroma + line * cw;
            c->VLinePtr[j] = chroma + cw * ch + line * cw;
        }
        v.uLine = c->ULinePtr.data();
        v.vLine = c->VLinePtr.data();
    }

    // Row5 rows carry the green rows. Row9 rows 0 to 4 carry the flag rows and rows 5 to 8 the
    // four chroma rows.
    for (int i = 0; i < 5; ++i) {
        v.greenRow[i] = c->Row5Ptr[static_cast<size_t>(i)];
        v.flagRow[i] = c->Row9Ptr[static_cast<size_t>(i)];
    }
    for (int i = 0; i < 4; ++i) v.chromaRow[i] = c->Row9Ptr[static_cast<size_t>(5 + i)];
    for (int i = 0; i < 6; ++i) v.lumaRing[i] = reinterpret_cast<int16_t*>(c->RingLinePtr[static_cast<size_t>(i)]);
    // The vector code's work areas live in the context's first work rows (the scalers own the
    // last). Each starts so that its first image column sits on a 64-byte boundary: the loads
    // at a site itself never straddle two cache lines, only those one or two columns aside.
    if (cpu != 2 && (width + 8) / 2 + 32 <= kPlaneStride) {
        constexpr size_t kPart = kPlaneStride * sizeof(int16_t);
        UCHAR* rows = &c->Scratch.WorkRows[0][0];
        // Rounds up to the next 64-byte boundary: an address ending in 40 gets 24 added. The outer
        // % 64 adds 0 to an already aligned address rather than 64.
        UCHAR* base = rows + (64 - reinterpret_cast<uintptr_t>(rows) % 64) % 64;
        UCHAR* luma = base + 6 * kLineSlotParts * kPart;
        static_assert(kPart % 64 == 0 && kPart % 4096 != 0);
        // The up to 64 bytes of alignment slack plus all twelve slots must fit the kernels' share
        // of the work rows.
        static_assert(64 + 6 * (kLineSlotParts + kLumaSlotParts) * kPart <= kKernelWorkRows * libsize::WorkRowBytes);
        for (int i = 0; i < 6; ++i) {
            // Entry 2 of a plane (column 4 or 5) and entry 0 of a luma line aligned.
            v.lineSlot[i] = reinterpret_cast<int16_t*>(base + static_cast<size_t>(i) * kLineSlotParts * kPart + 60);
            v.lumaSlot[i] = reinterpret_cast<int16_t*>(luma + static_cast<size_t>(i) * kLumaSlotParts * kPart + 64);
        }
    }

#if defined(__x86_64__) || defined(__i386__)
    // CpuType 0 runs SSE2, 1 runs AVX2 when present and SSE2 otherwise, and 2 runs the portable
    // code.
    switch (cpu) {
    case 0: RunSse2(v); break;
    case 1:
        if (HasAvx2())
            RunAvx2(v);
        else
            RunSse2(v);
        break;
    default: RunPortable(v); break;
    }
#else
    RunPortable(v);
#endif
    return 1;
}

}  // namespace
}  // namespace kernels

using namespace kernels;

// Each kernel forwards its arguments to Run and ignores the saturation level.
#define KV_KERNEL_DEF(name, shape, flip)                                                              \
    int name(LibHandle handle, LibBlock* block, ULONG width, ULONG height, UCHAR* destination,      \
             const UCHAR* source, ULONG mode, LONG /*saturation*/, LONG sharpness) {                \
        return Run(shape, flip, handle, block, width, height, destination, source, mode, sharpness); \
    }

KV_KERNEL_DEF(KV_RawToI420, kRawI420, false)
KV_KERNEL_DEF(KV_RawToI420Flip, kRawI420, true)
KV_KERNEL_DEF(KV_RawToI420Alt, kRawI420Alt, false)
KV_KERNEL_DEF(KV_RawToI420AltFlip, kRawI420Alt, true)
KV_KERNEL_DEF(KV_RawToI420Pad, kRawI420Pad, false)
KV_KERNEL_DEF(KV_RawToI420PadFlip, kRawI420Pad, true)
KV_KERNEL_DEF(KV_RawToYuy2, kRawYuy2, false)
KV_KERNEL_DEF(KV_RawToYuy2Flip, kRawYuy2, true)
KV_KERNEL_DEF(KV_RawToYuy2Alt, kRawYuy2Alt, false)
KV_KERNEL_DEF(KV_RawToYuy2AltFlip, kRawYuy2Alt, true)
KV_KERNEL_DEF(KV_RawToYuy2Pad, kRawYuy2Pad, false)
KV_KERNEL_DEF(KV_RawToYuy2PadFlip, kRawYuy2Pad, true)
KV_KERNEL_DEF(KV_HalfToYuy2, kHalfYuy2, false)
KV_KERNEL_DEF(KV_HalfToYuy2Flip, kHalfYuy2, true)
KV_KERNEL_DEF(KV_HalfToI420, kHalfI420, false)
KV_KERNEL_DEF(KV_HalfToI420Flip, kHalfI420, true)

void KV_SelectKernelCpu() {
    // Fills the g_avx2 cache and logs which code CpuType 1 will run.
    if (HasAvx2())
        DbgPrint("KV kernels: CPU_TYPE 1 runs AVX2\n");
    else
        DbgPrint("KV kernels: no AVX2, CPU_TYPE 1 runs SSE2\n");
}

bool KV_KernelCpuHasAvx2() { return HasAvx2(); }

// All checks come before any write, so a false result leaves every table unchanged.
bool KV_PrepareKernelLines(LibContext* c, ULONG width, ULONG stride) {
    if (!c || !c->Config || !c->LineRing || !c->RowBuf5 || !c->RowBuf9) return false;
    const size_t ring = RingLineBytes(width);
    if (stride < width + 8 || 5 * size_t{stride} > c->RowBuf5Bytes() || 9 * size_t{stride} > c->RowBuf9Bytes() ||
        6 * ring > c->LineRingBytes())
        return false;
    for (size_t i = 0; i < c->RingLinePtr.size(); ++i) c->RingLinePtr[i] = c->LineRing + (i % 6) * ring;
    for (size_t p = 0; p < 5; ++p)
        for (size_t k = 0; k < 5; ++k) c->RingPhase[p * 5 + k] = ((2 * p + k) % 5) * stride;
    for (size_t k = 0; k < 5; ++k) c->Row5Ptr[k] = c->RowBuf5 + k * stride;
    for (size_t k = 0; k < 9; ++k) c->Row9Ptr[k] = c->RowBuf9 + k * stride;
    return true;
}

// Example at 640 x 480: I420 460800, padded I420 313632 + 153600 = 467232, YUY2 614400, and padded
// YUY2 627264 (614400 with mode 1). An unlisted enum value gives 0.
size_t KV_KernelOutputBytes(KernelOutput output, ULONG width, ULONG height, ULONG mode) {
    const size_t w = width, h = height;
    switch (output) {
    case KernelOutput::I420: return w * h * 3 / 2;
    case KernelOutput::PaddedI420: return (w + 8) * (h + 4) + w * h / 2;
    case KernelOutput::Yuy2: return 2 * w * h;
    case KernelOutput::PaddedYuy2: return mode == 1 ? 2 * w * h : 2 * (w + 8) * (h + 4);
    }
    return 0;
}
