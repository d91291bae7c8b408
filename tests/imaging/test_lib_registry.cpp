// The library's registry routines: where they read and write, and what a missing value leaves.
#include <gtest/gtest.h>

#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

// KV_ReadParam and KV_ReadVendor overwrite the preset only with a REG_DWORD that exists; a missing
// value or a string value leaves the preset as it was.
TEST(LibRegistry, ReadsKeepPresetsWhenMissingOrMistyped) {
    LibBench bench;
    LibBench::SetParam("Present", 7);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, libreg::ServiceKey), STATUS_SUCCESS);
    ASSERT_EQ(ZwSetValueKey(key, "Text", REG_SZ, "12", 3), STATUS_SUCCESS);
    ZwClose(key);

    ULONG v = 99;
    KV_ReadParam("Present", &v);
    EXPECT_EQ(v, 7u);
    v = 99;
    KV_ReadParam("Missing", &v);
    EXPECT_EQ(v, 99u);
    KV_ReadParam("Text", &v);  // not a REG_DWORD
    EXPECT_EQ(v, 99u);

    platform::DebugCapture dbg;
    LibBench::SetVendor("Vendor", 3);
    v = 5;
    KV_ReadVendor("Vendor", &v);
    EXPECT_EQ(v, 3u);
    EXPECT_TRUE(dbg.lines().empty());
    // A missing vendor value prints the preset it leaves, here 5, while a found one prints
    // nothing.
    v = 5;
    KV_ReadVendor("NoSuchValue", &v);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(dbg.lines(), std::vector<std::string>{"*pdwValue=5"});
}

// KV_ReadHalvern, unlike the other readers, overwrites the value on a miss, with 0xFFFFFFFF.
TEST(LibRegistry, HalvernReportsMissingAsAllBitsSet) {
    LibBench bench;
    ASSERT_EQ(RegWriteDword(libreg::HalvernKey, "Tone", 0x1234), STATUS_SUCCESS);
    ULONG v = 0;
    KV_ReadHalvern("Tone", &v);
    EXPECT_EQ(v, 0x1234u);
    KV_ReadHalvern("Other", &v);
    EXPECT_EQ(v, 0xFFFFFFFFu);
}

// The profile path is taken under the services root with or without a leading backslash, so it
// names the same key as ServiceKey plus \Shading\Lens12; an absent key leaves the 1024 preset.
TEST(LibRegistry, ProfilePathIsRelativeToTheServicesRoot) {
    LibBench bench;
    ASSERT_EQ(RegWriteDword(std::string(libreg::ServiceKey) + "\\Shading\\Lens12", "GainR0", 1100), STATUS_SUCCESS);
    ULONG v = 1024;
    KV_ReadProfile("GainR0", &v, "\\Tarnocam\\Shading\\Lens12");
    EXPECT_EQ(v, 1100u);
    v = 1024;
    KV_ReadProfile("GainR0", &v, "Tarnocam\\Shading\\Lens12");
    EXPECT_EQ(v, 1100u);
    v = 1024;
    KV_ReadProfile("GainR0", &v, "\\Tarnocam\\Shading\\Lens5");
    EXPECT_EQ(v, 1024u);
}

// RegVer chooses the key: a nonzero value reads settings and writes status in the service key,
// while 0 uses the vendor key, so AgcGainType reads as 3 or 5.
TEST(LibRegistry, SettingsAndStatusFollowRegVer) {
    for (ULONG regVer : {0u, 1u}) {
        LibBench bench;
        LibBench::SetParam("RegVer", regVer);
        LibBench::SetParam("AgcGainType", 3);
        LibBench::SetVendor("AgcGainType", 5);
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        ULONG v = 0;
        KV_ReadSetting(bench.handle(), &bench.block, "AgcGainType", &v);
        EXPECT_EQ(v, regVer ? 3u : 5u);
        KV_WriteStatus(bench.handle(), &bench.block, 42, L"PreviewSize");
        EXPECT_EQ(LibBench::ServiceValue("PreviewSize").has_value(), regVer != 0);
        EXPECT_EQ(LibBench::VendorValue("PreviewSize").has_value(), regVer == 0);
    }
}

}  // namespace
