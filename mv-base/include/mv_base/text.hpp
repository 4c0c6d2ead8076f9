#pragma once

// Text files as editors save them: UTF-8 or UTF-16, with or without a
// byte-order mark.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"

namespace mv_base {

// Recognises the encoding (mark, else zero-byte pattern of the first 64
// bytes, else UTF-8) and returns the text as UTF-8 without a removed mark.
Result<std::string> decode_text(std::span<const uint8_t> bytes);
Result<std::string> decode_text(std::string_view bytes);

// Guards for a file whose path anyone may point anywhere (a FIFO must not
// block the reading thread; a huge file must not exhaust memory).
struct FileReadLimits {
    bool regular_only = false;  // refuse FIFOs, devices, folders; open without blocking
    std::optional<uint64_t> max_bytes;
};

// The whole file through `decode_text`; errors name the file ("reading {}",
// "decoding {}").
Result<std::string> read_text_file(const std::filesystem::path& path, const FileReadLimits& limits = {});

}  // namespace mv_base
