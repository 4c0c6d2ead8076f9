// test-labels: peer
// The tuner over the real store and runtime: the demo provider feeds a
// `vrchat` consumer that sends to oscdump on loopback, so a slider drag is
// seen on the wire before anything is written to the commented file.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_gui/root_view.hpp"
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
using namespace std::chrono_literals;

// Walks the channels by index until the name matches. A name that no channel has ends the walk at
// the first empty index and gives pupil dilation, so spell names exactly.
mv_core::AdjustChannel channel(std::string_view name) {
    for (size_t i = 0;; ++i) {
        auto c = mv_core::AdjustChannel::at(i);
        if (!c || mv_core::channel_name(*c) == name) return c.value_or(mv_core::AdjustChannel::pupil_dilation());
    }
}

class root_view_peer : public ::testing::Test {
protected:
    void open(std::string_view rules) {
        // mkdtemp writes the unique suffix into the string itself, so the pattern has to be a
        // writable string and is only usable as a path after the call.
        std::string pattern = (fs::temp_directory_path() / "mirava-root-peer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // oscdump starts first because its port goes into the configuration text below.
        const uint16_t port = mirava_testing::start_oscdump(dump);
        ASSERT_TRUE(port) << "oscdump (liblo-tools) is needed";

        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // load that follows reads the whole file. The `#` lines are there for a test to find again
        // after a save.
        std::ofstream(dir / "mirava.toml", std::ios::binary) << fmt::format(R"(# Tracking from the demo to VRChat.
[providers.demo]
type = "demo"

# Sends to oscdump.
[consumers.vrchat]
host = "127.0.0.1"
port = {}
rate_hz = 60.0
{})",
                                                                         port, rules);
        auto store = ConfigStore::load(dir / "mirava.toml", {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto registry = build_module_registry();
        auto config = store->current_config(*registry);
        ASSERT_TRUE(config.ok()) << mv_base::format_error_chain(config.error());
        auto started = Runtime::start(registry, config.release_value(), false);
        ASSERT_TRUE(started.ok()) << mv_base::format_error_chain(started.error());
        runtime.emplace(started.release_value());
        // The runtime was started from this very configuration, so nothing is pending when the
        // view takes the store over.
        store->mark_applied();
        root = app.new_view<Root>(app, std::make_unique<LiveRuntime>(*runtime), store.release_value(),
                                  RootStart{false, dir / "view.toml", {}, {}});
    }
    void TearDown() override {
        // The view goes before the runtime it works on is stopped. The two checks below cover an
        // `open` that ended early, with no runtime or no directory yet.
        root.reset();
        if (runtime) std::move(*runtime).stop();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    Root& r() { return root->get(); }
    std::string file() const {
        std::ifstream in(dir / "mirava.toml", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string status() { return r().controller.status() ? r().controller.status()->text : ""; }

    // Whether a JawOpen value that passes `test` arrives within five seconds.
    bool jaw_open_seen(const std::function<bool(double)>& test) {
        // Each wait for a line is at most 200 ms, so silence on the wire cannot block past the
        // deadline by more than that.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = dump->line(200ms);
            if (!line) continue;
            const auto at = line->find("/JawOpen f ");
            if (at == std::string::npos) continue;
            // 11 is the length of "/JawOpen f ", so the number is parsed from just behind the type
            // tag.
            if (test(std::strtod(line->c_str() + at + 11, nullptr))) return true;
        }
        return false;
    }

    mv_ui::App app;
    fs::path dir;
    std::optional<Child> dump;
    std::optional<Runtime> runtime;
    std::optional<mv_ui::View<Root>> root;
};

TEST_F(root_view_peer, ADragIsLiveOnTheWireAndOneSavedStepOnRelease) {
    open("");
    ASSERT_TRUE(jaw_open_seen([](double v) { return v > 0.01; })) << "the demo moves JawOpen";

    r().open_tuner(channel("JawOpen"), BothSidesChoice::Auto);
    EXPECT_EQ(r().tuner.multiplier, 1.0);
    EXPECT_EQ(r().tuner.bias, 0.0);
    EXPECT_EQ(r().tuner.range, RangeMode::Fixed);
    EXPECT_FALSE(r().tuner.both_sides);

    const std::string before = file();
    // The drag is set up by hand as a press on the slider would leave it: the field, the state
    // before the drag, and the start value 1.0.
    r().sliders.drag = DragEdit{{AdjustField::Kind::TunerMultiplier, {}}, r().controller.snapshot(), {}, {}, 1.0, 0.0f};
    for (int i = 1; i <= 20; ++i) {
        // Runs 0.95, 0.90 and on down to 0.05. The last step is a literal 0.0, so that the output
        // is exactly zero and can be compared with `==` below.
        r().sliders.drag->value = i == 20 ? 0.0 : 1.0 - i * 0.05;
        r().set_adjustment_value(r().sliders.drag->field, r().sliders.drag->value, ValueChange::Preview);
    }
    // Values sent before the last preview may still be on their way: wait for
    // a run of zeros.
    int zeros = 0;
    // Any other value sets the count back to 0, so only five zeros in a row pass.
    EXPECT_TRUE(jaw_open_seen([&](double v) { return (zeros = v == 0.0 ? zeros + 1 : 0) >= 5; }));
    EXPECT_EQ(file(), before);

    r().finish_slider_drag();
    const std::string after = file();
    EXPECT_NE(after.find("[adjustments.JawOpen]"), std::string::npos) << after;
    EXPECT_NE(after.find("multiplier = 0.0"), std::string::npos) << after;
    // The save edits the file in place: a comment far from the new rule is still there.
    EXPECT_NE(after.find("# Sends to oscdump."), std::string::npos) << after;
    EXPECT_EQ(status(), "Adjusted JawOpen");
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);

    // Undo needs the view's context, hence the call through the application. With no rule left the
    // multiplier is 1.0 again and JawOpen moves on the wire.
    app.update(*root, [](Root& view, mv_ui::Context<Root>& cx) { undo_action(view, cx); });
    EXPECT_EQ(status(), "Undone: adjusted JawOpen");
    EXPECT_EQ(r().tuner.multiplier, 1.0);
    EXPECT_TRUE(jaw_open_seen([](double v) { return v > 0.01; }));
}

TEST_F(root_view_peer, BothSidesOffWritesTheOneSideRuleInOneStep) {
    open(R"(
[adjustments.EyeOpenness]
targets = ["EyeOpennessLeft", "EyeOpennessRight"]
multiplier = 1.25
)");
    r().open_tuner(channel("EyeOpennessLeft"), BothSidesChoice::Auto);
    // Auto follows the running rule: it targets both eyes, so both sides is on, whereas JawOpen
    // without a rule opened with it off.
    EXPECT_TRUE(r().tuner.both_sides);
    EXPECT_EQ(r().tuner.multiplier, 1.25);

    r().tuner.both_sides = false;
    r().save_tuner_rule();
    const std::string after = file();
    EXPECT_NE(after.find("[adjustments.EyeOpennessLeft]"), std::string::npos) << after;
    // The closing bracket matters: without it the search would also hit the new EyeOpennessLeft
    // heading.
    EXPECT_EQ(after.find("[adjustments.EyeOpenness]"), std::string::npos) << after;
    EXPECT_EQ(status(), "Adjusted EyeOpennessLeft");
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(runtime->config().rules.count("EyeOpennessLeft"), 1u);
}

}  // namespace
}  // namespace mv_gui
