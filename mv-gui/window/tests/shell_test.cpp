// test-labels: unit tsan
// The window application's life over a headless stand-in of the framework:
// start-up order, opening, hiding and closing the main window, the commands
// of the notification-area icon and the stop watcher, and the one quit path.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "../../state/tests/root_fixture.hpp"
#include "mv_gui/headless_root_window.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/shell.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/error.hpp"
#include "mv_platform/recording_tray.hpp"
#include "mv_providers/engines/inference_thread.hpp"
#include "mv_ui/driver.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a later search for text in it fails
// its check instead of throwing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The test's runtime as the root view holds it: the quit path takes it out
// and drops it, and the test still reads what happened to it.
class BorrowedRuntime final : public RuntimeControl {
public:
    // Only a reference is kept, so the FakeRuntime must outlive the root view that owns this
    // wrapper. TearDown keeps to that by releasing `root` and `host` before `owned_runtime`.
    explicit BorrowedRuntime(FakeRuntime& runtime) : m_runtime(runtime) {}
    mv_base::Result<ApplyReport> apply(Config config) override { return m_runtime.apply(std::move(config)); }
    mv_base::Result<ApplyReport> apply_provider_override(ConfigStore& store, std::string_view instance,
                                                         std::string_view key, mv_formats::TomlValue value) override {
        return m_runtime.apply_provider_override(store, instance, key, std::move(value));
    }
    const mv_core::ModuleRegistry& registry() const override { return m_runtime.registry(); }
    const Config& config() const override { return m_runtime.config(); }
    const mv_base::Watch<mv_core::TrackingSnapshot>& snapshot_watch() const override {
        return m_runtime.snapshot_watch();
    }
    const mv_core::GrayFrameWatch& camera_watch() const override { return m_runtime.camera_watch(); }
    const mv_base::CancelToken& stop_token() const override { return m_runtime.stop_token(); }
    ModuleStates module_states() const override { return m_runtime.module_states(); }
    std::optional<ProviderStatusEntry> provider_statuses(std::string_view name) const override {
        return m_runtime.provider_statuses(name);
    }
    void stop() override { m_runtime.stop(); }

private:
    FakeRuntime& m_runtime;
};

// The framework's application without a display: each window is a headless
// driver; quit runs the callbacks once, in order.
class FakeHost final : public WindowHost {
public:
    // `surface` is built over `*driver`, so it is declared second: members are destroyed in
    // reverse order and the surface goes while its driver still exists.
    struct FakeWindow {
        std::unique_ptr<mv_ui::HeadlessDriver> driver;
        std::unique_ptr<HeadlessRootWindow> surface;
        ShouldClose should_close;
        MainWindowOptions options;
    };

    explicit FakeHost(std::vector<std::string>& log) : m_log(log) {}

    mv_ui::App& app() override { return m_app; }
    mv_ui::UiExecutor& ui() override { return m_ui; }
    mv_ui::BackgroundExecutor& pool() override { return m_pool; }

    mv_base::Result<WindowId> open_window(const MainWindowOptions& options, RenderFn render,
                                          ShouldClose should_close) override {
        // The failure comes before the log entry and the id, so a refused window leaves no trace
        // in `log`, `windows` or `m_next`.
        if (fail_open) return mv_base::Error::message("opening the window: no display: none in this test");
        m_log.push_back("open window");
        // Ids count up from 1 and are not reused, which lets a test tell a reopened window from
        // the first one by its id alone.
        const WindowId id = ++m_next;
        auto driver = std::make_unique<mv_ui::HeadlessDriver>(
            m_app, mv_ui::Size{float(options.width), float(options.height)});
        auto surface = std::make_unique<HeadlessRootWindow>(*driver);
        // The lambda holds a plain pointer to the surface. It stays valid when the unique_ptr is
        // moved into `windows` below, since the move changes the owner and not the object's
        // address.
        driver->set_root([surface = surface.get(), render = std::move(render)](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            return render(*surface, cx);
        });
        windows[id] = FakeWindow{std::move(driver), std::move(surface), std::move(should_close), options};
        return id;
    }
    mv_base::Result<void> activate(WindowId window) override {
        if (!windows.contains(window)) return mv_base::Error::message("window not found");
        ++activations;
        return {};
    }
    void activate_application() override { ++app_activations; }
    mv_ui::Dispatcher* dispatcher(WindowId window) override {
        auto found = windows.find(window);
        return found == windows.end() ? nullptr : &found->second.driver->dispatcher();
    }
    void set_reduced_motion(bool reduced) override { reduced_motion = reduced; }
    // The flag is set before the callbacks run, so a quit() made from inside one returns at once.
    // "quit" is logged first too, which is why "remove icon" follows it in the expected logs.
    void quit() override {
        if (quitting) return;
        quitting = true;
        m_log.push_back("quit");
        for (auto& callback : m_quit_callbacks) callback();
    }
    void on_quit(std::function<void()> callback) override { m_quit_callbacks.push_back(std::move(callback)); }

