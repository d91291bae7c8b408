#include "imaging/tables/tables.h"

#include "imaging/context.h"
#include "sensors/sensor_table.h"

namespace kvtables {
namespace {

void FillClamp(TableSet& t) {
    for (int i = -kClampBelow; i <= kClampTop; ++i)
        t.clamp[static_cast<size_t>(i + kClampBelow)] = static_cast<UCHAR>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

void FillYuv(TableSet& t) {
    // The factors as integers over 10000; C++ division truncates toward zero as required.
    for (int c = 0; c < 256; ++c) {
        const int d = c - 128;
        t.vToR[c] = static_cast<int16_t>(d * 14017 / 10000);
        t.uToG[c] = static_cast<int16_t>(d * 3437 / 10000);
        t.vToG[c] = static_cast<int16_t>(d * 7141 / 10000);
        t.uToB[c] = static_cast<int16_t>(d * 17722 / 10000);
    }
}

void FillUp1600(TableSet& t) {
    for (int i = 0; i < 256; ++i) {
        t.mul178[i] = i * 178;
        t.mul77[i] = i * 77;
        t.mul292[i] = i * 292;
        t.mul37[i] = i * 37;
    }
}

}  // namespace

TableSet& Tables() {
    // Built with usable contents on first use, so that a stage run before the first library
    // start (a tool, a test) sees sane tables; every full library start rebuilds them.
    static TableSet set = [] {
        TableSet s{};
        FillClamp(s);
        FillYuv(s);
        FillUp1600(s);
        return s;
    }();
    return set;
}

}  // namespace kvtables

using kvtables::Tables;

bool KV_SensorUsesGammaRemap(ULONG sensorType) {
    using namespace sensor_code;
    switch (sensorType) {
    case OV7660:
    case S5K83AFX:
    case OV7670:
    case SOC360:
    case OV7725:
    case OV9650A:
    case OV9650B:
    case S5K4AAFX:
    case MT9D111:
    case S5K4B1FX04:
        return true;
    default:
        return false;  // the PO1030 and anything unlisted keep the stored curves
    }
}

void KV_PrepareToneBank(LibContext* ctx, ULONG sensorType, UCHAR gammaType) {
    if (!ctx) return;
    const bool remapped = gammaType == 1 && KV_SensorUsesGammaRemap(sensorType);
    ctx->ToneBank = remapped ? &kvtables::RemappedToneCurves() : &kvtables::StoredToneCurves();
}

const kvtables::ToneBank& KV_ToneBankOf(const LibContext* ctx) {
    return ctx && ctx->ToneBank ? *ctx->ToneBank : kvtables::StoredToneCurves();
}

void KV_BuildClampTable() { kvtables::FillClamp(Tables()); }
void KV_BuildYuvTables() { kvtables::FillYuv(Tables()); }
void KV_BuildUp1600Tables() { kvtables::FillUp1600(Tables()); }

const UCHAR* KV_ClampTable() { return Tables().clamp.data() + kvtables::kClampBelow; }
