// test-labels: peer
// Typed texts and menu choices of the window over the real store and the
// real runtime: the demo provider feeds a `vrchat` consumer that sends to
// oscdump on loopback.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_gui/lists.hpp"
#include "mv_gui/module_choices.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

namespace fs = std::filesystem;
using mirava_testing::Child;
using mv_core::SettingKind;
using mv_formats::TomlValue;
using namespace std::chrono_literals;

const KeyPath kPort = {"consumers", "vrchat", "port"};
const KeyPath kRate = {"consumers", "vrchat", "rate_hz"};
const KeyPath kTargets = {"adjustments", "smile", "targets"};

// Named for `ctest -R gui_edits`.
class gui_edits : public ::testing::Test {
protected:
    // Ports come first because the configuration text needs the first one. Then the store is
    // loaded, its configuration starts the runtime, and both are handed to the root.
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "mirava-edits-peer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        first_port = mirava_testing::start_oscdump(first);
        second_port = mirava_testing::start_oscdump(second);
        ASSERT_TRUE(first_port && second_port) << "oscdump (liblo-tools) is needed";

        const fs::path path = dir / "mirava.toml";
        std::ofstream(path, std::ios::binary) << fmt::format(R"([providers.demo]
type = "demo"

[consumers.vrchat]
host = "127.0.0.1"
port = {}
rate_hz = 60.0

[consumers.spare]
type = "console"
enabled = false

[adjustments.smile]
targets = ["JawOpen"]
)",
                                                             first_port);
        auto store = ConfigStore::load(path, {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto registry = build_module_registry();
        auto config = store->current_config(*registry);
        ASSERT_TRUE(config.ok()) << mv_base::format_error_chain(config.error());
        auto started = Runtime::start(registry, config.release_value(), false);
        ASSERT_TRUE(started.ok()) << mv_base::format_error_chain(started.error());
        // The runtime is put in its final place before the root is built, because LiveRuntime is
        // given this very object.
        runtime.emplace(started.release_value());
        // Done after the runtime has started with this configuration and before the store is moved
        // into the root.
        store->mark_applied();
        root.emplace(std::make_unique<LiveRuntime>(*runtime), store.release_value(), [this] { ++repaints; });
    }
    void TearDown() override {
        // The root goes first because its LiveRuntime was built on the runtime that is stopped
        // next. The check on runtime covers a SetUp that gave up early.
        root.reset();
        if (runtime) std::move(*runtime).stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Stands in for a user who types into a field and confirms: a new text state is made the
    // active edit and then committed, so each call starts from a clean field.
    void type(TextEditTarget target, std::string_view typed) {
        auto state = app.new_view<mv_ui::TextState>();
        state->buffer.set_text(typed);
        root->text_edit = ActiveTextEdit{std::move(target), state->focus, state};
        repaints = 0;
        commit_text_edit(*root);
    }
    void port(std::string_view typed) { type({TextEditTarget::Setting{kPort, "Port", SettingKind::Integer{1, 65535}}}, typed); }
    // Opens the menu of the smile rule and picks one entry, as a click would.
    void choose(std::string value) {
        root->open_menu = MenuState{{MenuTarget::QuickTarget{"smile"}}, {}, "menu:add"};
        edit_rule_targets(*root, std::move(value));
    }

    const TomlValue* current(const KeyPath& key_path) const { return root->controller.store().get(key_path); }
    std::string status() const { return root->controller.status() ? root->controller.status()->text : ""; }
    // A missing or non-array value gives an empty list. The items must be strings, since each one
    // is dereferenced unchecked.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        if (const auto* v = current(kTargets); v && v->as_array())
            for (const auto& item : *v->as_array()) out.push_back(*item.as_string());
        return out;
    }
    static bool receives(Child& dump, std::chrono::milliseconds within = 5s) {
        // Lines that are already waiting are drained first. Otherwise a message sent before a
        // change could pass for one sent after it.
        while (dump.line(0ms)) {
        }
        return dump.line(within).has_value();
    }

    mv_ui::App app;
    fs::path dir;
    uint16_t first_port = 0, second_port = 0;
    std::optional<Child> first, second;
    std::optional<Runtime> runtime;
    // Declared after runtime, so it is destroyed before it even when TearDown does not reset it.
    std::optional<Root> root;
    int repaints = 0;
};

