// test-labels: unit
// Random runs of edits, previews, undos, discards, reloads and outside
// rewrites: whatever the order, a refused change never writes the file, a
// good save leaves a file that reads back as the values saved, and the undo
// list never holds more than fifty steps.
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace mv_gui::testing {
namespace {

using ControllerProperty = ControllerFixture;

// The seeds are fixed, so a failing run repeats exactly, and the two traces name the seed, step
// and operation to replay.
TEST_F(ControllerProperty, RandomRunsKeepTheFileAndTheValuesInStep) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        open();
        std::mt19937 random(seed);
        // Gives 0 to n - 1. It takes the remainder of the raw output because the standard fixes
        // mt19937's numbers but leaves those of its distributions to each library.
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
        for (int step = 0; step < 60; ++step) {
            const std::string before = file();
            const std::optional<StatusLine> status_before = ctl->status();
            const int op = pick(10);
            SCOPED_TRACE(fmt::format("step {} op {}", step, op));
            switch (op) {
                case 0:
                    ctl->set_setting(runtime, "Changed port", {"consumers", "vrchat", "port"},
                                     int64_t{9000 + pick(100)});
                    break;
                case 1:
                    // A string where a boolean belongs is the refused edit of the mix. It stays
                    // pending, so the operations after it also run with a change waiting.
                    ctl->set_setting(runtime, "Turned it on", {"consumers", "vrchat", "enabled"}, "yes");
                    break;
                case 2: {
                    const auto* enabled = current({"providers", "demo", "enabled"});
                    // A missing or non-boolean key counts as on, which happens after case 6 has
                    // dropped the demo table or before a toggle has written the key.
                    const bool on = !enabled || !enabled->as_bool() || *enabled->as_bool();
                    ctl->toggle_instance_enabled(runtime, on ? "Turned Demo off" : "Turned Demo on", "providers",
                                                 "demo", on);
                    break;
                }
                case 3:
                    ctl->preview_rule_value(runtime, "smile", "multiplier", 0.5 * pick(8));
                    break;
                case 4:
                    ctl->undo(runtime);
                    break;
                case 5:
                    ctl->discard_change(runtime);
                    break;
                case 6:
                    write(fmt::format("# rewritten\n[consumers.vrchat]\nport = {}\n", 9100 + pick(100)));
                    break;
                case 7:
                    tick();
                    break;
                case 8:
                    ctl->commit_rule_value(runtime, "Adjusted smile", "smile", "bias", 0.25 * pick(4));
                    break;
                default:
                    ctl->reload_file(runtime);
                    break;
            }
            EXPECT_LE(ctl->undo_entries().size(), Controller::kUndoLimit);
            // Many operations say nothing, and an old status must not be judged against the new
            // file. A message repeated with the same text and time counts as old.
            const bool new_status =
                ctl->status() && (!status_before || status_before->time != ctl->status()->time ||
                                  status_before->text != ctl->status()->text);
            if (!new_status || op == 6) continue;
            const StatusLine& status = *ctl->status();
            // The prefix covers both "Not applied yet:" from validation and "Not applied:" from
            // the runtime. Other errors, such as a failed reload, fall through both branches
            // unchecked.
            if (status.text.starts_with("Not applied")) {
                EXPECT_EQ(file(), before) << "a refused apply never writes";
                EXPECT_TRUE(ctl->change_pending());
            } else if (!status.error) {
                // After a success three copies must agree: the file read back, the values the
                // store believes are in the file, and the values being edited.
                EXPECT_TRUE(mv_formats::toml_table_eq(file_as_values(), ctl->store().file_values));
                EXPECT_TRUE(mv_formats::toml_table_eq(ctl->store().file_values, ctl->store().current));
                EXPECT_FALSE(ctl->change_pending());
            }
        }
    }
}

}  // namespace
}  // namespace mv_gui::testing
