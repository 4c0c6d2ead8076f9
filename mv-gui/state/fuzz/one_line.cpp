// The one-line cut of provider texts over arbitrary bytes: the result is
// valid UTF-8, holds no control character, keeps at most the limit's code
// points (plus the ellipsis) and is the input itself when that was clean.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mv_gui/sidebar.hpp"
#include "mv_base/utf8.hpp"
#include "mv_ui/text_edit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the limit, so short cuts are reached too.
    const size_t limit = data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string line = mv_gui::one_line(bytes, limit);

    if (mv_base::validate_utf8(line)) std::abort();
    size_t count = 0;
    bool clean = !mv_base::validate_utf8(bytes);
    for (size_t i = 0; i < line.size(); ++count) {
        const char32_t c = mv_ui::decode_utf8(line, i);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            std::abort();
    }
    if (count > limit + 1) std::abort();
    for (size_t i = 0; clean && i < bytes.size();) {
        const char32_t c = mv_ui::decode_utf8(bytes, i);
        clean = !(c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
                  (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069));
    }
    if (clean && mv_ui::count_code_points(bytes) <= limit && line != bytes) std::abort();
    return 0;
}
