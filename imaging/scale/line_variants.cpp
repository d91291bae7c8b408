// The choice of processor variant for the scaling stages' line routines.
#include "imaging/kernels/kernels.h"
#include "imaging/scale/scale_internal.h"

namespace kvscale {

namespace {
constexpr LineRoutines kPortableLines{HalfDemosaicPortable, SharpenLinePortable};
}  // namespace

const LineRoutines* LineRoutinesFor(ULONG cpuType) {
#if defined(__x86_64__) || defined(__i386__)
    switch (cpuType) {
    case 0:
        return &kSse2Lines;
    case 1:
        // The kernels' one decision, so every stage agrees.
        return KV_KernelCpuHasAvx2() ? &kAvx2Lines : &kSse2Lines;
    case 2:
        return &kPortableLines;
    default:
        return nullptr;
    }
#else
    return cpuType <= 2 ? &kPortableLines : nullptr;
#endif
}

}  // namespace kvscale
