#include "sensors/capture_window.h"

#include "imaging/device_handle.h"
#include "sensors/bridge_registers.h"

namespace {

constexpr ULONG Other = 0xFFFFFFFF;  // the row for every code no other row names

// One row of the window table: the first row whose code, bus mode and frame match is taken.
struct WindowRow {
    ULONG code;
    ULONG busMode;          // 0: any
    ULONG width;            // 0: any
    std::array<ULONG, 3> heights;  // all 0: any
    CaptureWindow window;
};

constexpr std::array<ULONG, 3> AnyHeight{0, 0, 0};

// clang-format off
constexpr WindowRow kRows[] = {
    {67,  0, 0,    AnyHeight,     {{0x00, 0x08, 0, 0, 0x01, 0xEC, 0, 0}, {0x00, 0x27, 0x02, 0xAE}}},
    {71,  2, 0,    AnyHeight,     {{0x00, 0x02, 0, 0, 0x01, 0xE6, 0, 0}, {0x00, 0x00, 0x02, 0x87}}},
    {71,  0, 0,    AnyHeight,     {{0x00, 0x00, 0, 0, 0x00, 0xF4, 0, 0}, {0x00, 0x00, 0x01, 0x47}}},
    {73,  0, 0,    AnyHeight,     {{0x00, 0x00, 0, 0, 0x01, 0xE4, 0, 0}, {0x00, 0x00, 0x02, 0x87}}},
    {74,  0, 0,    AnyHeight,     {{0x00, 0x0C, 0, 0, 0x01, 0xF0, 0, 0}, {0x00, 0x2D, 0x02, 0xB4}}},
    {76,  0, 0,    AnyHeight,     {{0x00, 0x00, 0, 0, 0x01, 0xE4, 0, 0}, {0x00, 0x32, 0x02, 0xB9}}},
    {112, 0, 1280, {1024, 0, 0},  {{0x00, 0x09, 0, 0, 0x04, 0x0D, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {112, 0, 1280, {960, 0, 0},   {{0x00, 0x2B, 0, 0, 0x03, 0xEF, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {112, 0, 1280, AnyHeight,     {{0x00, 0x7B, 0, 0, 0x03, 0x9F, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {112, 0, 0,    AnyHeight,     {{0x00, 0x07, 0, 0, 0x01, 0xEB, 0, 0}, {0x00, 0x5E, 0x02, 0xE5}}},
    {113, 0, 1280, {1024, 0, 0},  {{0x00, 0x09, 0, 0, 0x04, 0x0D, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {113, 0, 1280, {960, 0, 0},   {{0x00, 0x2B, 0, 0, 0x03, 0xEF, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {113, 0, 1280, AnyHeight,     {{0x00, 0x7B, 0, 0, 0x03, 0x9F, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {113, 0, 0,    AnyHeight,     {{0x00, 0x07, 0, 0, 0x01, 0xEB, 0, 0}, {0x00, 0x5E, 0x02, 0xE5}}},
    {121, 0, 1024, AnyHeight,     {{0x00, 0x00, 0, 0, 0x03, 0x04, 0, 0}, {0x00, 0x00, 0x04, 0x07}}},
    {121, 0, 1280, {1024, 0, 0},  {{0x00, 0x00, 0, 0, 0x04, 0x04, 0, 0}, {0x00, 0x00, 0x05, 0x08}}},
    {121, 0, 1280, {480, 960, 1200}, {{0x00, 0x00, 0, 0, 0x03, 0xC4, 0, 0}, {0x00, 0x00, 0x05, 0x07}}},
    // The 800-line list makes the sensor itself deliver 804 lines: the window starts at its
    // first line (from line 80 it would lose the last 80 of them).
    {121, 0, 1280, {800, 0, 0},   {{0x00, 0x00, 0, 0, 0x03, 0x24, 0, 0}, {0x00, 0x00, 0x05, 0x07}}},
    {121, 0, 1280, AnyHeight,     {{0x00, 0x50, 0, 0, 0x03, 0x74, 0, 0}, {0x00, 0x00, 0x05, 0x07}}},
    {121, 0, 0,    AnyHeight,     {{0x00, 0x00, 0, 0, 0x01, 0xE4, 0, 0}, {0x00, 0x00, 0x02, 0x87}}},
    {230, 0, 800,  AnyHeight,     {{0x00, 0x09, 0, 0, 0x04, 0x0D, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {230, 0, 1600, AnyHeight,     {{0x00, 0x09, 0, 0, 0x04, 0x0D, 0, 0}, {0x00, 0x79, 0x05, 0x80}}},
    {230, 0, 0,    AnyHeight,     {{0x00, 0x07, 0, 0, 0x01, 0xEB, 0, 0}, {0x00, 0x5E, 0x02, 0xE5}}},
    {231, 0, 800,  AnyHeight,     {{0x00, 0x00, 0, 0, 0x02, 0x5C, 0, 0}, {0x00, 0x00, 0x03, 0x28}}},
    {231, 0, 1600, AnyHeight,     {{0x00, 0x00, 0, 0, 0x04, 0xB4, 0, 0}, {0x00, 0x00, 0x06, 0x48}}},
    {231, 0, 0,    AnyHeight,     {{0x00, 0x00, 0, 0, 0x01, 0xE4, 0, 0}, {0x00, 0x00, 0x02, 0x88}}},
    // SOC360 frames are 640 x 480 like every VGA sensor's: 484 lines with the margins, the
    // number its raw frame size expects (481 would fail every frame's length check).
    {75,  0, 0,    AnyHeight,     {{0x00, 0x00, 0, 0, 0x01, 0xE4, 0, 0}, {0x00, 0x00, 0x02, 0x87}}},
    {Other, 0, 0,  AnyHeight,     {{0x00, 0x00, 0, 0, 0x01, 0xE1, 0, 0}, {0x00, 0x00, 0x02, 0x87}}},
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
    using namespace bridge_reg;
    WriteBridgeRegister(handle, ClockDivider, 0x06);
    WriteBridgeRegister(handle, ClockControl, 0xB0);
    WriteBridgeRegister(handle, InterfaceControl, 0xC0);
    WriteBridgeRegister(handle, InterfaceMode, c->BridgeMode);
    WriteBridgeRegister(handle, WindowSetupA, 0x81);
    WriteBridgeRegister(handle, WindowSetupB, 0x82);
    WriteBridgeRegister(handle, WindowAxis, 1);
    for (UCHAR b : w.rows) WriteBridgeRegister(handle, WindowRowData, b);
    WriteBridgeRegister(handle, WindowAxis, 0);
    WriteBridgeRegister(handle, WindowAxis, 2);
    for (UCHAR b : w.cols) WriteBridgeRegister(handle, WindowColumnData, b);
    WriteBridgeRegister(handle, WindowAxis, 0);
}