TEST_F(gui_edits, NumbersTypedIntoFields) {
    // Shows that messages reach the first port, so the later switch to the second is a real
    // change.
    ASSERT_TRUE(receives(*first));
    // Blanks around the number are trimmed. That the second oscdump receives something proves the
    // change reached the running consumer and not only the store.
    port(fmt::format("  {} ", second_port));
    EXPECT_EQ(*current(kPort)->as_integer(), second_port);
    EXPECT_TRUE(receives(*second));

    // A blank inside the number is refused. The typed text stays pending under its dotted key, and
    // the stored port does not change.
    port("4 2");
    EXPECT_EQ(root->pending_text->key, "consumers.vrchat.port");
    EXPECT_EQ(status(), "\u201c4 2\u201d is not a whole number. The old value is kept.");
    EXPECT_TRUE(root->controller.status()->error);
    EXPECT_EQ(*current(kPort)->as_integer(), second_port);

    // A whole number out of range is no error: 5000000 is clamped to the upper limit 65535, and
    // the commit clears the pending text left by the refusal.
    port("5000000");
    EXPECT_EQ(*current(kPort)->as_integer(), 65535);
    EXPECT_EQ(status(), "Changed port");
    EXPECT_FALSE(root->pending_text);

    const TextEditTarget rate{TextEditTarget::Setting{kRate, "Max send rate (Hz)", SettingKind::Float{1, 240, 1}}};
    // Exponents are accepted: 1e3 is 1000, clamped to 240. Infinity is refused rather than
    // clamped, so the 240 stays.
    type(rate, "1e3");
    EXPECT_EQ(*current(kRate)->as_float(), 240.0);
    type(rate, "inf");
    EXPECT_EQ(status(), "\u201cinf\u201d is not a number. The old value is kept.");
    EXPECT_EQ(*current(kRate)->as_float(), 240.0);
}

TEST_F(gui_edits, NamesTargetsAndPairingCodes) {
    const TextEditTarget rename{TextEditTarget::RenameInstance{"spare", mv_core::SectionKind::Consumer}};
    root->rename.renaming = "spare";
    // A refusal is said under the rename box (the pending text), not in the status line.
    type(rename, "cam 2");
    ASSERT_TRUE(root->pending_text);
    EXPECT_EQ(root->pending_text->message, "Names can have letters, digits, - and _");
    // The characters are fine but another consumer has the name. The typed text and the open
    // rename box both remain, so the user can correct it.
    type(rename, "vrchat");
    EXPECT_EQ(root->pending_text->message, "vrchat is taken");
    EXPECT_NE(status(), "vrchat is taken");
    EXPECT_EQ(root->rename.rename_text, "vrchat");
    EXPECT_TRUE(root->rename.renaming);
    // Upper case, digits, hyphen and underscore are all allowed. The selection follows the section
    // to its new name.
    type(rename, "cam-2_B");
    EXPECT_TRUE(current({"consumers", "cam-2_B"}));
    EXPECT_EQ(root->selection, Selection::instance(mv_core::SectionKind::Consumer, "cam-2_B"));

    // Empty pieces between and after the commas are dropped, so three commas still give two
    // targets.
    type({TextEditTarget::RuleTargets{"smile"}}, "JawOpen, , @jaw,");
    EXPECT_EQ(targets(), (std::vector<std::string>{"JawOpen", "@jaw"}));
    // Choosing a target toggles it. jawopen matches JawOpen without regard to case and removes it,
    // while MouthX is not in the list and is appended.
    choose("jawopen");
    EXPECT_EQ(targets(), (std::vector<std::string>{"@jaw"}));
    choose("MouthX");
    EXPECT_EQ(targets(), (std::vector<std::string>{"@jaw", "MouthX"}));

    // Six digits remain once the space is ignored, so the code passes the length check and is
    // refused later because demo has no such setting. Five digits stop at the length check.
    type({TextEditTarget::PairingCode{"demo"}}, "123 456");
    EXPECT_EQ(status(), "Pairing code not sent: demo (demo) has no 'pair_code' setting");
    type({TextEditTarget::PairingCode{"demo"}}, "12345");
    EXPECT_EQ(status(), "The pairing code has 6 digits");
}

TEST_F(gui_edits, ConsumerChoicesOverTheRealRegistry) {
    const auto groups = module_choice_rows(root->runtime->registry(), mv_core::SectionKind::Consumer);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].label, "Console");
    EXPECT_EQ(groups[1].label, "VRChat");
    ASSERT_EQ(groups[1].kinds.size(), 2u);
    // Equal weights are allowed; only a falling order would fail.
    EXPECT_LE(groups[1].kinds[0].sort_weight, groups[1].kinds[1].sort_weight);
    for (const auto& kind : groups[1].kinds) fmt::print("VRChat: {} ({})\n", kind.id, kind.display_name);
}

}  // namespace
}  // namespace mv_gui
