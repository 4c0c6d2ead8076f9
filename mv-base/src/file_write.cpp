#include "mv_base/file_write.hpp"

#include "mv_base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

namespace mv_base {

namespace fs = std::filesystem;

namespace {

// A name no other writer picks: the process id and a per-process counter,
// mixed with the clock so that a reused process id does not meet a
// temporary left by a crashed run.
fs::path temporary_beside(const fs::path& path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string((now + attempt) % 1000000) +
                             ".tmp";
    return path.parent_path() / name;
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<void> fill(Fd& fd, std::span<const uint8_t> bytes, const struct stat* old) {
    if (old && ::fchmod(fd.get(), old->st_mode & 07777) != 0) return Error::from_errno(errno);
    MV_TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return Error::from_errno(errno);
    return fd.close();
}

}  // namespace

Result<void> write_file_replacing(const fs::path& path, std::span<const uint8_t> bytes) {
    struct stat st {};
    const bool replacing_file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);

    fs::path temporary;
    int raw = -1;
    for (unsigned attempt = 0; raw < 0 && attempt < 100; ++attempt) {
        temporary = temporary_beside(path, attempt);
        do raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        while (raw < 0 && errno == EINTR);
        if (raw < 0 && errno != EEXIST) return Error::from_errno(errno);
    }
    if (raw < 0) return Error::from_errno(EEXIST);
    Fd fd(raw);

    auto written = fill(fd, bytes, replacing_file ? &st : nullptr);
    if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) written = Error::from_errno(errno);
    if (!written.ok()) {
        ::unlink(temporary.c_str());
        return written;
    }
    // Makes the rename itself durable; the file is in place already, so a
    // failure here loses nothing that was asked for.
    const fs::path folder = path.parent_path();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace mv_base
