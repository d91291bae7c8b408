/*
 * Keeps an in-memory registry hive as a tree of RegKey nodes under one mutex-guarded root, with
 * each key's values held in first-set order plus a lower-cased index. Paths are parsed into
 * component vectors and then walked or extended under the lock. The Zw* calls hand out handles
 * that share ownership of a key, so a key deleted or reset while open stays alive and answers
 * STATUS_KEY_DELETED. Import parses a whole .reg text into a list of Op steps before applying any
 * of them under a single hold of the lock, so a malformed file changes nothing. Export walks the
 * tree with an explicit stack and skips volatile keys. A separate lock-guarded map gives each
 * device object an instance number that selects its driver key path.
 */
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/kernel_internal.h"
#include "platform/thread.h"
#include "platform/verifier.h"

using platform::RegValue;
using platform::detail::HandleKind;

namespace {

// Folds ASCII letters only; bytes outside A–Z, including 8-bit characters, pass unchanged, so "É"
// and "é" stay distinct names. Every children and valueIndex key is built with this.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Uses the same ASCII folding as Lower but allocates nothing; strings of different lengths are
// unequal at once, and "hklm" matches "HKLM".
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

// The registry's own limits: a key path at most 512 levels deep, names of at most 255
// characters. Deeper paths are refused where they come in, so nothing walks further.
constexpr size_t kMaxKeyDepth = 512;
// SplitRelative checks this limit per component and caps the total component count at
// kMaxKeyDepth. CreateLocked checks depth again as the starting key's depth plus the new
// components.
constexpr size_t kMaxKeyNameLength = 255;

// Children are keyed by Lower(name), so "Foo" and "FOO" are the same key, and the stored name
// keeps whichever spelling created it.
struct RegKey {
    std::string name;  // as first spelled
    bool isVolatile = false;
    // Set only by MarkDeleted, for a key and its whole subtree. Handle operations test it under
    // the hive lock before touching the key.
    bool deleted = false;
    size_t depth = 0;  // levels below the hive's root
    std::map<std::string, std::shared_ptr<RegKey>> children;  // by lower-case name
    std::vector<RegValue> values;                              // in the order first set
    // Must stay in step with values: SetValueLocked records the position before appending, and
    // DeleteValueLocked moves down every position above an erased one.
    std::map<std::string, size_t> valueIndex;                  // lower-case name -> position in values
};

struct Hive {
    std::mutex lock;
    // RegistryReset replaces this pointer; keys held by open handles outlive the swap through
    // their own shared_ptrs.
    std::shared_ptr<RegKey> root = std::make_shared<RegKey>();
};

// The hive is allocated once and never deleted, so it stays usable while other static objects are
// being destroyed.
Hive& R() {
    static auto* h = new Hive;
    return *h;
}

// What a key handle refers to; a key deleted while open stays alive but answers
// STATUS_KEY_DELETED.
struct KeyHandle {
    // Shared ownership keeps the node alive after DeleteLocked erases it from its parent or after
    // a reset.
    std::shared_ptr<RegKey> key;
};

using Components = std::vector<std::string>;

// Splits "a\b\c"; empty components (doubled or trailing separators) make the path invalid.
bool SplitRelative(std::string_view path, Components& out) {
    // An empty path gives no components, which the finders treat as the starting key itself.
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find('\\', start);
        std::string_view part = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // The count includes components already in out, such as the two that ParsePath adds for
        // "HKLM", so the limit applies to the whole path; "a\\\\b" fails at the empty middle part.
        if (part.empty() || part.size() > kMaxKeyNameLength || out.size() >= kMaxKeyDepth) return false;
        out.emplace_back(part);
        if (sep == std::string_view::npos) return true;
        start = sep + 1;
    }
}

// Accepts the native form ("\Registry\Machine\...") and, for tools and .reg files, the
// conventional root names ("HKEY_LOCAL_MACHINE\...", "HKLM\...", "HKEY_USERS\...").
bool ParsePath(std::string_view path, Components& out) {
    out.clear();
    if (path.empty()) return false;
    // Native form: with the leading separator stripped, "\\" alone yields no components and
    // addresses the hive's root.
    if (path.front() == '\\') {
        path.remove_prefix(1);
        if (path.empty()) return true;  // the hive's root
        return SplitRelative(path, out);
    }
    size_t sep = path.find('\\');
    std::string_view root = path.substr(0, sep);
    // Without a separator the whole text is the root name, so "HKLM" alone becomes
    // {"Registry","Machine"}.
    std::string_view rest = sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
    if (EqualNoCase(root, "HKEY_LOCAL_MACHINE") || EqualNoCase(root, "HKLM")) {
        out = {"Registry", "Machine"};
    } else if (EqualNoCase(root, "HKEY_USERS") || EqualNoCase(root, "HKU")) {
        out = {"Registry", "User"};
    } else {
        return false;
    }
    // "HKLM\\" with a trailing separator is refused, while "HKLM" alone is accepted.
    if (sep != std::string_view::npos && rest.empty()) return false;
    return SplitRelative(rest, out);
}

