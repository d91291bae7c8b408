// Files under \SystemRoot\: overwrite, append, read, size, and refusal of everything else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/thread.h"

namespace {

class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = platform::SystemRoot();
        dir_ = std::filesystem::temp_directory_path() /
               ("tarnocam-files-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers from an earlier run that had the same process id and test name.
        std::filesystem::remove_all(dir_);
        platform::SetSystemRoot(dir_.string());
    }
    void TearDown() override {
        platform::SetSystemRoot(previous_);
        std::filesystem::remove_all(dir_);
    }
    std::string HostContents(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Returns the create status if the open fails; otherwise it returns the write status after
    // checking that every byte was written.
    static NTSTATUS Write(std::string_view path, FILE_DISPOSITION d, std::string_view text) {
        HANDLE h;
        NTSTATUS s = ZwCreateFile(&h, path, d);
        if (!NT_SUCCESS(s)) return s;
        ULONG written = 0;
        s = ZwWriteFile(h, text.data(), static_cast<ULONG>(text.size()), &written);
        EXPECT_EQ(written, text.size());
        ZwClose(h);
        return s;
    }
    std::filesystem::path dir_;
    std::string previous_;
};

TEST_F(PlatformFiles, OverwriteTruncatesAndAppendCreatesThenExtends) {
    // SetUp only removes the folder, so setting the system root must create it.
    EXPECT_TRUE(std::filesystem::is_directory(dir_));
    ASSERT_EQ(Write("\\SystemRoot\\snap.raw", FILE_OVERWRITE_IF, "first, longer"), STATUS_SUCCESS);
    // "second" is shorter than the first text, so it passes only if the open truncated the file.
    ASSERT_EQ(Write("\\SystemRoot\\snap.raw", FILE_OVERWRITE_IF, "second"), STATUS_SUCCESS);
    EXPECT_EQ(HostContents("snap.raw"), "second");

    // FILE_OPEN_IF creates the file on the first call and appends on the second.
    ASSERT_EQ(Write("\\SystemRoot\\KernelMessage", FILE_OPEN_IF, "one;"), STATUS_SUCCESS);
    ASSERT_EQ(Write("\\SystemRoot\\KernelMessage", FILE_OPEN_IF, "two;"), STATUS_SUCCESS);
    EXPECT_EQ(HostContents("KernelMessage"), "one;two;");

    // Read back through a name that differs in case, as driver names may.
    HANDLE h;
    ASSERT_EQ(ZwCreateFile(&h, "\\systemroot\\KERNELMESSAGE", FILE_OPEN), STATUS_SUCCESS);
    ULONGLONG size = 0;
    EXPECT_EQ(ZwQueryFileSize(h, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 8u);
    char buf[5] = {};
    ULONG got = 0;
    // Reads move forward: five bytes, then the three that remain, then end of file with nothing
    // read.
    EXPECT_EQ(ZwReadFile(h, buf, 5, &got), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "one;t");
    EXPECT_EQ(ZwReadFile(h, buf, 5, &got), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "wo;");
    EXPECT_EQ(ZwReadFile(h, buf, 5, &got), STATUS_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ZwWriteFile(h, "x", 1, &got), STATUS_ACCESS_DENIED);  // opened for reading
    ZwClose(h);
}

TEST_F(PlatformFiles, RefusesPathsOutsideTheSystemRoot) {
    std::filesystem::create_directory(dir_ / "System");
    // Covers ".." escapes, the bare root, an empty component from a double backslash, forward
    // slashes, ".", other roots, drive and host paths, and a name without the leading backslash.
    const char* refused[] = {
        "\\SystemRoot\\..\\escape",     "\\SystemRoot\\System\\..\\..\\escape", "\\SystemRoot\\",
        "\\SystemRoot\\a\\\\b",         "\\SystemRoot\\a/../../b",               "\\Windows\\file",
        "C:\\file",                      "/etc/passwd",                            "SystemRoot\\file",
        "\\SystemRoot\\.",
    };
    for (const char* p : refused) {
        HANDLE h;
        EXPECT_EQ(ZwCreateFile(&h, p, FILE_OVERWRITE_IF), STATUS_OBJECT_NAME_INVALID) << p;
        // The mapping itself also yields an empty path for each of these, not only the open.
        EXPECT_EQ(platform::MapDriverPath(p), "") << p;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape"));

    HANDLE h;
    // A missing file and a missing folder give different statuses.
    EXPECT_EQ(ZwCreateFile(&h, "\\SystemRoot\\missing.csr", FILE_OPEN), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwCreateFile(&h, "\\SystemRoot\\NoFolder\\x", FILE_OVERWRITE_IF), STATUS_OBJECT_PATH_NOT_FOUND);
    ASSERT_EQ(Write("\\SystemRoot\\System\\S20H4300.csr", FILE_OVERWRITE_IF, "[x]"), STATUS_SUCCESS);
    // Backslashes in the driver path become host subfolders.
    EXPECT_EQ(HostContents("System/S20H4300.csr"), "[x]");
}

}  // namespace
