// test-labels: peer
// The controller over the real runtime: the demo provider feeds a `vrchat`
// consumer that sends to oscdump on loopback, and the configuration is a
// commented `mirava.toml` in a temporary folder.
#include "mv_gui/controller.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"

namespace mv_gui {

using namespace mv_runtime;
namespace {

namespace fs = std::filesystem;
using mirava_testing::Child;
using mirava_testing::read_file;
using mv_formats::TomlValue;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Two dumps listen on ports of their own, so a test can tell where the messages go by which one
// prints. The controller's clock moves only in the tests, while the runtime and the waits on the
// dumps run in real time.
class ControllerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mirava-ctl-peer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / "mirava.toml";
        first_port = mirava_testing::start_oscdump(first);
        second_port = mirava_testing::start_oscdump(second);
        // A port of 0 means that the dump did not start, and the test stops here.
        ASSERT_TRUE(first_port && second_port) << "oscdump (liblo-tools) is needed";
    }
    void TearDown() override {
        // The order matters: the controller goes first, then live, which was built over the
        // runtime, and the runtime is stopped last. It may be empty when set-up or start() failed
        // early, hence the check.
        controller.reset();
        live.reset();
        if (runtime) std::move(*runtime).stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The rate is passed as text so that it lands in the file exactly as given: "60.0" keeps its
    // decimal point and reads back as a float.
    std::string config_text(uint16_t port, const char* rate = "60.0") const {
        return fmt::format(R"(# mirava settings, written by hand
[providers.demo]
type = "demo"  # the synthetic face

[consumers.vrchat]
host = "127.0.0.1"
port = {}  # where VRChat listens
rate_hz = {}
)",
                           port, rate);
    }

    // The runtime starts with the config the store yields, overrides included, so store and
    // runtime agree before the first edit. Sending begins at the first dump's port.
    void start(RunOverrides overrides = {}) {
        std::ofstream(path, std::ios::binary) << config_text(first_port);
        auto store = ConfigStore::load(path, std::move(overrides));
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto registry = build_module_registry();
        auto config = store->current_config(*registry);
        ASSERT_TRUE(config.ok()) << mv_base::format_error_chain(config.error());
        auto started = Runtime::start(registry, config.release_value(), false);
        ASSERT_TRUE(started.ok()) << mv_base::format_error_chain(started.error());
        runtime.emplace(started.release_value());
        // The store is marked only once the runtime runs its config, and before it moves into the
        // controller.
        store->mark_applied();
        live.emplace(*runtime);
        controller.emplace(store.release_value(), [this] { return now; });
    }

    // Whether the dump prints a message within the time; what it printed
    // before is passed over first.
    static bool receives(Child& dump, std::chrono::milliseconds within = 5s) {
        // Lines printed earlier would otherwise count as an answer to the change under test. The
        // loop ends as soon as none is waiting.
        while (dump.line(0ms)) {
        }
        return dump.line(within).has_value();
    }
    static bool quiet(Child& dump) {
        // A frame may still be on its way from before the change.
        while (dump.line(200ms)) {
        }
        // The loop above ends at the first gap of 200 ms. Only after that must another 600 ms pass
        // without a line.
        return !dump.line(600ms).has_value();
    }

    // Another program rewrites the file.
    void rewrite(const std::string& text) {
        // The path and the text travel as the shell's $0 and $1, not inside the script, so quotes,
        // newlines and the # signs in the config reach the file untouched. printf '%s' adds no
        // newline.
        Child writer({"sh", "-c", "printf '%s' \"$1\" > \"$0\"", path.string(), text});
        ASSERT_EQ(writer.wait(), 0);
        // poll_file compares modification times, so each rewrite gets one of its own. The growing
        // counter keeps two rewrites in quick succession apart even where the file system keeps
        // coarse times.
        fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++outside_writes));
    }

    void tick() {
        // poll_file returns early when less than a second has passed since its last check, so a
        // smaller step could skip the file.
        now += 1s;
        controller->poll_file(*live);
    }

    // The value keeps the type it was written with: 60.0 is a float, while an override such as
    // rate_hz=30 can be an integer. Both are accepted.
    double running_rate() const {
        const auto& settings = runtime->config().consumers.at("vrchat").settings;
        const TomlValue& rate = settings.at("rate_hz");
        return rate.as_float() ? *rate.as_float() : static_cast<double>(*rate.as_integer());
    }

    fs::path dir, path;
    uint16_t first_port = 0, second_port = 0;
    std::optional<Child> first, second;
    std::optional<Runtime> runtime;
    std::optional<LiveRuntime> live;
    std::optional<Controller> controller;
    // The controller reads this through the function given to it in start(), so a change here is
    // seen at its next call.
    SteadyTime now{1h};
    int outside_writes = 0;
};