    // The window system's close button; the window goes when the shell agrees.
    bool close(WindowId window) {
        // The shell is asked while the window is still in the map, and the entry is erased only on
        // a yes. When the shell answers by quitting instead, the window stays listed and close()
        // returns false.
        const bool agreed = windows.at(window).should_close();
        if (agreed) windows.erase(window);
        return agreed;
    }
    mv_ui::HeadlessDriver& only_window() {
        EXPECT_EQ(windows.size(), 1u);
        return *windows.begin()->second.driver;
    }

    // Runs the UI thread's tasks until `done`, or about five seconds.
    template <class Pred>
    bool pump(Pred done) {
        // Each of the 500 turns waits at most 10 ms for a wake-up, then runs what is pending. The
        // clock in `now` stands still here, so this suits work posted from other threads; timers
        // need advance().
        for (int i = 0; i < 500 && !done(); ++i) {
            m_waker->wait(10ms);
            m_ui.run_pending();
        }
        // Asked once more after the loop, so a result that arrived in the last turn still counts.
        return done();
    }
    // Moves the clock the UI executor reads and then runs what has come due, so timer tests take
    // no real time.
    void advance(std::chrono::nanoseconds by) {
        now += by;
        m_ui.run_pending();
    }
    void shut_down() {
        m_pool.shutdown();
        m_ui.shutdown();
    }

    std::map<WindowId, FakeWindow> windows;
    bool fail_open = false;
    bool quitting = false;
    bool reduced_motion = false;
    int activations = 0;
    int app_activations = 0;
    mv_ui::Instant now{std::chrono::seconds(100)};

private:
    std::vector<std::string>& m_log;
    mv_ui::App m_app;
    std::shared_ptr<mv_ui::CondvarWaker> m_waker = std::make_shared<mv_ui::CondvarWaker>();
    // The executor uses `m_waker` and reads `now` through `this`; both are declared earlier, so
    // they are already initialised when this member is built.
    mv_ui::UiExecutor m_ui{m_waker, [this] { return now; }};
    mv_ui::BackgroundExecutor m_pool{2, "shell-test"};
    std::vector<std::function<void()>> m_quit_callbacks;
    WindowId m_next = 0;
};

