#include "mv_base/file_write.hpp"

#include "mv_base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace mv_base {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDefaultNewMode = 0666;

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

int open_exclusive(const fs::path& path, uint32_t mode) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A new file at `path` holding `bytes`, flushed to the disk. Whatever lies
// at that name is removed first, never written through. `mode` empty: the
// default bits less the umask.
Result<void> write_new_file(const fs::path& path, std::span<const uint8_t> bytes, std::optional<uint32_t> mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
    Fd fd(open_exclusive(path, mode.value_or(kDefaultNewMode)));
    if (fd.get() < 0) return Error::from_errno(errno);
    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return Error::from_errno(errno);
    MV_TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return Error::from_errno(errno);
    return fd.close();
}

// A fresh hidden temporary beside `target`, open for writing: its
// descriptor, its name in `name`.
Result<int> open_fresh_temporary(const fs::path& target, std::optional<uint32_t> mode, fs::path& name) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        fs::path temporary = temporary_beside(target, attempt);
        const int fd = open_exclusive(temporary, mode.value_or(kDefaultNewMode));
        if (fd >= 0) {
            name = std::move(temporary);
            return fd;
        }
        if (errno != EEXIST) return Error::from_errno(errno);
    }
    return Error::from_errno(EEXIST);
}

Result<std::vector<uint8_t>> read_all(const fs::path& path) {
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    Fd fd(raw);
    if (fd.get() < 0) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error::message("not a regular file");
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

// Creates every missing folder down to `folder` with `mode`.
Result<void> create_folders(const fs::path& folder, uint32_t mode) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
            break;
        }
        if (errno != ENOENT) return Error::from_errno(errno);
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Error::from_errno(errno);
    return {};
}

// Makes a rename inside `folder` survive a crash. The file is in place
// already, so a failure here loses nothing that was asked for.
void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

Result<fs::path> replace_target(const fs::path& path) {
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            // Not there (or a folder on the way is missing or a file): the
            // steps that create and write it say what is wrong.
            if (errno == ENOENT || errno == ENOTDIR) return at;
            return Error::from_errno(errno);
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) return Error::from_error_code(ec);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return Error::from_errno(ELOOP);
}

fs::path sibling_with_extension(const fs::path& path, std::string_view extension) {
    fs::path out = path;
    out.replace_extension(std::string(extension));
    return out;
}

Result<void> write_file_replacing(const fs::path& path, std::span<const uint8_t> bytes,
                                  const ReplaceOptions& options) {
    const fs::path target = MV_TRY(with_replacing_context(replace_target(path), path));
    const fs::path folder = target.parent_path();
    if (options.create_folders_mode && !folder.empty())
        MV_TRY(with_creating_context(create_folders(folder, *options.create_folders_mode), folder));

    // The bits of the new file: asked for, else the old file's, else those
    // for a new file (the default ones through the umask).
    std::optional<uint32_t> mode = options.mode;
    if (!mode) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 07777;
        else if (options.new_file_mode != kDefaultNewMode)
            mode = options.new_file_mode;
    }

    if (options.backup_extension) {
        const fs::path backup = sibling_with_extension(target, *options.backup_extension);
        auto copied = [&]() -> Result<void> {
            const std::vector<uint8_t> old = MV_TRY(read_all(target));
            return write_new_file(backup, old, mode);
        }();
        MV_TRY(with_backup_context(std::move(copied), backup));
    }

    fs::path temporary;
    if (options.temporary_extension) {
        temporary = sibling_with_extension(target, *options.temporary_extension);
        auto written = write_new_file(temporary, bytes, mode);
        if (!written.ok()) {
            // A torn temporary is of no use to anyone.
            ::unlink(temporary.c_str());
            return with_writing_context(std::move(written), temporary);
        }
    } else {
        auto written = [&]() -> Result<void> {
            Fd fd(MV_TRY(open_fresh_temporary(target, mode, temporary)));
            if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return Error::from_errno(errno);
            MV_TRY(write_all(fd.get(), bytes));
            if (::fsync(fd.get()) != 0) return Error::from_errno(errno);
            return fd.close();
        }();
        if (!written.ok()) {
            if (!temporary.empty()) ::unlink(temporary.c_str());
            return with_writing_context(std::move(written), path);
        }
    }

    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        // A named temporary stays, holding what could not be put in place.
        if (!options.temporary_extension) ::unlink(temporary.c_str());
        return with_replacing_context(Result<void>(Error::from_errno(error)), path);
    }
    sync_folder(folder);
    return {};
}

Result<void> write_file_replacing(const fs::path& path, std::string_view text, const ReplaceOptions& options) {
    return write_file_replacing(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
}

}  // namespace mv_base
