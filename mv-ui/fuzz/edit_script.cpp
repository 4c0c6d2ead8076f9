// An editing script over the text field's model: each byte picks an
// operation, some take the bytes after them as typed or pasted text. After
// every step the text is valid UTF-8 without line breaks and the caret and
// anchor sit on code point boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_base/utf8.hpp"
#include "mv_ui/text_edit.hpp"

namespace {

void check(const mv_ui::EditBuffer& b) {
    const std::string& t = b.text();
    if (mv_base::validate_utf8(t)) std::abort();
    if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos) std::abort();
    if (b.caret() > t.size() || b.anchor() > t.size()) std::abort();
    if (!mv_ui::is_code_point_start(t, b.caret()) || !mv_ui::is_code_point_start(t, b.anchor())) std::abort();
    if (mv_base::validate_utf8(b.composition())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    mv_ui::EditBuffer b;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto op = static_cast<unsigned char>(in[i++]);
        // Text operands: a length byte, then that many bytes.
        auto operand = [&]() {
            if (i >= in.size()) return std::string_view();
            const std::size_t len = static_cast<unsigned char>(in[i]) % 16;
            ++i;
            const std::size_t n = std::min(len, in.size() - i);
            std::string_view s = in.substr(i, n);
            i += n;
            return s;
        };
        const bool sel = op & 0x80;
        switch (op % 20) {
            case 0: b.insert(operand()); break;
            case 1: b.paste(operand()); break;
            case 2: b.set_text(operand(), sel); break;
            case 3: b.set_composition(operand()); break;
            case 4: b.backspace(); break;
            case 5: b.delete_forward(); break;
            case 6: b.move_left(sel); break;
            case 7: b.move_right(sel); break;
            case 8: b.word_left(sel); break;
            case 9: b.word_right(sel); break;
            case 10: b.home(sel); break;
            case 11: b.end(sel); break;
            case 12: b.select_all(); break;
            case 13: b.set_caret(i < in.size() ? static_cast<unsigned char>(in[i++]) : 0, sel); break;
            case 14: b.select_word_at(i < in.size() ? static_cast<unsigned char>(in[i++]) : 0); break;
            case 15: (void)b.cut(); break;
            case 16: b.undo(); break;
            case 17: b.redo(); break;
            case 18: b.clear_composition(); break;
            default: {
                const std::uint64_t v = b.version();
                (void)b.selected_text();
                if (b.version() != v) std::abort();
            }
        }
        check(b);
    }
    // From the newest state, undoing everything and redoing everything ends
    // where it was.
    while (b.redo()) check(b);
    const std::string end = b.text();
    while (b.undo()) check(b);
    while (b.redo()) check(b);
    if (b.text() != end) std::abort();
    return 0;
}