class shell : public ::testing::Test {
protected:
    // Table-driven tests also call this by hand after TearDown() to get a fresh fixture for each
    // case. State that outlives one round, such as `log` and the process-wide `preview_paused`, is
    // therefore reset here explicitly.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-shell-XXXXXX").string();
        // mkdtemp writes the generated name over the X characters in place, so it needs the
        // string's own mutable buffer, and `dir` is taken from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        mv_providers::preview_paused = false;
        log.clear();
        host = std::make_unique<FakeHost>(log);
    }
    // The order follows who refers to whom: the executors stop first, then the watcher thread is
    // joined, then the root view goes before the host that holds its App. The icon outlives the
    // host because the tray callbacks reach it through the fixture, and the runtime goes last
    // because BorrowedRuntime points at it.
    void TearDown() override {
        host->shut_down();
        if (watcher.joinable()) {
            // The watcher thread waits for the stop token, so a test that never quit has to cancel
            // it here or the join would block.
            if (runtime) runtime->stop_requested.cancel();
            watcher.join();
        }
        root.reset();
        host.reset();
        icon.reset();
        icon_sender = {};
        owned_runtime.reset();
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the fixture.
        std::filesystem::remove_all(dir, ec);
        mv_providers::preview_paused = false;
    }

    // Describes one start. The setters return a reference to allow chaining, also on a temporary,
    // because start() takes its own copy before that temporary ends.
    struct Options {
        GuiStart flags;
        bool icon = true;          // something shows the icon
        bool watcher = true;       // "ui-cancel" can start
        bool transparency = true;  // the desktop allows it
        std::string view_toml;     // an earlier run's view settings

        Options& in_tray() { flags.start_in_tray = true; return *this; }
        Options& settings() { flags.open_settings = true; return *this; }
        Options& dumping(bool on) { flags.frames_dumped = on; return *this; }
        Options& with_icon(bool on) { icon = on; return *this; }
        Options& no_watcher() { watcher = false; return *this; }
        Options& opaque() { transparency = false; return *this; }
        // `true` leaves the text empty, so start() writes no view file and the shell falls back on
        // its default, which is to keep running. Only `false` needs an earlier run's file.
        Options& keep_running(bool on) { view_toml = on ? "" : "close_to_tray = false\n"; return *this; }
    };

    void start() { start(Options()); }
    // Writes the config, loads it into a store, starts the fake runtime from that store and passes
    // both to gui_startup with recording hooks. Each hook adds a line to `log`, so a test can
    // check the order in which the shell called them.
    void start(Options options, std::string_view config = kRootConfig) {
        const auto path = dir / "mirava.toml";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << config;
        // Written before gui_startup, which is given this path, and skipped when empty so that a
        // test can tell whether the shell itself created the file.
        if (!options.view_toml.empty()) std::ofstream(view_path(), std::ios::binary) << options.view_toml;
        auto store = ConfigStore::load(path, {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        owned_runtime = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(owned_runtime->start_from(*store));
        // The plain pointer lets tests read stops and config after the quit path has dropped the
        // wrapper; ownership stays with the fixture.
        runtime = owned_runtime.get();
        auto fake = std::make_unique<BorrowedRuntime>(*runtime);

        auto recording = std::make_unique<mv_platform::RecordingTray>(
            mv_platform::TrayInstall{options.icon, options.icon});
        // Taken before the move below, because the TrayIcon then owns the recording tray. It is
        // valid for as long as `icon` lives.
        host_tray = recording.get();
        icon = std::make_unique<mv_platform::TrayIcon>(std::move(recording));
        TrayAccess tray;
        tray.install = [this](TrayCommandSender sender) {
            log.push_back("install icon");
            // A copy is kept before the sender moves on to the icon, so a test can send raw
            // command values without going through a menu click.
            icon_sender = sender;
            return icon->install(std::move(sender));
        };
        tray.show_note = [this] { icon->show_still_running_note(); };
        tray.remove = [this] {
            // Logged whenever the shell calls the hook. host_tray->removals() is the recording
            // tray's own count, and the close test expects it to stay 0 when no icon was
            // installed.
            log.push_back("remove icon");
            icon->remove();
        };
        tray.set_keep_running = [this](bool on) {
            log.push_back(on ? "keep running on" : "keep running off");
            icon->set_keep_running(on);
        };
        DesktopReads desktop;
        desktop.reduced_motion = [this] {
            log.push_back("read motion");
            // True differs from FakeHost's initial `reduced_motion`, so the start-up test can see
            // that the value was passed on.
            return true;
        };
        // `options` is captured by value, because a reference to start()'s parameter would dangle
        // if the hook were called after start() returns.
        desktop.transparency_enabled = [this, options] {
            log.push_back("read transparency");
            return options.transparency;
        };
        desktop.view_settings = view_path();
        const StopWatcherStart start_watcher = [this, options](mv_base::CancelToken token, TrayCommandSender sender) {
            // Logged before the refusal below, so the attempt shows up even when the watcher
            // cannot start.
            log.push_back("start ui-cancel");
            if (!options.watcher) return false;
            // `mutable` lets the thread's lambda move the sender out of its own capture. The
            // thread is stored in the fixture, so TearDown can join it.
            watcher = std::thread([token, sender = std::move(sender)]() mutable { run_ui_cancel(token, std::move(sender)); });
            return true;
        };
        auto started = gui_startup(*host, std::move(fake), store.release_value(), options.flags, desktop, tray,
                                   start_watcher);
        ASSERT_TRUE(started.ok()) << mv_base::format_error_chain(started.error());
        root = *started;
    }

    std::filesystem::path view_path() const { return dir / "view.toml"; }
    Shell& the_shell() { return *host->app().global<Shell>(); }
    Root& r() { return root->get(); }
    std::string file() { return read_file(dir / "mirava.toml"); }

    std::vector<std::string> log;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<FakeRuntime> owned_runtime;
    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    mv_platform::RecordingTray* host_tray = nullptr;
    std::unique_ptr<mv_platform::TrayIcon> icon;
    TrayCommandSender icon_sender;
    std::thread watcher;
    std::optional<mv_ui::View<Root>> root;
};

// ---- start-up

TEST_F(shell, StartUpRunsItsStepsInOrderAndOpensTheWindow) {
    // Both choices differ from the defaults, so the checks below show that the desktop's answer
    // and the saved setting really arrived.
    start(Options().opaque().keep_running(false));
    const std::vector<std::string> expected{"read motion",      "read transparency", "install icon",
                                            "keep running off", "start ui-cancel",   "open window"};
    // Comparing the whole log also catches an extra or repeated step. The saved setting reaches
    // the icon only after it is installed, and the window opens last, when commands and the stop
    // token already have a listener.
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(host->reduced_motion);
    EXPECT_TRUE(opaque_window());
    EXPECT_EQ(icon->keep_running(), false);
    EXPECT_TRUE(the_shell().has_tray_icon);
    EXPECT_EQ(the_shell().main_window, host->windows.begin()->first);
    EXPECT_EQ(host->app_activations, 1);
    EXPECT_FALSE(r().hidden);

    // The window's options, and the keys bound in "Mirava" after the text
    // fields' own.
    const MainWindowOptions& options = host->windows.begin()->second.options;
    EXPECT_EQ(std::tuple(options.width, options.height, options.min_width, options.min_height),
              std::tuple(1240, 840, 820, 520));
    EXPECT_EQ(options.frame_interval, 33'333'000ns);
    EXPECT_STREQ(options.app_id, "mirava");
    const auto& bindings = host->app().global<mv_ui::Keymap>()->bindings();
    // Checked before the loop, since `size() - 4` is unsigned and would wrap round with fewer than
    // four bindings.
    ASSERT_GE(bindings.size(), 4u);
    std::vector<std::string> last;
    for (size_t i = bindings.size() - 4; i < bindings.size(); ++i) last.emplace_back(bindings[i].action->name());
    EXPECT_EQ(last, (std::vector<std::string>{"mirava::Dismiss", "mirava::UndoChange", "mirava::FocusNext",
                                              "mirava::FocusPrev"}));
    // This setting is global to the process, so it is put back for the tests that follow.
    set_opaque_window(false);
}

TEST_F(shell, TheFirstWindowFollowsTheTrayAndSettingsFlags) {
    struct Case {
        Options options;
        bool window;
        std::string page;
    };
    const Case cases[] = {
        {Options(), true, "live"},
        {Options().in_tray(), false, "live"},
        {Options().in_tray().with_icon(false), true, "live"},  // nothing could bring it back
        {Options().settings(), true, "section:fusion"},
    };
    for (const Case& c : cases) {
        // Drops the fixture from the last round, or the one gtest made before the first, and
        // builds a new one. The final round is left for gtest's own TearDown.
        TearDown();
        SetUp();
        start(Options(c.options));
        SCOPED_TRACE(::testing::Message() << "tray " << c.options.flags.start_in_tray << " icon " << c.options.icon);
        EXPECT_EQ(host->windows.size(), c.window ? 1u : 0u);
        EXPECT_EQ(r().hidden, !c.window);
        EXPECT_EQ(page_key(r().selection), c.page);
        if (c.window) {
            host->only_window().frame();
            EXPECT_TRUE(host->only_window().find("root"));
        }
    }
}

// ---- close, hide, open

TEST_F(shell, ACloseRequestHidesOnlyWhenTheIconCanBringTheWindowBack) {
    struct Case {
        bool icon;
        bool keep_running;
        bool hides;
    };
    // Hiding needs both an icon and the keep-running setting; with either one absent the close
    // request becomes a quit.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        start(Options().with_icon(c.icon).keep_running(c.keep_running));
        SCOPED_TRACE(::testing::Message() << "icon " << c.icon << " keep running " << c.keep_running);
        // The id is copied first, because hiding the window clears `main_window`.
        const auto window = *the_shell().main_window;
        EXPECT_EQ(host->close(window), c.hides);
        EXPECT_EQ(host->windows.size(), c.hides ? 0u : 1u);
        EXPECT_EQ(host->quitting, !c.hides);
        EXPECT_EQ(runtime->stops, c.hides ? 0 : 1);  // stopped before the application ends
        EXPECT_EQ(r().runtime == nullptr, !c.hides);
        EXPECT_EQ(r().hidden, c.hides);
        EXPECT_EQ(mv_providers::preview_paused.load(), c.hides);
        EXPECT_EQ(host_tray->notes(), c.hides ? 1 : 0);
        // The condition reads as (hides or no icon) ? 0 : 1, so one removal is expected only for
        // an icon with keep running off, the case that quits with something to remove.
        EXPECT_EQ(host_tray->removals(), c.hides || !c.icon ? 0 : 1);
    }
}

