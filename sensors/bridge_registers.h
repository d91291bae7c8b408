// The bridge registers that sensor start-up, capture window and standby write, by name.
#pragma once
#include "platform/types.h"

namespace bridge_reg {
constexpr USHORT InterfaceMode = 0x8100;      // sensor interface mode (BridgeMode)
constexpr USHORT WindowSetupA = 0x8102;       // 0x81 in the capture-window sequence
constexpr USHORT WindowSetupB = 0x8104;       // 0x82 in the capture-window sequence
constexpr USHORT WindowRowData = 0x8106;      // row bytes, one write each
constexpr USHORT WindowColumnData = 0x8107;   // column bytes, one write each
constexpr USHORT WindowAxis = 0x810A;         // 1 rows, 2 columns, 0 done
constexpr USHORT SupplyControl = 0x8112;      // 0xB0 before the Samsung sensors are powered
constexpr USHORT SupplySelect = 0x8113;       // 0x02 before the Samsung sensors are powered
constexpr USHORT ClockControl = 0x8114;       // 0xB0 normal
constexpr USHORT ClockDivider = 0x8115;       // low six bits divide the sensor clock
constexpr USHORT InterfaceControl = 0x8160;   // 0xC0
constexpr USHORT InterfaceTiming = 0x8169;    // per-sensor timing value
// General-purpose pins: sensor power, reset, standby and the indicator.
constexpr USHORT PinBankLevel = 0x8170;
constexpr USHORT PinBankPullC = 0x8171;
constexpr USHORT PinBankDirection = 0x8172;
constexpr USHORT PinBankPullB = 0x8173;
constexpr USHORT PinMode = 0x8174;
constexpr USHORT PinBankPullA = 0x8175;
constexpr USHORT PinLevel = 0x8176;
constexpr USHORT PinDirection = 0x8177;
}  // namespace bridge_reg

// Values the start-up sequences write to those registers, where the value has a meaning of its own.
namespace bridge_value {
constexpr UCHAR ClockRunning = 0xB0;       // ClockControl: the sensor clock in normal running
constexpr UCHAR InterfaceOn = 0xC0;        // InterfaceControl
constexpr UCHAR WindowClockDivider = 0x06; // ClockDivider while the capture window is written
constexpr UCHAR WindowSetupA = 0x81;       // bridge_reg::WindowSetupA in the capture-window sequence
constexpr UCHAR WindowSetupB = 0x82;       // bridge_reg::WindowSetupB in the capture-window sequence
// bridge_reg::WindowAxis: which table the data registers fill.
constexpr UCHAR WindowAxisDone = 0;
constexpr UCHAR WindowAxisRows = 1;
constexpr UCHAR WindowAxisColumns = 2;
}  // namespace bridge_value
