// The single-line field driven through the headless driver: typing, caret
// and selection by keys and pointer, clipboard through a fake, undo runs, a
// composition shown then committed, a programmatic set-text undone in one
// step, Escape, Enter and Tab reaching the parent, the placeholder,
// horizontal scrolling and the shared text state's change events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"

namespace mv_ui {
namespace {

struct TestDismiss : SimpleAction<TestDismiss> {
    static constexpr std::string_view kName = "test::Dismiss";
};
struct TestFocusNext : SimpleAction<TestFocusNext> {
    static constexpr std::string_view kName = "test::FocusNext";
};

class RecordingHost final : public TextInputHost {
public:
    void start_text_input() override { log.push_back("start"); }
    void stop_text_input() override { log.push_back("stop"); }
    void set_text_input_rect(const Bounds& b) override { rect = b; }
    std::vector<std::string> log;
    Bounds rect;
};

// A window with one field (frame 200 px wide, 8 px padding, fixed advances
// of 0.5 × 16 px = 8 px a code point) inside a parent that takes TestDismiss,
// Confirm and TestFocusNext.
struct FieldFixture {
    App app;
    HeadlessDriver driver{app, {400, 100}};
    FakeClipboard clipboard;
    RecordingHost host;
    View<TextState> state = app.new_view<TextState>();
    std::vector<std::string> parent_log;
    std::string placeholder = "name";
    bool right_aligned = false;

    FieldFixture() {
        Keymap keymap;
        EXPECT_TRUE(bind_editable_text_keys(keymap).ok());
        EXPECT_TRUE(keymap.bind("escape", std::make_unique<TestDismiss>(), "Mirava").ok());
        EXPECT_TRUE(keymap.bind("tab", std::make_unique<TestFocusNext>(), "Mirava").ok());
        app.set_global(std::move(keymap));
        app.set_global(TextServices{&driver.dispatcher(), nullptr, &clipboard, &host});
        driver.set_root([this](FrameContext& cx) -> Element& {
            TextInputProps props("rename", state);
            props.placeholder = placeholder;
            props.right_aligned = right_aligned;
            return div()
                .id("root")
                .key_context("Mirava")
                .on_action<TestDismiss>([this](const TestDismiss&, EventContext&) { parent_log.push_back("dismiss"); })
                .on_action<Confirm>([this](const Confirm&, EventContext&) { parent_log.push_back("confirm"); })
                .on_action<TestFocusNext>([this](const TestFocusNext&, EventContext&) { parent_log.push_back("focus-next"); })
                .child(text_input(cx, props).w(px(200)).h(px(30)).pad_x(px(8)));
        });
        driver.frame();
    }