TEST_F(shell, OpenTwiceMakesOneWindowAndAReopenedWindowShowsTheSameRoot) {
    start();
    const auto first = *the_shell().main_window;
    // With a window already open, the command brings it forward: the activation count goes to 1
    // and the id stays the same.
    handle_tray_command(*host, TrayCommand::Open);
    EXPECT_EQ(host->windows.size(), 1u);
    EXPECT_EQ(host->activations, 1);
    EXPECT_EQ(*the_shell().main_window, first);

    // The page is changed before closing so that the reopened window can prove it shows the same
    // root view; a new one would start on "live".
    host->app().update(*root, [](Root& view, mv_ui::Context<Root>& cx) { navigate(view, Selection::adjustments(), cx); });
    ASSERT_TRUE(host->close(first));
    EXPECT_EQ(host->windows.size(), 0u);
    EXPECT_FALSE(the_shell().main_window);

    handle_tray_command(*host, TrayCommand::Open);
    ASSERT_EQ(host->windows.size(), 1u);
    EXPECT_NE(*the_shell().main_window, first);
    EXPECT_FALSE(r().hidden);
    EXPECT_FALSE(mv_providers::preview_paused.load());
    host->only_window().frame();
    EXPECT_TRUE(host->only_window().find("root"));
    EXPECT_EQ(page_key(r().selection), "adjustments");

    // A handle to a window that went some other way is replaced.
    host->windows.clear();
    handle_tray_command(*host, TrayCommand::Open);
    EXPECT_EQ(host->windows.size(), 1u);
}

