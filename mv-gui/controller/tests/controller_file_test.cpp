// test-labels: unit
// What the window's edits leave in a hand-written `mirava.toml`: where new
// tables go, undo that gives the file back byte for byte, renames that keep
// the keys' order, and gestures or reloads that change nothing writing
// nothing.

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace mv_gui::testing {
namespace {

using mv_formats::TomlValue;
using ControllerFile = ControllerFixture;

// The tests compare whole files against this text, so its comments, blank lines and table order
// all matter. A consumer stands after the only rule on purpose of position: a new rule has to land
// between the two, not at the end of the file.
constexpr std::string_view kHandWritten = R"(# My face tracking, set up by hand.
# The headset sits on the desk while it calibrates.
[fusion]
eye = "omnicept"

# Inputs
[providers.omnicept]
type = "omnicept"
enabled = true
port = 5555 # the runtime's port

[providers.demo]
type = "demo"

# Outputs
[consumers.vrchat]
port = 9000 # VRChat listens here

# Tuning
[adjustments.smile]
targets = ["JawOpen"]
multiplier = 1.5

[consumers.console]
enabled = false
)";

// Comparing st_ino from two calls shows whether the file was replaced by another one, even when
// the new bytes equal the old.
struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// Each case runs its steps on a freshly opened kHandWritten and then compares the complete file,
// so a stray change far away from the edit fails too.
TEST_F(ControllerFile, EditsLeaveTheHandWrittenFileInShape) {
    struct Case {
        const char* what;
        std::function<void(Controller&, FakeRuntime&)> steps;
        std::string expected;  // the whole file afterwards
    };
    // The searches for insertion points run on this copy while the replace works on a second
    // string. Both hold the same text, so the offsets agree, and a replace of length 0 inserts
    // without removing anything.
    const std::string original(kHandWritten);
    const Case cases[] = {
        {"a new rule follows the last rule, below the leading comment",
         [](Controller& c, FakeRuntime& rt) { c.add_rule(rt, "Added adjustment", "adjustment"); },
         std::string(kHandWritten).replace(original.find("\n[consumers.console]"), 0,
                                           "\n[adjustments.adjustment]\nbias = 0.0\nmultiplier = 1.0\ntargets = []\n")},
        {"a new provider follows the last provider",
         [](Controller& c, FakeRuntime& rt) { c.add_instance(rt, "Added Live Link", "providers", "livelink", {}); },
         std::string(kHandWritten)
             .replace(original.find("\n# Outputs"), 0, "\n[providers.livelink]\ntype = \"livelink\"\n")},
        {"a rename keeps the keys in their order; the old table's comments go with it",
         [](Controller& c, FakeRuntime& rt) { c.rename_instance(rt, "Renamed", "providers", "omnicept", "hp"); },
         R"(# My face tracking, set up by hand.
# The headset sits on the desk while it calibrates.
[fusion]
eye = "hp"

[providers.hp]
type = "omnicept"
enabled = true
port = 5555

[providers.demo]
type = "demo"

# Outputs
[consumers.vrchat]
port = 9000 # VRChat listens here

# Tuning
[adjustments.smile]
targets = ["JawOpen"]
multiplier = 1.5

[consumers.console]
enabled = false
)"},
        {"removing an instance, then undo",
         [](Controller& c, FakeRuntime& rt) {
             // The removal takes the table's own comments out of the file. The values alone could
             // not bring them back, so undo also restores the document layout recorded with the
             // step.
             c.remove_instance(rt, "Removed VRChat", "consumers", "vrchat");
             c.undo(rt);
         },
         original},
        {"removing a rule and a provider, then undo twice",
         [](Controller& c, FakeRuntime& rt) {
             // The steps are undone in reverse: the first undo brings back the provider, the
             // second the rule. Each restores the layout from just before its own step, so both
             // tables return to their old places.
             c.remove_rule(rt, "Removed smile", "smile");
             c.remove_instance(rt, "Removed Demo", "providers", "demo");
             c.undo(rt);
             c.undo(rt);
         },
         original},
        {"a rename, then undo",
         [](Controller& c, FakeRuntime& rt) {
             // The case above shows that a rename loses the "# Inputs" line and the comment on the
             // port. Here undo must bring them back, along with the old name in the fusion table's
             // eye key.
             c.rename_instance(rt, "Renamed", "providers", "omnicept", "hp");
             c.undo(rt);
         },
         original},
    };
    // open() writes the text again and builds a new controller, so no undo step or status carries
    // over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(kHandWritten);
        c.steps(*ctl, runtime);
        EXPECT_FALSE(ctl->status()->error) << ctl->status()->text;
        EXPECT_EQ(file(), c.expected);
    }
}