// The caller holds R().lock. The walk stops with nullptr at the first missing component; empty
// comps return from itself.
std::shared_ptr<RegKey> FindLocked(const std::shared_ptr<RegKey>& from, const Components& comps) {
    std::shared_ptr<RegKey> k = from;
    for (const auto& c : comps) {
        auto it = k->children.find(Lower(c));
        if (it == k->children.end()) return nullptr;
        k = it->second;
    }
    return k;
}

// The depth test runs before anything is made, so a path that is too deep creates no parents
// either; existing keys on the way are reused unchanged.
std::shared_ptr<RegKey> CreateLocked(const std::shared_ptr<RegKey>& from, const Components& comps, bool isVolatile) {
    if (from->depth + comps.size() > kMaxKeyDepth) return nullptr;
    std::shared_ptr<RegKey> k = from;
    for (size_t i = 0; i < comps.size(); ++i) {
        auto& slot = k->children[Lower(comps[i])];
        // operator[] has just inserted an empty slot when the name was new; only such a slot gets
        // name, depth and volatility. An existing key keeps its flags, so creating \A\B volatile
        // where B exists leaves B ordinary.
        if (!slot) {
            slot = std::make_shared<RegKey>();
            slot->name = comps[i];
            slot->depth = k->depth + 1;
            // The option is the new key's own; parents created on the way are ordinary keys.
            // Below a volatile key everything is volatile.
            slot->isVolatile = (isVolatile && i + 1 == comps.size()) || k->isVolatile;
        }
        k = slot;
    }
    return k;
}

// Recursion is bounded by the tree depth, which CreateLocked holds to kMaxKeyDepth levels.
void MarkDeleted(RegKey& k) {
    k.deleted = true;
    for (auto& [n, c] : k.children) MarkDeleted(*c);
}

// Always walks from the hive's root. An empty path (the root) and a missing parent or key are
// silently ignored, so "[-key]" for an absent key changes nothing.
void DeleteLocked(const Components& comps) {
    if (comps.empty()) return;
    Components parentPath(comps.begin(), comps.end() - 1);
    auto parent = FindLocked(R().root, parentPath);
    if (!parent) return;
    auto it = parent->children.find(Lower(comps.back()));
    if (it == parent->children.end()) return;
    // The subtree is flagged before it is unlinked, so handles still holding any of its keys see
    // STATUS_KEY_DELETED rather than a detached key.
    MarkDeleted(*it->second);
    parent->children.erase(it);
}

// Values are found through the key's index, so that a key with many values is not scanned
// once per value.
RegValue* FindValue(RegKey& k, std::string_view name) {
    auto it = k.valueIndex.find(Lower(name));
    return it == k.valueIndex.end() ? nullptr : &k.values[it->second];
}

// A new name is appended last and keeps the spelling given. An existing value keeps its position
// and first spelling, and both its type and its data are replaced. The index entry records
// values.size() before push_back, which is the new element's position.
void SetValueLocked(RegKey& k, std::string_view name, ULONG type, const UCHAR* data, size_t length) {
    RegValue* v = FindValue(k, name);
    if (!v) {
        k.valueIndex.emplace(Lower(name), k.values.size());
        k.values.push_back(RegValue{std::string(name), type, {}});
        v = &k.values.back();
    }
    v->type = type;
    v->data.assign(data, data + length);
}

// Erasing from the vector shifts later values down one place, so index positions above the erased
// one drop by one. Values a, b, c at 0, 1, 2 with b deleted leave c at 1.
void DeleteValueLocked(RegKey& k, std::string_view name) {
    auto it = k.valueIndex.find(Lower(name));
    if (it == k.valueIndex.end()) return;
    const size_t at = it->second;
    k.valueIndex.erase(it);
    k.values.erase(k.values.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [lower, position] : k.valueIndex)
        if (position > at) --position;
}

NTSTATUS OpenHandle(HANDLE* out, std::shared_ptr<RegKey> key) {
    auto h = std::make_shared<KeyHandle>();
    h->key = std::move(key);
    *out = platform::detail::HandleInsert(HandleKind::Key, h);
    return STATUS_SUCCESS;
}

