// The window run over the real application: SDL2 windows, the UI thread's
// loop, the owned stop watcher, and the test aid's script.

#include "mv_gui/run_gui.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "mv_gui/script.hpp"
#include "mv_gui/script_runner.hpp"
#include "mv_gui/shell.hpp"
#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/window.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

class SdlWindowHost final : public WindowHost {
public:
    explicit SdlWindowHost(mv_ui::Application& application) : m_application(application) {}

    mv_ui::App& app() override { return m_application.app(); }
    mv_ui::UiExecutor& ui() override { return m_application.ui_executor(); }
    mv_ui::BackgroundExecutor& pool() override { return m_application.background(); }

    mv_base::Result<WindowId> open_window(const MainWindowOptions& options, RenderFn render,
                                          ShouldClose should_close) override {
        mv_ui::WindowOptions sdl;
        sdl.title = options.title;
        sdl.app_id = options.app_id;
        sdl.size = {float(options.width), float(options.height)};
        sdl.min_size = {float(options.min_width), float(options.min_height)};
        sdl.centred = true;
        sdl.translucent = !options.opaque;
        sdl.frame_interval = options.frame_interval;
        std::erase_if(m_surfaces, [this](const auto& entry) { return !m_application.window({entry.first}); });
        auto surface = std::make_unique<SdlRootWindow>(m_application);
        const mv_ui::WindowHandle handle = MV_TRY(m_application.open_window(
            std::move(sdl), [surface = surface.get(), render = std::move(render)](mv_ui::FrameContext& cx) -> mv_ui::Element& {
                return render(*surface, cx);
            }));
        surface->attach(handle);
        m_surfaces[handle.id] = std::move(surface);
        mv_ui::Window* window = m_application.window(handle);
        window->set_should_close([should_close = std::move(should_close)](mv_ui::Window&) { return should_close(); });
        window->runner().animator().set_reduced_motion(m_reduced_motion);
        m_opened = handle.id;
        return handle.id;
    }
    mv_base::Result<void> activate(WindowId window) override { return m_application.activate({window}); }
    void activate_application() override {
        // X11 has no application to activate: raising the window is all.
        if (mv_ui::Window* w = m_application.window({m_opened})) w->activate();
    }
    mv_ui::Dispatcher* dispatcher(WindowId window) override {
        mv_ui::Window* w = m_application.window({window});
        return w ? &w->dispatcher() : nullptr;
    }
    void set_reduced_motion(bool reduced) override { m_reduced_motion = reduced; }
    void quit() override { m_application.quit(); }
    void on_quit(std::function<void()> callback) override { m_application.on_quit(std::move(callback)); }

private:
    mv_ui::Application& m_application;
    std::uint32_t m_opened = 0;  // the last window made
    // The render's side of each window, dropped once its window is gone.
    std::map<std::uint32_t, std::unique_ptr<SdlRootWindow>> m_surfaces;
    bool m_reduced_motion = false;
};

// Without a display the window cannot open at all: the user started a
// window run where only a headless one can work (a server, an SSH session),
// so the error says which flag that is. The kit words this failure
// "opening the window: no display: …".
mv_base::Error with_headless_hint(mv_base::Error error) {
    if (!error.message().starts_with("opening the window: no display")) return error;
    return mv_base::Error::format("{}; to run without a window, start mirava with --no-ui", error.message());
}

}  // namespace

mv_base::Result<void> run_gui(Runtime runtime, ConfigStore store, GuiStart flags) {
    // A test script that does not read runs nothing at all.
    std::optional<std::vector<ScriptStep>> script;
    if (const char* text = std::getenv("MIRAVA_GUI_SCRIPT")) {
        auto parsed = parse_script(text);
        if (!parsed) {
            std::move(runtime).stop();
            return std::move(parsed).error().context("MIRAVA_GUI_SCRIPT");
        }
        script = parsed.release_value();
    }

    const mv_base::CancelToken stop = runtime.supervisor().stop_token();
    // The stop watcher is ours: it ends when the runtime stops (stopping
    // cancels the token) and is joined before we return.
    mv_base::Thread watcher;
    const StopWatcherStart start_watcher = [&watcher](mv_base::CancelToken token, TrayCommandSender sender) {
        auto started = mv_base::spawn_thread(
            "ui-cancel",
            [sender = std::move(sender)](const mv_base::CancelToken& stop) mutable {
                run_ui_cancel(stop, std::move(sender));
            },
            token.child());
        if (!started) return false;
        watcher = std::move(started).value();
        return true;
    };

    std::optional<mv_base::Error> failure;
    {
        mv_ui::Application application;
        SdlWindowHost host(application);
        if (auto started = application.start(); !started) {
            failure = std::move(started).error();
        } else {
            auto root = gui_startup(host, std::make_unique<LiveRuntime>(runtime), std::move(store), flags,
                                    system_desktop_reads(), TrayAccess{}, start_watcher);
            if (!root) {
                failure = std::move(root).error();
                host.quit();
            } else if (script && !application.quitting()) {
                const Shell* shell = application.app().global<Shell>();
                if (!shell || !shell->main_window) {
                    failure = mv_base::Error::message("MIRAVA_GUI_SCRIPT: no window is open");
                    host.quit();
                } else {
                    ScriptRunner runner(application, {*shell->main_window});
                    if (auto ran = runner.run(*script); !ran) {
                        failure = std::move(ran).error().context("MIRAVA_GUI_SCRIPT");
                        host.quit();
                    } else if (runner.quit_requested()) {
                        host.quit();
                    }
                }
            }
            while (application.step(std::chrono::hours(24))) {
            }
        }
        if (Shell* shell = application.app().global<Shell>(); shell && shell->open_failure && !failure)
            failure = std::move(shell->open_failure);
    }
    // Already stopped by the quit handler, unless the loop never ran it.
    std::move(runtime).stop();
    stop.cancel();
    if (watcher.joinable()) watcher.join();
    if (failure) return with_headless_hint(std::move(*failure));
    return {};
}

}  // namespace mv_gui
