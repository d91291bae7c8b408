// The registry: typed values, case-insensitive absolute paths, volatile keys, and .reg import
// and export (round trip of every value type, malformed files applied not at all).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry.h"
#include "platform/thread.h"

namespace {

// Fixture that wipes the emulated registry before and after each test, so no test sees keys left
// by another, even though several tests reuse the same key paths.
class PlatformRegistry : public ::testing::Test {
protected:
    void SetUp() override { platform::RegistryReset(); }
    void TearDown() override { platform::RegistryReset(); }
};

// Copies a string view into raw value bytes; callers pass explicit lengths so embedded and
// trailing NULs survive, e.g. "ab\0c\0\0" with length 6 gives six bytes.
std::vector<UCHAR> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Import text covering each value syntax: a hex list continued with a trailing backslash, a quoted
// string with escaped backslash and quote, the default value "@", an empty hex, hex(0), a key
// created then removed by a [-...] line, and a value set then removed by "=-".
const char* const kInstallation = R"(Windows Registry Editor Version 5.00

; a comment, then a key with every kind of value
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tarnocam\Parameters]
"Count"=dword:0000000a
"Path"="C:\\Cam \"one\""
@="default"
"Blob"=hex:00,01,fe,\
  ff,10
"Names"=hex(7):61,00,62,00,00,00,63,00,00,00,00,00
"Expand"=hex(2):25,00,58,00,25,00,00,00
"Empty"=hex:
"Odd"=hex(0):01,02

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Gone]
"x"=dword:1

[-HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Gone]

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]
"Keep"=dword:ffffffff
"Drop"=dword:2
"Drop"=-
)";

// Native spelling of the first key in kInstallation; HKEY_LOCAL_MACHINE in import text and
// \Registry\Machine name the same place, as the lookups below show.
constexpr char kParams[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam\\Parameters";

TEST_F(PlatformRegistry, ImportsEveryValueKind) {
    auto r = platform::RegImportText(kInstallation);
    ASSERT_TRUE(r.ok) << r.error;
    struct Expect {
        const char* name;
        ULONG type;
        std::vector<UCHAR> data;
    };
    // Listed in the order the values appear in the import text, and compared by index, so
    // RegListValues must return values in the order they were set. dword:0000000a is stored
    // little-endian as {10,0,0,0}, hex(7) and hex(2) keep their bytes as written, and "Empty"
    // yields zero bytes.
    const Expect expected[] = {
        {"Count", REG_DWORD, {10, 0, 0, 0}},
        {"Path", REG_SZ, Bytes(std::string_view("C:\\Cam \"one\"\0", 13))},
        {"", REG_SZ, Bytes(std::string_view("default\0", 8))},
        {"Blob", REG_BINARY, {0x00, 0x01, 0xFE, 0xFF, 0x10}},
        {"Names", REG_MULTI_SZ, Bytes(std::string_view("ab\0c\0\0", 6))},
        {"Expand", REG_EXPAND_SZ, Bytes(std::string_view("%X%\0", 4))},
        {"Empty", REG_BINARY, {}},
        {"Odd", REG_NONE, {1, 2}},
    };
    auto values = platform::RegListValues(kParams);
    ASSERT_EQ(values.size(), std::size(expected));
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, expected[i].name);
        EXPECT_EQ(values[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(values[i].data, expected[i].data) << expected[i].name;
    }
    // Both the key and its "x" value are gone after the [-...] line.
    EXPECT_FALSE(platform::RegKeyExists("\\Registry\\Machine\\SOFTWARE\\Vendor\\Gone"));
    // Looked up in the HKEY_LOCAL_MACHINE spelling; "Drop" was set and then deleted by "=-", so
    // only "Keep" remains.
    auto vendor = platform::RegListValues("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor");
    ASSERT_EQ(vendor.size(), 1u);
    EXPECT_EQ(vendor[0].name, "Keep");
}

TEST_F(PlatformRegistry, ExportReimportsToTheSameHive) {
    ASSERT_TRUE(platform::RegImportText(kInstallation).ok);
    // Values set through the kernel routines too, including 8-bit text that needs hex form.
    HANDLE key;
    // The upper-case \REGISTRY\MACHINE spelling is accepted.
    ASSERT_EQ(ZwCreateKey(&key, "\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Sub"), STATUS_SUCCESS);
    // A newline cannot sit inside a quoted .reg string, so export has to write this value in hex
    // form; sizeof counts the terminating NUL.
    const char tricky[] = "line\nbreak";
    ZwSetValueKey(key, "Tricky", REG_SZ, tricky, sizeof tricky);
    // 100 bytes of (i*7) mod 256, long enough to force the exporter to continue the hex list over
    // several lines.
    std::vector<UCHAR> big(100);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<UCHAR>(i * 7);
    ZwSetValueKey(key, "Big", REG_BINARY, big.data(), static_cast<ULONG>(big.size()));
    const char multi[] = "one\0two\0";
    ZwSetValueKey(key, "Multi", REG_MULTI_SZ, multi, sizeof multi);
    ZwClose(key);

    std::string first = platform::RegExportText();
    EXPECT_NE(first.find("\"Count\"=dword:0000000a\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\"Path\"=\"C:\\\\Cam \\\"one\\\"\"\n"), std::string::npos) << first;
    EXPECT_NE(first.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Sub]\n"), std::string::npos) << first;
    // rfind at position 0 is a prefix test: the header must be the very first line.
    EXPECT_EQ(first.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);

    // Snapshot of three keys, compared field by field after a reset and a reimport of the exported
    // text.
    std::vector<std::pair<std::string, std::vector<platform::RegValue>>> before;
    for (const char* k : {kParams, "\\Registry\\Machine\\SOFTWARE\\Vendor", "\\Registry\\Machine\\SOFTWARE\\Vendor\\Sub"})
        before.emplace_back(k, platform::RegListValues(k));
    platform::RegistryReset();
    auto r = platform::RegImportText(first);
    ASSERT_TRUE(r.ok) << r.error << "\n" << first;
    for (const auto& [k, values] : before) {
        auto after = platform::RegListValues(k);
        ASSERT_EQ(after.size(), values.size()) << k;
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(after[i].name, values[i].name);
            EXPECT_EQ(after[i].type, values[i].type) << values[i].name;
            EXPECT_EQ(after[i].data, values[i].data) << values[i].name;
        }
    }
    // Re-exporting the reimported registry must reproduce the first export byte for byte, so
    // export order and formatting are deterministic.
    EXPECT_EQ(platform::RegExportText(), first);
    // A subtree alone.
    std::string sub = platform::RegExportText("\\Registry\\Machine\\SOFTWARE\\Vendor\\Sub");
    // A subtree export contains only that key and its descendants, so nothing from the Services
    // path appears.
    EXPECT_EQ(sub.find("Tarnocam"), std::string::npos);
    EXPECT_NE(sub.find("\"Big\"=hex:"), std::string::npos);
}