// Every caller tests the result for null and answers STATUS_INVALID_HANDLE.
std::shared_ptr<KeyHandle> LookupKey(HANDLE h) {
    return std::static_pointer_cast<KeyHandle>(platform::detail::HandleLookup(h, HandleKind::Key));
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key, std::string_view path) {
    if (!key) return STATUS_INVALID_PARAMETER;
    Components comps;
    // Only the native form is accepted here: "HKLM\\..." fails the leading-separator test with
    // STATUS_OBJECT_NAME_INVALID. The emptiness check comes first so front() is never read on an
    // empty view.
    if (path.empty() || path.front() != '\\' || !ParsePath(path, comps)) return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<RegKey> k;
    {
        // The lock covers only the walk; the handle is made after release, and the shared_ptr
        // keeps the key valid in between.
        std::lock_guard lk(R().lock);
        k = FindLocked(R().root, comps);
    }
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    return OpenHandle(key, std::move(k));
}

NTSTATUS ZwCreateKey(HANDLE* key, std::string_view path, ULONG options) {
    if (!key) return STATUS_INVALID_PARAMETER;
    Components comps;
    if (path.empty() || path.front() != '\\' || !ParsePath(path, comps)) return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<RegKey> k;
    {
        std::lock_guard lk(R().lock);
        k = CreateLocked(R().root, comps, (options & REG_OPTION_VOLATILE) != 0);
    }
    // CreateLocked fails only on depth, which is reported as an invalid name.
    if (!k) return STATUS_OBJECT_NAME_INVALID;
    return OpenHandle(key, std::move(k));
}

NTSTATUS ZwOpenSubKey(HANDLE* key, HANDLE parent, std::string_view relativePath, bool create, ULONG options) {
    if (!key) return STATUS_INVALID_PARAMETER;
    auto p = LookupKey(parent);
    if (!p) return STATUS_INVALID_HANDLE;
    // Callers write the relative path with or without a leading separator.
    if (!relativePath.empty() && relativePath.front() == '\\') relativePath.remove_prefix(1);
    Components comps;
    if (!SplitRelative(relativePath, comps)) return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<RegKey> k;
    {
        std::lock_guard lk(R().lock);
        // Tested under the lock because DeleteLocked and RegistryReset set the flag under the same
        // lock.
        if (p->key->deleted) return STATUS_KEY_DELETED;
        if (create && p->key->depth + comps.size() > kMaxKeyDepth) return STATUS_OBJECT_NAME_INVALID;
        // Without create, a missing subkey gives null and the caller gets
        // STATUS_OBJECT_NAME_NOT_FOUND.
        k = create ? CreateLocked(p->key, comps, (options & REG_OPTION_VOLATILE) != 0) : FindLocked(p->key, comps);
    }
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    return OpenHandle(key, std::move(k));
}

