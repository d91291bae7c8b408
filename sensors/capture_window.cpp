#include "sensors/capture_window.h"

#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"
#include "sensors/sensor_table.h"

namespace {

using namespace sensor_code;
constexpr ULONG Other = 0xFFFFFFFF;  // the row for every code no other row names
constexpr ULONG AnyBus = 0;
constexpr ULONG HighSpeed = 2;       // BusMode of a high-speed link
constexpr ULONG AnyWidth = 0;

// One row of the window table: the first row whose code, bus mode and frame match is taken.
struct WindowRow {
    ULONG code;
    ULONG busMode;          // AnyBus, or the BusMode the row is for
    ULONG width;            // 0: any
    std::array<ULONG, 3> heights;  // all 0: any
    CaptureWindow window;
};

constexpr std::array<ULONG, 3> AnyHeight{0, 0, 0};

constexpr UCHAR High(USHORT v) { return static_cast<UCHAR>(v >> 8); }
constexpr UCHAR Low(USHORT v) { return static_cast<UCHAR>(v & 0xFF); }

// The bytes the window registers take for the first and end row and the first and end column
// (the end row is the first row + the sensor height + 4 where the frame size matches the row).
constexpr CaptureWindow Window(USHORT firstRow, USHORT endRow, USHORT firstColumn, USHORT endColumn) {
    return {{High(firstRow), Low(firstRow), 0, 0, High(endRow), Low(endRow), 0, 0},
            {High(firstColumn), Low(firstColumn), High(endColumn), Low(endColumn)}};
}

// clang-format off
constexpr WindowRow kRows[] = {
    {OV7660,      AnyBus,    AnyWidth, AnyHeight,        Window(   8,  492,  39,  686)},
    {PO1030,      HighSpeed, AnyWidth, AnyHeight,        Window(   2,  486,   0,  647)},
    {PO1030,      AnyBus,    AnyWidth, AnyHeight,        Window(   0,  244,   0,  327)},
    {S5K83AFX,    AnyBus,    AnyWidth, AnyHeight,        Window(   0,  484,   0,  647)},
    {OV7670,      AnyBus,    AnyWidth, AnyHeight,        Window(  12,  496,  45,  692)},
    {OV7725,      AnyBus,    AnyWidth, AnyHeight,        Window(   0,  484,  50,  697)},
    {OV9650A,     AnyBus,    1280,     {1024, 0, 0},     Window(   9, 1037, 121, 1408)},
    {OV9650A,     AnyBus,    1280,     {960, 0, 0},      Window(  43, 1007, 121, 1408)},
    {OV9650A,     AnyBus,    1280,     AnyHeight,        Window( 123,  927, 121, 1408)},
    {OV9650A,     AnyBus,    AnyWidth, AnyHeight,        Window(   7,  491,  94,  741)},
    {OV9650B,     AnyBus,    1280,     {1024, 0, 0},     Window(   9, 1037, 121, 1408)},
    {OV9650B,     AnyBus,    1280,     {960, 0, 0},      Window(  43, 1007, 121, 1408)},
    {OV9650B,     AnyBus,    1280,     AnyHeight,        Window( 123,  927, 121, 1408)},
    {OV9650B,     AnyBus,    AnyWidth, AnyHeight,        Window(   7,  491,  94,  741)},
    {S5K4AAFX,    AnyBus,    1024,     AnyHeight,        Window(   0,  772,   0, 1031)},
    {S5K4AAFX,    AnyBus,    1280,     {1024, 0, 0},     Window(   0, 1028,   0, 1288)},
    {S5K4AAFX,    AnyBus,    1280,     {480, 960, 1200}, Window(   0,  964,   0, 1287)},
    // The 800-line list makes the sensor itself deliver 804 lines: the window starts at its
    // first line (from line 80 it would lose the last 80 of them).
    {S5K4AAFX,    AnyBus,    1280,     {800, 0, 0},      Window(   0,  804,   0, 1287)},
    {S5K4AAFX,    AnyBus,    1280,     AnyHeight,        Window(  80,  884,   0, 1287)},
    {S5K4AAFX,    AnyBus,    AnyWidth, AnyHeight,        Window(   0,  484,   0,  647)},
    {MT9D111,     AnyBus,    800,      AnyHeight,        Window(   9, 1037, 121, 1408)},
    {MT9D111,     AnyBus,    1600,     AnyHeight,        Window(   9, 1037, 121, 1408)},
    {MT9D111,     AnyBus,    AnyWidth, AnyHeight,        Window(   7,  491,  94,  741)},
    {S5K4B1FX04,  AnyBus,    800,      AnyHeight,        Window(   0,  604,   0,  808)},
    {S5K4B1FX04,  AnyBus,    1600,     AnyHeight,        Window(   0, 1204,   0, 1608)},
    {S5K4B1FX04,  AnyBus,    AnyWidth, AnyHeight,        Window(   0,  484,   0,  648)},
    // SOC360 frames are 640 x 480 like every VGA sensor's: 484 lines with the margins, the
    // number its raw frame size expects (481 would fail every frame's length check).
    {SOC360,      AnyBus,    AnyWidth, AnyHeight,        Window(   0,  484,   0,  647)},
    {Other,       AnyBus,    AnyWidth, AnyHeight,        Window(   0,  481,   0,  647)},
};
// clang-format on

bool Matches(const WindowRow& row, ULONG code, ULONG busMode, ULONG width, ULONG height) {
    if (row.code != Other && row.code != code) return false;
    if (row.busMode != 0 && row.busMode != busMode) return false;
    if (row.width != 0 && row.width != width) return false;
    if (row.heights[0] == 0) return true;
    for (ULONG h : row.heights)
        if (h != 0 && h == height) return true;
    return false;
}

bool NamedCode(ULONG code) {
    for (const WindowRow& row : kRows)
        if (row.code == code) return true;
    return false;
}

}  // namespace

