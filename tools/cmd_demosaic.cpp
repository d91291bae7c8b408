// `tarnocam demosaic IN.pgm OUT`: develops one raw frame of the virtual camera (or any 8-bit
// PGM of (W + 8) x (H + 4) Bayer samples, blue-green on even lines) with one of the library's
// conversion kernels, run through its entry point in a library context made by KV_Initialize,
// and writes the result as Y4M (readable by ffmpeg) or raw .yuv.
//
// The work is three steps: Convert (the kernel), PostProcess (what happens to the converted
// frame before it is written: today removing the padding of the padded kernels; effects,
// zoom and scaling belong there too) and Write.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "imaging/colour_matrix.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/kernels/kernels.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "tools/command_registry.h"
#include "tools/pgm_io.h"

namespace {

struct DemosaicOptions {
    std::string input;
    std::string output;
    std::string format = "i420";
    std::string kernel = "full";
    bool flip = false;
    int cpu = 0;
    int tg = 48;
    int ts = 64;
    int sharpness = 0;
    int saturation = 0;
    std::string matrix = "identity";
};

// A library context as the driver makes one, under a device handle with no camera behind it
// (the kernels never reach the camera).
class DemosaicLibrary {
public:
    explicit DemosaicLibrary(bool largeBuffers) {
        if (largeBuffers) RegWriteDword(libreg::ServiceKey, "ImageSize", 6);
        ok_ = KV_Initialize(handle(), &block_) == 1;
    }
    ~DemosaicLibrary() {
        if (block_.context) KV_UnInitialize(handle(), &block_);
    }
    DemosaicLibrary(const DemosaicLibrary&) = delete;
    DemosaicLibrary& operator=(const DemosaicLibrary&) = delete;

