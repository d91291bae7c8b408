/*
 * Loads a settings file of bracketed sections, indexes them, and runs one section's lines as
 * register commands against a ScriptTarget. LoadScriptFile builds the path from the identity and
 * reads the file into a zero-terminated pool buffer. IndexScriptText then records each section's
 * name, body offset, body length and starting line. RunScriptSection finds the first section of a
 * name and copies its body. It cuts the body at carriage returns and passes each line through
 * Tokenize and RunTokens, which match the command word in kCommands, parse the operands and issue
 * bridge commands. ReleaseScriptFile frees the text and the index; the name helpers at the end
 * choose which sections the minidriver asks for.
 */
#include "minidriver/script_file.h"

#include <cstring>

#include "minidriver/settings.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace {

constexpr ULONG kScriptTag = ScriptPoolTag;
// A real settings file has a few dozen sections; an index larger than this only serves noise.
constexpr ULONG kMaxSections = 4096;

// Carriage return (13) is deliberately not a separator, since it is the only line end; a line feed
// (10) counts as blank space, so a bare line feed never splits a line.
bool IsSeparator(char c) { return c == ' ' || (c >= 9 && c <= 12); }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The command word and up to three operands of one line. A token too long to keep makes the
// line unusable (`overlong`) rather than being cut into something it never said.
struct ScriptTokens {
    // The buffers hold 63 characters plus the terminator; token[0] is the command word.
    char token[4][ScriptNameMax + 1];
    ULONG count;
    bool overlong;
};

// Splits [begin, end) into tokens; a token beginning with '/' or ';' ends the line.
void Tokenize(const char* begin, const char* end, ScriptTokens& out) {
    out.count = 0;
    out.overlong = false;
    const char* p = begin;
    // At most four tokens are read; anything after the fourth is not looked at, so it never counts
    // against the operand check.
    while (p < end && out.count < 4) {
        while (p < end && IsSeparator(*p)) ++p;
        // A comment mark counts only at the start of a token; a '/' or ';' inside a token stays
        // part of it.
        if (p >= end || *p == '/' || *p == ';') return;
        const char* start = p;
        while (p < end && !IsSeparator(*p)) ++p;
        const size_t n = static_cast<size_t>(p - start);
        // The token array holds ScriptNameMax characters plus the terminator, so a longer token
        // stops the line here with `count` short of what the command needs.
        if (n > ScriptNameMax) {
            out.overlong = true;
            return;
        }
        std::memcpy(out.token[out.count], start, n);
        out.token[out.count][n] = '\0';
        ++out.count;
    }
}

enum class OperandKind { Hex, Name };

// Parses one operand of the kind a command expects.
NTSTATUS ParseOperand(const ScriptTarget& target, const char* token, OperandKind kind, ULONG* value) {
    if (kind == OperandKind::Hex) {
        // Hex operands need the "0x" prefix and at least one hex digit after it. Each digit shifts
        // in four bits, so only the last eight digits of a longer operand remain.
        if (token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) return STATUS_INVALID_PARAMETER;
        ULONG v = 0;
        bool anyDigit = false;
        for (const char* c = token + 2; *c; ++c) {
            const int d = HexDigit(*c);
            anyDigit |= d >= 0;
            v = v << 4 | static_cast<ULONG>(d < 0 ? 0 : d);
        }
        if (!anyDigit) return STATUS_INVALID_PARAMETER;
        *value = v;
        return STATUS_SUCCESS;
    }
    // Name operands must start with a letter and need a resolver. The resolver's negative result
    // means the name is unknown, and the line is refused.
    if (!IsLetter(token[0]) || !target.resolveRegisterName) return STATUS_INVALID_PARAMETER;
    const LONG address = target.resolveRegisterName(target.context, token);
    if (address < 0) return STATUS_INVALID_PARAMETER;
    *value = static_cast<ULONG>(address);
    return STATUS_SUCCESS;
}

