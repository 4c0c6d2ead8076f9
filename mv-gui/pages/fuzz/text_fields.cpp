// Input scripts over a page of two number fields with limits taken from the
// input: typed bytes, Enter, Tab, Escape, clicks, page switches and rewrites
// of the file by another program. No crash; an edit commits at most once; a
// refused text never changes the file; a stored port always lies within the
// field's limits.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "fuzz_support.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/log.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using namespace mv_gui::fuzzing;

// Drives a real root view, its controller and a file on disk with a script: the first six bytes
// give the port's limits, and each later step reads an operation byte plus any operands. Before a
// step the file text, the pending text and the undo depth are recorded; afterwards the view
// settles, one more frame is drawn and the new state is compared with that record. The render
// closure commits edits whose field lost focus, so the closing frame is part of the step and must
// come before the checks.
const KeyPath kPort = {"consumers", "vrchat", "port"};
const KeyPath kRate = {"consumers", "vrchat", "rate_hz"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    // Three bytes give 0 to 16777215, never a negative number; 00 04 00 is 1024. Sorting the pair
    // below keeps the limits in order, though they may well exclude the port 9000 in the file.
    const int64_t a = in.wide(3), b = in.wide(3);
    const int64_t lo = std::min(a, b), hi = std::max(a, b);

    const auto path = temp_folder("mirava-fuzz-fields") / "mirava.toml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "[consumers.vrchat]\ntype = \"vrchat\"\nport = 9000\nrate_hz = 60.0\n";
    auto store = ConfigStore::load(path, {});
    check(store.ok());
    auto fake = std::make_unique<mv_gui::testing::FakeRuntime>();
    // The runtime starts from the store while it is still here; release_value() below hands the
    // store to the view.
    check(fake->start_from(*store));

    mv_ui::App app;
    auto root = app.new_view<Root>(std::move(fake), store.release_value());
    mv_ui::HeadlessDriver d(app, {400, 200});
    app.set_global(WindowServices{nullptr, nullptr, &d.dispatcher(), {}});
    app.set_global(mv_ui::TextServices{&d.dispatcher(), nullptr, nullptr, nullptr});
    mv_ui::ActionRegistry registry;
    check(register_root_actions(registry).ok());
    mv_ui::Keymap keymap;
    check(mv_ui::bind_editable_text_keys(keymap).ok());
    // Bound in the "Mirava" context, which the root element declares with key_context; without the
    // matching name Escape would not reach the action.
    check(keymap.bind("escape", registry, "mirava::Dismiss", "Mirava").ok());
    app.set_global(std::move(keymap));

    bool shown = true;
    const mv_ui::WeakView<Root> weak = root.downgrade();
    const mv_core::SettingKind port_kind = mv_core::SettingKind::Integer{lo, hi};
    d.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        Root& r = root.get();
        r.frame_number = cx.frame_number();
        // Runs before the fields are built and before the early return, so an edit is still dealt
        // with on a frame where its field is no longer on the page.
        commit_unfocused_text_edit(r, &d.dispatcher(), cx.frame_number());
        auto& e = mv_ui::div().id("root").key_context("Mirava").track_focus(r.focus).flex_col().w_full().h_full();
        on_root_actions(e, weak);
        if (!shown) return e;
        // Gives a field the text of the value in effect; a missing value, or one that is neither
        // integer nor float, shows as an empty text.
        auto text_of = [&](const KeyPath& key) {
            const auto v = current_setting_value(r, key);
            if (v && v->as_integer()) return std::to_string(*v->as_integer());
            if (v && v->as_float()) return fmt::format("{}", *v->as_float());
            return std::string();
        };
        e.child(mv_ui::div().id("a").flex_row().w(mv_ui::px(200)).child(
            text_input(r, "port", text_of(kPort), "", {TextEditTarget::Setting{kPort, "Port", port_kind}},
                       TextLook::Number, {}, cx, weak)));
        // Only the port's limits come from the input; the rate keeps fixed ones.
        e.child(mv_ui::div().id("b").flex_row().w(mv_ui::px(200)).child(
            text_input(r, "rate", text_of(kRate), "", {TextEditTarget::Setting{kRate, "Rate", mv_core::SettingKind::Float{1, 240, 1}}},
                       TextLook::Number, {}, cx, weak)));
        return e;
    });
    d.frame();

    // The file watch looks once a second: on a clock the script moves.
    mv_gui::SteadyTime now{std::chrono::hours(1)};
    {
        auto watched = ConfigStore::load(path, {});
        check(watched.ok());
        // Replaces the controller with one that reads `now`, so the script decides when a second
        // has passed. The file is loaded again because the first store was already given away.
        root->controller = Controller(watched.release_value(), [&now] { return now; });
    }
    std::optional<int64_t> outside_port;  // the last port another program wrote
    // Accepts a missing or non-integer port, the starting 9000, a value within the limits, and the
    // last port written from outside. With limits 1024 to 65535, 70000 passes only if the outside
    // write put it there.
    auto in_limits = [&] {
        const auto* port = root->controller.store().get(kPort);
        if (!port || !port->as_integer()) return true;
        const int64_t p = *port->as_integer();
        return p == 9000 || (p >= lo && p <= hi) || (outside_port && p == *outside_port);
    };
    // Each round consumes at least the operation byte, so the script ends.
    while (in.size > 0) {
        const uint8_t op = in.next() % 8;
        const std::string before = read_file(path);
        const std::optional<PendingText> pending_before = root->pending_text;
        const size_t depth_before = root->controller.undo_entries().size();
        switch (op) {
            case 0: {  // typed bytes
                // At most 11 bytes. `in.size` is bound by reference and read inside std::min,
                // after next() has taken its byte, so n cannot exceed what is left.
                const size_t n = std::min<size_t>(in.next() % 12, in.size);
                d.inject(mv_ui::TextInput{std::string(reinterpret_cast<const char*>(in.data), n)});
                in.data += n;
                in.size -= n;
                break;
            }
            case 1: d.press_key("enter"); break;
            case 2: d.press_key("tab"); break;
            case 3: d.press_key("escape"); break;
            // The paths repeat the ids given in the render closure, with "tfw:" for the field's
            // frame; renaming an element there means changing them here.
            case 4: d.click(in.next() % 2 ? "root/a/tfw:port" : "root/b/tfw:rate"); break;
            case 5: shown = !shown; break;
            case 6: {  // another program writes the file
                outside_port = in.wide(3);
                std::ofstream(path, std::ios::binary | std::ios::trunc)
                    << fmt::format("[consumers.vrchat]\ntype = \"vrchat\"\nport = {}\nrate_hz = 60.0\n", *outside_port);
                // The clock moves before the poll, since the watch looks only once a second and
                // would otherwise skip this write.
                now += std::chrono::seconds(1);
                root->controller.poll_file(*root->runtime);
                break;
            }
            case 7: d.press_key("ctrl-a"); break;
        }
        d.run_until_idle();
        d.frame();
        // An upper bound only: a step may add one undo entry, add none or leave fewer.
        check(root->controller.undo_entries().size() <= depth_before + 1);
        // Counts only a refusal that is new in this step, by its message or key; one still showing
        // from an earlier step proves nothing about this one.
        const bool refused = root->pending_text &&
                             (!pending_before || pending_before->message != root->pending_text->message ||
                              pending_before->key != root->pending_text->key);
        // Operation 6 rewrites the file itself, so a changed file says nothing about the refused
        // text there.
        if (refused && op != 6) check(read_file(path) == before);
        check(in_limits());
    }
    return 0;
}