// Follows one edit through status, network and file, and then back again.
TEST_F(ControllerPeer, ChangedPortMovesTheSendingAndUndoMovesItBack) {
    start();
    ASSERT_TRUE(receives(*first));

    controller->set_setting(*live, "Changed port", {"consumers", "vrchat", "port"}, int64_t{second_port});
    ASSERT_TRUE(controller->status());
    EXPECT_EQ(controller->status()->text, "Changed port");
    EXPECT_EQ(controller->status()->detail, std::optional<std::string>("Restarted VRChat (OSC)"));
    EXPECT_TRUE(controller->status()->undoable);
    EXPECT_TRUE(receives(*second));
    // Messages at the second dump do not prove that the first stopped getting them, so both are
    // checked.
    EXPECT_TRUE(quiet(*first));

    const std::string saved = read_file(path);
    EXPECT_THAT(saved, HasSubstr("# where VRChat listens"));
    EXPECT_THAT(saved, HasSubstr("# the synthetic face"));
    // A separate TOML reader has to agree on the saved file, not just the project's own. Sorted
    // keys make the output one fixed line, in which only the port differs from the starting
    // config. The braces in the expected text are doubled because fmt would take single ones for
    // fields.
    Child python({"/usr/bin/python3", "-c",
                  "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')), sort_keys=True))",
                  path.string()});
    EXPECT_EQ(python.line(10s), fmt::format(R"({{"consumers": {{"vrchat": {{"host": "127.0.0.1", "port": {}, )"
                                            R"("rate_hz": 60.0}}}}, "providers": {{"demo": {{"type": "demo"}}}}}})",
                                            second_port));

    // The label's first letter is lowered inside the status text. The port goes back to its old
    // value with its comment still on the line.
    controller->undo(*live);
    EXPECT_EQ(controller->status()->text, "Undone: changed port");
    EXPECT_TRUE(receives(*first));
    EXPECT_THAT(read_file(path), HasSubstr(fmt::format("port = {}  # where VRChat listens", first_port)));
}

// The string "yes" is refused where true or false is expected. The edit then waits as pending: the
// file keeps its bytes and the old config goes on running until discard_change copies the file's
// values back.
TEST_F(ControllerPeer, ARefusedEditTouchesNothingAndDiscardTakesItBack) {
    start();
    const std::string before = read_file(path);
    controller->set_setting(*live, "Turned VRChat (OSC) on", {"consumers", "vrchat", "enabled"}, "yes");
    EXPECT_EQ(controller->status()->text, "Not applied yet: consumers.vrchat.enabled: expected true or false");
    EXPECT_TRUE(controller->status()->error);
    EXPECT_TRUE(controller->status()->undoable);
    EXPECT_TRUE(controller->change_pending());
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(receives(*first)) << "sending goes on";

    controller->discard_change(*live);
    EXPECT_EQ(controller->status()->text, "Discarded the change");
    EXPECT_FALSE(controller->change_pending());
}

// Three rates are in play: 60.0 in the file, 30 from the override and 45.0 from the edit. The
// override wins over the file at the start.
TEST_F(ControllerPeer, ASetValueIsDroppedByAnEditAndComesBackWithUndoOrDiscard) {
    start(RunOverrides{{"consumers.vrchat.rate_hz=30"}, false});
    EXPECT_EQ(running_rate(), 30.0);
    controller->set_setting(*live, "Changed rate", {"consumers", "vrchat", "rate_hz"}, 45.0);
    EXPECT_EQ(running_rate(), 45.0);
    // An edit has to remove the override for its key, because one left in place would keep winning
    // over the new value.
    EXPECT_TRUE(controller->store().overrides.entries.empty());
    // The undo entry carries the overrides from before the edit as well as the values, so the rate
    // returns to 30 and not to the file's 60.0.
    controller->undo(*live);
    EXPECT_EQ(running_rate(), 30.0);

    controller->set_setting(*live, "Changed rate", {"consumers", "vrchat", "rate_hz"}, "fast");
    ASSERT_TRUE(controller->status()->error);
    // This edit was refused, so no undo is used. The override comes back from the controller's
    // copy of those last in force.
    controller->discard_change(*live);
    EXPECT_EQ(controller->store().overrides.entries, std::vector<std::string>{"consumers.vrchat.rate_hz=30"});
    EXPECT_EQ(running_rate(), 30.0);
    EXPECT_THAT(read_file(path), HasSubstr("rate_hz = 60.0")) << "a --set value never reaches the file";
}