TEST_F(shell, PreviewsPauseWhileHiddenUnlessFramesAreDumped) {
    for (const bool dumped : {false, true}) {
        TearDown();
        SetUp();
        start(Options().dumping(dumped));
        ASSERT_TRUE(host->close(*the_shell().main_window));
        EXPECT_EQ(mv_providers::preview_paused.load(), !dumped) << "dumped " << dumped;
        handle_tray_command(*host, TrayCommand::Open);
        EXPECT_FALSE(mv_providers::preview_paused.load());
    }
}

TEST_F(shell, HidingDropsWindowStateAndTellsOnceThatTrackingCarriesOn) {
    start();
    // Gives each piece of window-bound state a value that differs from its cleared one, so the
    // checks after closing cannot pass by accident.
    r().open_menu = MenuState{{MenuTarget::QuickTarget{"smile"}}, {}, "menu:x"};
    r().open_tuner(mv_core::AdjustChannel::at(0).value(), BothSidesChoice::Off);
    r().live.camera_version = 7;
    auto typed = host->app().new_view<mv_ui::TextState>();
    typed->buffer.set_text("9001");
    r().text_edit = ActiveTextEdit{
        {TextEditTarget::Setting{{"consumers", "vrchat", "port"}, "Port", mv_core::SettingKind::Integer{1, 65535}}},
        typed->focus, typed};
    const std::string before = file();

    ASSERT_TRUE(host->close(*the_shell().main_window));
    EXPECT_FALSE(r().open_menu);
    EXPECT_FALSE(r().tuner.is_open());
    EXPECT_FALSE(r().text_edit);
    EXPECT_EQ(r().live.camera_version, 0u);
    EXPECT_EQ(file(), before);  // the typed port is not committed
    EXPECT_EQ(host_tray->notes(), 1);
    // The flag goes into the view file as well. The second hide below then leaves the count at 1.
    EXPECT_NE(read_file(view_path()).find("tray_note_shown = true"), std::string::npos);

    handle_tray_command(*host, TrayCommand::Open);
    ASSERT_TRUE(host->close(*the_shell().main_window));
    EXPECT_EQ(host_tray->notes(), 1);
}

