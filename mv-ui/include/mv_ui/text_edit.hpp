#pragma once

// The editing model of a single-line text field, free of any window or font:
// the text (always valid UTF-8, no line breaks), a caret and a selection
// anchor (byte offsets, always on code point boundaries), an IME composition
// shown at the caret, and undo history where a run of typing is one step.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv_ui {

// ---- code points

// Decodes the code point at `i` and moves `i` past it. Invalid bytes decode
// as U+FFFD, one byte each, so every byte string is a sequence of code points.
char32_t decode_utf8(std::string_view s, std::size_t& i);
// The start of the code point before `i` (0 at the start).
std::size_t prev_code_point(std::string_view s, std::size_t i);
// The end of the code point that starts at `i` (the size at the end).
std::size_t next_code_point(std::string_view s, std::size_t i);
bool is_code_point_start(std::string_view s, std::size_t i);
// The boundary at or before `i` (the size past the end): where a position
// inside a character lands.
std::size_t code_point_start(std::string_view s, std::size_t i);
std::size_t count_code_points(std::string_view s);

// What a field keeps of typed or pasted bytes: invalid sequences become
// U+FFFD, line breaks and tabs become spaces, other control characters go.
std::string clean_single_line(std::string_view bytes);

// Word moves: letters, digits and anything outside ASCII make words;
// blanks and ASCII punctuation separate them. A position inside a character
// counts as that character's start, so every answer is a boundary.
std::size_t prev_word_start(std::string_view s, std::size_t i);
std::size_t next_word_end(std::string_view s, std::size_t i);
// The word (or run of separators) around `i`, as [first, second).
std::pair<std::size_t, std::size_t> word_at(std::string_view s, std::size_t i);

// ---- the buffer

class EditBuffer {
public:
    EditBuffer() = default;
    explicit EditBuffer(std::string_view text);

    const std::string& text() const { return m_text; }
    std::size_t caret() const { return m_caret; }
    std::size_t anchor() const { return m_anchor; }
    bool has_selection() const { return m_caret != m_anchor; }
    std::size_t selection_start() const { return m_caret < m_anchor ? m_caret : m_anchor; }
    std::size_t selection_end() const { return m_caret < m_anchor ? m_anchor : m_caret; }
    std::string_view selected_text() const;
    // Bumped on every change of the text (not of the caret).
    std::uint64_t version() const { return m_version; }

    // Replaces the text from the program; the caret goes to the end. With
    // `undoable` the change is one undo step, else the history is cleared.
    void set_text(std::string_view text, bool undoable = false);

    // Typing: replaces the selection (or inserts at the caret). Consecutive
    // typing with nothing else in between is one undo step.
    void insert(std::string_view bytes);
    // A paste: as typing, but always its own undo step.
    void paste(std::string_view bytes);
    // Deletes the selection, or the code point before (after) the caret.
    void backspace();
    void delete_forward();
    // Removes and returns the selection (empty when there is none).
    std::string cut();

    // Moves; with `select` the anchor stays, else the selection collapses
    // (a plain left/right move with a selection goes to its edge).
    void move_left(bool select);
    void move_right(bool select);
    void word_left(bool select);
    void word_right(bool select);
    void home(bool select);
    void end(bool select);
    void select_all();
    // The caret to the boundary at or before byte `pos`.
    void set_caret(std::size_t pos, bool select);
    void select_word_at(std::size_t pos);

    bool undo();
    bool redo();
    bool can_undo() const { return !m_undo.empty(); }
    bool can_redo() const { return !m_redo.empty(); }

    // IME composition: shown at the caret, not part of the text.
    void set_composition(std::string_view text);
    void clear_composition() { m_composition.clear(); }
    const std::string& composition() const { return m_composition; }

private:
    struct Snapshot {
        std::string text;
        std::size_t caret, anchor;
    };
    enum class Run : std::uint8_t { None, Typing, Deleting };
    struct Step {
        Snapshot before, after;
    };

    Snapshot snapshot() const { return {m_text, m_caret, m_anchor}; }
    void restore(const Snapshot& s);
    // Records the change from `before` to the current state; `run` merges it
    // into the last step while the same run goes on.
    void record(Snapshot before, Run run);
    void replace_selection(std::string_view clean);
    void place(std::size_t pos, bool select);

    std::string m_text;
    std::size_t m_caret = 0, m_anchor = 0;
    std::string m_composition;
    std::vector<Step> m_undo, m_redo;
    Run m_run = Run::None;
    std::uint64_t m_version = 0;
};

}  // namespace mv_ui
