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
#include "imaging/effects/effects.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/kernels/kernels.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "imaging/scale/scale.h"
#include "imaging/tables/rgb.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "tools/arg_parse.h"
#include "tools/command_registry.h"
#include "tools/pgm_io.h"
#include "tools/png_io.h"

namespace {

// Defaults apply when a flag is absent: tg 48 and ts 64 go to the demosaic and sharpen thresholds,
// and cpu 0 selects the first implementation. The string options are limited by the CLI11 checks
// in the registrar, so other values never reach PickKernel or EffectModeOf.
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
    // The scalers and effects after the conversion (what the pipelines do to a frame).
    std::string effect;   // relief, darken, sepia, mono, negative, sketch, mosaic
    int zoom = 0, pan = 0, tilt = 0;
    std::string outSize;  // WxH
    std::string half;     // bayer or demosaic: reduce the raw frame 2:1 before converting
    int postSharpen = 0;  // sharpen the final luma with this strength (the upscaled-frame stage)
};

// A library context as the driver makes one, under a device handle with no camera behind it
// (the kernels never reach the camera).
class DemosaicLibrary {
public:
    // For large frames, ImageSize 6 is written to the service key before KV_Initialize, so the
    // value is already in the registry when the context is made. ok_ is true only when
    // KV_Initialize returns 1.
    explicit DemosaicLibrary(bool largeBuffers) {
        if (largeBuffers) RegWriteDword(libreg::ServiceKey, "ImageSize", 6);
        ok_ = KV_Initialize(handle(), &block_) == 1;
    }
    // UnInitialize runs only when a context was set, so a block whose context stayed null is never
    // torn down.
    ~DemosaicLibrary() {
        if (block_.context) KV_UnInitialize(handle(), &block_);
    }
    // Copying is deleted because two copies would uninitialize the same block twice.
    DemosaicLibrary(const DemosaicLibrary&) = delete;
    DemosaicLibrary& operator=(const DemosaicLibrary&) = delete;

    bool ok() const { return ok_; }
    // The handle is the address of the member device_, so the object must stay in place for as
    // long as the library uses it.
    LibHandle handle() { return &device_; }
    LibBlock* block() { return &block_; }
    // This dereferences block_.context, so it is only valid after ok() is true.
    LibConfig* config() { return block_.context->Config; }

private:
    LibDevice device_{nullptr};
    LibBlock block_{nullptr};
    bool ok_ = false;
};

// What the kernel wrote, in the kernel's own layout.
struct Converted {
    // layout, width and height describe the image area; bytes holds the kernel output, which for
    // padded kernels is larger than the image.
    pgmio::YuvLayout layout = pgmio::YuvLayout::I420;
    int width = 0, height = 0;
    bool padded = false;
    // Demosaic sets this to 1 for a YUY2 mosaic; Unpad then takes the bytes as a plain frame.
    ULONG mode = 0;  // the padded YUY2 kernel's mosaic flag
    std::vector<uint8_t> bytes;
};

// Any format other than "i420" selects a YUY2 kernel, and any kernel name other than alt or padded
// selects the full set.
KV_KernelFn PickKernel(const DemosaicOptions& o) {
    const bool i420 = o.format == "i420";
    if (o.kernel == "alt")
        return i420 ? (o.flip ? KV_RawToI420AltFlip : KV_RawToI420Alt) : (o.flip ? KV_RawToYuy2AltFlip : KV_RawToYuy2Alt);
    if (o.kernel == "padded")
        return i420 ? (o.flip ? KV_RawToI420PadFlip : KV_RawToI420Pad) : (o.flip ? KV_RawToYuy2PadFlip : KV_RawToYuy2Pad);
    return i420 ? (o.flip ? KV_RawToI420Flip : KV_RawToI420) : (o.flip ? KV_RawToYuy2Flip : KV_RawToYuy2);
}