NTSTATUS ZwQueryValueKey(HANDLE key, std::string_view name, ULONG* type, void* data, ULONG length,
                         ULONG* resultLength) {
    auto h = LookupKey(key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::lock_guard lk(R().lock);
    if (h->key->deleted) return STATUS_KEY_DELETED;
    RegValue* v = FindValue(*h->key, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    ULONG size = static_cast<ULONG>(v->data.size());
    if (type) *type = v->type;
    // Type and size are reported before the buffer check, so a too-small buffer still learns the
    // size it needs. A 4-byte value read with length 2 gives *resultLength 4,
    // STATUS_BUFFER_OVERFLOW, and leaves data untouched; an empty value succeeds with data null.
    if (resultLength) *resultLength = size;
    if (size > length || (size > 0 && !data)) return STATUS_BUFFER_OVERFLOW;
    if (size > 0) std::memcpy(data, v->data.data(), size);
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, std::string_view name, ULONG type, const void* data, ULONG length) {
    auto h = LookupKey(key);
    if (!h) return STATUS_INVALID_HANDLE;
    // A zero length with null data is allowed and stores an empty value.
    if (length > 0 && !data) return STATUS_INVALID_PARAMETER;
    std::lock_guard lk(R().lock);
    if (h->key->deleted) return STATUS_KEY_DELETED;
    SetValueLocked(*h->key, name, type, static_cast<const UCHAR*>(data), length);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE key, std::string_view name) {
    auto h = LookupKey(key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::lock_guard lk(R().lock);
    if (h->key->deleted) return STATUS_KEY_DELETED;
    // DeleteValueLocked is silent on a missing name, so the lookup here supplies
    // STATUS_OBJECT_NAME_NOT_FOUND.
    if (!FindValue(*h->key, name)) return STATUS_OBJECT_NAME_NOT_FOUND;
    DeleteValueLocked(*h->key, name);
    return STATUS_SUCCESS;
}

// Goes through ZwOpenKey, so keyPath must be in native form. A value longer than 4 bytes fails in
// the query with STATUS_BUFFER_OVERFLOW; a 4-byte value of another type, such as REG_BINARY, gives
// STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS RegReadDword(std::string_view keyPath, std::string_view name, ULONG* value) {
    HANDLE h;
    NTSTATUS s = ZwOpenKey(&h, keyPath);
    if (!NT_SUCCESS(s)) return s;
    ULONG type = 0, got = 0, v = 0;
    s = ZwQueryValueKey(h, name, &type, &v, sizeof v, &got);
    // The handle is closed before the query status is examined, so every path after a successful
    // open closes it.
    ZwClose(h);
    if (!NT_SUCCESS(s)) return s;
    if (type != REG_DWORD || got != sizeof v) return STATUS_OBJECT_TYPE_MISMATCH;
    *value = v;
    return STATUS_SUCCESS;
}

NTSTATUS RegWriteDword(std::string_view keyPath, std::string_view name, ULONG value) {
    HANDLE h;
    // Creates the key and any missing parents as ordinary keys.
    NTSTATUS s = ZwCreateKey(&h, keyPath);
    if (!NT_SUCCESS(s)) return s;
    s = ZwSetValueKey(h, name, REG_DWORD, &value, sizeof value);
    ZwClose(h);
    return s;
}

namespace {

// ---------------------------------------------------------------- .reg text

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// One parsed step, with key holding the full component path. name stays empty for the default
// value "@"; type and data matter only for SetValue.
struct Op {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    Components key;
    std::string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

struct ParseError {
    int line;
    std::string what;
};

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Returns -1 for a non-hex character, which every caller tests before using the digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted string starting at s[0] == '"', with \\ and \" escapes. Returns false on
// an unterminated string or an unknown escape; `rest` is what follows the closing quote.
bool ReadQuoted(std::string_view s, std::string& out, std::string_view& rest, std::string& why) {
    out.clear();
    size_t i = 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            rest = s.substr(i + 1);
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size()) break;
            char n = s[i + 1];
            if (n != '\\' && n != '"') {
                why = std::string("unknown escape \\") + n + " in a quoted string";
                return false;
            }
            out.push_back(n);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    why = "unterminated quoted string";
    return false;
}

// Each comma-separated token is one or two hex digits, so "a" is 0x0a. "0a, ff," gives {0x0a,
// 0xff}. A trailing comma is allowed only after at least one byte, while ",", ",,", and a leading
// comma are refused.
bool ReadHexBytes(std::string_view s, std::vector<UCHAR>& out, std::string& why) {
    out.clear();
    s = Trim(s);
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        std::string_view tok = Trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool last = comma == std::string_view::npos;
        if (tok.empty()) {
            if (last && !out.empty()) return true;  // a trailing comma
            why = "empty byte in a hex list";
            return false;
        }
        if (tok.size() > 2 || HexDigit(tok[0]) < 0 || (tok.size() == 2 && HexDigit(tok[1]) < 0)) {
            why = "bad byte \"" + std::string(tok) + "\" in a hex list";
            return false;
        }
        int v = HexDigit(tok[0]);
        if (tok.size() == 2) v = v * 16 + HexDigit(tok[1]);
        out.push_back(static_cast<UCHAR>(v));
        if (last) return true;
        start = comma + 1;
    }
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Version 5.00 files write string-typed hex data as UTF-16LE; the hive keeps 8-bit text. Data
// that is not UTF-16 limited to 8-bit characters (hand-written 8-bit bytes) is kept as it is.
void NarrowIfWide(std::vector<UCHAR>& data) {
    // Narrows only when the length is even and every odd-indexed byte is zero. "h\0i\0\0\0"
    // becomes "hi\0"; "ab" stays as it is because b is nonzero.
    if (data.empty() || data.size() % 2 != 0) return;
    for (size_t i = 1; i < data.size(); i += 2)
        if (data[i] != 0) return;
    std::vector<UCHAR> narrow;
    narrow.reserve(data.size() / 2);
    for (size_t i = 0; i < data.size(); i += 2) narrow.push_back(data[i]);
    data.swap(narrow);
}

// "-" deletes the value. A quoted string becomes REG_SZ with one terminating zero appended.
// "dword:" takes 1 to 8 hex digits and stores the ULONG's own bytes. "hex:" means REG_BINARY,
// while "hex(N):" takes N as the type.
bool ParseValue(std::string_view text, bool version5, Op& op, std::string& why) {
    text = Trim(text);
    if (text == "-") {
        op.kind = Op::DeleteValue;
        return true;
    }
    op.kind = Op::SetValue;
    if (!text.empty() && text.front() == '"') {
        std::string s;
        std::string_view rest;
        if (!ReadQuoted(text, s, rest, why)) return false;
        if (!Trim(rest).empty()) {
            why = "unexpected text after the closing quote";
            return false;
        }
        op.type = REG_SZ;
        op.data.assign(s.begin(), s.end());
        op.data.push_back(0);
        return true;
    }
    if (text.substr(0, 6) == "dword:") {
        std::string_view digits = Trim(text.substr(6));
        // dword:0000001f gives 31. More than 8 digits, or none, is refused before any arithmetic.
        if (digits.empty() || digits.size() > 8) {
            why = "dword: needs 1 to 8 hex digits";
            return false;
        }
        ULONG v = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) {
                why = "bad hex digit in a dword";
                return false;
            }
            v = v * 16 + static_cast<ULONG>(HexDigit(c));
        }
        op.type = REG_DWORD;
        op.data.resize(4);
        std::memcpy(op.data.data(), &v, 4);
        return true;
    }
    if (text.substr(0, 3) == "hex") {
        std::string_view rest = text.substr(3);
        ULONG type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            size_t close = rest.find(')');
            // close == 1 means empty parentheses, and close > 9 means more than 8 type digits.
            // "hex(7):" gives type 7.
            if (close == std::string_view::npos || close == 1 || close > 9) {
                why = "bad hex(type) prefix";
                return false;
            }
            type = 0;
            for (char c : rest.substr(1, close - 1)) {
                if (HexDigit(c) < 0) {
                    why = "bad hex(type) prefix";
                    return false;
                }
                type = type * 16 + static_cast<ULONG>(HexDigit(c));
            }
            rest = rest.substr(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            why = "expected ':' after hex";
            return false;
        }
        if (!ReadHexBytes(rest.substr(1), op.data, why)) return false;
        op.type = type;
        // In REGEDIT4 files, string-typed hex data is kept byte for byte.
        if (version5 && IsStringType(type)) NarrowIfWide(op.data);
        return true;
    }
    why = "expected a quoted string, dword:, hex:, hex(N): or -";
    return false;
}

bool ParseRegText(std::string_view text, std::vector<Op>& ops, ParseError& err) {
    // A UTF-8 byte-order mark is dropped before the header comparison.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // Physical lines with their numbers.
    std::vector<std::pair<int, std::string_view>> lines;
    {
        size_t start = 0;
        int number = 1;
        // The <= test runs the loop once even for empty text and adds a final empty line after a
        // trailing newline, so line numbers count newline characters plus one.
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            lines.emplace_back(number++, TrimRight(l));
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }
    bool sawHeader = false, version5 = true;
    bool haveKey = false;
    Components key;
    for (size_t i = 0; i < lines.size(); ++i) {
        int number = lines[i].first;
        std::string logical(Trim(lines[i].second));
        // A trailing backslash continues a value line (long hex lists); a comment or key line
        // ends where it ends.
        const bool valueLine = !logical.empty() && (logical.front() == '"' || logical.front() == '@');
        // A joined line keeps the number of its first physical line, so errors point where the
        // value began. A backslash on the file's last line stays in the text.
        while (valueLine && logical.back() == '\\' && i + 1 < lines.size()) {
            logical.pop_back();
            logical += Trim(lines[++i].second);
        }
        std::string_view l = logical;
        // Blank lines and ';' comments are skipped even before the header.
        if (l.empty() || l.front() == ';') continue;
        if (!sawHeader) {
            if (l == kHeader5) {
                version5 = true;
            } else if (l == kHeader4) {
                version5 = false;
            } else {
                // RegImportFile converts UTF-16 only when it starts with its byte-order mark, so
                // zero bytes here suggest UTF-16 without one.
                err = {number, l.find('\0') != std::string_view::npos
                                   ? "text with zero bytes: UTF-16 text needs its byte-order mark"
                                   : "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""};
                return false;
            }
            sawHeader = true;
            continue;
        }
        if (l.front() == '[') {
            if (l.back() != ']') {
                err = {number, "key line without a closing ']'"};
                return false;
            }
            std::string_view path = l.substr(1, l.size() - 2);
            // "[-HKLM\\X]" becomes DeleteKey for HKLM\\X.
            bool remove = !path.empty() && path.front() == '-';
            if (remove) path.remove_prefix(1);
            Components comps;
            // Fewer than two components, meaning the root or "\\Registry", cannot be a key line.
            // "HKLM" alone gives two components and is accepted.
            if (!ParsePath(path, comps) || comps.size() < 2) {
                // Shown shortened: a path may be thousands of levels long.
                const std::string shown = path.size() > 80 ? std::string(path.substr(0, 77)) + "..." : std::string(path);
                err = {number, "bad key path \"" + shown + "\" (at most 512 levels, names up to 255 characters)"};
                return false;
            }
            Op op;
            op.kind = remove ? Op::DeleteKey : Op::CreateKey;
            op.key = comps;
            ops.push_back(std::move(op));
            // Values after a deleted key have no key to go to.
            haveKey = !remove;
            key = std::move(comps);
            continue;
        }
        if (l.front() == '"' || l.front() == '@') {
            if (!haveKey) {
                err = {number, "value line outside a key"};
                return false;
            }
            Op op;
            op.key = key;
            std::string_view rest;
            std::string why;
            // The default value keeps an empty name, which ExportValue writes back as "@".
            if (l.front() == '@') {
                rest = l.substr(1);
            } else if (!ReadQuoted(l, op.name, rest, why)) {
                err = {number, why};
                return false;
            }
            rest = TrimLeft(rest);
            if (rest.empty() || rest.front() != '=') {
                err = {number, "expected '=' after the value name"};
                return false;
            }
            if (!ParseValue(rest.substr(1), version5, op, why)) {
                err = {number, why};
                return false;
            }
            ops.push_back(std::move(op));
            continue;
        }
        err = {number, "expected a [key] line, a value line or a comment"};
        return false;
    }
    if (!sawHeader) {
        err = {1, "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""};
        return false;
    }
    return true;
}

// ---- export ----

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ that reads back unchanged from its quoted form: one terminating zero, nothing
// unprintable before it.
bool ExportableAsText(const std::vector<UCHAR>& d) {
    if (d.empty() || d.back() != 0) return false;
    for (size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] < 0x20 || d[i] == 0x7F) return false;
    return true;
}

// After a comma, once the line passes 76 characters, it ends with a backslash and continues
// indented by two spaces; ParseRegText joins such lines and trims the indent. The prefix counts
// toward the first line. Empty bytes give just the prefix, which ReadHexBytes reads back as empty.
void AppendHex(std::string& out, std::string prefix, const std::vector<UCHAR>& bytes) {
    std::string line = std::move(prefix);
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        line += b;
        if (i + 1 < bytes.size()) {
            line += ',';
            if (line.size() > 76) {
                out += line + "\\\n";
                line = "  ";
            }
        }
    }
    out += line + "\n";
}

// The form is chosen in order: quoted REG_SZ, dword, hex:, then hex(type). A REG_DWORD that is not
// 4 bytes falls through to hex(4).
void ExportValue(std::string& out, const RegValue& v) {
    std::string name = v.name.empty() ? "@" : Quote(v.name);
    if (v.type == REG_SZ && ExportableAsText(v.data)) {
        out += name + "=" +
               Quote(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1)) + "\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        ULONG d;
        std::memcpy(&d, v.data.data(), 4);
        char b[24];
        std::snprintf(b, sizeof b, "dword:%08x", d);
        out += name + "=" + b + "\n";
        return;
    }
    if (v.type == REG_BINARY) {
        AppendHex(out, name + "=hex:", v.data);
        return;
    }
    std::vector<UCHAR> data = v.data;
    // Each byte is widened with a zero high byte, which NarrowIfWide undoes on import; "%a%\0" as
    // REG_EXPAND_SZ becomes hex(2):25,00,61,00,25,00,00,00.
    if (IsStringType(v.type)) {
        // 5.00 files carry string data as UTF-16LE.
        std::vector<UCHAR> wide;
        wide.reserve(data.size() * 2);
        for (UCHAR c : data) {
            wide.push_back(c);
            wide.push_back(0);
        }
        data.swap(wide);
    }
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "=hex(%x):", v.type);
    AppendHex(out, name + prefix, data);
}

