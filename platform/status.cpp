#include "platform/status.h"

#include <cstdio>

const char* StatusName(NTSTATUS status) {
    switch (status) {
#define TARNOCAM_STATUS_CASE(name, value) \
    case name:                            \
        return #name;
        TARNOCAM_STATUS_LIST(TARNOCAM_STATUS_CASE)
#undef TARNOCAM_STATUS_CASE
        default:
            break;
    }
    // Unnamed values are rare and printed from diagnostics only; a small ring of buffers keeps
    // a few of them valid at once without allocation.
    static thread_local char buffers[4][16];
    static thread_local unsigned next;
    char* b = buffers[next++ % 4];
    std::snprintf(b, sizeof buffers[0], "0x%08X", static_cast<unsigned>(status));
    return b;
}
