#pragma once

// The single-line text field. Its text lives in a `TextState` entity that a
// view and its field share: the view reads and sets the text, the field edits
// it, and both emit `TextChanged` to subscribers. The field itself is built
// every frame by `text_input`, which reads the state and wires the listeners.
//
// Keys: the field's element carries the key context "EditableText"; the
// editing keys are actions bound there (`bind_editable_text_keys`). Escape is
// not bound, so it reaches the parents' bindings (Dismiss); Enter is bound to
// `Confirm` and Tab to nothing here, and the field takes neither: both go on
// along the focus path to the parent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mv_ui/element.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/text.hpp"
#include "mv_ui/text_edit.hpp"
#include "mv_ui/view.hpp"

namespace mv_ui {

class Dispatcher;

// The platform clipboard (SDL's in the window, a string in tests).
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual std::string read() = 0;
    virtual void write(std::string_view text) = 0;
};

class FakeClipboard final : public Clipboard {
public:
    std::string read() override { return m_text; }
    void write(std::string_view text) override { m_text = std::string(text); }

private:
    std::string m_text;
};

// Where the platform's text input (IME) is told about the focused field.
class TextInputHost {
public:
    virtual ~TextInputHost() = default;
    virtual void start_text_input() = 0;
    virtual void stop_text_input() = 0;
    // The caret's box in window pixels, for the candidate window.
    virtual void set_text_input_rect(const Bounds& caret) = 0;
};

// What fields of one window share: the measurer of the window (the real
// fonts, or fixed advances headless), its clipboard and its text input host.
// Kept as an App global; without one, fields measure with fixed advances and
// use a clipboard of their own.
struct TextServices {
    const Dispatcher* dispatcher = nullptr;  // tells a field whether it holds focus
    TextMeasurer* measurer = nullptr;
    Clipboard* clipboard = nullptr;
    TextInputHost* input_host = nullptr;
    // The field that started text input last; only it stops it, so focus
    // moving between two fields leaves text input on whichever is built first.
    FocusId input_owner = 0;
};

// Emitted by a TextState whenever its text changes (not its caret).
struct TextChanged {
    std::string text;
};

class TextState {
public:
    EditBuffer buffer;
    FocusHandle focus;
    // Kept for the field between frames.
    float scroll_x = 0;          // how far the text is scrolled left
    float view_width = 0;        // the text area's width in the last frame
    float text_origin_x = 0;     // window x of the text's start in the last frame
    Bounds caret_bounds;         // window box of the caret in the last frame
    Instant last_activity{0};    // the caret blinks from here
    Instant frame_now{0};        // the time of the frame last built
    std::vector<float> stops;    // caret stops of the text, reused
    bool dragging = false;
    bool had_focus = false;
};

// Runs `fn(buffer)` through App::update and emits TextChanged when the text
// changed.
template <class F>
void edit_text(App& app, const View<TextState>& state, F&& fn) {
    app.update(state, [&](TextState& s, Context<TextState>& cx) {
        const std::uint64_t before = s.buffer.version();
        fn(s.buffer);
        if (s.buffer.version() != before) cx.emit(TextChanged{s.buffer.text()});
    });
}

// Text states kept per field id while the field is drawn in consecutive
// frames: a field no longer drawn loses its state, and starts from its
// caller's value when drawn again. An App global.
class TextStateStore {
public:
    // The state under `key` ("tf:" + id), created with `initial` text.
    View<TextState> use(App& app, std::string_view key, std::string_view initial, std::uint64_t frame);
    std::size_t size() const { return m_states.size(); }

private:
    struct Kept {
        View<TextState> state;
        std::uint64_t frame;
    };
    std::unordered_map<std::string, Kept> m_states;
    std::uint64_t m_pruned = 0;
};

// Ends the text being typed: Enter in a field (the field never takes it).
struct Confirm : SimpleAction<Confirm> {
    static constexpr std::string_view kName = "ui::Confirm";
};

// Binds the editing keys in "EditableText" and Enter to Confirm there; adds
// the action kinds to `registry` when given.
mv_base::Result<void> bind_editable_text_keys(Keymap& keymap, ActionRegistry* registry = nullptr);

struct TextInputProps {
    TextInputProps(std::string_view field_id, View<TextState> field_state)
        : id(field_id), state(std::move(field_state)) {}

    std::string_view id;                    // element ids "tfw:" + id (frame) and "ti:" + id (text)
    View<TextState> state;
    TextStyle text_style;                   // family, size, weight and colour of the text
    std::string_view placeholder;
    bool tabular_figures = false;
    bool right_aligned = false;             // the text keeps its width at the right end
    Rgba placeholder_color = rgba(0, 0, 0, 0.45f);
    Rgba selection_color = rgba(0, 120, 215, 0.35f);
    Rgba caret_color = kBlack;
};

// The caret is shown for 500 ms and hidden for 500 ms from the last edit or move.
bool caret_visible(Instant now, Instant last_activity);
inline constexpr std::chrono::milliseconds kCaretBlink{500};

Element& text_input(FrameContext& cx, const TextInputProps& props);

}  // namespace mv_ui
