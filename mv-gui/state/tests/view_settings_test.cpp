// test-labels: unit

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_gui/view_settings.hpp"
#include "mirava_testing/support.hpp"
#include "mv_base/error.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"

namespace mv_gui {
namespace {

// A TOML text and the view it must be read as.
struct Case {
    const char* text;
    View expected;
};

// Starts from a default View and applies the change, so a case spells out just the fields its text
// is meant to alter.
View with(auto&& change) {
    View v;
    change(v);
    return v;
}

TEST(view_settings, ReadsTheRootTableOnly) {
    // Keys match by exact case, so Show_Eyes is ignored, as are unknown keys and a show_eyes
    // inside [window] or [view]. The newline right after an opening triple quote is not part of
    // the string, which leaves "Mouth". A leading byte-order mark does not spoil the first key.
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
        ASSERT_TRUE(view.ok()) << mv_base::format_error_chain(view.error());
        // Compared field by field, so a failure names the setting that differs.
        EXPECT_EQ(view->show_eyes, c.expected.show_eyes);
        EXPECT_EQ(view->show_camera, c.expected.show_camera);
        EXPECT_EQ(view->only_active, c.expected.only_active);
        EXPECT_EQ(view->filter, c.expected.filter);
        EXPECT_EQ(view->close_to_tray, c.expected.close_to_tray);
        EXPECT_EQ(view->tray_note_shown, c.expected.tray_note_shown);
    }
}

TEST(view_settings, AWrongKindFailsTheWholeReadNamingTheKey) {
    // The first case has a valid filter before the wrong value, and the read must still fail as a
    // whole instead of returning half a view. Nothing is converted: 1 and 'false' are not accepted
    // as booleans.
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
        // The whole error chain is searched for the key in backquotes, so it does not matter which
        // level of the error names it.
        EXPECT_NE(mv_base::format_error_chain(view.error()).find(std::string("`") + key + "`"), std::string::npos)
            << mv_base::format_error_chain(view.error());
    }
    // A key without a value is a syntax error; only the failure is checked, not the wording.
    EXPECT_FALSE(view_toml_from_text("show_eyes = ").ok());
}

// The value model the reader relies on: byte order of keys, datetimes kept.
TEST(view_settings, TablesWalkInByteOrderAndDatetimesRoundTrip) {
    // Upper case sorts before lower case by byte (B is 0x42, a is 0x61), so b, B, a, when must
    // come out as B, a, b, when.
    auto table = mv_formats::parse_toml_value("b = 1\nB = 2\na = 3\nwhen = 1979-05-27T07:32:00Z\n");
    ASSERT_TRUE(table.ok());
    std::vector<std::string> keys;
    for (const auto& entry : *table) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "when"}));
    ASSERT_TRUE(table->at("when").as_datetime());
    auto text = mv_formats::render_toml_item(*table);
    ASSERT_TRUE(text.ok());
    // The search text has no quotes around the value, so a datetime written back as a string would
    // not match.
    EXPECT_NE(text->find("when = 1979-05-27T07:32:00Z"), std::string::npos) << *text;
}

