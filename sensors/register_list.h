// Register lists as data: items run in order, each a sensor write through the family's writer,
// a paged sensor write, a bridge write or a wait. The conditions of a list (lens, bus mode,
// output format, frame size ...) choose which of a sensor's lists run; the lists themselves
// hold no logic.
#pragma once
#include <iterator>
#include <span>

#include "imaging/context.h"
#include "sensors/register_writers.h"

enum class RegOp : UCHAR {
    Sensor,  // reg = value through the family's writer
    Paged,   // page select, then reg = value (WritePaged)
    Bridge,  // bridge register reg = value
    Wait,    // value milliseconds
};

struct RegItem {
    RegOp op;
    UCHAR page;
    USHORT reg;
    USHORT value;
};

namespace reglist {
constexpr RegItem S(USHORT reg, USHORT value) { return {RegOp::Sensor, 0, reg, value}; }
constexpr RegItem P(UCHAR page, USHORT reg, USHORT value) { return {RegOp::Paged, page, reg, value}; }
constexpr RegItem B(USHORT reg, USHORT value) { return {RegOp::Bridge, 0, reg, value}; }
constexpr RegItem Wait(USHORT ms) { return {RegOp::Wait, 0, 0, ms}; }
}  // namespace reglist

void RunRegisterList(LibHandle handle, SensorWriter writer, std::span<const RegItem> items);
