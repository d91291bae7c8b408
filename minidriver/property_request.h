// One device property request as the property handlers see it: the buffers the application gave
// with their sizes, and the size checks every item makes before it touches them. Shared by the
// property set units; nothing outside minidriver/ uses it.
#pragma once
#include <cstring>

#include "minidriver/device_context.h"
#include "platform/status.h"
#include "platform/types.h"

struct PropertyRequest {
    CameraContext* ctx;
    ULONG id;
    BOOLEAN set;
    const UCHAR* property;  // the property buffer (header first)
    ULONG propertySize;
    UCHAR* data;            // the data buffer (a header copy first)
    ULONG dataSize;
    ULONG returned;         // ActualBytesTransferred
};

// The data buffer must hold `needed` bytes: size 0 is a size query, a shorter buffer is refused;
// either way the needed size is reported and nothing is touched.
inline NTSTATUS NeedData(PropertyRequest& r, ULONG needed) {
    if (r.dataSize >= needed && r.data) return STATUS_SUCCESS;
    r.returned = needed;
    return r.dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}
// The property buffer must hold the request fields an item reads (up to `needed` bytes).
inline bool HasPropertyBytes(const PropertyRequest& r, ULONG needed) { return r.property && r.propertySize >= needed; }

// Unaligned little-endian fields; callers have checked the size.
inline ULONG Get32(const UCHAR* p, ULONG at) {
    ULONG v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}
inline void Put32(UCHAR* p, ULONG at, ULONG v) { std::memcpy(p + at, &v, sizeof v); }
inline void Put16(UCHAR* p, ULONG at, USHORT v) { std::memcpy(p + at, &v, sizeof v); }
inline void Put64(UCHAR* p, ULONG at, ULONGLONG v) { std::memcpy(p + at, &v, sizeof v); }

// The handlers of each set; each sets r.returned on success.
NTSTATUS HandleControlProperty(PropertyRequest& r, ControlBlock* blocks, ULONG count);  // sets 1 and 2
NTSTATUS HandleCustomSetting(PropertyRequest& r);
NTSTATUS HandleVideoCompression(PropertyRequest& r);
NTSTATUS HandleVideoControl(PropertyRequest& r);
NTSTATUS HandleCustomService(PropertyRequest& r);