TEST_F(shell, HidingMidDragLeavesValuesFileAndRuntimeAsBeforeTheDrag) {
    start(Options(), R"([providers.demo]
type = "demo"

[adjustments.JawOpen]
targets = ["JawOpen"]
multiplier = 2.0
)");
    const std::string before = file();
    // Builds the drag by hand as if it had begun at 2.0, with a snapshot of the state from before.
    // The previews reach the runtime, down to 0.25, and hiding must bring back 2.0 without an undo
    // entry.
    r().sliders.drag = DragEdit{{AdjustField::Kind::RuleMultiplier, "JawOpen"}, r().controller.snapshot(), {}, {}, 2.0, 0.0f};
    for (double v : {1.5, 0.5, 0.25}) r().set_adjustment_value(r().sliders.drag->field, v, ValueChange::Preview);
    ASSERT_NEAR(runtime->config().rules.at("JawOpen").multiplier, 0.25, 1e-9);

    ASSERT_TRUE(host->close(*the_shell().main_window));
    EXPECT_FALSE(r().sliders.drag);
    EXPECT_NEAR(runtime->config().rules.at("JawOpen").multiplier, 2.0, 1e-9);
    EXPECT_EQ(*r().controller.store().get({"adjustments", "JawOpen", "multiplier"})->as_float(), 2.0);
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().controller.undo_entries().empty());
    EXPECT_FALSE(r().controller.edit_unsaved());
}

TEST_F(shell, HidingMidKeyRunSavesTheRunAsOneStep) {
    start(Options(), R"([providers.demo]
type = "demo"

[adjustments.JawOpen]
targets = ["JawOpen"]
multiplier = 2.0
)");
    const AdjustField field{AdjustField::Kind::RuleMultiplier, "JawOpen"};
    r().sliders.key_step = KeyStepEdit{field, r().controller.snapshot(), {}, 2.0, {}};
    for (double v : {2.01, 2.02}) {
        // The test does the key handler's part here, keeping the run's own value in step with each
        // preview.
        r().sliders.key_step->value = v;
        r().set_adjustment_value(field, v, ValueChange::Preview);
    }
    ASSERT_NEAR(runtime->config().rules.at("JawOpen").multiplier, 2.02, 1e-9);

    // Hidden, no frame comes to finish the run: it is finished on the way.
    ASSERT_TRUE(host->close(*the_shell().main_window));
    EXPECT_FALSE(r().sliders.key_step);
    EXPECT_NE(file().find("multiplier = 2.02\n"), std::string::npos) << file();
    // The two steps, 2.01 and 2.02, collapse into a single undo entry, and only the last value
    // reaches the file. A drag under way is rolled back instead, as the test above shows.
    ASSERT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_EQ(r().controller.undo_entries().back().label, "Adjusted JawOpen");
    EXPECT_FALSE(r().controller.edit_unsaved());
}

// ---- commands

TEST_F(shell, CommandsFromTheIconAreHandledOnTheUiThread) {
    struct Case {
        uint8_t command;
        bool opens;
        bool toggles;
        bool quits;
    };
    // The value 7 lies outside the three commands used here and is expected to quit, just as 2
    // does.
    const Case cases[] = {{0, true, false, false}, {1, false, true, false}, {2, false, false, true},
                          {7, false, false, true}};
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // Starting in the tray means no window exists yet, so an Open command shows as a change
        // from 0 to 1.
        start(Options().in_tray());
        SCOPED_TRACE(::testing::Message() << "command " << int(c.command));
        ASSERT_EQ(host->windows.size(), 0u);
        mv_platform::send_tray_command(icon_sender, TrayCommand{c.command});
        // Waits only for the effect this command should have; the checks after it confirm that the
        // other effects did not come along.
        EXPECT_TRUE(host->pump([&] {
            return (c.opens && host->windows.size() == 1) || (c.toggles && !r().view.close_to_tray) ||
                   (c.quits && host->quitting);
        }));
        EXPECT_EQ(host->windows.size(), c.opens ? 1u : 0u);
        EXPECT_EQ(r().view.close_to_tray, !c.toggles);
        EXPECT_EQ(host->quitting, c.quits);
        if (c.toggles) {
            EXPECT_EQ(host_tray->checked(), false);
            EXPECT_NE(read_file(view_path()).find("close_to_tray = false"), std::string::npos);
        }
        EXPECT_EQ(runtime->stops, c.quits ? 1 : 0);
        EXPECT_EQ(host_tray->removals(), c.quits ? 1 : 0);
    }
}

