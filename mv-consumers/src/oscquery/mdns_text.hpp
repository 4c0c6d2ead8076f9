#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mv_consumers::oscquery {

// Appends bytes as UTF-8 text with each invalid sequence (its maximal
// subpart) replaced by U+FFFD, as mv_base::utf8_lossy does, but in place and
// in one pass: a datagram of invalid labels is decoded byte by byte on the
// mDNS thread, so this sits on the path of the parser's worst case.
void append_lossy_utf8(std::string& out, std::span<const uint8_t> bytes);

}  // namespace mv_consumers::oscquery