// Both Convert and ConvertHalf call this before their kernels, so the CPU type, colour matrices,
// saturation, sharpness and both thresholds are all in the context when a kernel runs.
void LoadParameters(const DemosaicOptions& o, DemosaicLibrary& lib) {
    lib.config()->CpuType = static_cast<ULONG>(o.cpu);
    KV_BuildColourMatrices(lib.handle(), lib.block(), 0, 6, 6, colour::Identity);
    KV_SelectColour(lib.handle(), lib.block(), o.saturation, o.sharpness);
    KV_SetDemosaicThreshold(lib.handle(), lib.block(), o.tg);
    KV_SetSharpenThreshold(lib.handle(), lib.block(), o.ts);
}

bool Convert(const DemosaicOptions& o, DemosaicLibrary& lib, const pgmio::Gray& raw, Converted* out) {
    // The samples carry an 8-column and 4-row margin, so a 648x484 PGM gives a 640x480 image.
    const int w = raw.width - 8, h = raw.height - 4;
    out->layout = o.format == "i420" ? pgmio::YuvLayout::I420 : pgmio::YuvLayout::Yuy2;
    out->width = w;
    out->height = h;
    out->padded = o.kernel == "padded";
    const KernelOutput kind = out->layout == pgmio::YuvLayout::I420
                                  ? (out->padded ? KernelOutput::PaddedI420 : KernelOutput::I420)
                                  : (out->padded ? KernelOutput::PaddedYuy2 : KernelOutput::Yuy2);
    // The library sizes the output for the layout, the size and the mode, and the buffer is
    // zero-filled before the kernel writes into it.
    out->bytes.assign(KV_KernelOutputBytes(kind, static_cast<ULONG>(w), static_cast<ULONG>(h), out->mode), 0);

    LoadParameters(o, lib);
    // The same mode, saturation and sharpness are passed to the kernel; the conversion counts as
    // successful only when the kernel returns 1.
    return PickKernel(o)(lib.handle(), lib.block(), static_cast<ULONG>(w), static_cast<ULONG>(h), out->bytes.data(),
                         raw.samples.data(), out->mode, o.saturation, o.sharpness) == 1;
}

// The image area of a padded frame in the plain layout.
pgmio::YuvFrame Unpad(const Converted& c) {
    // A padded frame carries 2 rows above and 4 pixels left of the image; this copies the image
    // area out into a zeroed frame of plain size.
    pgmio::YuvFrame f;
    f.width = c.width;
    f.height = c.height;
    f.layout = c.layout;
    f.bytes.assign(pgmio::YuvFrameBytes(c.layout, c.width, c.height), 0);
    const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
    // Padded I420 luma rows are w + 8 bytes wide, and the chroma follows the whole padded luma
    // plane without padding. For 640x480, row r starts at (r + 2) * 648 + 4, and 153600 chroma
    // bytes start at offset 313632.
    if (c.layout == pgmio::YuvLayout::I420) {
        for (size_t r = 0; r < h; ++r)
            std::copy_n(c.bytes.data() + (r + 2) * (w + 8) + 4, w, f.bytes.data() + r * w);
        std::copy_n(c.bytes.data() + (w + 8) * (h + 4), w * h / 2, f.bytes.data() + w * h);
    } else if (c.mode == 1) {
        f.bytes = c.bytes;
    } else {
        // Padded YUY2 rows are 2 * (w + 8) bytes wide, and the 8 skipped bytes are the 4 margin
        // pixels at 2 bytes each.
        for (size_t r = 0; r < h; ++r)
            std::copy_n(c.bytes.data() + (r + 2) * 2 * (w + 8) + 8, 2 * w, f.bytes.data() + r * 2 * w);
    }
    return f;
}

// ---- scalers and effects (imaging/scale, imaging/effects) ----------------------------------
// EffectMode of --effect; 0 none.
ULONG EffectModeOf(const std::string& e) {
    // The numbers are the library's effect modes: no name maps to 7, and an empty or unknown name
    // gives 0.
    if (e == "relief") return 1;
    if (e == "darken") return 2;
    if (e == "sepia") return 3;
    if (e == "mono") return 4;
    if (e == "negative") return 5;
    if (e == "sketch") return 6;
    if (e == "mosaic") return 8;
    return 0;
}
// The effects that read the padded conversion (the others work on a plain frame or the raw one).
bool NeedsPadded(ULONG mode) { return mode == 1 || mode == 2 || mode == 6 || mode == 8; }

