#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mv_base {

// Where the first invalid UTF-8 sequence of a byte string starts, and how long
// its maximal invalid subpart is (1..3); `error_len` is empty when the text
// ends in the middle of a sequence that could still be completed.
struct Utf8Error {
    size_t valid_up_to;
    std::optional<size_t> error_len;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// The length of the well-formed sequence that starts at `at`, with its code
// point in `cp`; 0 (and `cp` untouched) when none starts there.
size_t utf8_sequence_at(std::string_view text, size_t at, char32_t& cp);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

// Replaces every invalid sequence (its maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to `out` in one pass without a string of its own: the
// mDNS reader decodes every label of a hostile datagram through it.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Trims Unicode white space from both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace mv_base