// Entries of `kind` past `operands` are never read.
struct CommandShape {
    const char* word;
    ULONG operands;
    OperandKind kind[3];
};
constexpr OperandKind H = OperandKind::Hex, N = OperandKind::Name;
constexpr CommandShape kCommands[] = {
    {"R", 2, {N, H, H}}, {"I", 3, {H, H, H}}, {"IW", 3, {H, H, H}}, {"P", 3, {N, H, H}},
    {"O", 2, {N, H, H}}, {"A", 2, {N, H, H}}, {"C", 3, {N, H, H}}, {"D", 1, {H, H, H}},
};

// Only these two statuses stop a section; every other refusal is reported and the section goes on.
bool DeviceGone(NTSTATUS s) { return s == STATUS_DEVICE_NOT_CONNECTED || s == STATUS_DEVICE_REMOVED; }

NTSTATUS ReadRegister(const ScriptTarget& t, ULONG address, UCHAR* value) {
    *value = 0;
    return t.bridgeCommand(t.context, FALSE, BRIDGE_OP_REGISTER_READ, 1, static_cast<USHORT>(address), value);
}

NTSTATUS WriteRegister(const ScriptTarget& t, ULONG address, UCHAR value) {
    return t.bridgeCommand(t.context, TRUE, BRIDGE_CMD_REGISTER_WRITE, 1, static_cast<USHORT>(address), &value);
}

NTSTATUS SensorWrite(const ScriptTarget& t, const ULONG* v, ULONG bytes) {
    // A zero bus address would go to whichever sensor answers a general call.
    if ((v[0] & 0xFF) == 0) return STATUS_INVALID_PARAMETER;
    UCHAR data[2];
    if (bytes == 1) {
        data[0] = static_cast<UCHAR>(v[2]);
    } else {
        data[0] = static_cast<UCHAR>(v[2] >> 8);
        data[1] = static_cast<UCHAR>(v[2]);
    }
    // The register goes in the high byte and the bus address in the low byte. For example, "I 0x42
    // 0x12 0x80" sends address 0x1242 with data 0x80, and "IW 0x42 0x12 0x1234" sends 0x12 then
    // 0x34.
    const USHORT address = static_cast<USHORT>((v[1] & 0xFF) << 8 | (v[0] & 0xFF));
    return t.bridgeCommand(t.context, TRUE, BRIDGE_CMD_SENSOR_WRITE, bytes, address, data);
}

