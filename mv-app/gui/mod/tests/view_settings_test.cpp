// test-labels: unit

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava/gui/view_settings.hpp"
#include "mv_base/error.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"

namespace mirava::gui {
namespace {

// One reading of a settings text. `expected` is a whole View, so a case also checks that the
// fields its text does not mention keep their defaults.
struct Case {
    const char* text;
    View expected;
};

// Starts from a default View and lets `change` edit it in place, so each case spells out only the
// fields that differ.
View with(auto&& change) {
    View v;
    change(v);
    return v;
}

TEST(ViewSettings, ReadsTheRootTableOnly) {
    // Keys match by exact case, so `Show_Eyes` is ignored rather than refused, and a `show_eyes`
    // inside `[window]` or `[view]` leaves the root value alone. TOML drops a newline directly
    // after opening triple quotes, which is why the filter reads "Mouth". The last case begins
    // with a UTF-8 byte order mark that must not become part of the first key.
    const std::vector<Case> cases = {
        {"", View{}},
        {"show_camera = false", with([](View& v) { v.show_camera = false; })},
        {"filter = 'Jaw*'", with([](View& v) { v.filter = "Jaw*"; })},
        {"filter = \"\"\"\nMouth\"\"\"", with([](View& v) { v.filter = "Mouth"; })},
        {"Show_Eyes = false", View{}},
        {"theme = 'dark'\n[window]\nshow_eyes = false\n[[list]]\nx = 1", View{}},
        {"[view]\nshow_eyes = false", View{}},
        {"\xef\xbb\xbfonly_active = true\ntray_note_shown = true\nclose_to_tray = false\nshow_eyes = false",
         with([](View& v) {
             v.only_active = true;
             v.tray_note_shown = true;
             v.close_to_tray = false;
             v.show_eyes = false;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto view = view_toml_from_text(c.text);
        // Has to be an ASSERT: the comparisons below dereference `view`, which holds a value only
        // after a successful read.
        ASSERT_TRUE(view.ok()) << mv_base::format_error_chain(view.error());
        EXPECT_EQ(view->show_eyes, c.expected.show_eyes);
        EXPECT_EQ(view->show_camera, c.expected.show_camera);
        EXPECT_EQ(view->only_active, c.expected.only_active);
        EXPECT_EQ(view->filter, c.expected.filter);
        EXPECT_EQ(view->close_to_tray, c.expected.close_to_tray);
        EXPECT_EQ(view->tray_note_shown, c.expected.tray_note_shown);
    }
}

TEST(ViewSettings, AWrongKindFailsTheWholeReadNamingTheKey) {
    // The first case puts a valid `filter` ahead of the wrong `only_active`, so a good key read
    // earlier does not rescue the result. It also shows that the integer 1 is not taken for a
    // boolean.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"filter = 'Jaw*'\nonly_active = 1", "only_active"},
        {"show_eyes = 'false'", "show_eyes"},
        {"filter = ['a']", "filter"},
        {"tray_note_shown = {}", "tray_note_shown"},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        auto view = view_toml_from_text(text);
        ASSERT_FALSE(view.ok());
        // The search covers the whole error chain, so the backquoted key may be named at any level
        // of it.
        EXPECT_NE(mv_base::format_error_chain(view.error()).find(std::string("`") + key + "`"), std::string::npos)
            << mv_base::format_error_chain(view.error());
    }
    // A key without a value is not valid TOML, so this fails as a syntax error and no key name is
    // expected.
    EXPECT_FALSE(view_toml_from_text("show_eyes = ").ok());
}

// The value model the reader relies on: byte order of keys, datetimes kept.
TEST(ViewSettings, TablesWalkInByteOrderAndDatetimesRoundTrip) {
    auto table = mv_formats::parse_toml_value("b = 1\nB = 2\na = 3\nwhen = 1979-05-27T07:32:00Z\n");
    ASSERT_TRUE(table.ok());
    std::vector<std::string> keys;
    for (const auto& entry : *table) keys.push_back(entry.first);
    // Upper case sorts before lower case in byte order: `B` is 0x42 and `a` is 0x61, so the input
    // order b, B, a, when becomes B, a, b, when.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "when"}));
    ASSERT_TRUE(table->at("when").as_datetime());
    auto text = mv_formats::render_toml_item(*table);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("when = 1979-05-27T07:32:00Z"), std::string::npos) << *text;
}

}  // namespace
}  // namespace mirava::gui
