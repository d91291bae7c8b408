// The defect filter's dispatchers: CpuType picks the implementation like the kernels' does.
#include "imaging/filters/defect_filter.h"

#include "imaging/filters/filter_engine.h"
#include "imaging/kernels/kernels.h"

namespace {

// Largest sensor frame; anything larger is refused rather than walked.
constexpr ULONG kMaxWidth = 1600;
constexpr ULONG kMaxHeight = 1200;

int Dispatch(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height, defect::Strength s) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c || !raw || width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight) return 0;
    const defect::Frame f{raw, size_t{width} + 8, width, height};
    switch (c->CpuType) {
#if defined(__x86_64__) || defined(__i386__)
    case 0: defect::RunSse2(f, s); break;
    case 1:
        if (KV_KernelCpuHasAvx2())
            defect::RunAvx2(f, s);
        else
            defect::RunSse2(f, s);
        break;
#else
    case 0:
    case 1:
#endif
    case 2: defect::RunPortable(f, s); break;
    default: break;  // like the kernels: an unknown CPU type does no work
    }
    return 0;
}

}  // namespace

int KV_FilterMild(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height) {
    return Dispatch(handle, block, raw, width, height, defect::Strength::Mild);
}

// Every CPU type runs the strong filter (CPU type 1 included).
int KV_FilterStrong(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height) {
    return Dispatch(handle, block, raw, width, height, defect::Strength::Strong);
}
