#pragma once

// Text files as editors save them: UTF-8 or UTF-16, with or without a
// byte-order mark.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"

namespace mv_base {

// When text without a byte-order mark counts as UTF-16.
enum class Utf16 {
    MarkedOrGuessed,  // also by the zero-byte pattern of the first 64 bytes
    // Only with a mark: a UTF-8 file holding a stray NUL then reads as what it
    // is (and its reader can point at the NUL) instead of as garbled UTF-16.
    MarkedOnly,
};

// Recognises the encoding (mark, else, as `utf16` allows, zero-byte pattern
// of the first 64 bytes, else UTF-8) and returns the text as UTF-8 without a
// removed mark.
Result<std::string> decode_text(std::span<const uint8_t> bytes, Utf16 utf16 = Utf16::MarkedOrGuessed);
Result<std::string> decode_text(std::string_view bytes, Utf16 utf16 = Utf16::MarkedOrGuessed);

// The strict decoders under `decode_text`, for callers with rules of their
// own for choosing the encoding. UTF-8 is copied when valid; UTF-16 units are
// taken in pairs of bytes in the given order, an odd last byte ignored, and an
// unpaired surrogate refused.
enum class ByteOrder { Little, Big };
Result<std::string> decode_utf8(std::span<const uint8_t> bytes);
Result<std::string> decode_utf16(std::span<const uint8_t> bytes, ByteOrder order);

// Guards for a file whose path anyone may point anywhere (a FIFO must not
// block the reading thread; a huge file must not exhaust memory).
struct FileReadLimits {
    bool regular_only = false;  // refuse FIFOs, devices, folders; open without blocking
    std::optional<uint64_t> max_bytes;
    Utf16 utf16 = Utf16::MarkedOrGuessed;
};

// The whole file as bytes, without a context naming it.
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, const FileReadLimits& limits = {});

// The whole file through `decode_text`; errors name the file ("reading {}",
// "decoding {}").
Result<std::string> read_text_file(const std::filesystem::path& path, const FileReadLimits& limits = {});

}  // namespace mv_base
