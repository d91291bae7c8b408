// The registry's limits and its value index: keys at most 512 levels deep (refused beyond, and
// exported without recursion at the limit), values found, replaced and deleted by name without
// regard to case and kept in the order first set.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/thread.h"

namespace {

std::string Path(int levels) {
    std::string p = "\\Registry\\Machine\\SOFTWARE";
    for (int i = 3; i < levels; ++i) p += "\\k";
    return p;
}

TEST(RegistryLimits, KeysDeeperThan512LevelsAreRefused) {
    platform::RegistryReset();
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, Path(512)), STATUS_SUCCESS);
    HANDLE deeper = nullptr;
    EXPECT_EQ(ZwOpenSubKey(&deeper, key, "one", true), STATUS_OBJECT_NAME_INVALID);
    ASSERT_EQ(ZwSetValueKey(key, "v", REG_SZ, "x", 2), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(ZwCreateKey(&key, Path(513)), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\" + std::string(256, 'n')), STATUS_OBJECT_NAME_INVALID);
    // The deepest key exports and imports back.
    const std::string text = platform::RegExportText();
    EXPECT_NE(text.find("\"v\"=\"x\""), std::string::npos);
    platform::RegistryReset();
    ASSERT_TRUE(platform::RegImportText(text).ok);
    EXPECT_TRUE(platform::RegKeyExists(Path(512)));
}

TEST(RegistryLimits, ValuesAreFoundByNameAfterDeletionsInTheirFirstOrder) {
    platform::RegistryReset();
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\SOFTWARE\\Values"), STATUS_SUCCESS);
    for (ULONG i = 0; i < 6; ++i) ASSERT_EQ(ZwSetValueKey(key, "Value" + std::to_string(i), REG_DWORD, &i, 4), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, "VALUE1"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, "value1"), STATUS_OBJECT_NAME_NOT_FOUND);
    const ULONG replaced = 42;
    ASSERT_EQ(ZwSetValueKey(key, "vALUE4", REG_DWORD, &replaced, 4), STATUS_SUCCESS);
    ZwClose(key);
    const auto values = platform::RegListValues("\\Registry\\Machine\\SOFTWARE\\Values");
    ASSERT_EQ(values.size(), 5u);
    const char* order[] = {"Value0", "Value2", "Value3", "Value4", "Value5"};
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].name, order[i]);
    ULONG v = 0;
    EXPECT_EQ(RegReadDword("\\Registry\\Machine\\SOFTWARE\\Values", "value4", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(RegReadDword("\\Registry\\Machine\\SOFTWARE\\Values", "Value5", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 5u);
}

}  // namespace