// Returns a zero-filled frame of the size that YuvFrameBytes gives for the layout.
pgmio::YuvFrame Blank(pgmio::YuvLayout layout, int w, int h) {
    pgmio::YuvFrame f;
    f.width = w;
    f.height = h;
    f.layout = layout;
    f.bytes.assign(pgmio::YuvFrameBytes(layout, w, h), 0);
    return f;
}

// The raw frame before conversion: the negative, and the optional Bayer half-scale.
bool PrepareRaw(const DemosaicOptions& o, DemosaicLibrary& lib, pgmio::Gray* raw, std::string* error) {
    // The negative is applied to the raw samples in place, before any half-scale; PostProcess
    // therefore has no step for mode 5.
    if (EffectModeOf(o.effect) == 5) KV_NegativeRaw(lib.block(), raw->samples);
    if (o.half != "bayer") return true;
    // The halved frame gets its 8 and 4 sample margins again, so later code that subtracts them
    // sees the halved size: 640x480 becomes a 328x244 PGM holding 320x240.
    const ULONG w = static_cast<ULONG>(raw->width - 8) / 2, h = static_cast<ULONG>(raw->height - 4) / 2;
    pgmio::Gray half;
    half.width = static_cast<int>(w) + 8;
    half.height = static_cast<int>(h) + 4;
    half.samples.assign(kvframe::RawBytes(w, h), 0);
    // On refusal raw is left untouched, and the caller stops.
    if (KV_BayerHalf(lib.block(), raw->samples, half.samples, w, h) != 1) {
        *error = "the Bayer half-scale refused the frame";
        return false;
    }
    *raw = std::move(half);
    return true;
}

// The half-size demosaic followed by the half-size conversion kernel (--half demosaic).
bool ConvertHalf(const DemosaicOptions& o, DemosaicLibrary& lib, const pgmio::Gray& raw, Converted* out) {
    // raw is still full size here, because PrepareRaw halves only for bayer; the output is half
    // the image size in each direction.
    const ULONG w = static_cast<ULONG>(raw.width - 8) / 2, h = static_cast<ULONG>(raw.height - 4) / 2;
    const bool i420 = o.format == "i420";
    out->layout = i420 ? pgmio::YuvLayout::I420 : pgmio::YuvLayout::Yuy2;
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->padded = false;
    out->bytes.assign(KV_KernelOutputBytes(i420 ? KernelOutput::I420 : KernelOutput::Yuy2, w, h), 0);
    LoadParameters(o, lib);
    // The half-size demosaic writes RGB into this intermediate buffer, which the half-to-YUV
    // kernel then converts with mode 0.
    std::vector<uint8_t> rgb(kvframe::HalfRgbBytes(w, h));
    if (KV_HalfDemosaic(lib.block(), raw.samples, rgb, w, h) != 1) return false;
    const KV_KernelFn k = i420 ? (o.flip ? KV_HalfToI420Flip : KV_HalfToI420) : (o.flip ? KV_HalfToYuy2Flip : KV_HalfToYuy2);
    return k(lib.handle(), lib.block(), w, h, out->bytes.data(), rgb.data(), 0, o.saturation, o.sharpness) == 1;
}

// Output sizes go up to the largest picture the camera delivers; a size is checked before
// anything is allocated for it.
constexpr uint32_t kMaxOutWidth = 1600, kMaxOutHeight = 1200;

// The bounds are the largest camera picture, so an oversized request fails here before any buffer
// is allocated; on failure w and h are left unchanged.
bool ParseSize(const std::string& s, int* w, int* h) {
    const auto size = tool::ParseSize(s, kMaxOutWidth, kMaxOutHeight);
    if (!size) return false;
    *w = static_cast<int>(size->width);
    *h = static_cast<int>(size->height);
    return true;
}

