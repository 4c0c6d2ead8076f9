// test-labels: unit
// The text field through the headless driver and the window's keys: nothing
// is written while typing, one commit on Enter or when focus leaves, refused
// text beside the field and in the status line, Escape gives the edit up.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pages_fixture.hpp"

namespace mv_gui::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPortField = "root/row-port/tfw:consumers.vrchat.port";
constexpr std::string_view kAddressField = "root/row-address/tfw:consumers.vrchat.address";
constexpr std::string_view kPortId = "consumers.vrchat.port";

class gui_handlers_text_field : public PagesFixture {
protected:
    // Focus the port field and replace its text with `typed`.
    void retype(std::string_view typed) {
        ASSERT_TRUE(d().click(kPortField));
        d().run_until_idle();
        ASSERT_TRUE(d().press_key("ctrl-a"));
        type(typed);
        d().run_until_idle();
    }
    int64_t port() {
        const auto* v = value(kPortKey);
        return v && v->as_integer() ? *v->as_integer() : -1;
    }
};

TEST_F(gui_handlers_text_field, NothingIsWrittenWhileTypingAndEnterCommitsOnce) {
    open();
    retype("9001");
    ASSERT_TRUE(r().text_edit);
    EXPECT_EQ(file(), kFieldsConfig);
    EXPECT_EQ(port(), 9000);

    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_EQ(port(), 9001);
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_NE(file().find("port = 9001  # where VRChat listens"), std::string::npos) << file();
    EXPECT_TRUE(d().dispatcher().is_focused(r().focus));
    EXPECT_FALSE(r().text_edit);

    // Enter in an unchanged field writes nothing new.
    retype("9001");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
}

TEST_F(gui_handlers_text_field, ARefusedNumberKeepsTheFileAndShowsWhyBesideTheFieldAndInTheStatus) {
    open();
    const std::string before = file();
    const std::filesystem::file_time_type written = std::filesystem::last_write_time(dir / "mirava.toml");
    retype("12a");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();

    const std::string message = "\u201c12a\u201d is not a whole number. The old value is kept.";
    EXPECT_EQ(file(), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "mirava.toml"), written);
    EXPECT_EQ(pending_shown(), message);
    EXPECT_EQ(status_text(), message);
    EXPECT_TRUE(r().controller.status()->error);
    EXPECT_FALSE(r().controller.status()->undoable);
    EXPECT_EQ(field_text(kPortId), "9000");

    // A second refusal replaces the first.
    retype("-");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_EQ(pending_shown(), "\u201c-\u201d is not a whole number. The old value is kept.");
    EXPECT_EQ(file(), before);
}