// Files of other shapes, each with the window's edit and the whole file
// afterwards.
TEST_F(ControllerFile, EditsKeepCommentsInListsAndLeaveNoEmptiedHeaderBehind) {
    // Here each case brings its own starting text, since the layouts under test do not occur
    // together in one file.
    struct Case {
        const char* what;
        const char* before;
        std::function<void(Controller&, FakeRuntime&)> steps;
        const char* after;
    };
    const Case cases[] = {
        {"the last rule removed below an opening comment, then a new one",
         "# my settings\n[fusion]\neye = \"auto\"\n\n[adjustments.jaw]\ntargets = [\"JawOpen\"]\n",
         [](Controller& c, FakeRuntime& rt) {
             // After this step no rule is left, so the opening comment and the fusion table must
             // survive on their own. The new rule then has no neighbour to follow, and still comes
             // after one blank line.
             c.remove_rule(rt, "Removed jaw", "jaw");
             c.add_rule(rt, "Added adjustment", "adjustment");
         },
         "# my settings\n[fusion]\neye = \"auto\"\n\n[adjustments.adjustment]\nbias = 0.0\nmultiplier = 1.0\n"
         "targets = []\n"},
        {"the only provider removed",
         "[fusion]\neye = \"auto\"\n\n[providers.demo]\ntype = \"demo\"\n\n[consumers.console]\nenabled = false\n",
         [](Controller& c, FakeRuntime& rt) { c.remove_instance(rt, "Removed Demo", "providers", "demo"); },
         "[fusion]\neye = \"auto\"\n\n[consumers.console]\nenabled = false\n"},
        {"a target added to a list written over several lines",
         "[adjustments.smile]\ntargets = [\n    \"MouthCornerPullLeft\",   # left\n    \"MouthCornerPullRight\",  # right\n"
         "]   # closing comment\n",
         [](Controller& c, FakeRuntime& rt) {
             // The call passes the complete new list, not just the addition. The two targets that
             // stay must keep their lines and comments, and the third gets a line with the same
             // indentation and a trailing comma, ahead of the closing bracket.
             c.set_rule_target_list(rt, "Changed what smile targets", "smile",
                                    {TomlValue(std::string("MouthCornerPullLeft")),
                                     TomlValue(std::string("MouthCornerPullRight")), TomlValue(std::string("JawOpen"))});
         },
         "[adjustments.smile]\ntargets = [\n    \"MouthCornerPullLeft\",   # left\n    \"MouthCornerPullRight\",  # right\n"
         "    \"JawOpen\",\n]   # closing comment\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.before);
        c.steps(*ctl, runtime);
        EXPECT_FALSE(ctl->status()->error) << ctl->status()->text << " " << ctl->status()->detail.value_or("");
        EXPECT_EQ(file(), c.after);
    }
}

// Whatever leaves the values as they were records no step, sets no status
// and leaves the file alone (same inode, same time).
TEST_F(ControllerFile, WhatChangesNothingWritesNothing) {
    // There is no expected text per case, because the outcome is the same for all of them: the
    // same file, the same status and an empty undo list.
    struct Case {
        const char* what;
        std::function<void(Controller&, FakeRuntime&)> steps;
    };
    const Case cases[] = {
        {"a gesture that came back to where it started",
         [](Controller& c, FakeRuntime& rt) {
             // The snapshot has to be taken before the first preview, as it is what the gesture
             // started from. The file has 1.5, so the second preview ends on the starting value
             // and finish_gesture has nothing to record.
             ConfigSnapshot before = c.snapshot();
             c.preview_rule_value(rt, "smile", "multiplier", 2.0);
             c.preview_rule_value(rt, "smile", "multiplier", 1.5);
             c.finish_gesture(rt, std::move(before), "Adjusted smile");
         }},
        {"a gesture that never previewed",
         [](Controller& c, FakeRuntime& rt) { c.finish_gesture(rt, c.snapshot(), "Adjusted smile"); }},
        {"an edit to the value already there",
         [](Controller& c, FakeRuntime& rt) {
             // The file already has port 9000, so the values compare equal after the edit.
             c.set_setting(rt, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9000});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(kHandWritten);
        // This status is a marker: if a step set one of its own, the text would no longer be
        // "Earlier".
        ctl->set_status("Earlier", StatusKind::News, UndoPill::Hidden);
        const struct stat before = stat_of(path);
        c.steps(*ctl, runtime);
        const struct stat after = stat_of(path);
        // The inode would differ if a new file had taken this one's place, and the time if the
        // same file had been written again. The content check further down could notice neither.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(ctl->status()->text, "Earlier");
        EXPECT_TRUE(ctl->undo_entries().empty());
        EXPECT_EQ(file(), kHandWritten);
    }
}

TEST_F(ControllerFile, AReloadOrADiscardDoesNotWriteTheFileAgain) {
    open(kHandWritten);
    // This records the undo step used at the end: its values hold port 9000, and its layout is
    // that of the hand-written file.
    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"}, int64_t{9001});
    const std::string outside = "[consumers.vrchat] # edited elsewhere\nport = 9005\n";
    write(outside);
    const struct stat before = stat_of(path);
    // One second is the shortest gap after which poll_file looks at the file again. The edit above
    // is already saved, so the outside write is loaded and does not raise a conflict.
    tick();
    ASSERT_EQ(ctl->status()->text, "Reloaded the config file");
    EXPECT_EQ(stat_of(path).st_ino, before.st_ino);
    EXPECT_EQ(file(), outside);

    // Both calls go through apply() with values equal to the file's. An unchanged inode shows that
    // applying them does not lead to a save.
    ctl->reload_file(runtime);
    ctl->discard_change(runtime);
    EXPECT_EQ(stat_of(path).st_ino, before.st_ino);
    EXPECT_EQ(file(), outside);

    // Undo over the reloaded file writes the values from before, in the
    // file's new layout.
    ctl->undo(runtime);
    // Each reload raised the document generation, so undo leaves the recorded layout aside and
    // puts the old values into the reloaded one. Port 9000 therefore appears under the header with
    // the outside comment, and the providers missing from that file are added again. rfind with
    // position 0 checks only the start of the text.
    EXPECT_EQ(file().rfind("[consumers.vrchat] # edited elsewhere\nport = 9000\n", 0), 0u) << file();
    EXPECT_NE(file().find("[providers.omnicept]"), std::string::npos) << file();
}

// A refused edit stays in the store and waits. A preview of another setting must still reach the
// runtime, without taking the refused value along and without clearing the pending state.
TEST_F(ControllerFile, APreviewMovesTheRuleWhileAPendingEditElsewhereHasAProblem) {
    open(kHandWritten);
    // A string where a number belongs makes the edit fail, so the runtime stays at port 9000 while
    // the change is pending.
    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"}, std::string("nine thousand"));
    ASSERT_TRUE(ctl->status()->error);
    ASSERT_TRUE(ctl->change_pending());
    const std::string before = file();

    ctl->preview_rule_value(runtime, "smile", "multiplier", 2.5);
    EXPECT_EQ(runtime.config().rules.at("smile").multiplier, 2.5);
    EXPECT_EQ(*runtime.config().consumers.at("vrchat").settings.at("port").as_integer(), 9000)
        << "the broken value never runs";
    EXPECT_TRUE(ctl->change_pending()) << "the broken edit is still pending";

    // Given up: the rule goes back to what ran before.
    ConfigSnapshot start = ctl->snapshot();
    // The snapshot is taken after the preview, so its multiplier is put back to 1.5 by hand to
    // stand for one taken before the gesture began.
    start.values["adjustments"].as_table()->at("smile").as_table()->at("multiplier") = 1.5;
    ctl->abandon_preview(runtime, std::move(start));
    EXPECT_EQ(runtime.config().rules.at("smile").multiplier, 1.5);
    // Neither the refused edit, nor the preview, nor giving it up may write to the file.
    EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace mv_gui::testing