// Scales to the output size with the stage the pipelines use for that pair of sizes, and with
// crop-and-scale (the whole frame as the window) for any other.
bool Scale(DemosaicLibrary& lib, const pgmio::YuvFrame& in, int W, int H, pgmio::YuvFrame* out, std::string* stage) {
    *out = Blank(in.layout, W, H);
    // The stage depends only on the layout and the two sizes; the output buffer is a zeroed frame
    // of the target size.
    const bool i420 = in.layout == pgmio::YuvLayout::I420;
    const int w = in.width, h = in.height;
    const ULONG uw = static_cast<ULONG>(W), uh = static_cast<ULONG>(H);
    int ok = 0;
    // Exact halving is checked first, so 704x576 to 352x288 uses the 2:1 stage rather than any
    // fixed pair.
    if (2 * W == w && 2 * H == h) {
        *stage = i420 ? "KV_Down2I420" : "KV_Down2Yuy2";
        ok = i420 ? KV_Down2I420(lib.block(), in.bytes, out->bytes, uw, uh) : KV_Down2Yuy2(lib.block(), in.bytes, out->bytes, uw, uh);
    } else if (w == 320 && h == 240 && W == 352 && H == 288) {
        *stage = i420 ? "KV_Up352I420" : "KV_Up352Yuy2";
        ok = i420 ? KV_Up352I420(lib.block(), in.bytes, out->bytes) : KV_Up352Yuy2(lib.block(), in.bytes, out->bytes);
    } else if (w == 160 && h == 120 && W == 176 && H == 144) {
        *stage = i420 ? "KV_ScalePO1030I420" : "KV_ScalePO1030Yuy2";
        ok = i420 ? KV_ScalePO1030I420(lib.block(), in.bytes, out->bytes) : KV_ScalePO1030Yuy2(lib.block(), in.bytes, out->bytes);
    } else if (!i420 && w == 640 && h == 480 && W == 1280 && (H == 1024 || H == 960)) {
        *stage = "KV_Up1280Yuy2";
        // The scale maps are built for the output size before the 1280-wide stage, which is told
        // only the height, 1024 or 960.
        KV_BuildScaleMaps(KV_GetContext(lib.handle(), lib.block()), uw, uh);
        ok = KV_Up1280Yuy2(lib.block(), in.bytes, out->bytes, uh);
    } else if (!i420 && w == 1280 && h == 960 && W == 1600 && H == 1200) {
        *stage = "KV_Up1600Yuy2";
        ok = KV_Up1600Yuy2(lib.block(), in.bytes, out->bytes);
    } else {
        *stage = i420 ? "KV_CropScaleI420" : "KV_CropScaleYuy2";
        // With a window covering the whole input, crop-and-scale acts as a plain resize.
        const CropWindow all{0, 0, static_cast<ULONG>(w), static_cast<ULONG>(h)};
        ok = i420 ? KV_CropScaleI420(lib.block(), in.bytes, w, h, all, out->bytes, uw, uh)
                  : KV_CropScaleYuy2(lib.block(), in.bytes, w, h, all, out->bytes, uw, uh);
    }
    // Every stage reports success as 1.
    return ok == 1;
}

