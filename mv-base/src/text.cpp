/*
 * Reads files and turns their bytes into UTF-8 strings, with failures returned as a Result.
 * read_text_file chains the two halves: read_file_bytes enforces the limits, then decode_text
 * picks the encoding. A byte order mark decides first, then, if the caller allows it, a guess from
 * where zero bytes fall, and otherwise the bytes must be valid UTF-8. Invalid input is an error
 * here, not replaced by U+FFFD.
 */
#include "mv_base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "mv_base/utf8.hpp"

namespace mv_base {

namespace {

Result<std::string> decode_utf8_or_utf16(std::span<const uint8_t> bytes) {
    auto text = decode_utf8(bytes);
    if (!text) return text.release_error().context("not valid UTF-8 or UTF-16 text");
    return text;
}

}  // namespace

Result<std::string> decode_utf8(std::span<const uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto err = validate_utf8(view)) {
        // Without an error_len the input ended in the middle of a sequence; with one, that many
        // bytes are invalid where they stand.
        return err->error_len ? Error::format("invalid utf-8 sequence of {} bytes from index {}", *err->error_len,
                                              err->valid_up_to)
                              : Error::format("incomplete utf-8 byte sequence from index {}", err->valid_up_to);
    }
    return std::string(view);
}

Result<std::string> decode_utf16(std::span<const uint8_t> bytes, ByteOrder order) {
    // Rounds down, so an odd last byte is ignored here. decode_text passes only even sizes.
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) -> uint16_t {
        const uint8_t a = bytes[2 * i];
        const uint8_t b = bytes[2 * i + 1];
        return order == ByteOrder::Little ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>((a << 8) | b);
    };
    auto unpaired = [](uint16_t unit) {
        return Error::format("unpaired surrogate found: 0x{:04X}", unit).context("invalid UTF-16 (unpaired surrogate)");
    };
    std::string out;
    out.reserve(units + units / 2);
    for (size_t i = 0; i < units; ++i) {
        const uint16_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            const std::optional<uint16_t> next = i + 1 < units ? std::optional(unit_at(i + 1)) : std::nullopt;
            if (!next || *next < 0xDC00 || *next > 0xDFFF) return unpaired(u);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra ++i then skips the low half, which would otherwise be reported as
            // unpaired.
            append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{*next} - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return unpaired(u);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

Result<std::string> decode_text(std::span<const uint8_t> bytes, Utf16 utf16) {
    const size_t n = bytes.size();
    if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return decode_utf8_or_utf16(bytes.subspan(3));
    if (n >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE))) {
        // The mark has an even size itself, so testing n also tests the text after it.
        if (n % 2 != 0) return Error::format("UTF-16 text with an odd number of bytes ({})", n - 2);
        return decode_utf16(bytes.subspan(2), bytes[0] == 0xFF ? ByteOrder::Little : ByteOrder::Big);
    }
    // Without a mark, ASCII characters give the order away: "Hi" in little-endian is 48 00 69 00,
    // with its zeros at odd offsets. A tie, including no zeros at all, falls through to UTF-8.
    if (utf16 == Utf16::MarkedOrGuessed && n >= 2 && n % 2 == 0) {
        size_t even_zeros = 0;
        size_t odd_zeros = 0;
        const size_t probe = std::min<size_t>(n, 64);
        for (size_t i = 0; i < probe; ++i)
            if (bytes[i] == 0) ++(i % 2 == 0 ? even_zeros : odd_zeros);
        if (odd_zeros > even_zeros) return decode_utf16(bytes, ByteOrder::Little);
        if (even_zeros > odd_zeros) return decode_utf16(bytes, ByteOrder::Big);
    }
    return decode_utf8_or_utf16(bytes);
}

Result<std::string> decode_text(std::string_view bytes, Utf16 utf16) {
    return decode_text(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), utf16);
}

Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, const FileReadLimits& limits) {
    // Non-blocking only when refusing special files: a FIFO would otherwise
    // hang the open until a writer appears.
    const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK | O_NOCTTY : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::from_errno(errno);
    // Closes the descriptor on every return below, early errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::vector<uint8_t> bytes;
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (limits.regular_only) {
        // errno is still the one fstat set, as no call comes between.
        if (!stated) return Error::from_errno(errno);
        if (!S_ISREG(st.st_mode)) return Error::message("not a regular file");
    }
    // Refuses a file known to be too large before reading any of it. The limit is inclusive:
    // exactly max_bytes passes.
    if (stated && limits.max_bytes && static_cast<uint64_t>(st.st_size) > *limits.max_bytes)
        return Error::format("file too large ({} bytes, at most {})", st.st_size, *limits.max_bytes);
    // The size is only a hint for the allocation; the loop reads until end of file whatever fstat
    // said.
    if (stated && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        // Zero means end of file. A short read does not, so the loop goes on after one.
        if (got == 0) break;
        // The file may grow while it is read.
        if (limits.max_bytes && bytes.size() + static_cast<size_t>(got) > *limits.max_bytes)
            return Error::format("file too large (more than {} bytes)", *limits.max_bytes);
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

Result<std::string> read_text_file(const std::filesystem::path& path, const FileReadLimits& limits) {
    auto bytes = with_reading_context(read_file_bytes(path, limits), path);
    if (!bytes) return bytes.release_error();
    auto text = decode_text(std::span<const uint8_t>(*bytes), limits.utf16);
    // Gets its own context, so a file that was read but not decoded can be told from one that
    // could not be read.
    if (!text) return text.release_error().context("decoding " + path_text(path));
    return text;
}

}  // namespace mv_base
