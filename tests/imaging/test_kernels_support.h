// Shared pieces of the kernel tests: the sixteen entry points as a table, frame makers, a
// library context set up through KV_Initialize, and buffers fenced by inaccessible pages.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/colour_matrix.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/kernels/kernels.h"
#include "imaging/library.h"
#include "support/lib_fake_device.h"

namespace kerneltest {

struct KernelEntry {
    const char* name;
    KV_KernelFn fn;
    KernelOutput output;
    bool raw;   // raw Bayer source, else half-size RGB
    bool flip;
};

inline const std::vector<KernelEntry>& AllKernels() {
    static const std::vector<KernelEntry> k = {
        {"RawToI420", KV_RawToI420, KernelOutput::I420, true, false},
        {"RawToI420Flip", KV_RawToI420Flip, KernelOutput::I420, true, true},
        {"RawToI420Alt", KV_RawToI420Alt, KernelOutput::I420, true, false},
        {"RawToI420AltFlip", KV_RawToI420AltFlip, KernelOutput::I420, true, true},
        {"RawToI420Pad", KV_RawToI420Pad, KernelOutput::PaddedI420, true, false},
        {"RawToI420PadFlip", KV_RawToI420PadFlip, KernelOutput::PaddedI420, true, true},
        {"RawToYuy2", KV_RawToYuy2, KernelOutput::Yuy2, true, false},
        {"RawToYuy2Flip", KV_RawToYuy2Flip, KernelOutput::Yuy2, true, true},
        {"RawToYuy2Alt", KV_RawToYuy2Alt, KernelOutput::Yuy2, true, false},
        {"RawToYuy2AltFlip", KV_RawToYuy2AltFlip, KernelOutput::Yuy2, true, true},
        {"RawToYuy2Pad", KV_RawToYuy2Pad, KernelOutput::PaddedYuy2, true, false},
        {"RawToYuy2PadFlip", KV_RawToYuy2PadFlip, KernelOutput::PaddedYuy2, true, true},
        {"HalfToYuy2", KV_HalfToYuy2, KernelOutput::Yuy2, false, false},
        {"HalfToYuy2Flip", KV_HalfToYuy2Flip, KernelOutput::Yuy2, false, true},
        {"HalfToI420", KV_HalfToI420, KernelOutput::I420, false, false},
        {"HalfToI420Flip", KV_HalfToI420Flip, KernelOutput::I420, false, true},
    };
    return k;
}

inline size_t SourceBytes(const KernelEntry& k, int w, int h) {
    return k.raw ? static_cast<size_t>(w + 8) * (h + 4) : static_cast<size_t>(3 * w) * h;
}

// A library context made the way the driver makes it, with the large buffer set so that every
// supported width fits; k() is its own kernel constants.
class KernelLib {
public:
    KernelLib() {
        testsupport::LibBench::SetParam("ImageSize", 6);
        KV_Initialize(bench.handle(), &bench.block);
    }
    kernels::KernelConstants& k() { return bench.context()->Kernel; }
    void SetCpu(ULONG cpu) { bench.config()->CpuType = cpu; }
    int Run(const KernelEntry& k, ULONG cpu, int w, int h, UCHAR* dst, const UCHAR* src, ULONG mode = 0,
            LONG sharpness = 0) {
        SetCpu(cpu);
        return k.fn(bench.handle(), &bench.block, static_cast<ULONG>(w), static_cast<ULONG>(h), dst, src, mode,
                    0, sharpness);
    }
    testsupport::LibBench bench;
};

// Colour matrix of the identity sensor matrix at a saturation level (base 6, divisor 6).
inline void LoadIdentityLevel(kernels::KernelConstants& k, int level) {
    const colour::Level l = colour::BuildLevel(colour::Identity, 6 + level, 6);
    kernels::SetColourMatrix(k, l.Y.data(), l.U.data(), l.V.data());
}

// Memory with an inaccessible page right before and right after the usable bytes; the bytes
// sit against the front or the back fence, so that any read or write outside them faults.
class FencedBuffer {
public:
    FencedBuffer(size_t bytes, bool againstBack) : bytes_(bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (bytes + page - 1) / page * page;
        total_ = body + 2 * page;
        base_ = static_cast<UCHAR*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_, page, PROT_NONE);
        mprotect(base_ + page + body, page, PROT_NONE);
        data_ = againstBack ? base_ + page + body - bytes : base_ + page;
    }
    ~FencedBuffer() { munmap(base_, total_); }
    FencedBuffer(const FencedBuffer&) = delete;
    FencedBuffer& operator=(const FencedBuffer&) = delete;
    UCHAR* data() { return data_; }
    size_t size() const { return bytes_; }

private:
    size_t bytes_, total_;
    UCHAR* base_;
    UCHAR* data_;
};