// {"Registry","Machine","SYSTEM"} gives "HKEY_LOCAL_MACHINE\\SYSTEM" and {"Registry","Machine"}
// gives "HKEY_LOCAL_MACHINE". Any other path keeps a leading separator, so {"Registry"} gives
// "\\Registry", which ParsePath reads back in native form.
std::string DisplayPath(const Components& comps) {
    std::string out;
    size_t from = 0;
    if (comps.size() >= 2 && EqualNoCase(comps[0], "Registry") && EqualNoCase(comps[1], "Machine")) {
        out = "HKEY_LOCAL_MACHINE";
        from = 2;
    } else if (comps.size() >= 2 && EqualNoCase(comps[0], "Registry") && EqualNoCase(comps[1], "User")) {
        out = "HKEY_USERS";
        from = 2;
    }
    for (size_t i = from; i < comps.size(); ++i) {
        if (!out.empty() || from == 0) out += '\\';
        out += comps[i];
    }
    return out;
}

// Walks the tree with an explicit stack (depth-first, children in name order), so that the
// depth of the hive never reaches the depth of the call stack.
void ExportKey(std::string& out, const RegKey& start, Components& path) {
    struct Frame {
        const RegKey* key;
        std::map<std::string, std::shared_ptr<RegKey>>::const_iterator next;
        bool pushedName;
    };
    std::vector<Frame> stack;
    auto enter = [&](const RegKey& k, bool pushedName) {
        if (k.isVolatile) {
            if (pushedName) path.pop_back();
            return;
        }
        // The hive's own top levels (\Registry, \Registry\Machine) have no line of their own.
        const bool top = path.size() < 2 || (path.size() == 2 && EqualNoCase(path[0], "Registry"));
        if (!top || (path.size() == 2 && !k.values.empty())) {
            out += "[" + DisplayPath(path) + "]\n";
            for (const auto& v : k.values) ExportValue(out, v);
            out += "\n";
        }
        stack.push_back(Frame{&k, k.children.begin(), pushedName});
    };
    enter(start, false);
    while (!stack.empty()) {
        // The reference is taken afresh each round and not used after enter, because enter's
        // push_back can reallocate the stack.
        Frame& f = stack.back();
        if (f.next == f.key->children.end()) {
            if (f.pushedName) path.pop_back();
            stack.pop_back();
            continue;
        }
        // The iterator advances before entering the child, so when the child's frame is popped,
        // its parent resumes at the next sibling.
        const RegKey& child = *(f.next++)->second;
        path.push_back(child.name);
        enter(child, true);
    }
}

}  // namespace

