/*
 * Reads a file's status and its first bytes, with failures returned as errno errors. Paths holding
 * a NUL are refused before they reach the kernel, and a missing file is an ordinary empty answer
 * from file_status(), which path_exists() builds on.
 */
#include "mv_platform/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mv_base/fd.hpp"

namespace mv_platform {
namespace {

using mv_base::Error;

// stat follows symbolic links, so a link is judged by its target.
FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Folder;
    return FileKind::Other;
}

// The path as the kernel would read it; one holding a NUL byte would be cut
// short there and name some other file.
bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

}  // namespace

mv_base::Result<std::optional<FileStatus>> file_status(const std::filesystem::path& path) {
    if (has_nul(path)) return Error::from_errno(EINVAL);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT means absent; a path that runs through a plain file gives ENOTDIR and is an
        // error.
        if (errno == ENOENT) return std::optional<FileStatus>();
        return Error::from_errno(errno);
    }
    // The time is nanoseconds since the epoch: 2 s and 5 ns become 2000000005. The mask keeps the
    // permission, setuid, setgid and sticky bits.
    return std::optional<FileStatus>(FileStatus{
        kind_of(st.st_mode),
        static_cast<uint32_t>(st.st_mode & 07777),
        static_cast<uint64_t>(st.st_size),
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
    });
}

// False also when the status could not be read, for example in a folder that may not be searched.
bool path_exists(const std::filesystem::path& path) {
    const auto status = file_status(path);
    return status.ok() && status->has_value();
}

mv_base::Result<std::string> read_file_start(const std::filesystem::path& path, size_t count) {
    if (has_nul(path)) return Error::from_errno(EINVAL);
    int raw = -1;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
    // is reached.
    do raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return Error::from_errno(errno);
    const mv_base::Fd fd(raw);
    struct stat st {};
    // Asked of the descriptor, not the path, so the check is on the very file that was opened.
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL);
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd.get(), out.data() + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // A file shorter than `count` gives just the bytes it has.
    out.resize(done);
    return out;
}

}  // namespace mv_platform
