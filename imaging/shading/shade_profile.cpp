// The gain curves: defaults and the registry profile.
#include <cstdio>

#include "imaging/registry_access.h"
#include "imaging/shading/shading.h"

namespace shading {

// Default red curve: 17 points at 1024 = 1.0, point k being the gain k rings beyond the inner
// radius. The three defaults share their first nine points.
const Curve DefaultR = {1024, 1026, 1029, 1038, 1055, 1077, 1100, 1126, 1158,
                        1190, 1238, 1278, 1326, 1375, 1431, 1488, 1552};
const Curve DefaultG = {1024, 1026, 1029, 1038, 1055, 1077, 1100, 1126, 1158,
                        1189, 1225, 1268, 1313, 1366, 1420, 1475, 1535};
const Curve DefaultB = {1024, 1026, 1029, 1038, 1055, 1077, 1100, 1126, 1158,
                        1188, 1224, 1267, 1310, 1357, 1415, 1466, 1528};

// Builds floor(sqrt(a)) one bit at a time from bit 31 down, then adds 1 unless the root is exact:
// a = 10 gives 3, and 9 != 10 returns 4; a = 0 returns 0.
ULONG CeilSqrt(uint64_t a) {
    uint64_t r = 0;
    for (uint64_t bit = uint64_t{1} << 31; bit; bit >>= 1)
        if ((r + bit) * (r + bit) <= a) r += bit;  // r = floor(sqrt(a))
    return static_cast<ULONG>(r * r == a ? r : r + 1);
}

}  // namespace shading

// Reads the profile's 51 values into the config record's curves over the defaults.
void KV_ReadShadeProfile(LibConfig* c, const char* key) {
    // Defaults go in first, so any value the profile lacks keeps its default.
    c->ShadeGainR = shading::DefaultR;
    c->ShadeGainG = shading::DefaultG;
    c->ShadeGainB = shading::DefaultB;
    char name[24];
    for (size_t k = 0; k < shading::kPoints; ++k) {
        // Names run ShadeGainR0 to ShadeGainR16; 24 bytes hold the longest.
        std::snprintf(name, sizeof name, "ShadeGainR%zu", k);
        KV_ReadProfile(name, &c->ShadeGainR[k], key);
        std::snprintf(name, sizeof name, "ShadeGainG%zu", k);
        KV_ReadProfile(name, &c->ShadeGainG[k], key);
        std::snprintf(name, sizeof name, "ShadeGainB%zu", k);
        KV_ReadProfile(name, &c->ShadeGainB[k], key);
    }
}