// Everything between the kernel and the file, in the pipelines' order: effect, zoom, output
// size, sharpening of the scaled luma.
bool PostProcess(const DemosaicOptions& o, DemosaicLibrary& lib, const Converted& c, pgmio::YuvFrame* frame,
                 std::string* error) {
    const bool i420 = c.layout == pgmio::YuvLayout::I420;
    const ULONG w = static_cast<ULONG>(c.width), h = static_cast<ULONG>(c.height);
    const ULONG mode = EffectModeOf(o.effect);
    pgmio::YuvFrame f;
    // Effects that read a padded conversion write straight into a plain frame through KV_Effect*.
    // The YUY2 mosaic is excluded because its padded kernel already produced a plain frame with
    // the mosaic flag.
    if (c.padded && NeedsPadded(mode) && !(mode == 8 && !i420)) {
        f = Blank(c.layout, c.width, c.height);
        const int ok = i420 ? KV_EffectI420(lib.block(), mode, c.bytes, f.bytes, w, h)
                            : KV_EffectYuy2(lib.block(), mode, c.bytes, f.bytes, w, h);
        if (ok != 1) {
            *error = "the effect refused the frame";
            return false;
        }
    } else {
        // Here the frame is either unpadded or copied from a plain conversion, and the remaining
        // effects work on it in place.
        if (c.padded) {
            f = Unpad(c);
        } else {
            f = Blank(c.layout, c.width, c.height);
            f.bytes = c.bytes;
        }
        // Relief, darken and sketch never reach this branch, because Demosaic forces the padded
        // kernel for them.
        if (mode == 8 && !i420) KV_MosaicYuy2(lib.block(), f.bytes, w, h);
        if (mode == 3 && i420) KV_SepiaI420(lib.block(), f.bytes, w, h);
        if (mode == 3 && !i420) KV_SepiaYuy2(lib.block(), f.bytes, w, h);
        if (mode == 4 && i420) KV_MonoI420(lib.block(), f.bytes, w, h);
        if (mode == 4 && !i420) KV_MonoYuy2(lib.block(), f.bytes, w, h);
    }
    // The zoom window is cropped and scaled back to the conversion size, so zoom never changes the
    // frame dimensions.
    if (o.zoom > 0) {
        const CropWindow win = KV_ZoomWindow(w, h, static_cast<ULONG>(o.zoom), static_cast<ULONG>(o.pan),
                                             static_cast<ULONG>(o.tilt));
        pgmio::YuvFrame z = Blank(f.layout, f.width, f.height);
        const int ok = i420 ? KV_CropScaleI420(lib.block(), f.bytes, w, h, win, z.bytes, w, h)
                            : KV_CropScaleYuy2(lib.block(), f.bytes, w, h, win, z.bytes, w, h);
        if (ok != 1) {
            *error = "crop-and-scale refused the zoom window";
            return false;
        }
        f = std::move(z);
    }
    // The size was already validated in Demosaic, so a failure here means that no stage accepted
    // the pair of sizes.
    if (!o.outSize.empty()) {
        int W = 0, H = 0;
        std::string stage;
        pgmio::YuvFrame s;
        if (!ParseSize(o.outSize, &W, &H) || !Scale(lib, f, W, H, &s, &stage)) {
            *error = "no stage scales " + std::to_string(f.width) + "x" + std::to_string(f.height) + " to " + o.outSize;
            return false;
        }
        // Verbose mode reports which scaling stage was chosen.
        if (tool::globals().verbose) std::fprintf(stderr, "demosaic: scaled with %s\n", stage.c_str());
        f = std::move(s);
    }
    // Sharpening uses the final frame size, which may differ from the conversion size after
    // --out-size.
    if (o.postSharpen != 0) {
        const ULONG fw = static_cast<ULONG>(f.width), fh = static_cast<ULONG>(f.height);
        if ((i420 ? KV_SharpenI420(lib.block(), f.bytes, fw, fh, o.postSharpen)
                  : KV_SharpenYuy2(lib.block(), f.bytes, fw, fh, o.postSharpen)) != 1) {
            *error = "the sharpener refused the frame";
            return false;
        }
    }
    *frame = std::move(f);
    return true;
}