NTSTATUS RunTokens(const ScriptTarget& t, const ScriptTokens& tokens) {
    if (tokens.count == 0) return STATUS_SUCCESS;
    const char* word = tokens.token[0];
    const CommandShape* shape = nullptr;
    for (const CommandShape& c : kCommands)
        if (std::strcmp(c.word, word) == 0) shape = &c;
    if (!shape) return STATUS_SUCCESS;  // not a command: the line does nothing
    // Overlong tokens and wrong operand counts are checked only once the word is known, so a
    // malformed line with an unknown word still gives success.
    if (tokens.overlong || tokens.count - 1 != shape->operands) return STATUS_INVALID_PARAMETER;
    ULONG v[3] = {};
    for (ULONG i = 0; i < shape->operands; ++i) {
        NTSTATUS s = ParseOperand(t, tokens.token[i + 1], shape->kind[i], &v[i]);
        if (!NT_SUCCESS(s)) return s;
    }
    switch (word[0]) {
    case 'R':
        return WriteRegister(t, v[0], static_cast<UCHAR>(v[1]));
    // "I" and "IW" share this case and differ only in their second character.
    case 'I':
        return SensorWrite(t, v, word[1] == 'W' ? 2 : 1);
    case 'P': {
        NTSTATUS s = STATUS_SUCCESS;
        // Up to five reads back to back, with no pause between them; a match succeeds once (value
        // AND mask) equals the low byte of the expected value. Five reads that all succeed without
        // a match give STATUS_FAIL_CHECK. Other failed reads are retried, and the last failure is
        // returned.
        for (int attempt = 0; attempt < 5; ++attempt) {
            UCHAR value = 0;
            s = ReadRegister(t, v[0], &value);
            if (NT_SUCCESS(s) && static_cast<UCHAR>(value & v[1]) == static_cast<UCHAR>(v[2])) return STATUS_SUCCESS;
            if (DeviceGone(s)) return s;
        }
        return NT_SUCCESS(s) ? STATUS_FAIL_CHECK : s;
    }
    case 'O':
    case 'A': {
        UCHAR value = 0;
        NTSTATUS s = ReadRegister(t, v[0], &value);
        if (!NT_SUCCESS(s)) return s;
        // Read-modify-write with the operand's low byte; a failed read writes nothing.
        value = word[0] == 'O' ? static_cast<UCHAR>(value | v[1]) : static_cast<UCHAR>(value & v[1]);
        return WriteRegister(t, v[0], value);
    }
    case 'C':
        return STATUS_SUCCESS;
    case 'D':
        // Only the low byte is used, so a wait is at most 255 ms. For example, "D 0x1F4" waits
        // 0xF4 = 244 ms.
        if (t.delayMs) t.delayMs(t.context, v[0] & 0xFF);
        return STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

// End of the line that starts at p: the next carriage return or the end.
const char* LineEnd(const char* p, const char* end) {
    while (p < end && *p != '\r') ++p;
    return p;
}

// Past the carriage return (and one line feed after it) that ends a line.
const char* NextLine(const char* lineEnd, const char* end) {
    // Both CR LF and a lone CR end a line; only one line feed is skipped.
    if (lineEnd < end) ++lineEnd;
    if (lineEnd < end && *lineEnd == '\n') ++lineEnd;
    return lineEnd;
}

}  // namespace

// The 22-character prefix, the speed letter, four hex digits and ".csr" with its terminator fill
// 32 of the 64 bytes. Each identity field gives only its low four bits, and any BusSpeed other
// than 2 gives 'F'.
void BuildScriptPath(const CameraIdentity& identity, char (&path)[64]) {
    static const char kDigits[] = "0123456789ABCDEF";
    const char* prefix = "\\SystemRoot\\System\\S20";
    size_t n = std::strlen(prefix);
    std::memcpy(path, prefix, n);
    path[n++] = identity.BusSpeed == 2 ? 'H' : 'F';
    for (ULONG v : {identity.CamSensorVendor, identity.CamMajorType, identity.CamSubType, identity.CamAudioSupport})
        path[n++] = kDigits[v & 0xF];
    std::memcpy(path + n, ".csr", 5);
}

void IndexScriptText(ScriptFile* file, char* text, ULONG length) {
    // The text is owned from here on, so ReleaseScriptFile frees it even if no index is built.
    file->text = text;
    file->length = static_cast<ULONG>(strnlen(text, length));  // a zero byte ends the file early
    file->sections = nullptr;
    file->sectionCount = 0;
    const char* s = text;
    const ULONG len = file->length;

    // Two passes over the same rule: count "[" name "]" pairs, then fill the index.
    for (int pass = 0; pass < 2; ++pass) {
        ULONG found = 0, line = 1;
        ScriptSection* open = nullptr;  // the entry whose body runs until the next "["
        for (ULONG i = 0; i < len;) {
            // Lines are counted by carriage returns; a section's `line` is the line its header
            // sits on, because the body starts right after ']'.
            if (s[i] == '\r') ++line;
            if (s[i] != '[') {
                ++i;
                continue;
            }
            // Any '[' ends the open body, even one that turns out not to start a valid name.
            if (open) {
                open->bodyLength = i - open->body;
                open = nullptr;
            }
            ULONG j = i + 1;
            while (j < len && s[j] != ']' && s[j] != '[' && s[j] != '\r') ++j;
            if (j >= len || s[j] != ']') {
                // When a '[' stopped the scan, the next iteration treats it as a new candidate; at
                // the end of the text the loop simply ends.
                i = j;  // no name here; the scan goes on from what stopped it
                continue;
            }
            const ULONG nameLength = j - i - 1;
            // Names longer than 63 characters and sections past kMaxSections are not indexed; they
            // still end the previous body.
            if (nameLength <= ScriptNameMax && found < kMaxSections) {
                // Both passes see the same text and count alike; the bound only keeps the writes
                // inside the allocation.
                if (pass == 1 && found < file->sectionCount) {
                    ScriptSection& e = file->sections[found];
                    std::memcpy(e.name, s + i + 1, nameLength);
                    e.name[nameLength] = '\0';
                    e.body = j + 1;
                    // The body provisionally runs to the end of the text and is trimmed when the
                    // next '[' appears.
                    e.bodyLength = len - (j + 1);
                    e.line = line;
                    open = &e;
                }
                ++found;
            }
            i = j + 1;
        }
        if (pass == 0) {
            // With no sections, or with the index allocation failing below, the text stays loaded
            // but every section run finds nothing.
            if (found == 0) return;
            file->sections = static_cast<ScriptSection*>(
                ExAllocatePoolWithTag(PagedPool, sizeof(ScriptSection) * found, kScriptTag));
            if (!file->sections) return;
            file->sectionCount = found;
        }
    }
}

void LoadScriptFile(ScriptFile* file, const CameraIdentity& identity) {
    BuildScriptPath(identity, file->path);
    // An already loaded file is kept as it is; only ReleaseScriptFile allows a fresh read.
    if (file->text) return;
    HANDLE h = nullptr;
    if (!NT_SUCCESS(ZwCreateFile(&h, file->path, FILE_OPEN))) return;
    ULONGLONG size = 0;
    char* text = nullptr;
    ULONG got = 0;
    if (NT_SUCCESS(ZwQueryFileSize(h, &size)) && size <= ScriptFileMaxBytes) {
        // One extra zeroed byte keeps the buffer terminated however few bytes the read delivers.
        text = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, static_cast<size_t>(size) + 1, kScriptTag));
        if (text) {
            std::memset(text, 0, static_cast<size_t>(size) + 1);
            // The file may be shorter than it said by the time it is read; what arrived is used.
            while (got < size) {
                ULONG n = 0;
                // The loop stops on an error or a zero-byte read, so it always ends.
                if (!NT_SUCCESS(ZwReadFile(h, text + got, static_cast<ULONG>(size) - got, &n)) || n == 0) break;
                got += n;
            }
        }
    } else if (size > ScriptFileMaxBytes) {
        DbgPrint("Settings file %s too large (%lu bytes)\n", file->path, static_cast<unsigned long>(size));
    }
    ZwClose(h);
    // Only the bytes actually read are indexed; zero bytes give an empty text with no sections.
    if (text) IndexScriptText(file, text, got);
}