const CaptureWindow& CaptureWindowFor(ULONG sensorType, ULONG busMode, ULONG sensorWidth, ULONG sensorHeight) {
    const ULONG code = NamedCode(sensorType) ? sensorType : Other;
    for (const WindowRow& row : kRows)
        if (Matches(row, code, busMode, sensorWidth, sensorHeight)) return row.window;
    return kRows[std::size(kRows) - 1].window;
}

void ProgramCaptureWindow(LibHandle handle, LibBlock* block) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const CaptureWindow& w = CaptureWindowFor(c->SensorType, c->BusMode, c->SensorWidth, c->SensorHeight);
    namespace reg = bridge_reg;
    namespace value = bridge_value;
    WriteBridgeRegister(handle, reg::ClockDivider, value::WindowClockDivider);
    WriteBridgeRegister(handle, reg::ClockControl, value::ClockRunning);
    WriteBridgeRegister(handle, reg::InterfaceControl, value::InterfaceOn);
    WriteBridgeRegister(handle, reg::InterfaceMode, c->BridgeMode);
    WriteBridgeRegister(handle, reg::WindowSetupA, value::WindowSetupA);
    WriteBridgeRegister(handle, reg::WindowSetupB, value::WindowSetupB);
    WriteBridgeRegister(handle, reg::WindowAxis, value::WindowAxisRows);
    for (UCHAR b : w.rows) WriteBridgeRegister(handle, reg::WindowRowData, b);
    WriteBridgeRegister(handle, reg::WindowAxis, value::WindowAxisDone);
    WriteBridgeRegister(handle, reg::WindowAxis, value::WindowAxisColumns);
    for (UCHAR b : w.cols) WriteBridgeRegister(handle, reg::WindowColumnData, b);
    WriteBridgeRegister(handle, reg::WindowAxis, value::WindowAxisDone);
}