// A stand-alone environment for view_settings_path. The lookup owns the map, so it may outlive
// this call. A variable that is not set gives nullopt, while one set to "" gives an empty string;
// the path cases need both.
EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(view_settings, PathFollowsXdgAndNeverGoesRelative) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> path;
    };
    // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME, and APPDATA plays no
    // part. If HOME is empty or relative too, there is no path at all, so settings never land in
    // the current folder.
    const std::vector<Case> cases = {
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/mirava/view.toml"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/mirava/view.toml"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/mirava/view.toml"},
        {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/mirava/view.toml"},
        {{{"APPDATA", "/appdata"}, {"HOME", "/home/u"}}, "/home/u/.config/mirava/view.toml"},
        {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", ""}}, std::nullopt},
        {{{"HOME", "home"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto path = view_settings_path(env_of(c.vars));
        std::string vars;
        for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << vars;
    }
}

// The file where the program would put it for XDG_CONFIG_HOME.
class ViewFile : public ::testing::Test {
protected:
    // Both checks are fatal because the tests dereference path without looking again.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = view_settings_path(env_of({{"XDG_CONFIG_HOME", dir.path().string()}}));
        ASSERT_TRUE(path);
    }
    // Binary mode puts the bytes on disk unchanged. The stream is a temporary that closes at the
    // end of its statement, so the content is complete before a test loads it.
    void write(std::string_view bytes) {
        std::filesystem::create_directories(path->parent_path());
        std::ofstream(*path, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string read() const { return mirava_testing::read_file(*path); }

    mirava_testing::TempDir dir;
    std::optional<std::filesystem::path> path;
};

TEST_F(ViewFile, view_settings_SavesSixLinesInOrderAndTheFilterRoundTrips) {
    View view;
    view.show_camera = false;
    view.only_active = true;
    view.tray_note_shown = true;
    // Quotes, a backslash, control characters, UTF-8 sequences of two, three and four bytes, and
    // both kinds of triple quote: no TOML string can hold this unescaped.
    view.filter = "a \"quoted\" \\ back\nline\ttab\x01\x1f\x7f caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 ''' \"\"\"";
    save_view_settings(view, path);
    const std::string text = read();
    std::vector<std::string> keys;
    // Every line, the last included, must end in a newline. A newline in the filter written raw
    // would show up as an extra entry in keys, so this also checks that it is escaped.
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = rest.find('\n');
        ASSERT_NE(end, std::string_view::npos) << text;
        keys.emplace_back(rest.substr(0, rest.find(" = ")));
        rest.remove_prefix(end + 1);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"show_eyes", "show_camera", "only_active", "filter", "close_to_tray",
                                              "tray_note_shown"}));
    EXPECT_EQ(load_view_settings(path), view);

    // Another TOML reader agrees on every value.
    auto python = mirava_testing::run_shell(
        "/usr/bin/python3 -c 'import sys,tomllib,json; d=tomllib.load(open(sys.argv[1],\"rb\")); "
        "print(json.dumps([d[\"show_eyes\"],d[\"show_camera\"],d[\"only_active\"],d[\"close_to_tray\"],"
        "d[\"tray_note_shown\"],len(d),d[\"filter\"].encode(\"utf-8\").hex()]))' " + path->string());
    ASSERT_TRUE(python);
    std::string hex;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be formatted as
    // negative numbers. 0xC3 must become c3, as Python's hex() writes it.
    for (unsigned char c : view.filter) hex += fmt::format("{:02x}", c);
    // The 6 is the number of keys Python found, so an extra key in the file would fail here.
    EXPECT_EQ(*python, fmt::format("[true, false, true, true, true, 6, \"{}\"]\n", hex));
}

TEST_F(ViewFile, view_settings_BadFilesLoadTheDefaultsAndAreLeftAlone) {
    // The UTF-16 text contains zero bytes and so needs its length of 10 given. The empty string
    // marks the case where a folder is made in place of the file.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"wrong type", "show_eyes = \"yes\"\nfilter = 'kept?'\n"},
        {"syntax error", "show_eyes = false\nfilter = 'x\n"},
        {"invalid UTF-8", "filter = \"\xff\xfe\"\nshow_eyes = false\n"},
        {"UTF-16", std::string("\xff\xfes\0h\0o\0w\0", 10)},
        {"a folder, not a file", ""},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(*path);
        if (bytes.empty())
            std::filesystem::create_directories(*path);
        else
            write(bytes);
        // Created anew for each case, so a warning from an earlier one cannot satisfy the check on
        // the path below.
        mirava_testing::LogCapture log("warn");
        EXPECT_EQ(load_view_settings(path), View{});
        EXPECT_NE(log.text().find(path->string()), std::string::npos) << log.text();
        if (!bytes.empty()) {
            EXPECT_EQ(read(), bytes);
        }
    }
    // The last case left a folder at this path, and write() could not open a file there.
    std::filesystem::remove_all(*path);

    // A byte-order mark, a comment and keys of another program are no fault;
    // the next save leaves the six keys alone.
    write("\xEF\xBB\xBFshow_eyes = false\ntheme = 'dark'\n# note\n");
    View expected;
    expected.show_eyes = false;
    EXPECT_EQ(load_view_settings(path), expected);
    save_view_settings(expected, path);
    // Saving writes the file anew from the view, so the foreign key is not carried over.
    EXPECT_EQ(read().find("theme"), std::string::npos);
    EXPECT_EQ(load_view_settings(path), expected);

    // With the folder gone as well as the file, loading still gives the defaults.
    std::filesystem::remove_all(dir.path() / "mirava");
    EXPECT_EQ(load_view_settings(path), View{});
}

TEST_F(ViewFile, view_settings_SavingKeepsTheModeAndAFailedSaveKeepsTheOldFile) {
    View view;
    view.filter = "Jaw*";
    save_view_settings(view, path);
    ASSERT_EQ(load_view_settings(path), view);
    // Set by hand, so that a save which replaces the file without carrying its mode over would
    // usually show up as a wider mode.
    ASSERT_EQ(::chmod(path->c_str(), 0600), 0);

    view.filter = "Mouth*";
    save_view_settings(view, path);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_view_settings(path), view);

    // A view file that is a link (settings kept in a dotfiles folder): the
    // file it points to is replaced, with its mode, and the link stays.
    const auto kept = dir.path() / "dotfiles" / "view.toml";
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::rename(*path, kept);
    // A relative link target is resolved from the link's own folder, so this leads from mirava up
    // and into dotfiles. The renamed file there still has mode 0600.
    std::filesystem::create_symlink("../dotfiles/view.toml", *path);
    view.filter = "Cheek*";
    save_view_settings(view, path);
    EXPECT_TRUE(std::filesystem::is_symlink(*path));
    // Read through the real file, not the link, to show that the new filter arrived there.
    EXPECT_EQ(load_view_settings(kept), view);
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path->parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "a temporary was left beside the link";

    // A filter that is not UTF-8 has no TOML form: nothing is written.
    View bad = view;
    // The byte 0xff occurs nowhere in valid UTF-8. The load after the save must still give the
    // Cheek* view.
    bad.filter = "\xff";
    save_view_settings(bad, path);
    EXPECT_EQ(load_view_settings(path), view);

    // A folder that cannot be made: dropped without a word.
    const auto blocked = dir.path() / "file";
    // A regular file stands where a folder would be needed, so the path below it cannot be
    // created. Neither this save nor the one without a path may throw, and the file must keep its
    // content.
    std::ofstream(blocked) << "x";
    save_view_settings(view, blocked / "mirava" / "view.toml");
    save_view_settings(view, std::nullopt);
    EXPECT_EQ(mirava_testing::read_file(blocked), "x");
}

}  // namespace
}  // namespace mv_gui