// A refused number's message is about the value the field shows again once
// Escape gives the edit up or an undo restores the value: it goes then.
TEST_F(gui_handlers_text_field, ARefusalGoesWhenItsValueIsRestored) {
    struct Case {
        const char* what;
        bool edit_again;  // the field is focused and typed into before the key
        const char* key;
    };
    const Case cases[] = {
        {"escape after the refusal", false, "escape"},
        {"escape in the field typed into again", true, "escape"},
        {"undo", false, "ctrl-z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        retype("9001");  // an undo step to take back
        ASSERT_TRUE(d().press_key("enter"));
        retype("12ab");
        ASSERT_TRUE(d().press_key("enter"));
        d().run_until_idle();
        ASSERT_EQ(pending_shown(), "\u201c12ab\u201d is not a whole number. The old value is kept.");
        if (c.edit_again) retype("77x");
        ASSERT_TRUE(d().press_key(c.key));
        d().run_until_idle();
        EXPECT_EQ(pending_shown(), "");
        EXPECT_FALSE(r().pending_text);
    }
}

TEST_F(gui_handlers_text_field, LeavingByTabOrClickCommitsAtTheNextRenderThenRecordsTheNewField) {
    open();
    retype("9001");
    ASSERT_TRUE(d().press_key("tab"));
    d().run_until_idle();
    EXPECT_EQ(port(), 9001);
    ASSERT_TRUE(r().text_edit);  // the address field is the one edited now
    EXPECT_TRUE(std::holds_alternative<TextEditTarget::Setting>(r().text_edit->target.value));
    EXPECT_EQ(std::get<TextEditTarget::Setting>(r().text_edit->target.value).key_path, kAddressKey);

    retype("9002");
    ASSERT_TRUE(d().click(kAddressField));
    d().run_until_idle();
    EXPECT_EQ(port(), 9002);
    EXPECT_EQ(r().controller.undo_entries().size(), 2u);

    // Ctrl+Z from the root view brings the earlier port back.
    ASSERT_TRUE(d().press_key("escape"));
    ASSERT_TRUE(d().press_key("ctrl-z"));
    d().run_until_idle();
    EXPECT_EQ(port(), 9001);
    EXPECT_EQ(field_text(kPortId), "9001");
}

TEST_F(gui_handlers_text_field, EscapeGivesTheEditUpAndTheFieldShowsTheStoredValue) {
    open();
    retype("9002");
    ASSERT_TRUE(d().press_key("escape"));
    d().run_until_idle();
    EXPECT_FALSE(r().text_edit);
    EXPECT_EQ(port(), 9000);
    EXPECT_EQ(file(), kFieldsConfig);
    EXPECT_EQ(field_text(kPortId), "9000");
    EXPECT_TRUE(d().dispatcher().is_focused(r().focus));
}

TEST_F(gui_handlers_text_field, AFieldThatStopsBeingDrawnWhileFocusedIsCommitted) {
    open();
    retype("9003");
    show_fields = false;  // another page
    d().frame();
    d().frame();
    EXPECT_EQ(port(), 9003);
    EXPECT_FALSE(r().text_edit);
}

TEST_F(gui_handlers_text_field, AChangeFromOutsideShowsUnlessTheFieldIsBeingEdited) {
    open();
    auto rewrite = [&](int port) {
        std::string text(kFieldsConfig);
        text.replace(text.find("9000"), 4, std::to_string(port));
        std::this_thread::sleep_for(20ms);  // a modification time the watch can tell apart
        std::ofstream(dir / "mirava.toml", std::ios::binary | std::ios::trunc) << text;
        steady_now += 1s;
        r().controller.poll_file(*r().runtime);
        d().frame();
    };
    rewrite(9100);
    EXPECT_EQ(field_text(kPortId), "9100");

    retype("9200");
    rewrite(9300);
    EXPECT_EQ(field_text(kPortId), "9200");
}

TEST_F(gui_handlers_text_field, APressAnywhereInTheFrameFocusesTheField) {
    open();
    const auto frame = d().bounds_of(kPortField);
    ASSERT_TRUE(frame);
    // The number sits at the right end: its left part is empty frame.
    const mv_ui::Point at{frame->x + 4, frame->y + frame->height / 2};
    d().inject(mv_ui::MouseDown{at, mv_ui::MouseButton::Left, 1, {}});
    d().inject(mv_ui::MouseUp{at, mv_ui::MouseButton::Left, 1, {}});
    d().run_until_idle();
    ASSERT_TRUE(r().text_edit);
    EXPECT_EQ(std::get<TextEditTarget::Setting>(r().text_edit->target.value).key_path, kPortKey);
}

// A typed secret or pairing code is gone from the field after its commit or
// when the edit is given up, with no way back through the field's undo.
TEST_F(gui_handlers_text_field, SecretAndPairingBoxesAreEmptiedAfterCommitOrDrop) {
    open();
    struct Case {
        const char* what;
        EditTarget target;
        bool commit;
    };
    const Case cases[] = {
        {"secret, committed", {TextEditTarget::Setting{{"consumers", "vrchat", "token"}, "Token", mv_core::SettingKind::Secret{}}}, true},
        {"secret, dropped", {TextEditTarget::Setting{{"consumers", "vrchat", "token"}, "Token", mv_core::SettingKind::Secret{}}}, false},
        {"pairing code, committed", {TextEditTarget::PairingCode{"demo"}}, true},
        {"pairing code, dropped", {TextEditTarget::PairingCode{"demo"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = app.new_view<mv_ui::TextState>();
        state->buffer.insert("123456");
        r().text_edit = ActiveTextEdit{c.target, state->focus, state};
        if (c.commit)
            commit_text_edit(r());
        else
            drop_text_edit(r());
        EXPECT_EQ(state->buffer.text(), "");
        EXPECT_FALSE(state->buffer.undo());
        EXPECT_EQ(state->buffer.text(), "");
    }
}

}  // namespace
}  // namespace mv_gui::testing
