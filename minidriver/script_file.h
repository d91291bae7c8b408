// The settings file of register scripts: a text file of named sections that the installation
// puts in \SystemRoot\System\, chosen by the camera's identity and bus speed. It is loaded and
// indexed once, and the minidriver runs named sections at fixed points of the device's life.
//
// The file comes from outside the driver: any size and any bytes are parsed without reading or
// writing outside the buffers, and every loop advances through the text. A refused line is
// reported on the debug output with its section and line number; the section goes on, unless
// the device has gone away.
#pragma once
#include "minidriver/bridge.h"
#include "platform/status.h"
#include "platform/types.h"

struct DEVICE_OBJECT;

constexpr ULONG ScriptNameMax = 63;    // longest section name or token kept
constexpr ULONG ScriptFileMaxBytes = 1024 * 1024;  // larger files are not read
constexpr ULONG ScriptPoolTag = 0x20726353;        // "Scr "

// The process-wide camera identity (the settings load reads it from the device key).
struct CameraIdentity {
    ULONG CamSensorVendor;
    ULONG CamMajorType;
    ULONG CamSubType;
    ULONG CamAudioSupport;
    ULONG SnapshotPos;
    ULONG BusSpeed;  // 2 high speed, 1 full speed
};

struct ScriptSection {
    char name[ScriptNameMax + 1];
    ULONG body;        // offset of the body (just after the closing bracket)
    ULONG bodyLength;
    ULONG line;        // line of the file the body starts on (for reports)
};

// The settings-file context: the path, the file's bytes (zero-terminated) and the section index.
struct ScriptFile {
    char path[64];
    char* text;        // length + 1 bytes, the last one zero
    ULONG length;      // bytes up to the first zero byte
    ScriptSection* sections;
    ULONG sectionCount;
};

// What a script acts on. The minidriver's target points at its bridge and its device key; tests
// put recorders here.
struct ScriptTarget {
    PVOID context;
    NTSTATUS (*bridgeCommand)(PVOID context, BOOLEAN write, USHORT operation, ULONG count, USHORT address,
                              UCHAR* data);
    // The register address of a name from the device key's "SensorSetting", or -1.
    LONG (*resolveRegisterName)(PVOID context, const char* name);
    void (*delayMs)(PVOID context, ULONG milliseconds);
};

// "\SystemRoot\System\S20H4300.csr" for high speed, vendor 4, major 3, sub 0, audio 0.
void BuildScriptPath(const CameraIdentity& identity, char (&path)[64]);

// Reads the file if none is loaded and indexes it if it is not indexed. A missing, unreadable or
// oversized file leaves nothing loaded: every section run then finds nothing.
void LoadScriptFile(ScriptFile* file, const CameraIdentity& identity);
// Indexes text that is already in memory (the loader's second half; tests and the fuzz run
// give it their own bytes). Takes ownership of `text` (pool, ScriptPoolTag, length + 1 bytes).
void IndexScriptText(ScriptFile* file, char* text, ULONG length);
// Frees the buffer and the index; the context is empty afterwards.
void ReleaseScriptFile(ScriptFile* file);

// Runs the first section of that name. Success when there is no such section or it ran;
// STATUS_DEVICE_NOT_CONNECTED or STATUS_DEVICE_REMOVED when the device went away under it.
NTSTATUS RunScriptSection(const ScriptTarget& target, const ScriptFile* file, const char* section);

// Runs one command line (a zero-terminated line without its carriage return). Returns the
// command's status; an unknown command word, an empty or a comment line gives success.
NTSTATUS RunScriptLine(const ScriptTarget& target, const char* line);

// The register address of `name` under "SensorSetting" in the device key (the subkey is made,
// volatile, when missing), or -1 when there is no such REG_DWORD.
LONG ResolveRegisterName(DEVICE_OBJECT* registryDevice, const char* name);

// A target over the bridge protocol and the device key.
struct BridgeScriptContext {
    BridgeState* bridge;
    DEVICE_OBJECT* registryDevice;
};
ScriptTarget BridgeScriptTarget(BridgeScriptContext* context);

// Section names the minidriver runs for its selectors.
const char* ResolutionSectionName(ULONG formatCode, ULONG resolutionCode);  // null: none
const char* FlickerSectionName(UCHAR flickerMode, BOOLEAN highSpeed);
const char* WhiteBalanceSectionName(UCHAR preset);
// `base` is "BRIGHTNESS", "CONTRAST", "SATURATION" or "SHARPNESS"; selector = low byte x 10.
void PictureSectionName(const char* base, ULONG selector, char (&name)[ScriptNameMax + 1]);