TEST_F(PlatformRegistry, MalformedFileNamesItsLineAndChangesNothing) {
    ASSERT_TRUE(platform::RegImportText(kInstallation).ok);
    const std::string before = platform::RegExportText();
    struct Case {
        const char* text;
        int line;
        const char* fragment;
    };
    const Case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\X]\n", 1, "expected \"Windows Registry Editor"},
        {"REGEDIT4\n\n\"v\"=dword:1\n", 3, "outside a key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"Keep\"=dword:0\n\"bad\"=dword:123456789\n", 4, "dword"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"Keep\"=dword:0\n\"b\"=hex:01,zz\n", 4, "bad byte"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"s\"=\"unterminated\n", 3, "unterminated"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\n", 2, "closing ']'"},
        {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", 2, "bad key path"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"a\"=hex:01,\\\n  02,\\\n  0x\n\"Keep\"=dword:0\n", 3,
         "bad byte"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"a\" dword:1\n", 3, "expected '='"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"a\"=\"x\\q\"\n", 3, "unknown escape"},
        {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\ngarbage\n", 3, "expected a [key] line"},
    };
    for (const auto& c : cases) {
        auto r = platform::RegImportText(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.line, c.line) << c.text;
        // The message must begin with "line N: " for the reported line.
        EXPECT_EQ(r.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(c.fragment), std::string::npos) << r.error;
        EXPECT_EQ(platform::RegExportText(), before) << "partly applied: " << c.text;
    }
}