void ReleaseScriptFile(ScriptFile* file) {
    if (file->text) ExFreePoolWithTag(file->text, kScriptTag);
    if (file->sections) ExFreePoolWithTag(file->sections, kScriptTag);
    // Clearing the fields makes a second release harmless and lets LoadScriptFile read again; the
    // path is kept.
    file->text = nullptr;
    file->length = 0;
    file->sections = nullptr;
    file->sectionCount = 0;
}

NTSTATUS RunScriptLine(const ScriptTarget& target, const char* line) {
    ScriptTokens tokens;
    // Only the part before the first carriage return is run.
    const char* end = line + std::strlen(line);
    Tokenize(line, LineEnd(line, end), tokens);
    return RunTokens(target, tokens);
}

NTSTATUS RunScriptSection(const ScriptTarget& target, const ScriptFile* file, const char* section) {
    // A missing file, text or name is not an error: the run simply does nothing.
    if (!file || !file->text || !section) return STATUS_SUCCESS;
    const ScriptSection* found = nullptr;
    for (ULONG i = 0; i < file->sectionCount && !found; ++i)
        if (std::strcmp(file->sections[i].name, section) == 0) found = &file->sections[i];
    if (!found) return STATUS_SUCCESS;

    // The body is run from a copy of its own, so that nothing a command does can reach the file.
    char* body = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, found->bodyLength + 1, kScriptTag));
    // An allocation failure skips the section silently, with success.
    if (!body) return STATUS_SUCCESS;
    std::memcpy(body, file->text + found->body, found->bodyLength);
    body[found->bodyLength] = '\0';

    NTSTATUS result = STATUS_SUCCESS;
    const char* end = body + found->bodyLength;
    // Numbering starts at the header's line, since the first body line is the rest of that line.
    ULONG line = found->line;
    for (const char* p = body; p < end; ++line) {
        const char* e = LineEnd(p, end);
        ScriptTokens tokens;
        Tokenize(p, e, tokens);
        const NTSTATUS s = RunTokens(target, tokens);
        if (!NT_SUCCESS(s)) {
            DbgPrint("Script [%s] line %lu: %s refused (0x%08X)\n", found->name, static_cast<unsigned long>(line),
                     tokens.count ? tokens.token[0] : "?", static_cast<unsigned>(s));
            if (DeviceGone(s)) {
                result = s;
                break;
            }
        }
        // Each step moves past at least one byte (LineEnd stops at a CR or the end, and NextLine
        // steps over the CR), so the loop ends.
        p = NextLine(e, end);
    }
    ExFreePoolWithTag(body, kScriptTag);
    return result;
}