TEST_F(shell, CommandsKeepTheOrderTheyWereSentIn) {
    start(Options().in_tray());
    // All four commands are queued before the UI thread runs any of them, so the log shows the
    // order of handling and not the timing of the clicks.
    ASSERT_TRUE(host_tray->activate());  // Open
    ASSERT_TRUE(host_tray->click(2));    // keep running off
    ASSERT_TRUE(host_tray->click(2));    // and on again
    ASSERT_TRUE(host_tray->click(3));    // Quit
    EXPECT_TRUE(host->pump([&] { return host->quitting; }));
    EXPECT_EQ(log.back(), "remove icon");
    const std::vector<std::string> tail(log.end() - 5, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"open window", "keep running off", "keep running on", "quit",
                                              "remove icon"}));
    // The first mark is the start-up setting; the two clicks add false and then true.
    EXPECT_EQ(host_tray->marks(), (std::vector<bool>{true, false, true}));
}

// ---- quitting

TEST_F(shell, QuittingRemovesTheIconSavesTheViewAndStopsTheRuntimeOnce) {
    start();
    host->app().update(*root, [](Root& view, mv_ui::Context<Root>&) { view.view.filter = "jaw"; });
    // The filter was set directly on the view, which writes nothing, so finding it in the file
    // below shows that quitting saved it. The second quit() stops at the host's own flag.
    host->quit();
    host->quit();
    EXPECT_EQ(runtime->stops, 1);
    EXPECT_EQ(host_tray->removals(), 1);
    EXPECT_FALSE(r().runtime);
    EXPECT_NE(read_file(view_path()).find("filter = \"jaw\""), std::string::npos);
}

TEST_F(shell, ACancelledStopTokenQuitsThroughTheStopWatcherEvenWhileHidden) {
    start(Options().in_tray());
    ASSERT_TRUE(r().hidden);
    runtime->stop_requested.cancel();  // Ctrl+C
    EXPECT_TRUE(host->pump([&] { return host->quitting; }));
    EXPECT_EQ(runtime->stops, 1);
    // The thread must end by itself once the token is cancelled. After this join it is no longer
    // joinable, so TearDown skips it.
    watcher.join();
}

TEST_F(shell, WithoutTheStopWatcherASlowTimerWatchesTheToken) {
    start(Options().in_tray().no_watcher());
    runtime->stop_requested.cancel();
    // At 500 ms the timer has not looked yet; the next step brings the total to 1100 ms, by which
    // time it must have seen the token. No pump is needed, as no other thread takes part.
    host->advance(500ms);
    EXPECT_FALSE(host->quitting);
    host->advance(600ms);
    EXPECT_TRUE(host->quitting);
    EXPECT_EQ(runtime->stops, 1);
}

TEST_F(shell, AWindowThatCannotOpenEndsTheApplicationWithItsError) {
    // Set before start(), which still succeeds: the failure is kept in the shell's `open_failure`
    // and the application quits, instead of start-up returning the error.
    host->fail_open = true;
    start();
    EXPECT_TRUE(host->quitting);
    EXPECT_EQ(runtime->stops, 1);
    ASSERT_TRUE(the_shell().open_failure);
    EXPECT_EQ(mv_base::format_error_chain(*the_shell().open_failure),
              "opening the window: no display: none in this test");
}

TEST_F(shell, TheFilterFieldKeepsTheViewFilterWithoutSaving) {
    start();
    ASSERT_TRUE(r().live.filter_input);
    auto filter = *r().live.filter_input;
    mv_ui::edit_text(host->app(), filter, [](mv_ui::EditBuffer& buffer) { buffer.insert("jaw"); });
    EXPECT_EQ(r().view.filter, "jaw");
    // The default options write no view file beforehand, so its absence shows that typing alone
    // saved nothing.
    EXPECT_FALSE(std::filesystem::exists(view_path()));
}

}  // namespace
}  // namespace mv_gui::testing
