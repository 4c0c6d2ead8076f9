/*
 * Steps through UTF-8 text and edits a single line of it with selection and undo. decode_utf8
 * defines where code points begin, malformed bytes included, and the boundary, word and cleaning
 * functions build on it. EditBuffer holds cleaned text with a caret and an anchor as byte offsets,
 * the selection lying between them. An edit takes a snapshot, changes the text and hands the
 * snapshot to record, which adds an undo step or extends the last one.
 */
#include "mv_ui/text_edit.hpp"

#include <algorithm>

#include "mv_base/utf8.hpp"

namespace mv_ui {

namespace {

constexpr std::size_t kUndoLimit = 200;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

enum class CharClass : std::uint8_t { Blank, Punct, Word };

// Beyond ASCII everything except the two blanks listed counts as Word, so accented letters do not
// split a word, and neither does non-ASCII punctuation.
CharClass class_of(char32_t c) {
    if (c == ' ' || c == 0x00A0 || c == 0x3000) return CharClass::Blank;
    if (c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
        return CharClass::Punct;
    }
    return CharClass::Word;
}

}  // namespace

// Needs i < s.size(), and moves `i` forward by at least one byte, so loops over it end. Bad input
// yields U+FFFD for one byte, and decoding resumes at the next: C3 41 gives U+FFFD, then A.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + std::size_t(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + std::size_t(k)]);
        if (!is_continuation(b)) {
            ++i;
            return 0xFFFD;
        }
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the end of Unicode: E0 80 80 decodes to
    // 0, below the 0x800 that three bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += std::size_t(len);
    return cp;
}

bool is_code_point_start(std::string_view s, std::size_t i) {
    // Both ends of the text are boundaries; a position past the end is not.
    if (i == 0 || i >= s.size()) return i <= s.size();
    // A boundary is wherever decoding from an earlier boundary lands; walk
    // back to a lead byte (at most 3 continuation bytes) and decode forward.
    std::size_t start = i;
    for (int k = 0; k < 3 && start > 0 && is_continuation(static_cast<unsigned char>(s[start])); ++k) --start;
    if (start == i) return true;
    // Inside E2 82 AC, position 1 walks back to 0 and decoding lands on 3, so it is no boundary.
    // In 41 80, decoding from 0 lands on 1, so the stray 80 starts a code point of its own.
    std::size_t j = start;
    while (j < i) decode_utf8(s, j);
    return j == i;
}

std::size_t code_point_start(std::string_view s, std::size_t i) {
    // Positions past the end come down to the end; others round down to the boundary at or before
    // them.
    i = std::min(i, s.size());
    while (i > 0 && !is_code_point_start(s, i)) --i;
    return i;
}

std::size_t next_code_point(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    decode_utf8(s, i);
    return i;
}

std::size_t prev_code_point(std::string_view s, std::size_t i) {
    if (i == 0) return 0;
    i = std::min(i, s.size());
    // The boundary before `i`: the nearest earlier position from which one
    // code point reaches `i`.
    for (std::size_t back = 1; back <= 4 && back <= i; ++back) {
        std::size_t j = i - back;
        // Landing exactly on `i` is required as well as starting at a boundary. From 3 in E2 82
        // AC, positions 2 and 1 fail and 0 succeeds.
        if (!is_code_point_start(s, j)) continue;
        std::size_t k = j;
        decode_utf8(s, k);
        if (k == i) return j;
    }
    return i - 1;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) decode_utf8(s, i);
    return n;
}

// The result is valid UTF-8, but may be longer than the input: one malformed byte becomes the
// three bytes of U+FFFD.
std::string clean_single_line(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = decode_utf8(bytes, i);
        // Has to come before the control check, which would drop these characters and join the
        // words around them. "a\r\nb" becomes a, two spaces, b.
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) continue;
        mv_base::append_utf8(out, c);
    }
    return out;
}

// Skips blanks to the left, then one run of a single class, so punctuation is a stop of its own:
// from the end of "foo.bar " it goes to 4, then 3, then 0.
std::size_t prev_word_start(std::string_view s, std::size_t i) {
    i = code_point_start(s, i);
    auto class_before = [&](std::size_t at) {
        std::size_t p = prev_code_point(s, at);
        return class_of(decode_utf8(s, p));
    };
    while (i > 0 && class_before(i) == CharClass::Blank) i = prev_code_point(s, i);
    if (i == 0) return 0;
    const CharClass c = class_before(i);
    while (i > 0 && class_before(i) == c) i = prev_code_point(s, i);
    return i;
}

