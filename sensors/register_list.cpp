/*
 * Plays a register list item by item in array order, sending each item to the family writer, the
 * Samsung paged writer, the bridge or a millisecond wait.
 */
#include "sensors/register_list.h"

#include "imaging/device_handle.h"
#include "imaging/library.h"

void RunRegisterList(LibHandle handle, SensorWriter writer, std::span<const RegItem> items) {
    for (const RegItem& item : items) {
        switch (item.op) {
        // Sensor and paged writes keep only the low byte of reg; bridge writes pass all 16 bits.
        case RegOp::Sensor: writer(handle, static_cast<UCHAR>(item.reg), item.value); break;
        case RegOp::Paged:
            WritePaged(handle, item.page, static_cast<UCHAR>(item.reg), static_cast<UCHAR>(item.value));
            break;
        case RegOp::Bridge: WriteBridgeRegister(handle, item.reg, static_cast<UCHAR>(item.value)); break;
        case RegOp::Wait: KV_WaitMs(item.value); break;
        }
    }
}