// Takes the same outside write down three paths: loaded at once when nothing is unsaved, loaded on
// request with reload_file, and overruled with keep_mine.
TEST_F(ControllerPeer, AnotherProgramsWriteIsLoadedOrRaisedAsAConflict) {
    start();
    rewrite(config_text(first_port, "20.0"));
    tick();
    EXPECT_EQ(controller->status()->text, "Reloaded the config file");
    EXPECT_EQ(running_rate(), 20.0);

    // The refused value leaves the edit unsaved, so the next poll raises a conflict and does not
    // load the 25.0.
    controller->set_setting(*live, "Turned VRChat (OSC) on", {"consumers", "vrchat", "enabled"}, "yes");
    rewrite(config_text(first_port, "25.0"));
    tick();
    EXPECT_TRUE(controller->conflict());
    EXPECT_EQ(running_rate(), 20.0) << "nothing is loaded over an unsaved edit";
    controller->reload_file(*live);
    EXPECT_FALSE(controller->conflict());
    EXPECT_EQ(controller->status()->text, "Reloaded the config file");
    EXPECT_EQ(running_rate(), 25.0);

    controller->set_setting(*live, "Turned VRChat (OSC) on", {"consumers", "vrchat", "enabled"}, "yes");
    rewrite(config_text(first_port, "35.0"));
    tick();
    ASSERT_TRUE(controller->conflict());
    // keep_mine only accepts the file's new time here. The edit does not run yet, so nothing is
    // written until the corrected value below is applied.
    controller->keep_mine();
    controller->set_setting(*live, "Turned VRChat (OSC) on", {"consumers", "vrchat", "enabled"}, true);
    EXPECT_FALSE(controller->status()->error);
    // The save comes from the controller's own values, last loaded with 25.0, so the 35.0 written
    // outside is gone.
    EXPECT_THAT(read_file(path), HasSubstr("rate_hz = 25.0"));
    EXPECT_THAT(read_file(path), HasSubstr("enabled = true"));
    EXPECT_EQ(running_rate(), 25.0);
}

TEST_F(ControllerPeer, SavingAndReadingFailuresAreShownAndNothingIsLeftPending) {
    start();
    // A directory with this name blocks the save, while mirava.toml itself stays readable.
    fs::create_directory(dir / "mirava.toml.tmp");
    controller->set_setting(*live, "Changed port", {"consumers", "vrchat", "port"}, int64_t{second_port});
    EXPECT_EQ(controller->status()->text, "Changed port");
    ASSERT_TRUE(controller->status()->detail);
    EXPECT_THAT(*controller->status()->detail, StartsWith("Saving failed: writing "));
    // The edit already runs, so it is not pending even though the file still has the old port.
    EXPECT_FALSE(controller->change_pending());
    EXPECT_TRUE(receives(*second));

    fs::remove(dir / "mirava.toml.tmp");
    // The failed save left the first port in the file, and discarding goes back to the file's
    // values. That moves the sending back as well.
    controller->discard_change(*live);
    EXPECT_TRUE(receives(*first));
    fs::remove(path);
    // A failed reload leaves the store's known time as it was, so the file still counts as changed
    // and each later second tries again.
    for (int second_tick = 0; second_tick < 3; ++second_tick) {
        tick();
        ASSERT_TRUE(controller->status());
        EXPECT_THAT(controller->status()->text, StartsWith("Reading the config file: reading "));
        // The text is the same on each round, so only the time can show that a new status was set.
        EXPECT_EQ(controller->status()->time, now) << "the status is renewed every second";
    }
    EXPECT_TRUE(receives(*first)) << "the settings in force stay";
}

TEST_F(ControllerPeer, PairingCodesAndTheUndoLimit) {
    start();
    EXPECT_EQ(controller->send_pairing_code(*live, "demo", "123456"),
              std::optional<std::string>("demo (demo) has no 'pair_code' setting"));
    EXPECT_EQ(controller->status()->text, "Pairing code not sent: demo (demo) has no 'pair_code' setting");
    EXPECT_EQ(controller->send_pairing_code(*live, "nobody", "123456"),
              std::optional<std::string>("no provider 'nobody' is running"));

    // The 51 edits set the rate to 61.0 up to 111.0, one undo step each. Only 50 steps are kept,
    // so the oldest, which led back to 60.0, is dropped and the 50 undos end at 61.0.
    for (int i = 1; i <= 51; ++i)
        controller->set_setting(*live, "Changed rate", {"consumers", "vrchat", "rate_hz"}, 60.0 + i);
    for (int i = 1; i <= 50; ++i) controller->undo(*live);
    EXPECT_EQ(running_rate(), 61.0);
    const SteadyTime last = controller->status()->time;
    // The clock moves on first, so that a status set by the extra undo would carry a later time.
    // With no step left, undo returns before it touches anything.
    now += 1s;
    controller->undo(*live);
    EXPECT_EQ(controller->status()->time, last) << "the 51st undo finds nothing to do";
    EXPECT_EQ(running_rate(), 61.0);
}

}  // namespace
}  // namespace mv_gui