enum class Pattern { Random, Blocks, Extremes, Gradient, Flat };

inline std::vector<UCHAR> MakeFrame(size_t bytes, Pattern p, uint32_t seed, int stride = 64) {
    std::vector<UCHAR> f(bytes);
    std::mt19937 rng(seed);
    switch (p) {
    case Pattern::Random:
        for (auto& b : f) b = static_cast<UCHAR>(rng());
        break;
    case Pattern::Blocks: {  // flat patches with hard edges, some single-sample spikes
        for (size_t i = 0; i < bytes; ++i) {
            const size_t x = i % static_cast<size_t>(stride), y = i / static_cast<size_t>(stride);
            f[i] = static_cast<UCHAR>(((x / 7) * 37 + (y / 5) * 91) & 0xFF);
            if (rng() % 97 == 0) f[i] = static_cast<UCHAR>(rng());
        }
        break;
    }
    case Pattern::Extremes:
        for (auto& b : f) b = (rng() & 1) ? 255 : 0;
        break;
    case Pattern::Gradient:
        for (size_t i = 0; i < bytes; ++i) f[i] = static_cast<UCHAR>((i % static_cast<size_t>(stride)) * 3 + (i / static_cast<size_t>(stride)));
        break;
    case Pattern::Flat:
        std::fill(f.begin(), f.end(), static_cast<UCHAR>(seed & 0xFF));
        break;
    }
    return f;
}

// Planes of an I420 or YUY2 output, image area only (padded layouts included).
struct Planes {
    std::vector<int> y, u, v;  // y: w x h; u, v: one per chroma sample
};

inline Planes Split(const KernelEntry& k, const std::vector<UCHAR>& out, int w, int h) {
    Planes p;
    switch (k.output) {
    case KernelOutput::I420:
    case KernelOutput::PaddedI420: {
        const bool pad = k.output == KernelOutput::PaddedI420;
        const int stride = pad ? w + 8 : w;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) p.y.push_back(out[static_cast<size_t>((r + (pad ? 2 : 0)) * stride + x + (pad ? 4 : 0))]);
        const size_t c = static_cast<size_t>(stride) * (pad ? h + 4 : h);
        for (size_t i = 0; i < static_cast<size_t>(w * h / 4); ++i) {
            p.u.push_back(out[c + i]);
            p.v.push_back(out[c + static_cast<size_t>(w * h / 4) + i]);
        }
        break;
    }
    case KernelOutput::Yuy2:
    case KernelOutput::PaddedYuy2: {
        const bool pad = k.output == KernelOutput::PaddedYuy2;
        const int stride = pad ? 2 * (w + 8) : 2 * w;
        for (int r = 0; r < h; ++r) {
            const UCHAR* line = out.data() + (r + (pad ? 2 : 0)) * stride + (pad ? 8 : 0);
            for (int x = 0; x < w; ++x) p.y.push_back(line[2 * x]);
            for (int x = 0; x < w; x += 2) {
                p.u.push_back(line[2 * x + 1]);
                p.v.push_back(line[2 * x + 3]);
            }
        }
        break;
    }
    }
    return p;
}

inline std::vector<UCHAR> RunKernel(KernelLib& lib, const KernelEntry& k, ULONG cpu, int w, int h,
                             const std::vector<UCHAR>& src, LONG sharpness = 0, ULONG mode = 0) {
    std::vector<UCHAR> out(KV_KernelOutputBytes(k.output, w, h, mode), 0x11);
    lib.Run(k, cpu, w, h, out.data(), src.data(), mode, sharpness);
    return out;
}

inline const KernelEntry& Find(const char* name) {
    for (const KernelEntry& k : AllKernels())
        if (std::string(k.name) == name) return k;
    throw std::runtime_error(name);
}

}  // namespace kerneltest
