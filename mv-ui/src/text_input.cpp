/*
 * Builds a single-line editable text field out of elements on each render, while the text, caret,
 * scroll offset and blink time live in a TextState that outlasts the tree. A render first settles
 * focus and ownership of platform text input, then measures the text, scrolls the caret into view,
 * and builds the selection, text and caret children. Layout callbacks write the view width, text
 * origin and caret bounds back into the state, so a render works with positions from the layout
 * before it. Mouse, text input and action listeners change the buffer between frames. Keys reach
 * those actions only where the keymap has been filled by the binding function and its context
 * string matches the one set on the field.
 */
#include "mv_ui/text_input.hpp"

#include <algorithm>
#include <cmath>

#include "mv_base/error.hpp"
#include "mv_ui/dispatch.hpp"

namespace mv_ui {

namespace editor {

// Each use makes an empty action type whose kName is the name it goes by in an ActionRegistry; the
// type itself is what add_edit listens for. The macro supplies the closing semicolon, so its uses
// have none.
#define MV_EDITOR_ACTION(Type, text)                      \
    struct Type : SimpleAction<Type> {                    \
        static constexpr std::string_view kName = (text); \
    };
MV_EDITOR_ACTION(Backspace, "editor::Backspace")
MV_EDITOR_ACTION(Delete, "editor::Delete")
MV_EDITOR_ACTION(Left, "editor::Left")
MV_EDITOR_ACTION(Right, "editor::Right")
MV_EDITOR_ACTION(SelectLeft, "editor::SelectLeft")
MV_EDITOR_ACTION(SelectRight, "editor::SelectRight")
MV_EDITOR_ACTION(WordLeft, "editor::WordLeft")
MV_EDITOR_ACTION(WordRight, "editor::WordRight")
MV_EDITOR_ACTION(SelectWordLeft, "editor::SelectWordLeft")
MV_EDITOR_ACTION(SelectWordRight, "editor::SelectWordRight")
MV_EDITOR_ACTION(Home, "editor::Home")
MV_EDITOR_ACTION(End, "editor::End")
MV_EDITOR_ACTION(SelectHome, "editor::SelectHome")
MV_EDITOR_ACTION(SelectEnd, "editor::SelectEnd")
MV_EDITOR_ACTION(SelectAll, "editor::SelectAll")
MV_EDITOR_ACTION(Copy, "editor::Copy")
MV_EDITOR_ACTION(Cut, "editor::Cut")
MV_EDITOR_ACTION(Paste, "editor::Paste")
MV_EDITOR_ACTION(Undo, "editor::Undo")
MV_EDITOR_ACTION(Redo, "editor::Redo")
#undef MV_EDITOR_ACTION

}  // namespace editor

namespace {

// Shared by the key bindings and the field's key_context. Were the two to differ, the bound keys
// would no longer match inside a field.
constexpr std::string_view kContext = "EditableText";

// The measurer is looked up on each call, so one installed later is picked up by the next render
// or click. The fallback is thread-local, which keeps the returned reference valid after the call.
TextMeasurer& measurer_of(App& app) {
    static thread_local FixedAdvanceMeasurer fallback;
    TextServices* s = app.global<TextServices>();
    return s && s->measurer ? *s->measurer : fallback;
}

// Without a clipboard service, a FakeClipboard is stored as an app global on first use. Keeping it
// there rather than in a local lets text copied in one field be pasted in another field of the
// same app.
Clipboard& clipboard_of(App& app) {
    TextServices* s = app.global<TextServices>();
    if (s && s->clipboard) return *s->clipboard;
    if (!app.global<FakeClipboard>()) app.set_global(FakeClipboard());
    return *app.global<FakeClipboard>();
}

// The byte offset of the boundary nearest to `x` along `text`.
std::size_t offset_at(std::string_view text, const std::vector<float>& stops, float x) {
    // `best` and `byte` are byte offsets while `k` counts stops, so the two drift apart once a
    // character takes more than one byte. For "éa" with stops 0, 10, 20 and x = 11, the nearest
    // stop is k = 1 and the result is byte 2.
    std::size_t best = 0, byte = 0;
    float best_d = INFINITY;
    for (std::size_t k = 0; k < stops.size(); ++k) {
        const float d = std::fabs(stops[k] - x);
        // The strict comparison gives a tie to the earlier boundary: x = 5 between stops 0 and 10
        // yields the first.
        if (d < best_d) best_d = d, best = byte;
        byte = next_code_point(text, byte);
    }
    return best;
}

// The stop index of byte offset `pos` (a boundary).
std::size_t stop_index(std::string_view text, std::size_t pos) {
    // Counts the code points that start before `pos`: in "éa", offset 2 lies after one code point
    // and gives index 1. This is the inverse of the walk in offset_at, and both need one stop per
    // code point boundary.
    std::size_t k = 0;
    for (std::size_t i = 0; i < pos && i < text.size(); i = next_code_point(text, i)) ++k;
    return k;
}

// Adds a listener for action A that runs `fn` on the buffer through edit_text. The app pointer,
// the state handle and `fn` are captured by value because the listener runs after text_input has
// returned. Resetting last_activity restarts the blink, so the caret shows right after a key
// press.
template <class A, class Fn>
void add_edit(Element& e, App* app, const View<TextState>& st, Fn fn) {
    e.on_action<A>([app, st, fn](const A&, EventContext&) {
        edit_text(*app, st, [&](EditBuffer& b) { fn(*app, b); });
        st->last_activity = st->frame_now;
    });
}

}  // namespace

// Whole blink periods since the last activity are counted, and even counts show the caret. With
// 0.5 periods elapsed the quotient is 0 and it shows; with 1.5 it is 1 and it hides.
bool caret_visible(Instant now, Instant last_activity) {
    // A clock reading before the last activity would give a negative quotient, and -1 % 2 is -1,
    // which would hide the caret.
    if (now < last_activity) return true;
    return ((now - last_activity) / kCaretBlink) % 2 == 0;
}

// Returns the state kept under `key`, or makes one holding `initial`. On later calls `initial` is
// ignored, so what the user typed survives a render. A key must be asked for in each frame to be
// kept.
View<TextState> TextStateStore::use(App& app, std::string_view key, std::string_view initial, std::uint64_t frame) {
    // Pruning runs once per frame number, on the first call that carries it, and before the
    // lookup. In frame 10 a state last used in frame 9 stays, since 10 < 10 is false, while one
    // from frame 8 goes and its key starts again from `initial`. Adding 1 on the left avoids the
    // unsigned wrap that `frame - 1` would have at frame 0.
    if (frame != m_pruned) {
        m_pruned = frame;
        std::erase_if(m_states, [frame](const auto& kv) { return kv.second.frame + 1 < frame; });
    }
    auto it = m_states.find(std::string(key));
    if (it != m_states.end()) {
        // Marks the state as used now, which carries it through the pruning of the next frame.
        it->second.frame = frame;
        return it->second.state;
    }
    View<TextState> state = app.new_view<TextState>();
    state->buffer.set_text(initial);
    m_states.emplace(std::string(key), Kept{state, frame});
    return state;
}

// Binds the editing keys in the field's context and, given a registry, makes the same actions
// known by name. The first failure ends the function with its error, and nothing here takes back
// the bindings already made.
mv_base::Result<void> bind_editable_text_keys(Keymap& keymap, ActionRegistry* registry) {
    struct Binding {
        std::string_view keys;
        // A factory function is stored, not an action, because a unique_ptr cannot be copied out
        // of the initializer list that fills the table.
        std::unique_ptr<Action> (*make)();
    };
    // The null pointer argument only carries the type A for deduction and is not dereferenced. The
    // unary plus turns the captureless inner lambda into a plain function pointer, the type that
    // `make` in Binding has.
    auto make = []<class A>(A*) { return +[]() -> std::unique_ptr<Action> { return std::make_unique<A>(); }; };
    using namespace editor;
    const Binding bindings[] = {
        {"backspace", make((Backspace*)nullptr)},       {"shift-backspace", make((Backspace*)nullptr)},
        {"delete", make((Delete*)nullptr)},             {"left", make((Left*)nullptr)},
        {"right", make((Right*)nullptr)},               {"shift-left", make((SelectLeft*)nullptr)},
        {"shift-right", make((SelectRight*)nullptr)},   {"ctrl-left", make((WordLeft*)nullptr)},
        {"ctrl-right", make((WordRight*)nullptr)},      {"ctrl-shift-left", make((SelectWordLeft*)nullptr)},
        {"ctrl-shift-right", make((SelectWordRight*)nullptr)}, {"home", make((Home*)nullptr)},
        {"end", make((End*)nullptr)},                   {"shift-home", make((SelectHome*)nullptr)},
        {"shift-end", make((SelectEnd*)nullptr)},       {"ctrl-a", make((SelectAll*)nullptr)},
        {"ctrl-c", make((Copy*)nullptr)},               {"ctrl-insert", make((Copy*)nullptr)},
        {"ctrl-x", make((Cut*)nullptr)},                {"shift-delete", make((Cut*)nullptr)},
        {"ctrl-v", make((Paste*)nullptr)},              {"shift-insert", make((Paste*)nullptr)},
        {"ctrl-z", make((Undo*)nullptr)},               {"ctrl-shift-z", make((Redo*)nullptr)},
        {"ctrl-y", make((Redo*)nullptr)},               {"enter", make((Confirm*)nullptr)},
    };
    for (const Binding& b : bindings) MV_TRY(keymap.bind(b.keys, b.make(), kContext));
    // A null registry skips registration by name; the key bindings above work from action objects
    // and do not need it.
    if (registry) {
        MV_TRY(registry->add<Backspace>());
        MV_TRY(registry->add<Delete>());
        MV_TRY(registry->add<Left>());
        MV_TRY(registry->add<Right>());
        MV_TRY(registry->add<SelectLeft>());
        MV_TRY(registry->add<SelectRight>());
        MV_TRY(registry->add<WordLeft>());
        MV_TRY(registry->add<WordRight>());
        MV_TRY(registry->add<SelectWordLeft>());
        MV_TRY(registry->add<SelectWordRight>());
        MV_TRY(registry->add<Home>());
        MV_TRY(registry->add<End>());
        MV_TRY(registry->add<SelectHome>());
        MV_TRY(registry->add<SelectEnd>());
        MV_TRY(registry->add<SelectAll>());
        MV_TRY(registry->add<Copy>());
        MV_TRY(registry->add<Cut>());
        MV_TRY(registry->add<Paste>());
        MV_TRY(registry->add<Undo>());
        MV_TRY(registry->add<Redo>());
        // Confirm is not among the editor actions declared above and may have been registered
        // elsewhere, so it is added only if its name is absent.
        if (!registry->contains(Confirm::kName)) MV_TRY(registry->add<Confirm>());
    }
    return mv_base::ok();
}

// Needs a state in `p.state`, which is dereferenced at once. The returned frame is still open to
// the caller's styling. Events can arrive long after this call, so the listeners capture the state
// handle and the app pointer, not the props.
Element& text_input(FrameContext& cx, const TextInputProps& p) {
    App& app = cx.app();
    App* app_ptr = &app;
    TextServices* services = app.global<TextServices>();
    TextMeasurer& measurer = measurer_of(app);
    const View<TextState>& st = p.state;
    TextState& s = st.get();
    // Listeners use this as the time of their activity, so the blink restarts from the latest
    // render's clock.
    s.frame_now = cx.now();

    const bool focused = services && services->dispatcher && services->dispatcher->is_focused(s.focus);
    // Runs only on the render where focus has changed. It restarts the blink, and on loss of focus
    // drops an unfinished composition, which would otherwise stay drawn in a field that no longer
    // receives input.
    if (focused != s.had_focus) {
        s.had_focus = focused;
        s.last_activity = cx.now();
        if (!focused) s.buffer.clear_composition();
        if (services && services->input_host) {
            if (focused) {
                services->input_owner = s.focus.id();
                services->input_host->start_text_input();
            } else if (services->input_owner == s.focus.id()) {
                // Text input is stopped only while this field still owns it. If focus moves to a
                // field rendered earlier in the same frame, that field has already put its own id
                // here, and stopping now would cut off its input.
                services->input_owner = 0;
                services->input_host->stop_text_input();
            }
        }
    }
    // Services newly taken over by this field's window have no owner yet:
    // the focused field claims text input without waiting for a focus change.
    if (focused && services && services->input_host && services->input_owner != s.focus.id()) {
        services->input_owner = s.focus.id();
        services->input_host->start_text_input();
    }
    // caret_bounds comes from the last layout, as this frame has not been laid out yet, so the
    // rectangle trails the caret by one frame.
    if (focused && services && services->input_host) services->input_host->set_text_input_rect(s.caret_bounds);

    TextStyle style = p.text_style;
    // The same style serves the measuring here and the hit testing in offset_for; a difference
    // between the two would put a click at the wrong character.
    style.white_space = WhiteSpace::NoWrap;
    style.tabular_figures = p.tabular_figures;
    const EditBuffer& b = s.buffer;
    const std::string_view text = b.text();
    std::vector<float>& stops = s.stops;
    // The code below needs a stop for each code point boundary, both ends included: three
    // characters give four stops and empty text gives one, so back() has a value to return.
    measurer.caret_stops(text, style, stops);
    // The composition is not part of `text`, so its width is measured apart and added. With stops
    // 0, 8, 16, the caret after the first character and a composition 10 wide, the caret stands at
    // 18 and the whole is 26 wide.
    const float comp_w = b.composition().empty()
                             ? 0.0f
                             : measurer.measure(b.composition(), style, INFINITY).width;
    const float text_w = stops.back() + comp_w;
    const float caret_x = stops[stop_index(text, b.caret())] + comp_w;

    // Keep the caret inside the view.
    if (s.view_width > 0) {
        // One pixel is held back for the caret itself. With a view 100 wide and the caret at 150,
        // the scroll becomes 51 and the caret lands on 99, the last visible pixel. The next line
        // covers a caret that has moved off the left edge.
        if (caret_x - s.scroll_x > s.view_width - 1) s.scroll_x = caret_x - s.view_width + 1;
        if (caret_x - s.scroll_x < 0) s.scroll_x = caret_x;
        // Pulls the text back after a deletion: once 150 px of text has shrunk to 80 in a view of
        // 100, the limit is 0. The inner max keeps the upper bound from falling below the lower
        // one, which std::clamp does not allow.
        s.scroll_x = std::clamp(s.scroll_x, 0.0f, std::max(0.0f, text_w + 1 - s.view_width));
    } else {
        s.scroll_x = 0;
    }

    FrameArena& arena = current_arena();
    Element& frame = div()
                         .id(arena.concat("tfw:", p.id))
                         .relative()
                         .overflow_hidden()
                         .flex_row()
                         .items_center()
                         .cursor(Cursor::Text)
                         .track_focus(s.focus)
                         .key_context(kContext)
                         .font_family(p.text_style.family)
                         .text_size(p.text_style.size)
                         .font_weight(p.text_style.weight)
                         .text_color(p.text_style.color)
                         .whitespace_nowrap();
    if (p.tabular_figures) frame.tabular_figures();
    // Right alignment holds only while the text fits the width last laid out. Longer text starts
    // at the left, where the negative margin on `inner` does the scrolling.
    if (p.right_aligned && text_w <= s.view_width) frame.justify(Justify::End);
    // The text area is the frame's content box; the caller sets the padding
    // after this returns, so it is read once laid out.
    frame.on_layout([st, &frame](const Bounds& bounds, std::uint64_t) {
        // `frame` is captured by reference so that padding set later by the caller is seen.
        // Lengths other than px and rem count as 0.
        const Style& fs = frame.style();
        auto len = [&](Length l) {
            if (l.kind == Length::Kind::Px) return l.value;
            if (l.kind == Length::Kind::Rem) return l.value * kRemPx;
            return 0.0f;
        };
        const float inset = len(fs.padding.left) + len(fs.padding.right) + fs.border_widths.left + fs.border_widths.right;
        // A frame 200 wide with 8 px of padding and a 1 px border on both sides leaves 182. The
        // result is read by the next render's scrolling.
        st->view_width = std::max(0.0f, bounds.width - inset);
    });

    Element& inner = div()
                         .id(arena.concat("ti:", p.id))
                         .relative()
                         .flex_row()
                         .flex_none()
                         .ml(px(-s.scroll_x))
                         .on_layout([st, caret_x](const Bounds& bounds, std::uint64_t) {
                             // These bounds already include the negative margin, so the origin is
                             // where the scrolled text starts in the window. That is why
                             // offset_for subtracts it without a separate scroll term.
                             st->text_origin_x = bounds.x;
                             st->caret_bounds = {bounds.x + caret_x, bounds.y, 1, bounds.height};
                         });
    // The selection is added before the text so that it lies behind it. It is left out during a
    // composition, because the stops do not count the composition's width.
    if (b.has_selection() && b.composition().empty()) {
        const float x0 = stops[stop_index(text, b.selection_start())];
        const float x1 = stops[stop_index(text, b.selection_end())];
        inner.child(div().absolute().top(px(0)).bottom(px(0)).left(px(x0)).w(px(x1 - x0)).bg(p.selection_color));
    }
    if (text.empty() && b.composition().empty()) {
        if (!p.placeholder.empty()) inner.child(mv_ui::text(p.placeholder).text_color(p.placeholder_color));
    } else if (b.composition().empty()) {
        inner.child(mv_ui::text(text));
    } else {
        // The text is split at the caret's byte offset and the composition drawn between the
        // halves: "abc" with the caret at 2 and "xy" being composed becomes "ab", an underlined
        // "xy" and "c". Empty halves add no element.
        const std::size_t c = b.caret();
        if (c > 0) inner.child(mv_ui::text(text.substr(0, c)));
        inner.child(mv_ui::text(b.composition()).id("composition").underline());
        if (c < text.size()) inner.child(mv_ui::text(text.substr(c)));
    }
    // Absolute placement keeps the caret from pushing the text aside as it blinks.
    if (focused && caret_visible(cx.now(), s.last_activity)) {
        inner.child(div().id("caret").absolute().top(px(0)).bottom(px(0)).left(px(caret_x)).w(px(1)).bg(p.caret_color));
    }
    frame.child(inner);

    // ---- pointer: caret by click, word by double click, selection by drag
    auto offset_for = [app_ptr, st, style](float window_x) {
        // Stops are measured afresh instead of taken from the state, since the buffer may have
        // changed after the last render, for instance when two events arrive between frames.
        TextState& t = st.get();
        std::vector<float> local;
        measurer_of(*app_ptr).caret_stops(t.buffer.text(), style, local);
        return offset_at(t.buffer.text(), local, window_x - t.text_origin_x);
    };
    frame.on_mouse_down(MouseButton::Left, [app_ptr, st, offset_for](const MouseDown& e, EventContext&) {
        app_ptr->update(st, [&](TextState& t, Context<TextState>&) {
            const std::size_t at = offset_for(e.position.x);
            // A single click places the caret, extending the selection with shift, and is the only
            // kind that starts a drag. Two clicks select a word, and three or more the whole text.
            if (e.click_count >= 3) {
                t.buffer.select_all();
            } else if (e.click_count == 2) {
                t.buffer.select_word_at(at);
            } else {
                t.buffer.set_caret(at, e.modifiers.shift);
                t.dragging = true;
            }
            t.last_activity = t.frame_now;
        });
    });
    // Listening in the capture phase to moves anywhere lets the drag go on after the pointer
    // leaves the field.
    frame.capture_any_mouse_move([app_ptr, st, offset_for](const MouseMove& e, EventContext&) {
        if (!st->dragging) return;
        // A move without the left button held means the release went unseen, so the drag ends here
        // instead of selecting on as the pointer moves.
        if (!e.left_down) {
            st->dragging = false;
            return;
        }
        // Passing true keeps the other end of the selection where the press put it.
        app_ptr->update(st, [&](TextState& t, Context<TextState>&) { t.buffer.set_caret(offset_for(e.position.x), true); });
    });
    frame.capture_any_mouse_up([st](const MouseUp& e, EventContext&) {
        if (e.button == MouseButton::Left) st->dragging = false;
    });

    // ---- text and IME
    frame.on_text_input([app_ptr, st](const TextInput& e, EventContext& ecx) {
        // Typed text is inserted and then stopped, so that an outer text listener does not take
        // the same characters again.
        edit_text(*app_ptr, st, [&](EditBuffer& buf) { buf.insert(e.text); });
        st->last_activity = st->frame_now;
        ecx.stop_propagation();
    });
    frame.on_text_editing([app_ptr, st](const TextEditing& e, EventContext& ecx) {
        app_ptr->update(st, [&](TextState& t, Context<TextState>&) { t.buffer.set_composition(e.text); });
        ecx.stop_propagation();
    });

    // ---- editing actions
    using namespace editor;
    // In the movement actions the bool tells whether the selection is extended. No listener is
    // added here for Confirm, though Enter is bound to it.
    add_edit<Backspace>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.backspace(); });
    add_edit<Delete>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.delete_forward(); });
    add_edit<Left>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.move_left(false); });
    add_edit<Right>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.move_right(false); });
    add_edit<SelectLeft>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.move_left(true); });
    add_edit<SelectRight>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.move_right(true); });
    add_edit<WordLeft>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.word_left(false); });
    add_edit<WordRight>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.word_right(false); });
    add_edit<SelectWordLeft>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.word_left(true); });
    add_edit<SelectWordRight>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.word_right(true); });
    add_edit<Home>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.home(false); });
    add_edit<End>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.end(false); });
    add_edit<SelectHome>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.home(true); });
    add_edit<SelectEnd>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.end(true); });
    add_edit<SelectAll>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.select_all(); });
    add_edit<Copy>(frame, app_ptr, st, [](App& a, EditBuffer& x) {
        // With nothing selected the clipboard is left alone, so Copy does not replace earlier
        // content with empty text. Cut has the same guard.
        if (x.has_selection()) clipboard_of(a).write(x.selected_text());
    });
    add_edit<Cut>(frame, app_ptr, st, [](App& a, EditBuffer& x) {
        if (x.has_selection()) clipboard_of(a).write(x.cut());
    });
    add_edit<Paste>(frame, app_ptr, st, [](App& a, EditBuffer& x) { x.paste(clipboard_of(a).read()); });
    add_edit<Undo>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.undo(); });
    add_edit<Redo>(frame, app_ptr, st, [](App&, EditBuffer& x) { x.redo(); });
    return frame;
}

}  // namespace mv_ui