// 24-bit RGB through the library's I420-to-RGB conversion (bottom-up B G R), turned top-down
// R G B for PNG. YUY2 frames take the chroma of each pair of lines from the first line.
bool WritePng(const std::string& path, const pgmio::YuvFrame& f, std::string* error) {
    // I420 frames go to the RGB conversion as they are; YUY2 frames are first repacked into I420.
    const size_t w = static_cast<size_t>(f.width), h = static_cast<size_t>(f.height);
    std::vector<uint8_t> i420;
    if (f.layout == pgmio::YuvLayout::I420) {
        i420 = f.bytes;
    } else {
        // YUY2 stores each pixel pair as Y0 U Y1 V. Luma is copied for every pixel, and chroma is
        // taken at even rows and columns, so pixel (2, 0) reads U from byte 5 and V from byte 7.
        i420.assign(kvframe::I420Bytes(w, h), 0);
        uint8_t* u = i420.data() + w * h;
        uint8_t* v = u + (w / 2) * (h / 2);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const uint8_t* p = f.bytes.data() + 2 * (y * w + x);
                i420[y * w + x] = p[0];
                if (!(y & 1) && !(x & 1)) {
                    u[(y / 2) * (w / 2) + x / 2] = p[1];
                    v[(y / 2) * (w / 2) + x / 2] = p[3];
                }
            }
    }
    // The library writes bottom-up B G R, while PNG wants top-down R G B.
    std::vector<uint8_t> bgr(3 * w * h), rgb(3 * w * h);
    if (KV_I420ToRgb24(i420, bgr, static_cast<ULONG>(w), static_cast<ULONG>(h)) != 1) {
        *error = "the RGB conversion refused the frame";
        return false;
    }
    // Row y is taken from row h - 1 - y, and channel c from channel 2 - c.
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c) rgb[3 * (y * w + x) + c] = bgr[3 * ((h - 1 - y) * w + x) + 2 - c];
    return pngio::WriteRgb(path, f.width, f.height, rgb, error);
}

// The comparison is case-sensitive, so "OUT.Y4M" is rejected.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The output format is chosen from the file extension alone.
bool Write(const std::string& path, const pgmio::YuvFrame& f, std::string* error) {
    if (EndsWith(path, ".y4m")) return pgmio::WriteY4m(path, f, error);
    if (EndsWith(path, ".yuv")) return pgmio::WriteRawYuv(path, f, error);
    if (EndsWith(path, ".png")) return WritePng(path, f, error);
    *error = "OUT must end in .y4m, .yuv or .png";
    return false;
}