    bool ok() const { return ok_; }
    LibHandle handle() { return &device_; }
    LibBlock* block() { return &block_; }
    LibConfig* config() { return block_.context->Config; }

private:
    LibDevice device_{nullptr};
    LibBlock block_{nullptr};
    bool ok_ = false;
};

// What the kernel wrote, in the kernel's own layout.
struct Converted {
    pgmio::YuvLayout layout = pgmio::YuvLayout::I420;
    int width = 0, height = 0;
    bool padded = false;
    ULONG mode = 0;  // the padded YUY2 kernel's mosaic flag
    std::vector<uint8_t> bytes;
};

KV_KernelFn PickKernel(const DemosaicOptions& o) {
    const bool i420 = o.format == "i420";
    if (o.kernel == "alt")
        return i420 ? (o.flip ? KV_RawToI420AltFlip : KV_RawToI420Alt) : (o.flip ? KV_RawToYuy2AltFlip : KV_RawToYuy2Alt);
    if (o.kernel == "padded")
        return i420 ? (o.flip ? KV_RawToI420PadFlip : KV_RawToI420Pad) : (o.flip ? KV_RawToYuy2PadFlip : KV_RawToYuy2Pad);
    return i420 ? (o.flip ? KV_RawToI420Flip : KV_RawToI420) : (o.flip ? KV_RawToYuy2Flip : KV_RawToYuy2);
}

bool Convert(const DemosaicOptions& o, DemosaicLibrary& lib, const pgmio::Gray& raw, Converted* out) {
    const int w = raw.width - 8, h = raw.height - 4;
    out->layout = o.format == "i420" ? pgmio::YuvLayout::I420 : pgmio::YuvLayout::Yuy2;
    out->width = w;
    out->height = h;
    out->padded = o.kernel == "padded";
    const KernelOutput kind = out->layout == pgmio::YuvLayout::I420
                                  ? (out->padded ? KernelOutput::PaddedI420 : KernelOutput::I420)
                                  : (out->padded ? KernelOutput::PaddedYuy2 : KernelOutput::Yuy2);
    out->bytes.assign(KV_KernelOutputBytes(kind, static_cast<ULONG>(w), static_cast<ULONG>(h), out->mode), 0);

    lib.config()->CpuType = static_cast<ULONG>(o.cpu);
    KV_BuildColourMatrices(lib.handle(), lib.block(), 0, 6, 6, colour::Identity);
    KV_SelectColour(lib.handle(), lib.block(), o.saturation, o.sharpness);
    KV_SetDemosaicThreshold(o.tg);
    KV_SetSharpenThreshold(o.ts);
    return PickKernel(o)(lib.handle(), lib.block(), static_cast<ULONG>(w), static_cast<ULONG>(h), out->bytes.data(),
                         raw.samples.data(), out->mode, o.saturation, o.sharpness) == 1;
}

// The image area of a padded frame in the plain layout.
pgmio::YuvFrame Unpad(const Converted& c) {
    pgmio::YuvFrame f;
    f.width = c.width;
    f.height = c.height;
    f.layout = c.layout;
    f.bytes.assign(pgmio::YuvFrameBytes(c.layout, c.width, c.height), 0);
    const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
    if (c.layout == pgmio::YuvLayout::I420) {
        for (size_t r = 0; r < h; ++r)
            std::copy_n(c.bytes.data() + (r + 2) * (w + 8) + 4, w, f.bytes.data() + r * w);
        std::copy_n(c.bytes.data() + (w + 8) * (h + 4), w * h / 2, f.bytes.data() + w * h);
    } else if (c.mode == 1) {
        f.bytes = c.bytes;
    } else {
        for (size_t r = 0; r < h; ++r)
            std::copy_n(c.bytes.data() + (r + 2) * 2 * (w + 8) + 8, 2 * w, f.bytes.data() + r * 2 * w);
    }
    return f;
}

// Everything between the kernel and the file. Effects, zoom and output scaling go here.
pgmio::YuvFrame PostProcess(const DemosaicOptions& /*o*/, DemosaicLibrary& /*lib*/, const Converted& c) {
    if (c.padded) return Unpad(c);
    pgmio::YuvFrame f;
    f.width = c.width;
    f.height = c.height;
    f.layout = c.layout;
    f.bytes = c.bytes;
    return f;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Write(const std::string& path, const pgmio::YuvFrame& f, std::string* error) {
    if (EndsWith(path, ".y4m")) return pgmio::WriteY4m(path, f, error);
    if (EndsWith(path, ".yuv")) return pgmio::WriteRawYuv(path, f, error);
    *error = "OUT must end in .y4m or .yuv";
    return false;
}

int Demosaic(const DemosaicOptions& o) {
    if (tool::globals().verbose)
        platform::SetDebugSink([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    std::string error;
    pgmio::Gray raw;
    if (!pgmio::ReadPgm(o.input, &raw, &error)) {
        std::fprintf(stderr, "demosaic: %s\n", error.c_str());
        return 1;
    }
    const int w = raw.width - 8, h = raw.height - 4;
    if (w < 16 || w % 16 != 0 || h < 2 || h % 2 != 0 || w > 1600 || h > 1200) {
        std::fprintf(stderr,
                     "demosaic: %s is %dx%d samples; a raw frame is (W + 8) x (H + 4) with W a multiple of 16 up to "
                     "1600 and H even up to 1200\n",
                     o.input.c_str(), raw.width, raw.height);
        return 1;
    }
    DemosaicLibrary lib(w > 1280);
    if (!lib.ok()) {
        std::fprintf(stderr, "demosaic: the library context could not be made\n");
        return 1;
    }
    Converted converted;
    if (!Convert(o, lib, raw, &converted)) {
        std::fprintf(stderr, "demosaic: the kernel refused the frame\n");
        return 1;
    }
    const pgmio::YuvFrame frame = PostProcess(o, lib, converted);
    if (!Write(o.output, frame, &error)) {
        std::fprintf(stderr, "demosaic: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

const tool::CommandRegistrar registrar([](CLI::App& app) {
    auto o = std::make_shared<DemosaicOptions>();
    CLI::App* cmd = app.add_subcommand("demosaic", "Develop one raw Bayer frame (PGM with margins) into I420 or YUY2");
    cmd->add_option("input", o->input, "Raw frame: 8-bit PGM of (W + 8) x (H + 4) samples")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option("output", o->output, "Output file: .y4m or raw .yuv")->required();
    cmd->add_option("--format", o->format, "Output format")->check(CLI::IsMember({"i420", "yuy2"}))->capture_default_str();
    cmd->add_option("--kernel", o->kernel, "full (two green passes), alt (one pass) or padded (no sharpening)")
        ->check(CLI::IsMember({"full", "alt", "padded"}))
        ->capture_default_str();
    cmd->add_flag("--flip", o->flip, "Use the flipped kernel (rows bottom-up)");
    cmd->add_option("--cpu", o->cpu, "Kernel implementation: 0 SSE2, 1 AVX2, 2 portable")
        ->check(CLI::Range(0, 2))
        ->capture_default_str();
    cmd->add_option("--tg", o->tg, "Green threshold T_g")->check(CLI::Range(0, 32767))->capture_default_str();
    cmd->add_option("--ts", o->ts, "Sharpening threshold T_s")->check(CLI::Range(0, 32767))->capture_default_str();
    cmd->add_option("--sharpness", o->sharpness, "Sharpening strength S (128 = 1.0)")
        ->check(CLI::Range(-32768, 32767))
        ->capture_default_str();
    cmd->add_option("--saturation", o->saturation, "Saturation level 0..10 (base 6, divisor 6)")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
    cmd->add_option("--matrix", o->matrix, "Sensor colour matrix")->check(CLI::IsMember({"identity"}))->capture_default_str();
    cmd->callback([o] { std::exit(Demosaic(*o)); });
});

}  // namespace
