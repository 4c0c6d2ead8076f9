#include "mv_base/letter_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <vector>

#include "mv_base/utf8.hpp"

namespace mv_base {

namespace {

// The root locale: no language-specific rules (no Turkish dotless i).
constexpr const char* kRootLocale = "";

// UTF-16 → UTF-8, with lone surrogates (which ICU's mappings never make, but
// a caller's text might hold) written as U+FFFD.
void append_utf16(std::string& out, const UChar* text, int32_t length) {
    int32_t i = 0;
    while (i < length) {
        UChar32 cp;
        U16_NEXT(text, i, length, cp);
        append_utf8(out, U_IS_SURROGATE(cp) ? U'\uFFFD' : static_cast<char32_t>(cp));
    }
}

std::u16string to_utf16_lossy(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::u16string out;
    out.reserve(valid.size());
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());
    while (i < length) {
        UChar32 cp;
        U8_NEXT(bytes, i, length, cp);
        if (cp < 0) cp = 0xFFFD;
        UChar units[2];
        int32_t n = 0;
        U16_APPEND_UNSAFE(units, n, cp);
        out.append(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(n));
    }
    return out;
}

// The mapping of a UTF-16 text; the text unchanged should ICU refuse it.
std::u16string map_utf16(const std::u16string& text, LetterCase to) {
    auto run = [&](UChar* dest, int32_t capacity, UErrorCode* status) {
        const auto* src = reinterpret_cast<const UChar*>(text.data());
        const auto length = static_cast<int32_t>(text.size());
        return to == LetterCase::Upper ? u_strToUpper(dest, capacity, src, length, kRootLocale, status)
                                       : u_strToLower(dest, capacity, src, length, kRootLocale, status);
    };
    // Full mappings grow a text at most threefold.
    std::u16string out(text.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = run(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(n) + 1, u'\0');
        status = U_ZERO_ERROR;
        n = run(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

std::string map_case(std::string_view text, LetterCase to) {
    const std::u16string mapped = map_utf16(to_utf16_lossy(text), to);
    std::string out;
    out.reserve(mapped.size() + text.size());
    append_utf16(out, reinterpret_cast<const UChar*>(mapped.data()), static_cast<int32_t>(mapped.size()));
    return out;
}

std::string map_first_case(std::string_view text, LetterCase to) {
    if (text.empty()) return {};
    // The first character's bytes: one whole UTF-8 sequence, or the invalid
    // bytes that stand in its place (which map to U+FFFD).
    size_t first = 1;
    auto error = validate_utf8(text.substr(0, std::min<size_t>(text.size(), 4)));
    const auto lead = static_cast<uint8_t>(text[0]);
    const size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (!error || error->valid_up_to >= want)
        first = want;
    else if (error->valid_up_to == 0)
        first = error->error_len.value_or(text.size());
    std::string out = map_case(text.substr(0, first), to);
    out.append(text.substr(first));
    return out;
}

}  // namespace mv_base