// The mirror image, blanks first and then one run: from 3 in "foo bar" it goes to 7.
std::size_t next_word_end(std::string_view s, std::size_t i) {
    auto class_at = [&](std::size_t at) {
        std::size_t p = at;
        return class_of(decode_utf8(s, p));
    };
    i = code_point_start(s, i);
    while (i < s.size() && class_at(i) == CharClass::Blank) i = next_code_point(s, i);
    if (i >= s.size()) return s.size();
    const CharClass c = class_at(i);
    while (i < s.size() && class_at(i) == c) i = next_code_point(s, i);
    return i;
}

std::pair<std::size_t, std::size_t> word_at(std::string_view s, std::size_t i) {
    if (s.empty()) return {0, 0};
    i = code_point_start(s, i);
    // At the end there is no character to the right, so the last one decides: 7 in "foo bar" gives
    // 4 to 7. Blanks form a run too, and 3 gives 3 to 4.
    if (i == s.size()) i = prev_code_point(s, i);
    std::size_t p = i;
    const CharClass c = class_of(decode_utf8(s, p));
    std::size_t first = i, last = i;
    while (first > 0) {
        std::size_t q = prev_code_point(s, first), r = q;
        if (class_of(decode_utf8(s, r)) != c) break;
        first = q;
    }
    while (last < s.size()) {
        std::size_t r = last;
        if (class_of(decode_utf8(s, r)) != c) break;
        last = r;
    }
    return {first, last};
}

// ---- EditBuffer

EditBuffer::EditBuffer(std::string_view text) : m_text(clean_single_line(text)) {
    m_caret = m_anchor = m_text.size();
}

// A view into the buffer, valid until the text next changes; cut copies it for that reason.
std::string_view EditBuffer::selected_text() const {
    return std::string_view(m_text).substr(selection_start(), selection_end() - selection_start());
}

void EditBuffer::restore(const Snapshot& s) {
    // Compared before the text is overwritten. The version follows the text alone, so a restored
    // caret does not raise it.
    if (s.text != m_text) ++m_version;
    m_text = s.text;
    m_caret = s.caret;
    m_anchor = s.anchor;
}

// Call after the edit, with the snapshot from before it. An edit that leaves the text the same
// adds no step and keeps the redo list.
void EditBuffer::record(Snapshot before, Run run) {
    if (before.text == m_text) return;
    ++m_version;
    m_redo.clear();
    // A run extends the last step: its `before` stays and its `after` moves on, so typing a, b, c
    // into an empty buffer is one step from nothing to "abc".
    if (run != Run::None && run == m_run && !m_undo.empty()) {
        m_undo.back().after = snapshot();
        return;
    }
    m_undo.push_back({std::move(before), snapshot()});
    if (m_undo.size() > kUndoLimit) m_undo.erase(m_undo.begin());
    m_run = run;
}

void EditBuffer::set_text(std::string_view text, bool undoable) {
    Snapshot before = snapshot();
    m_text = clean_single_line(text);
    m_caret = m_anchor = m_text.size();
    m_composition.clear();
    m_run = Run::None;
    if (undoable) {
        record(std::move(before), Run::None);
    } else {
        if (before.text != m_text) ++m_version;
        // Without an undo step for this change, older steps would lead back to text from before
        // it, so the history goes too.
        m_undo.clear();
        m_redo.clear();
    }
}

// Trusts `clean` to have been through clean_single_line. With no selection this is a plain
// insertion at the caret.
void EditBuffer::replace_selection(std::string_view clean) {
    const std::size_t a = selection_start(), b = selection_end();
    m_text.replace(a, b - a, clean);
    m_caret = m_anchor = a + clean.size();
}

void EditBuffer::insert(std::string_view bytes) {
    m_composition.clear();
    const std::string clean = clean_single_line(bytes);
    // Input that cleans to nothing still deletes a selection; without one there is nothing to do.
    if (clean.empty() && !has_selection()) return;
    // Typing over a selection starts a new step.
    if (has_selection()) m_run = Run::None;
    Snapshot before = snapshot();
    replace_selection(clean);
    record(std::move(before), Run::Typing);
}

