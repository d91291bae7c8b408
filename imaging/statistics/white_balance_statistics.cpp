// White-balance statistics: eight times each colour's mean over the whole image area.
#include "imaging/statistics/bayer_sums.h"
#include "imaging/statistics/statistics.h"

namespace {

int Measure(ULONG w, ULONG h, LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !raw) return 0;
    // When no gain record is passed, the context's record receives the means.
    if (!gains) gains = ctx->Gains;
    if (h == 0) h = ctx->Config->SensorHeight;  // the 1280-wide handler takes the sensor height
    // At 640 x 480 there are 76800 blue samples. Dividing their sum by quarter = 9600 gives eight
    // times the mean. Green has 153600 samples over half = 19200, which gives the same factor.
    const uint64_t quarter = uint64_t{w} * h / 32, half = uint64_t{w} * h / 16;
    // This returns without writing when a 1280-wide frame finds a SensorHeight of 0.
    if (quarter == 0) return 0;
    // Lines are eight samples wider than the image; each run starts at column 4, past the margin.
    const size_t stride = size_t{w} + 8;
    // 64-bit sums per colour: a 16-bit lane that saturates would make a bright frame read as
    // darker than it is and push the white balance off.
    stats::PairSums bg, gr;
    for (size_t y = 2; y < size_t{h} + 2; ++y) stats::AddRun(raw + y * stride + 4, w, (y & 1) ? gr : bg);
    gains->MeanB = static_cast<ULONG>(bg.even / quarter);
    gains->MeanG = static_cast<ULONG>((bg.odd + gr.even) / half);
    gains->MeanR = static_cast<ULONG>(gr.odd / quarter);
    return 1;
}

}  // namespace

int KV_WbStats320(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(320, 240, h, b, g, raw); }
int KV_WbStats640(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(640, 480, h, b, g, raw); }
int KV_WbStats800(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(800, 600, h, b, g, raw); }
int KV_WbStats1024(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(1024, 768, h, b, g, raw); }
int KV_WbStats1280(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(1280, 0, h, b, g, raw); }
int KV_WbStats1600(LibHandle h, LibBlock* b, GainRecord* g, const UCHAR* raw) { return Measure(1600, 1200, h, b, g, raw); }

// Sizes other than 1280 wide need an exact height; 1280 wide accepts any height of at least 8. A
// null output pointer is skipped.
bool KV_StatisticsFor(ULONG width, ULONG height, OpMeasure* exposure, OpMeasure* whiteBalance) {
    OpMeasure ae = nullptr, wb = nullptr;
    if (width == 320 && height == 240) ae = KV_AeStats320, wb = KV_WbStats320;
    else if (width == 640 && height == 480) ae = KV_AeStats640, wb = KV_WbStats640;
    else if (width == 800 && height == 600) ae = KV_AeStats800, wb = KV_WbStats800;
    else if (width == 1024 && height == 768) ae = KV_AeStats1024, wb = KV_WbStats1024;
    else if (width == 1280 && height >= 8) ae = KV_AeStats1280, wb = KV_WbStats1280;
    else if (width == 1600 && height == 1200) ae = KV_AeStats1600, wb = KV_WbStats1600;
    if (!ae) return false;
    if (exposure) *exposure = ae;
    if (whiteBalance) *whiteBalance = wb;
    return true;
}
