// A fresh, empty folder behind "\SystemRoot\" for one test, and reading back what the driver
// wrote there.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace testsupport {

// Points the platform's system root at a folder of its own for one test and puts the previous root
// back on destruction. The folder is removed both before the test and after it, so no test sees
// files a previous run left there. The folder is only cleared here, not created.
class SystemRootScope {
public:
    SystemRootScope() : previous_(platform::SystemRoot()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterised test names contain '/', which would otherwise make nested folders under
        // the temporary path.
        for (char& ch : name)
            if (ch == '/') ch = '_';
        // The process id keeps apart test processes that run at the same time.
        dir_ = std::filesystem::temp_directory_path() / ("tarnocam-root-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        platform::SetSystemRoot(dir_.string());
    }
    ~SystemRootScope() {
        platform::SetSystemRoot(previous_);
        std::filesystem::remove_all(dir_);
    }
    SystemRootScope(const SystemRootScope&) = delete;
    SystemRootScope& operator=(const SystemRootScope&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
    // The file's bytes, or nothing when it is not there.
    std::optional<std::vector<uint8_t>> read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        if (!in) return std::nullopt;
        // An existing empty file gives an empty vector, not nullopt; only a file that cannot be
        // opened gives nullopt.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string previous_;
    std::filesystem::path dir_;
};

}  // namespace testsupport