// Only the driver key type is accepted. The desired-access argument is ignored, and the key is
// created if missing.
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* device, ULONG keyType, ULONG, HANDLE* key) {
    if (!device || !key || keyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
    return ZwCreateKey(key, platform::DeviceKeyPathOf(device));
}

namespace platform {

std::string DeviceKeyPath(unsigned deviceIndex) {
    // The driver key of an imaging-class device, one instance number per device.
    char b[160];
    // %04u pads to four digits, so index 3 ends the path in "\\0003"; larger indexes print in
    // full.
    std::snprintf(b, sizeof b,
                  "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                  "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\%04u",
                  deviceIndex);
    return b;
}

namespace {
// Guards only the instance map. In the shown code it is never held together with the hive lock,
// because DeviceKeyPathOf returns before ZwCreateKey locks the hive.
std::mutex g_instanceLock;
std::map<DEVICE_OBJECT*, unsigned>& Instances() {
    static auto* m = new std::map<DEVICE_OBJECT*, unsigned>;
    return *m;
}
}  // namespace

void SetDeviceKeyInstance(DEVICE_OBJECT* device, unsigned deviceIndex) {
    std::lock_guard lk(g_instanceLock);
    Instances()[device] = deviceIndex;
}

std::string DeviceKeyPathOf(DEVICE_OBJECT* device) {
    std::lock_guard lk(g_instanceLock);
    auto it = Instances().find(device);
    // A device never given an instance falls back to instance 0.
    return DeviceKeyPath(it == Instances().end() ? 0 : it->second);
}

// Every key is flagged deleted before the root is replaced, so handles still open report
// STATUS_KEY_DELETED instead of reaching the discarded tree.
void RegistryReset() {
    std::lock_guard lk(R().lock);
    MarkDeleted(*R().root);
    R().root = std::make_shared<RegKey>();
}

RegImportResult RegImportText(std::string_view text) {
    std::vector<Op> ops;
    ParseError err{0, {}};
    if (!ParseRegText(text, ops, err))
        return RegImportResult{false, err.line, "line " + std::to_string(err.line) + ": " + err.what};
    // Parsing found everything well formed; applying cannot fail, and happens under one
    // hold of the lock so that no reader sees half an import.
    std::lock_guard lk(R().lock);
    // Ops run in file order, so "[-key]" followed later by "[key]" recreates the key empty.
    // Imported keys are ordinary, while an existing volatile key keeps its flag. A DeleteValue on
    // a missing key or name does nothing.
    for (const Op& op : ops) {
        switch (op.kind) {
            case Op::CreateKey:
                CreateLocked(R().root, op.key, false);
                break;
            case Op::DeleteKey:
                DeleteLocked(op.key);
                break;
            case Op::SetValue: {
                // ParsePath caps a path at kMaxKeyDepth components, so creating from the root
                // never exceeds the limit and returns the key the preceding CreateKey made.
                if (auto k = CreateLocked(R().root, op.key, false))
                    SetValueLocked(*k, op.name, op.type, op.data.data(), op.data.size());
                break;
            }
            case Op::DeleteValue:
                if (auto k = FindLocked(R().root, op.key)) DeleteValueLocked(*k, op.name);
                break;
        }
    }
    return RegImportResult{true, 0, {}};
}

RegImportResult RegImportFile(const std::string& hostPath) {
    // Binary mode keeps the bytes as stored, and TrimRight later drops any '\r' before '\n'.
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) return RegImportResult{false, 0, "cannot open " + hostPath};
    // Read in pieces up to a bound, so that an endless input (a device, a pipe) ends with an
    // error instead of filling memory.
    constexpr size_t kMaxFileBytes = 64u << 20;
    std::string bytes;
    char piece[65536];
    while (in) {
        in.read(piece, sizeof piece);
        bytes.append(piece, static_cast<size_t>(in.gcount()));
        // The size is tested after each piece, so at most one piece past 64 MiB is read before
        // giving up.
        if (bytes.size() > kMaxFileBytes) return RegImportResult{false, 0, "file larger than 64 MiB: " + hostPath};
    }
    // A short last read sets eof and fail, which is the normal end; only bad() counts as a read
    // error.
    if (in.bad()) return RegImportResult{false, 0, "cannot read " + hostPath};
    // What the standard editor writes: UTF-16LE with its byte-order mark.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0) return RegImportResult{false, 0, "UTF-16 file with an odd number of bytes"};
        std::string narrow;
        narrow.reserve(bytes.size() / 2);
        int line = 1;
        // Decoding starts after the byte-order mark and reads each unit low byte first. Newline
        // units are counted so an error line matches ParseRegText's numbering. A unit of 0x0100 or
        // above is refused.
        for (size_t i = 2; i < bytes.size(); i += 2) {
            const unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (unit > 0xFF) {
                char b[96];
                std::snprintf(b, sizeof b, "line %d: character U+%04X is beyond the 8-bit text the registry keeps",
                              line, unit);
                return RegImportResult{false, line, b};
            }
            if (unit == '\n') ++line;
            narrow.push_back(static_cast<char>(unit));
        }
        return RegImportText(narrow);
    }
    // A big-endian byte-order mark is refused rather than parsed as 8-bit text.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)
        return RegImportResult{false, 0, "UTF-16 big-endian text is not a .reg file; save it as UTF-16LE or 8-bit text"};
    return RegImportText(bytes);
}

// An empty root gives no components, so the whole hive is exported. A root that does not parse or
// does not exist yields just the header. The caller's spelling of the root components is what
// DisplayPath prints for the starting key.
std::string RegExportText(std::string_view root) {
    std::string out = std::string(kHeader5) + "\n\n";
    Components comps;
    if (!root.empty() && !ParsePath(root, comps)) return out;
    std::lock_guard lk(R().lock);
    auto k = FindLocked(R().root, comps);
    if (!k) return out;
    ExportKey(out, *k, comps);
    return out;
}

// The returned vector is copied under the lock, in first-set order. A missing key returns empty,
// the same as a key without values.
std::vector<RegValue> RegListValues(std::string_view keyPath) {
    Components comps;
    if (!ParsePath(keyPath, comps)) return {};
    std::lock_guard lk(R().lock);
    auto k = FindLocked(R().root, comps);
    return k ? k->values : std::vector<RegValue>{};
}

// Unlike ZwOpenKey, both the native and the HKLM/HKU forms are accepted.
bool RegKeyExists(std::string_view keyPath) {
    Components comps;
    if (!ParsePath(keyPath, comps)) return false;
    std::lock_guard lk(R().lock);
    return FindLocked(R().root, comps) != nullptr;
}

}  // namespace platform
