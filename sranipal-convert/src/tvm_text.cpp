/*
 * Turns the raw bytes of a graph file into UTF-8 text, whichever of five Unicode encodings they
 * are in. decode_graph_text asks choose_encoding for the encoding and the length of any mark, cuts
 * the mark off and hands the rest to the decoder for that encoding. Bytes that show neither a mark
 * nor telling zeros are tried as UTF-8, so unknown input fails there with an error that names
 * UTF-8.
 */
#include <cstdint>

#include "mv_base/text.hpp"
#include "mv_base/utf8.hpp"
#include "sranipal_convert/tvm.hpp"

namespace sranipal_convert {

using mv_base::ByteOrder;
using mv_base::Error;
using mv_base::Result;

namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

struct Choice {
    Encoding encoding;
    size_t skip;  // bytes of the mark
};

// A mark first (the UTF-32 little-endian mark before the UTF-16 one it
// begins with), else the zero bytes among the first four.
Choice choose_encoding(std::span<const uint8_t> b) {
    const size_t n = b.size();
    if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) return {Encoding::Utf32Le, 4};
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return {Encoding::Utf32Be, 4};
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {Encoding::Utf8, 3};
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return {Encoding::Utf16Be, 2};
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return {Encoding::Utf16Le, 2};
    if (n >= 4) {
        // Text that opens with an ASCII character shows its width and byte order by where the
        // zeros fall: 7B 00 22 00 is UTF-16 little-endian, 00 00 00 7B is UTF-32 big-endian.
        const bool z0 = b[0] == 0, z1 = b[1] == 0, z2 = b[2] == 0, z3 = b[3] == 0;
        if (z0 && !z1) return {Encoding::Utf16Be, 0};
        if (!z0 && !z1) return {Encoding::Utf8, 0};
        if (!z0 && !z2) return {Encoding::Utf16Le, 0};  // b1 is zero here
        if (!z2) return {Encoding::Utf8, 0};             // 00 00 xx
        // With only b1 and b2 zero, as in 7B 00 00 04, the bytes read as two UTF-16 units, 007B
        // and 0400.
        if (!z3) return {z0 ? Encoding::Utf32Be : Encoding::Utf16Le, 0};
        return {z0 ? Encoding::Utf8 : Encoding::Utf32Le, 0};
    }
    if (n >= 2) {
        if (b[0] == 0 && b[1] != 0) return {Encoding::Utf16Be, 0};
        if (b[0] != 0 && b[1] == 0) return {Encoding::Utf16Le, 0};
    }
    return {Encoding::Utf8, 0};
}

Result<std::string> decode_utf32(std::span<const uint8_t> bytes, ByteOrder order) {
    std::string out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // Each byte is widened before its shift, since a byte of 80 or more shifted by 24 would
        // overflow int.
        const uint32_t v = order == ByteOrder::Little
                               ? uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                                     uint32_t{bytes[i + 3]} << 24
                               : uint32_t{bytes[i + 3]} | uint32_t{bytes[i + 2]} << 8 | uint32_t{bytes[i + 1]} << 16 |
                                     uint32_t{bytes[i]} << 24;
        // Surrogates and values past the last code point are refused here, so append_utf8 gets
        // only values that UTF-8 can encode.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Error::message("the graph file isn't valid UTF-32");
        mv_base::append_utf8(out, static_cast<char32_t>(v));
    }
    return out;
}

}  // namespace

Result<std::string> decode_graph_text(std::span<const uint8_t> bytes) {
    const Choice choice = choose_encoding(bytes);
    // The skip can't pass the end, because each mark is matched only after its length is checked.
    const auto text = bytes.subspan(choice.skip);
    switch (choice.encoding) {
    case Encoding::Utf8: {
        auto out = mv_base::decode_utf8(text);
        if (!out) return out.release_error().context("the graph file isn't valid UTF-8");
        return out;
    }
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: {
        auto out = mv_base::decode_utf16(text, choice.encoding == Encoding::Utf16Le ? ByteOrder::Little : ByteOrder::Big);
        if (!out) return out.release_error().context("the graph file isn't valid UTF-16");
        return out;
    }
    case Encoding::Utf32Le: return decode_utf32(text, ByteOrder::Little);
    case Encoding::Utf32Be: return decode_utf32(text, ByteOrder::Big);
    }
    return Error::message("the graph file isn't valid UTF-8");
}

}  // namespace sranipal_convert
