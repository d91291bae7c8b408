#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/irql.h"
#include "platform/kernel_internal.h"
#include "platform/verifier.h"

using platform::detail::HandleKind;

namespace {

struct FileState {
    std::mutex lock;
    std::string root = "./systemroot";
};

FileState& F() {
    static auto* f = new FileState;
    return *f;
}

// An open file; closed when the last reference (the handle) goes away.
struct FileObject {
    int fd = -1;
    bool writable = false;
    std::mutex lock;  // one transfer at a time keeps the position consistent
    ~FileObject() {
        if (fd >= 0) ::close(fd);
    }
};

// Folds ASCII A-Z only, so "Log.TXT" equals "log.txt", but any other byte, UTF-8 included, must
// match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Driver file names are case-insensitive, the host's are not: an existing entry that differs
// only in case is the one meant.
std::string ResolveComponent(const std::string& dir, const std::string& name) {
    // lstat accepts the exact name even when it is a symbolic link, without following it.
    // Otherwise the first case-insensitive match in directory order wins.
    struct stat st;
    std::string exact = dir + "/" + name;
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (EqualNoCase(e->d_name, name)) {
                std::string found = dir + "/" + e->d_name;
                ::closedir(d);
                return found;
            }
        }
        ::closedir(d);
    }
    // With no match, or an unreadable directory, the exact path is returned so the later open
    // reports it missing.
    return exact;
}

std::shared_ptr<FileObject> Lookup(HANDLE h) {
    return std::static_pointer_cast<FileObject>(platform::detail::HandleLookup(h, HandleKind::File));
}

}  // namespace

namespace platform {

void SetSystemRoot(const std::string& hostFolder) {
    std::error_code ec;
    std::filesystem::create_directories(hostFolder, ec);
    std::lock_guard lk(F().lock);
    F().root = hostFolder;
}

std::string SystemRoot() {
    std::lock_guard lk(F().lock);
    return F().root;
}

std::string MapDriverPath(std::string_view driverPath) {
    constexpr std::string_view kPrefix = "\\SystemRoot\\";
    // The path must be longer than the prefix, so "\SystemRoot\" alone is refused; the prefix
    // itself is compared case-insensitively.
    if (driverPath.size() <= kPrefix.size() || !EqualNoCase(driverPath.substr(0, kPrefix.size()), kPrefix)) return "";
    std::string_view rest = driverPath.substr(kPrefix.size());
    std::string host = SystemRoot();
    size_t start = 0;
    for (;;) {
        size_t sep = rest.find('\\', start);
        // For "logs\a.txt" the parts are "logs" then "a.txt"; a trailing or doubled backslash
        // yields an empty part and the whole path is refused.
        std::string_view part = rest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // No way out of the mapped folder: no "..", no host separators, no empty components.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return "";
        // Each component resolves against the path built so far, so directory names that differ in
        // case are found too.
        host = ResolveComponent(host, std::string(part));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return host;
}

}  // namespace platform

NTSTATUS ZwCreateFile(HANDLE* file, std::string_view path, FILE_DISPOSITION disposition) {
    if (!file) return STATUS_INVALID_PARAMETER;
    // The IRQL check only reports; the open still proceeds.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) platform::VerifierFail("ZwCreateFile above PASSIVE_LEVEL");
    std::string host = platform::MapDriverPath(path);
    if (host.empty()) return STATUS_OBJECT_NAME_INVALID;
    int flags;
    bool writable = true;
    // Writers open write-only and readers read-only, which is what the writable flag checked by
    // ZwReadFile and ZwWriteFile mirrors.
    switch (disposition) {
        case FILE_OVERWRITE_IF:
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case FILE_OPEN_IF:
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        case FILE_OPEN:
            flags = O_RDONLY;
            writable = false;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    if (disposition != FILE_OPEN) {
        // The mapped folder itself always exists for writers, as \SystemRoot\ does.
        std::error_code ec;
        // Only the root is created; a missing subfolder below it makes open fail with ENOENT,
        // which becomes STATUS_OBJECT_PATH_NOT_FOUND.
        std::filesystem::create_directories(platform::SystemRoot(), ec);
    }
    int fd = ::open(host.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
                // For writers, ENOENT means a folder on the way is missing, since O_CREAT would
                // make the file itself.
                return disposition == FILE_OPEN ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            case EACCES:
            case EPERM:
            case EISDIR:
                return STATUS_ACCESS_DENIED;
            default:
                return STATUS_UNSUCCESSFUL;
        }
    }
    struct stat st;
    // Opening a directory read-only succeeds, so fstat refuses anything not a regular file; the fd
    // is closed here because no FileObject owns it yet.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return STATUS_ACCESS_DENIED;
    }
    auto obj = std::make_shared<FileObject>();
    obj->fd = fd;
    obj->writable = writable;
    *file = platform::detail::HandleInsert(HandleKind::File, obj);
    return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE file, const void* data, ULONG length, ULONG* written) {
    // An unknown handle, or one whose entry is not a file, gives null and STATUS_INVALID_HANDLE.
    auto f = Lookup(file);
    if (!f) return STATUS_INVALID_HANDLE;
    if (written) *written = 0;
    if (!f->writable) return STATUS_ACCESS_DENIED;
    if (length > 0 && !data) return STATUS_INVALID_PARAMETER;
    std::lock_guard lk(f->lock);
    const char* p = static_cast<const char*>(data);
    ULONG done = 0;
    // Short writes are continued and EINTR retried. If 100 bytes are asked and write returns 60,
    // then ENOSPC, *written is 60 and STATUS_INSUFFICIENT_RESOURCES is returned.
    while (done < length) {
        ssize_t n = ::write(f->fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return errno == ENOSPC ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        }
        done += static_cast<ULONG>(n);
    }
    if (written) *written = done;
    return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE file, void* data, ULONG length, ULONG* read) {
    auto f = Lookup(file);
    if (!f) return STATUS_INVALID_HANDLE;
    if (read) *read = 0;
    // Only FILE_OPEN handles are readable.
    if (f->writable) return STATUS_ACCESS_DENIED;
    if (length > 0 && !data) return STATUS_INVALID_PARAMETER;
    std::lock_guard lk(f->lock);
    char* p = static_cast<char*>(data);
    ULONG done = 0;
    while (done < length) {
        ssize_t n = ::read(f->fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read) *read = done;
            return STATUS_UNSUCCESSFUL;
        }
        // A zero read is end of file; bytes gathered before it are still returned with success.
        if (n == 0) break;
        done += static_cast<ULONG>(n);
    }
    if (read) *read = done;
    // Only a read that got nothing reports end of file; a zero-length request succeeds with 0.
    if (done == 0 && length > 0) return STATUS_END_OF_FILE;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryFileSize(HANDLE file, ULONGLONG* size) {
    auto f = Lookup(file);
    if (!f) return STATUS_INVALID_HANDLE;
    if (!size) return STATUS_INVALID_PARAMETER;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return STATUS_UNSUCCESSFUL;
    *size = static_cast<ULONGLONG>(st.st_size);
    return STATUS_SUCCESS;
}
