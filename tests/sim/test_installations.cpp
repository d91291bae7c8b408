// Every installation shipped for the virtual camera's sensors imports and names a sensor code.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "sim/sensor_model.h"

namespace {

TEST(Installations, EachSensorHasOneThatImports) {
    for (int k = 0; k < sim::kSensorKinds; ++k) {
        const std::string name(sim::SensorName(static_cast<sim::SensorKind>(k)));
        // Clearing the registry before each import ensures a SensorType left by an earlier file
        // cannot satisfy this one's check.
        platform::RegistryReset();
        const auto r = platform::RegImportFile(std::string(TARNOCAM_SOURCE_DIR) + "/installations/" + name + ".reg");
        ASSERT_TRUE(r.ok) << name << ": " << r.error;
        ULONG code = 0;
        EXPECT_EQ(RegReadDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", "SensorType", &code),
                  STATUS_SUCCESS)
            << name;
        // Zero would mean no sensor code was named.
        EXPECT_NE(code, 0u);
    }
    // Leave the registry empty for the tests that follow.
    platform::RegistryReset();
}

}  // namespace