void EditBuffer::paste(std::string_view bytes) {
    m_composition.clear();
    // Ending the run before and recording with None makes a paste a step by itself, joined neither
    // to typing before it nor after it.
    m_run = Run::None;
    Snapshot before = snapshot();
    replace_selection(clean_single_line(bytes));
    record(std::move(before), Run::None);
}

void EditBuffer::backspace() {
    Snapshot before = snapshot();
    if (has_selection()) {
        m_run = Run::None;
        replace_selection({});
        record(std::move(before), Run::None);
        return;
    }
    if (m_caret == 0) return;
    const std::size_t p = prev_code_point(m_text, m_caret);
    m_text.erase(p, m_caret - p);
    m_caret = m_anchor = p;
    // delete_forward records the same kind of run, so a mix of both keys with no caret move
    // between is undone as one step.
    record(std::move(before), Run::Deleting);
}

void EditBuffer::delete_forward() {
    Snapshot before = snapshot();
    if (has_selection()) {
        m_run = Run::None;
        replace_selection({});
        record(std::move(before), Run::None);
        return;
    }
    if (m_caret >= m_text.size()) return;
    const std::size_t n = next_code_point(m_text, m_caret);
    m_text.erase(m_caret, n - m_caret);
    m_anchor = m_caret;
    record(std::move(before), Run::Deleting);
}

std::string EditBuffer::cut() {
    if (!has_selection()) return {};
    std::string out(selected_text());
    Snapshot before = snapshot();
    m_run = Run::None;
    replace_selection({});
    record(std::move(before), Run::None);
    return out;
}

// Each caret move ends the current run, so typing at the new place is undone separately. The
// position is limited to the length but not rounded to a boundary; callers pass one, and set_caret
// does the rounding for outside positions.
void EditBuffer::place(std::size_t pos, bool select) {
    m_run = Run::None;
    m_composition.clear();
    m_caret = std::min(pos, m_text.size());
    if (!select) m_anchor = m_caret;
}

void EditBuffer::move_left(bool select) {
    // Without select, a selection collapses to its near edge and the caret goes no further: 2 to 5
    // becomes 2 here and 5 in move_right.
    if (!select && has_selection()) return place(selection_start(), false);
    place(prev_code_point(m_text, m_caret), select);
}

void EditBuffer::move_right(bool select) {
    if (!select && has_selection()) return place(selection_end(), false);
    place(next_code_point(m_text, m_caret), select);
}

void EditBuffer::word_left(bool select) { place(prev_word_start(m_text, m_caret), select); }
void EditBuffer::word_right(bool select) { place(next_word_end(m_text, m_caret), select); }
void EditBuffer::home(bool select) { place(0, select); }
void EditBuffer::end(bool select) { place(m_text.size(), select); }

void EditBuffer::select_all() {
    place(m_text.size(), false);
    // Set after place, which would otherwise move the anchor along with the caret.
    m_anchor = 0;
}

void EditBuffer::set_caret(std::size_t pos, bool select) {
    place(code_point_start(m_text, pos), select);
}

void EditBuffer::select_word_at(std::size_t pos) {
    auto [a, b] = word_at(m_text, pos);
    // Caret at the word's end, anchor at its start, so extending the selection afterwards grows it
    // from the start of the word.
    place(b, false);
    m_anchor = a;
}

bool EditBuffer::undo() {
    if (m_undo.empty()) return false;
    m_composition.clear();
    Step step = std::move(m_undo.back());
    m_undo.pop_back();
    restore(step.before);
    m_redo.push_back(std::move(step));
    // Otherwise the next keystroke could merge into whichever older step is now last.
    m_run = Run::None;
    return true;
}

bool EditBuffer::redo() {
    if (m_redo.empty()) return false;
    m_composition.clear();
    Step step = std::move(m_redo.back());
    m_redo.pop_back();
    // The step moves between the two lists unchanged: undo applies its `before`, redo its `after`.
    // A new edit empties the redo list in record.
    restore(step.after);
    m_undo.push_back(std::move(step));
    m_run = Run::None;
    return true;
}

void EditBuffer::set_composition(std::string_view text) {
    // Kept apart from m_text, so unfinished input changes neither the version nor the undo
    // history.
    m_composition = clean_single_line(text);
    // Composing replaces the selection once committed; show it at the caret.
}

}  // namespace mv_ui