// Cheap checks come first: the output size is validated before the file is read, and the frame
// size before the library context is made. Every failure returns 1.
int Demosaic(const DemosaicOptions& o) {
    std::string error;
    // W and H exist only for this check; PostProcess parses the size again.
    if (int W = 0, H = 0; !o.outSize.empty() && !ParseSize(o.outSize, &W, &H)) {
        std::fprintf(stderr, "demosaic: --out-size must be WxH, from 1x1 up to %ux%u: %s\n", kMaxOutWidth,
                     kMaxOutHeight, o.outSize.c_str());
        return 1;
    }
    pgmio::Gray raw;
    if (!pgmio::ReadPgm(o.input, &raw, &error)) {
        std::fprintf(stderr, "demosaic: %s\n", error.c_str());
        return 1;
    }
    const int w = raw.width - 8, h = raw.height - 4;
    // W must be a multiple of 16 from 16 to 1600 and H even from 2 to 1200, so a 1288x964 PGM
    // gives 1280x960 and is accepted.
    if (w < 16 || w % 16 != 0 || h < 2 || h % 2 != 0 || w > 1600 || h > 1200) {
        std::fprintf(stderr,
                     "demosaic: %s is %dx%d samples; a raw frame is (W + 8) x (H + 4) with W a multiple of 16 up to "
                     "1600 and H even up to 1200\n",
                     o.input.c_str(), raw.width, raw.height);
        return 1;
    }
    // Only frames wider than 1280 ask for large buffers.
    DemosaicLibrary lib(w > 1280);
    if (!lib.ok()) {
        std::fprintf(stderr, "demosaic: the library context could not be made\n");
        return 1;
    }
    // Halving must keep the kernel's rules: W / 2 a multiple of 16 and H / 2 even. A 640x480 frame
    // passes, but W = 656 does not.
    if (!o.half.empty() && (w % 32 != 0 || h % 4 != 0)) {
        std::fprintf(stderr, "demosaic: --half needs W a multiple of 32 and H of 4\n");
        return 1;
    }
    const ULONG effect = EffectModeOf(o.effect);
    // ConvertHalf produces only plain frames, which relief, darken, sketch and mosaic cannot use.
    if (o.half == "demosaic" && NeedsPadded(effect)) {
        std::fprintf(stderr, "demosaic: --effect %s needs the padded conversion; use --half bayer\n", o.effect.c_str());
        return 1;
    }
    // The negative and the Bayer half-scale change raw, so they must happen before conversion.
    if (!PrepareRaw(o, lib, &raw, &error)) {
        std::fprintf(stderr, "demosaic: %s\n", error.c_str());
        return 1;
    }
    // The neighbourhood effects read the padded conversion; mosaic in YUY2 uses the padded
    // kernel's mosaic flag (a plain frame).
    DemosaicOptions run = o;
    Converted converted;
    // run is a copy, so forcing the padded kernel affects only the conversion; PostProcess
    // receives o and reads padding from converted.padded.
    if (NeedsPadded(effect)) {
        run.kernel = "padded";
        // Mode 1 reaches both KV_KernelOutputBytes and the padded YUY2 kernel, and Unpad then
        // takes the result as it is.
        if (effect == 8 && o.format == "yuy2") converted.mode = 1;
    }
    if (!(o.half == "demosaic" ? ConvertHalf(run, lib, raw, &converted) : Convert(run, lib, raw, &converted))) {
        std::fprintf(stderr, "demosaic: the kernel refused the frame\n");
        return 1;
    }
    pgmio::YuvFrame frame;
    // PostProcess is given the original options, not the copy with the forced kernel.
    if (!PostProcess(o, lib, converted, &frame, &error)) {
        std::fprintf(stderr, "demosaic: %s\n", error.c_str());
        return 1;
    }
    if (!Write(o.output, frame, &error)) {
        std::fprintf(stderr, "demosaic: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// The options are shared so that they outlive the lambda, CLI11 fills them while parsing, and the
// callback exits with Demosaic's status.
const tool::CommandRegistrar registrar([](CLI::App& app) {
    auto o = std::make_shared<DemosaicOptions>();
    CLI::App* cmd = app.add_subcommand("demosaic", "Develop one raw Bayer frame (PGM with margins) into I420 or YUY2");
    cmd->add_option("input", o->input, "Raw frame: 8-bit PGM of (W + 8) x (H + 4) samples")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option("output", o->output, "Output file: .y4m, raw .yuv or .png (24-bit RGB)")->required();
    // Restricting the format here means PickKernel and Convert only ever see i420 or yuy2.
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
    cmd->add_option("--effect", o->effect, "Picture effect")
        ->check(CLI::IsMember({"relief", "darken", "sepia", "mono", "negative", "sketch", "mosaic"}));
    cmd->add_option("--zoom", o->zoom, "Digital zoom (window shrinks by 2 x (W x zoom >> 11))")->check(CLI::Range(0, 65535));
    cmd->add_option("--pan", o->pan, "Zoom window offset across (0 centred, 320 and above: left edge)")
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--tilt", o->tilt, "Zoom window offset down (0 centred, 240 and above: top edge)")
        ->check(CLI::Range(0, 65535));
    // No check is attached here; Demosaic validates the size against the same bounds before
    // reading the input.
    cmd->add_option("--out-size", o->outSize,
                    "Output size WxH: half size (2:1), 320x240->352x288, 160x120->176x144, YUY2 640x480->1280x1024 "
                    "or 1280x960, YUY2 1280x960->1600x1200; any other by crop-and-scale");
    cmd->add_option("--half", o->half, "Reduce the raw frame 2:1 first: Bayer half-scale, or half-size demosaic")
        ->check(CLI::IsMember({"bayer", "demosaic"}));
    cmd->add_option("--post-sharpen", o->postSharpen, "Sharpen the final luma with this strength (after scaling)")
        ->check(CLI::Range(-32768, 32767));
    cmd->callback([o] { std::exit(Demosaic(*o)); });
});

}  // namespace