    const EditBuffer& buffer() const { return state->buffer; }
    void type(std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) driver.inject(TextInput{std::string(1, s[i])});
        driver.run_until_idle();
    }
    void keys(std::initializer_list<std::string_view> list) {
        for (auto k : list) EXPECT_TRUE(driver.press_key(k)) << k;
        driver.run_until_idle();
    }
    void focus() {
        driver.click("root/tfw:rename");
        driver.run_until_idle();
    }
    // Window x of the boundary before code point `n` of the text.
    float x_of(std::size_t n) {
        return driver.bounds_of("root/tfw:rename/ti:rename")->x + 8.0f * float(n);
    }
};

TEST(TextInput, TypingMovingAndDeletingThroughKeys) {
    FieldFixture f;
    f.focus();
    ASSERT_TRUE(f.driver.dispatcher().is_focused(f.state->focus));
    f.type("hello world");
    EXPECT_EQ(f.buffer().text(), "hello world");
    f.keys({"ctrl-left", "backspace"});
    EXPECT_EQ(f.buffer().text(), "helloworld");
    f.keys({"home", "delete", "end", "shift-left", "shift-left"});
    EXPECT_EQ(f.buffer().selected_text(), "ld");
    f.keys({"ctrl-shift-left"});
    EXPECT_EQ(f.buffer().selected_text(), "elloworld");
    f.type("i");
    EXPECT_EQ(f.buffer().text(), "i");
    // Typed text never reaches the parent, and keys of the field no key listener.
    EXPECT_TRUE(f.parent_log.empty());
}

TEST(TextInput, ClipboardUndoAndRedo) {
    FieldFixture f;
    f.focus();
    f.type("alpha beta");
    f.keys({"ctrl-a", "ctrl-c", "end"});
    EXPECT_EQ(f.clipboard.read(), "alpha beta");
    f.keys({"ctrl-v"});
    EXPECT_EQ(f.buffer().text(), "alpha betaalpha beta");
    f.keys({"ctrl-shift-left", "ctrl-x"});
    EXPECT_EQ(f.clipboard.read(), "beta");
    EXPECT_EQ(f.buffer().text(), "alpha betaalpha ");
    f.keys({"ctrl-z"});
    EXPECT_EQ(f.buffer().text(), "alpha betaalpha beta");
    f.keys({"ctrl-z"});
    EXPECT_EQ(f.buffer().text(), "alpha beta");
    f.keys({"ctrl-z"});  // the whole typing run at once
    EXPECT_EQ(f.buffer().text(), "");
    f.keys({"ctrl-shift-z", "ctrl-y"});
    EXPECT_EQ(f.buffer().text(), "alpha betaalpha beta");
    // Pasting invalid bytes and line breaks keeps one valid line.
    f.clipboard.write("x\n\xFFy");
    f.keys({"ctrl-a", "ctrl-v"});
    EXPECT_EQ(f.buffer().text(), "x \xEF\xBF\xBDy");
}

TEST(TextInput, CompositionShownUnderlinedThenCommitted) {
    FieldFixture f;
    f.focus();
    EXPECT_EQ(f.host.log, (std::vector<std::string>{"start"}));
    f.type("ab");
    f.keys({"left"});
    f.driver.inject(TextEditing{"\xE3\x81\x8B", 1});
    f.driver.run_until_idle();
    EXPECT_EQ(f.buffer().text(), "ab");
    auto comp = f.driver.find("root/tfw:rename/ti:rename/composition");
    ASSERT_TRUE(comp);
    EXPECT_TRUE(comp->text_style->underline);
    EXPECT_EQ(comp->element->shown_text(), "\xE3\x81\x8B");
    // It sits at the caret: after "a".
    EXPECT_FLOAT_EQ(comp->bounds.x, f.x_of(1));
    f.driver.inject(TextInput{"\xE6\xBC\xA2"});
    f.driver.run_until_idle();
    EXPECT_EQ(f.buffer().text(), "a\xE6\xBC\xA2" "b");
    EXPECT_FALSE(f.driver.find("root/tfw:rename/ti:rename/composition"));
    // The candidate window goes to the caret, after the committed text.
    f.driver.frame();
    EXPECT_FLOAT_EQ(f.host.rect.x, f.x_of(2));
    // Focus leaving stops text input.
    f.driver.dispatcher().blur();
    f.driver.run_until_idle();
    EXPECT_EQ(f.host.log, (std::vector<std::string>{"start", "stop"}));
}

TEST(TextInput, TextInputStaysOnWhenFocusMovesBetweenFields) {
    App app;
    HeadlessDriver d(app, {400, 200});
    RecordingHost host;
    app.set_global(TextServices{&d.dispatcher(), nullptr, nullptr, &host});
    View<TextState> first = app.new_view<TextState>(), second = app.new_view<TextState>();
    d.set_root([&](FrameContext& cx) -> Element& {
        return div()
            .id("root")
            .flex_col()
            .child(text_input(cx, TextInputProps("first", first)).w(px(100)).h(px(30)))
            .child(text_input(cx, TextInputProps("second", second)).w(px(100)).h(px(30)));
    });
    d.frame();
    for (const char* path : {"root/tfw:second", "root/tfw:first", "root/tfw:second"}) {
        d.click(path);
        d.run_until_idle();
    }
    // Whatever the order the fields are built in, the last word is "start".
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log.back(), "start");
    d.dispatcher().blur();
    d.run_until_idle();
    EXPECT_EQ(host.log.back(), "stop");
}

TEST(TextInput, EscapeEnterAndTabReachTheParent) {
    FieldFixture f;
    f.focus();
    f.type("x");
    f.keys({"escape", "enter", "tab"});
    EXPECT_EQ(f.parent_log, (std::vector<std::string>{"dismiss", "confirm", "focus-next"}));
    EXPECT_EQ(f.buffer().text(), "x");
}

TEST(TextInput, ProgrammaticSetTextIsOneUndoableEditAndEmitsChanges) {
    FieldFixture f;
    std::vector<std::string> seen;
    Subscription sub = f.app.subscribe<TextChanged>(f.state.id(), [&](const TextChanged& e) { seen.push_back(e.text); });
    f.focus();
    f.type("jaw");
    edit_text(f.app, f.state, [](EditBuffer& b) { b.set_text("", true); });  // "filter-clear"
    f.driver.run_until_idle();
    EXPECT_EQ(f.buffer().text(), "");
    f.keys({"ctrl-z"});
    EXPECT_EQ(f.buffer().text(), "jaw");
    f.keys({"left"});  // a move changes no text: no event
    EXPECT_EQ(seen, (std::vector<std::string>{"j", "ja", "jaw", "", "jaw"}));
}