LONG ResolveRegisterName(DEVICE_OBJECT* registryDevice, const char* name) {
    ULONG value = 0;
    if (!NT_SUCCESS(ReadDeviceValue(registryDevice, "SensorSetting", name, REG_DWORD, &value, sizeof value, true)))
        return -1;
    // The top bit is masked so that a stored value never reads as the -1 failure; for example,
    // 0x80000012 gives 0x12.
    return static_cast<LONG>(value & 0x7FFFFFFF);
}

const char* ResolutionSectionName(ULONG formatCode, ULONG resolutionCode) {
    // Only format codes 18 to 20 and 27 to 29 have resolution sections.
    const bool full = formatCode >= 18 && formatCode <= 20;
    const bool high = formatCode >= 27 && formatCode <= 29;
    if (!full && !high) return nullptr;
    switch (resolutionCode) {
    case 0: return "R_VGA";
    case 1: return "R_CIF";
    case 2: return "R_QVGA";
    case 3: return "R_QCIF";
    case 4: return "R_QQVGA";
    case 5:
    case 6:
    // Codes 5, 6 and 8 map to VGA only in the 27 to 29 group; codes 7 and 10 map to VGA in both
    // groups.
    case 8: return high ? "R_VGA" : nullptr;
    case 7:
    case 10: return "R_VGA";
    default: return nullptr;
    }
}

const char* FlickerSectionName(UCHAR flickerMode, BOOLEAN highSpeed) {
    if (highSpeed) {
        // Mode 0 is disabled, mode 1 is 50 Hz and any other value is 60 Hz.
        return flickerMode == 0 ? "VGA_FLICKER_DISABLE_HS" : flickerMode == 1 ? "VGA_FLICKER_50HZ_HS" : "VGA_FLICKER_60HZ_HS";
    }
    return flickerMode == 0 ? "VGA_FLICKER_DISABLE_FS" : flickerMode == 1 ? "VGA_FLICKER_50HZ_FS" : "VGA_FLICKER_60HZ_FS";
}

const char* WhiteBalanceSectionName(UCHAR preset) {
    switch (preset) {
    case 2: return "DAYLIGHT";
    case 3: return "TUNGSTEN";
    case 4: return "FLUORESCENT";
    // Any preset other than 2, 3 or 4 runs automatic white balance.
    default: return "AWB";
    }
}

void PictureSectionName(const char* base, ULONG selector, char (&name)[ScriptNameMax + 1]) {
    // Steps of ten from 0 to 100 have sections of their own; everything else is the middle one.
    ULONG level = 50;
    if (selector <= 100 && selector % 10 == 0) level = selector;
    // At most 60 characters of the base are kept, so three digits and the terminator still fit in
    // 64 bytes. For example, 30 gives "BRIGHTNESS30", 100 gives "BRIGHTNESS100", 0 gives
    // "BRIGHTNESS0" and 35 gives "BRIGHTNESS50".
    size_t n = strnlen(base, ScriptNameMax - 3);
    std::memcpy(name, base, n);
    if (level >= 100) name[n++] = '1';
    if (level >= 10) name[n++] = static_cast<char>('0' + (level / 10) % 10);
    name[n++] = static_cast<char>('0' + level % 10);
    name[n] = '\0';
}
