#include "imaging/tables/raw_luts.h"

#include "imaging/tables/tables.h"

namespace {

// Largest raw frame any sensor delivers (1600 x 1200 plus margins); anything larger is refused
// rather than walked.
constexpr ULONG kMaxSensorWidth = 1600;
constexpr ULONG kMaxSensorHeight = 1200;

// Gains come from application controls and may be anything a 32-bit value holds: the products
// are formed in 64 bits and the index saturated into the clamp table, so no gain or offset can
// index outside it.
void FillTable(UCHAR* lut, const kvtables::ToneCurve& curve, int64_t step, int shift, int64_t offset) {
    int64_t acc = 0;  // i x step as a running sum
    for (int i = 0; i < 256; ++i) {
        lut[i] = curve[kvtables::ClampAny((acc >> shift) + offset)];
        acc += step;
    }
}

}  // namespace

int KV_ToneCurveIndex(LONG gammaIndex, ULONG gamma) {
    // The callers keep GammaIndex + Gamma inside the bank; a tuning value or control that does
    // not is held at the nearest curve instead of reading past the bank.
    int64_t c = static_cast<int64_t>(gammaIndex) + gamma;
    if (c < 0) c = 0;
    if (c > kvtables::kToneCurves - 1) c = kvtables::kToneCurves - 1;
    return static_cast<int>(c);
}

int KV_BuildRawLuts(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains,
                    LONG offsetR, LONG offsetG, LONG offsetB, LONG gammaIndex) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    if (!config) config = ctx->Config;
    if (!gains) gains = ctx->Gains;
    const auto& curve = KV_ToneBankOf(ctx)[KV_ToneCurveIndex(gammaIndex, config->Gamma)];
    const int64_t bright = config->BrightOffset;
    const int64_t stepR = static_cast<int64_t>(gains->WbGainR) * config->GainR;
    const int64_t stepB = static_cast<int64_t>(gains->WbGainB) * config->GainB;
    FillTable(ctx->RawLut, curve, config->GainG, 8, offsetG + bright);
    FillTable(ctx->RawLutR, curve, stepR, 16, offsetR + bright);
    FillTable(ctx->RawLutB, curve, stepB, 16, offsetB + bright);
    // Lens shading applies the white-balance gains with the shading gain; the manual gains and
    // offsets of red and blue still come from tables.
    FillTable(ctx->ShadeLutR.data(), curve, config->GainR, 8, offsetR + bright);
    FillTable(ctx->ShadeLutB.data(), curve, config->GainB, 8, offsetB + bright);
    return 1;
}

namespace {
ULONG StepFor(int64_t d) {
    if (d < 0) d = -d;
    if (d > 384) return 54;
    if (d > 256) return 36;
    if (d > 128) return 24;
    if (d > 88) return 13;
    if (d > 48) return 6;
    if (d > 8) return 1;
    return 0;
}
}  // namespace

ULONG KV_AwbStepFor(LONG difference) { return StepFor(difference); }

int KV_AwbStepLuts(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains,
                   LONG gammaIndex, LONG offsetR, LONG offsetG, LONG offsetB) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    if (!config) config = ctx->Config;
    if (!gains) gains = ctx->Gains;

    const int64_t dR = static_cast<int64_t>(gains->MeanG) - gains->MeanR;
    const int64_t dB = static_cast<int64_t>(gains->MeanG) - gains->MeanB;
    const int64_t stepR = StepFor(dR);
    const int64_t stepB = StepFor(dB);
    if (stepR == 0 && stepB == 0) {
        gains->AwbPeriod = 5;
        return 0;
    }
    // Signed arithmetic: a gain near the lower limit stepped down must end at 8, not wrap
    // around to a huge unsigned value that the limit would then turn into 1023.
    int64_t gR = static_cast<int64_t>(gains->WbGainR) + (dR > 0 ? stepR : -stepR);
    int64_t gB = static_cast<int64_t>(gains->WbGainB) + (dB > 0 ? stepB : -stepB);
    auto limit = [](int64_t g) { return static_cast<ULONG>(g < 8 ? 8 : (g > 1023 ? 1023 : g)); };
    gains->AwbPeriod = 2;
    gains->WbGainR = limit(gR);
    gains->WbGainB = limit(gB);

    const auto& curve = KV_ToneBankOf(ctx)[KV_ToneCurveIndex(gammaIndex, config->Gamma)];
    const int64_t bright = config->BrightOffset;
    FillTable(ctx->RawLut, curve, 256, 8, offsetG + bright);  // i + o_G
    FillTable(ctx->RawLutR, curve, gains->WbGainR, 8, offsetR + bright);
    FillTable(ctx->RawLutB, curve, gains->WbGainB, 8, offsetB + bright);
    FillTable(ctx->ShadeLutR.data(), curve, 256, 8, offsetR + bright);
    FillTable(ctx->ShadeLutB.data(), curve, 256, 8, offsetB + bright);
    return 1;
}

int KV_LutAll(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !raw || width > kMaxSensorWidth || height > kMaxSensorHeight) return 0;
    const UCHAR* lut = ctx->RawLut;
    const size_t n = static_cast<size_t>(width + 8) * (height + 4);
    for (size_t i = 0; i < n; ++i) raw[i] = lut[raw[i]];
    return 1;
}

int KV_LutBayer(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !raw || width > kMaxSensorWidth || height > kMaxSensorHeight) return 0;
    // Blue-green on even lines, green-red on odd lines, counted from the buffer's first sample;
    // the stride is even, so the phase holds for the margins too.
    const size_t stride = width + 8, lines = height + 4;
    for (size_t y = 0; y < lines; ++y) {
        UCHAR* line = raw + y * stride;
        const UCHAR* even = (y & 1) ? ctx->RawLut : ctx->RawLutB;
        const UCHAR* odd = (y & 1) ? ctx->RawLutR : ctx->RawLut;
        for (size_t x = 0; x < stride; x += 2) {
            line[x] = even[line[x]];
            line[x + 1] = odd[line[x + 1]];
        }
    }
    return 1;
}
