// The sensor register writers: one small routine per sensor family that fixes the sensor's bus
// address, the paged access of the two Samsung sensors at 0x5A, and the sensor clock writer.
// Writes report nothing back: a write that fails is lost and the sequence goes on.
#pragma once
#include "imaging/context.h"

namespace sensor_bus {
constexpr UCHAR OmniVisionVga = 0x42;  // OV7660, OV7670, OV7725
constexpr UCHAR OmniVisionSxga = 0x60; // OV9650
constexpr UCHAR PixelPlus = 0xDC;      // PO1030
constexpr UCHAR Samsung5A = 0x5A;      // S5K4AAFX, S5K83AFX
constexpr UCHAR Samsung22 = 0x22;      // S5K4B1FX04
constexpr UCHAR Soc = 0xB8;            // SOC360, 16-bit values
}  // namespace sensor_bus

// The register that selects the page of the Samsung sensors at 0x5A.
constexpr UCHAR SamsungPageSelect = 0xEC;

// 8-bit writers (the value's low byte is written); WriteSOC writes all 16 bits, high byte first.
// Each returns 0.
int WriteOV42(LibHandle handle, UCHAR reg, USHORT value);
int WriteOV60(LibHandle handle, UCHAR reg, USHORT value);
int WritePO(LibHandle handle, UCHAR reg, USHORT value);
int WriteSS5A(LibHandle handle, UCHAR reg, USHORT value);
int WriteSS22(LibHandle handle, UCHAR reg, USHORT value);
int WriteSOC(LibHandle handle, UCHAR reg, USHORT value);

using SensorWriter = int (*)(LibHandle handle, UCHAR reg, USHORT value);

// Selects `page` (register 0xEC) and writes `reg` = `value` on it; later plain writes stay on
// that page.
int WritePaged(LibHandle handle, UCHAR page, UCHAR reg, UCHAR value);

// Bridge clock: divider (low six bits), clock control 0xB0, and ClockSettle = 2.
void SetSensorClock(LibHandle handle, LibBlock* block, ULONG divider);