TEST(TextInput, PointerPlacesTheCaretSelectsWordsAndDrags) {
    FieldFixture f;
    f.focus();
    f.type("one two three");
    const float y = f.driver.centre_of("root/tfw:rename")->y;
    // A click between "one " and "two", a little off the boundary.
    f.driver.inject(MouseDown{{f.x_of(4) + 3, y}, MouseButton::Left, 1, {}});
    f.driver.inject(MouseUp{{f.x_of(4) + 3, y}, MouseButton::Left, 1, {}});
    EXPECT_EQ(f.buffer().caret(), 4u);
    // Double click on "three".
    f.driver.inject(MouseDown{{f.x_of(10), y}, MouseButton::Left, 2, {}});
    f.driver.inject(MouseUp{{f.x_of(10), y}, MouseButton::Left, 2, {}});
    EXPECT_EQ(f.buffer().selected_text(), "three");
    // Drag from "two" to the right, past the field's end.
    f.driver.inject(MouseDown{{f.x_of(4), y}, MouseButton::Left, 1, {}});
    f.driver.inject(MouseMove{{f.x_of(6), y}, true, {}});
    EXPECT_EQ(f.buffer().selected_text(), "tw");
    f.driver.inject(MouseMove{{390, y}, true, {}});
    f.driver.inject(MouseUp{{390, y}, MouseButton::Left, 1, {}});
    EXPECT_EQ(f.buffer().selected_text(), "two three");
    f.driver.inject(MouseMove{{f.x_of(0), y}, false, {}});
    EXPECT_EQ(f.buffer().selected_text(), "two three");
    // Shift-click extends.
    f.driver.inject(MouseDown{{f.x_of(0), y}, MouseButton::Left, 1, {true, false, false, false}});
    f.driver.inject(MouseUp{{f.x_of(0), y}, MouseButton::Left, 1, {}});
    EXPECT_EQ(f.buffer().selected_text(), "one ");
    // The selection's highlight spans the selected code points.
    f.driver.run_until_idle();
    const Element* highlight = f.driver.find("root/tfw:rename/ti:rename")->element->first_child();
    EXPECT_FLOAT_EQ(highlight->bounds().x, f.x_of(0));
    EXPECT_FLOAT_EQ(highlight->bounds().width, 4 * 8);
}

TEST(TextInput, PlaceholderCaretBlinkAndHorizontalScroll) {
    FieldFixture f;
    const Element* ti = f.driver.find("root/tfw:rename/ti:rename")->element;
    ASSERT_TRUE(ti->first_child());
    EXPECT_EQ(ti->first_child()->shown_text(), "name");
    EXPECT_FALSE(f.driver.find("root/tfw:rename/ti:rename/caret"));  // no focus, no caret
    f.focus();
    EXPECT_TRUE(f.driver.find("root/tfw:rename/ti:rename/caret"));
    f.driver.clock().advance(std::chrono::milliseconds(600));
    f.driver.frame();
    EXPECT_FALSE(f.driver.find("root/tfw:rename/ti:rename/caret"));
    f.driver.clock().advance(std::chrono::milliseconds(500));
    f.driver.frame();
    EXPECT_TRUE(f.driver.find("root/tfw:rename/ti:rename/caret"));

    // 184 px of text area: 23 code points fit. Typing 40 scrolls so the
    // caret stays in view; Home scrolls back.
    f.type("0123456789012345678901234567890123456789");
    f.driver.frame();
    const Bounds frame = *f.driver.bounds_of("root/tfw:rename");
    const Bounds caret = *f.driver.bounds_of("root/tfw:rename/ti:rename/caret");
    EXPECT_GE(caret.x, frame.x);
    EXPECT_LE(caret.x + caret.width, frame.x + frame.width - 8 + 0.01f);
    EXPECT_GT(f.state->scroll_x, 0);
    f.keys({"home"});
    f.driver.frame();
    EXPECT_EQ(f.state->scroll_x, 0);
    EXPECT_FLOAT_EQ(f.driver.bounds_of("root/tfw:rename/ti:rename/caret")->x, frame.x + 8);
}

TEST(TextInput, RightAlignedTextSitsAtTheEnd) {
    FieldFixture f;
    f.right_aligned = true;
    f.placeholder = "";
    edit_text(f.app, f.state, [](EditBuffer& b) { b.set_text("42"); });
    f.driver.frame();
    f.driver.frame();  // the first frame learns the width
    const Bounds frame = *f.driver.bounds_of("root/tfw:rename");
    const Bounds ti = *f.driver.bounds_of("root/tfw:rename/ti:rename");
    EXPECT_FLOAT_EQ(ti.x + ti.width, frame.x + frame.width - 8);
    EXPECT_FLOAT_EQ(ti.width, 16);
}

TEST(TextStateStore, KeptWhileDrawnInConsecutiveFrames) {
    App app;
    TextStateStore store;
    View<TextState> a = store.use(app, "tf:x", "start", 1);
    EXPECT_EQ(a->buffer.text(), "start");
    a->buffer.insert("!");
    EXPECT_EQ(store.use(app, "tf:x", "ignored", 2), a);
    EXPECT_EQ(store.use(app, "tf:x", "ignored", 3)->buffer.text(), "start!");
    // Not drawn in frame 4: frame 5 starts again from the caller's value.
    View<TextState> b = store.use(app, "tf:x", "again", 5);
    EXPECT_FALSE(b == a);
    EXPECT_EQ(b->buffer.text(), "again");
}

}  // namespace
}  // namespace mv_ui
