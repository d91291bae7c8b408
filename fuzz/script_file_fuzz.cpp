// libFuzzer target: any bytes as a settings file, through the section index and every section
// the driver runs, and as a single command line. The sanitizers judge: no access outside the
// buffers, no leak, and every run ends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "minidriver/script_file.h"
#include "platform/pool.h"

namespace {

struct Target {
    UCHAR registers[256] = {};
};

NTSTATUS Command(PVOID c, BOOLEAN write, USHORT op, ULONG count, USHORT address, UCHAR* data) {
    auto* t = static_cast<Target*>(c);
    if (op == BRIDGE_CMD_SENSOR_WRITE) return count >= 1 && count <= 4 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (write)
        t->registers[address & 0xFF] = data[0];
    else
        data[0] = t->registers[address & 0xFF];
    // Some addresses answer as a camera that has gone away, so the stop path is fuzzed too.
    return (address & 0xFF) == 0xEE ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
}

// Names starting with A to M resolve, to an address made from their letters.
LONG Resolve(PVOID, const char* name) {
    if (name[0] < 'A' || name[0] > 'M') return -1;
    LONG v = 0x8100;
    for (const char* p = name; *p; ++p) v = (v + *p) & 0xFFFF;
    return v;
}

void Delay(PVOID, ULONG) {}

const char* const kSections[] = {"DSP_INIT", "LIB_DSP_INIT", "AP_ON", "AP_OFF", "LIB_INIT", "LIB_UNINIT",
                                 "SAVE_STATE", "RESTORE_STATE", "R_VGA", "R_QVGA", "VGA_FLICKER_50HZ_HS",
                                 "VGA_FLICKER_60HZ_FS", "AWB", "DAYLIGHT", "BRIGHTNESS50", "CONTRAST0", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ScriptFileMaxBytes) return 0;
    Target t;
    const ScriptTarget target{&t, &Command, &Resolve, &Delay};

    char* text = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, size + 1, ScriptPoolTag));
    if (!text) return 0;
    if (size) std::memcpy(text, data, size);
    text[size] = '\0';
    RunScriptLine(target, text);

    ScriptFile file{};
    IndexScriptText(&file, text, static_cast<ULONG>(size));
    for (const char* name : kSections) RunScriptSection(target, &file, name);
    for (ULONG i = 0; i < file.sectionCount && i < 8; ++i) RunScriptSection(target, &file, file.sections[i].name);
    ReleaseScriptFile(&file);
    return 0;
}