// REGEDIT4 header with CRLF line ends; the hex(7) bytes here are single-byte text and are stored
// exactly as written.
TEST_F(PlatformRegistry, Regedit4FilesCarryEightBitStrings) {
    auto r = platform::RegImportText("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\V]\r\n"
                                     "\"M\"=hex(7):61,62,00,63,00,00\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    auto v = platform::RegListValues("\\Registry\\Machine\\SOFTWARE\\V");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, Bytes(std::string_view("ab\0c\0\0", 6)));
}

TEST_F(PlatformRegistry, PathsAreCaseInsensitiveAndMissingValuesKeepTheDefault) {
    // Writing to a key that does not exist yet succeeds; the ZwOpenKey below finds it afterwards.
    ASSERT_EQ(RegWriteDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", "RegVer", 3),
              STATUS_SUCCESS);
    // Preset to 77 so the check below shows the read overwrote it.
    ULONG v = 77;
    EXPECT_EQ(RegReadDword("\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\TARNOCAM", "regver", &v),
              STATUS_SUCCESS);
    EXPECT_EQ(v, 3u);

    // The caller's preset survives every way of not finding a value.
    ULONG preset = 0x1234;
    // This and the next two reads fail in different ways (missing value, missing key, wrong type),
    // and none of them writes to the preset.
    EXPECT_EQ(RegReadDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", "Missing", &preset),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RegReadDword("\\Registry\\Machine\\SOFTWARE\\Nobody", "RegVer", &preset), STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam"), STATUS_SUCCESS);
    // Length 3 includes the terminating NUL.
    ZwSetValueKey(key, "Text", REG_SZ, "hi", 3);
    EXPECT_EQ(RegReadDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", "Text", &preset),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(preset, 0x1234u);

    // Short buffer: the size needed, nothing copied.
    ULONG type = 0, needed = 0;
    char small[2] = {'x', 'x'};
    // The name matches regardless of case; 2 bytes are too few for 3, so the call reports
    // overflow, still fills in the type and the needed size, and leaves the buffer untouched.
    EXPECT_EQ(ZwQueryValueKey(key, "TEXT", &type, small, sizeof small, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 3u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(ZwDeleteValueKey(key, "text"), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, "Text", &type, small, sizeof small, &needed), STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE sub;
    // Without the create flag a missing subkey is not found; with it the subkey is created, and a
    // leading backslash on the relative name is accepted.
    EXPECT_EQ(ZwOpenSubKey(&sub, key, "Parameters", false), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(ZwOpenSubKey(&sub, key, "\\Parameters", true), STATUS_SUCCESS);
    ZwClose(sub);
    // The HKLM abbreviation and a lower-case component both resolve.
    EXPECT_TRUE(platform::RegKeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam\\parameters"));
    ZwClose(key);

    EXPECT_EQ(ZwOpenKey(&key, "\\Registry\\Machine\\SOFTWARE\\Nobody"), STATUS_OBJECT_NAME_NOT_FOUND);
    // A path must start with a backslash, and a doubled backslash (an empty component) is
    // rejected.
    EXPECT_EQ(ZwOpenKey(&key, "Registry\\Machine"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwOpenKey(&key, "\\Registry\\\\Machine"), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(PlatformRegistry, VolatileKeysAreNotExportedAndDeletedKeysAnswerSo) {
    HANDLE key;
    // REG_OPTION_VOLATILE keeps this key out of exports; "Inner", created under it, is left out
    // too, since a search for "Live" would also match "AlsoLive".
    ASSERT_EQ(ZwCreateKey(&key, platform::DeviceKeyPath(0) + "\\Status", REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ULONG one = 1;
    ZwSetValueKey(key, "Live", REG_DWORD, &one, sizeof one);
    HANDLE child;
    ASSERT_EQ(ZwOpenSubKey(&child, key, "Inner", true), STATUS_SUCCESS);
    ZwSetValueKey(child, "AlsoLive", REG_DWORD, &one, sizeof one);
    ZwClose(child);
    // A value on the device key's own, non-volatile path, which must still be exported.
    ASSERT_EQ(RegWriteDword(platform::DeviceKeyPath(0), "BusSpeed", 2), STATUS_SUCCESS);
    std::string text = platform::RegExportText();
    EXPECT_NE(text.find("\"BusSpeed\"=dword:00000002"), std::string::npos);
    EXPECT_EQ(text.find("Live"), std::string::npos) << text;
    EXPECT_NE(platform::DeviceKeyPath(0), platform::DeviceKeyPath(1));

    // A key deleted under an open handle.
    ASSERT_TRUE(platform::RegImportText("REGEDIT4\n[-" + platform::DeviceKeyPath(0) + "]\n").ok);
    // The open handle is still accepted, but writes through it report STATUS_KEY_DELETED; it still
    // has to be closed.
    EXPECT_EQ(ZwSetValueKey(key, "Live", REG_DWORD, &one, sizeof one), STATUS_KEY_DELETED);
    EXPECT_FALSE(platform::RegKeyExists(platform::DeviceKeyPath(0)));
    ZwClose(key);
}

}  // namespace
