#pragma once

// The window application's life: the start-up routine, the `Shell` global,
// opening, hiding and closing the main window, the one-byte commands from the
// notification-area icon and the stop watcher, and the one quit path.
//
// Everything here runs on the UI thread except `run_ui_cancel`. The
// application is reached through `WindowHost`, so the same code runs over the
// real SDL application and, in tests, over a headless stand-in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "mv_runtime/config.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/runtime_control.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_runtime/window_start.hpp"
#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/error.hpp"
#include "mv_base/result.hpp"
#include "mv_platform/tray.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/executor.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/text_input.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

using mv_platform::TrayCommand;
using mv_platform::TrayCommandSender;

// The main window's options, as the shell asks for them.
struct MainWindowOptions {
    int width = 1240, height = 840;  // centred
    int min_width = 820, min_height = 520;
    const char* title = "mirava";
    const char* app_id = "mirava";  // the X11 window class
    bool opaque = true;             // Linux has no backdrop material
    std::chrono::nanoseconds frame_interval{33'333'000};
};
MainWindowOptions main_window_options(bool opaque);

// What the shell needs of the UI framework's application.
class WindowHost {
public:
    using WindowId = std::uint32_t;
    // Builds a frame of the window; the host hands in its side of it.
    using RenderFn = std::function<mv_ui::Element&(RootWindow&, mv_ui::FrameContext&)>;
    // Asked on a close request; true lets the window close.
    using ShouldClose = std::function<bool()>;

    virtual ~WindowHost() = default;

    virtual mv_ui::App& app() = 0;
    virtual mv_ui::UiExecutor& ui() = 0;
    virtual mv_ui::BackgroundExecutor& pool() = 0;
    // Errors name what failed ("opening the window: no display: …").
    virtual mv_base::Result<WindowId> open_window(const MainWindowOptions& options, RenderFn render,
                                                  ShouldClose should_close) = 0;
    // Restores and raises the window; "window not found" when it is gone.
    virtual mv_base::Result<void> activate(WindowId window) = 0;
    // Brings the application to the front (a window manager may refuse).
    virtual void activate_application() = 0;
    // The window's event layer; null when the window is gone.
    virtual mv_ui::Dispatcher* dispatcher(WindowId window) = 0;
    // Animations that ask for it take 1 ms in windows opened from now on.
    virtual void set_reduced_motion(bool reduced) = 0;
    // Runs the quit callbacks once, in order, then ends the loop.
    virtual void quit() = 0;
    virtual void on_quit(std::function<void()> callback) = 0;
};

// The three start flags of the command line.
using GuiStart = mv_runtime::WindowStart;

// The notification-area icon as the shell uses it: the process's icon in the
// program, a recording one in tests.
struct TrayAccess {
    std::function<bool(TrayCommandSender)> install = mv_platform::install_tray_icon;
    std::function<void()> show_note = mv_platform::show_still_running_note;
    std::function<void()> remove = mv_platform::remove_tray_icon;
    std::function<void(bool)> set_keep_running = mv_platform::set_keep_running;
};

// What the start-up reads of the desktop once, and where the view settings
// live; tests hand in their own.
struct DesktopReads {
    std::function<bool()> reduced_motion = [] { return false; };
    std::function<bool()> transparency_enabled = [] { return true; };
    std::optional<std::filesystem::path> view_settings;
};
DesktopReads system_desktop_reads();

// The window application's global state, kept in the app's globals from the
// start-up until the application ends.
struct Shell {
    mv_ui::View<Root> root;
    std::optional<WindowHost::WindowId> main_window;
    bool has_tray_icon = false;
    bool frames_dumped = false;
    TrayAccess tray;
    std::optional<std::filesystem::path> view_settings;
    // Why the window could not be opened, for the program's exit status.
    std::optional<mv_base::Error> open_failure;
    // Watches the stop token only when "ui-cancel" could not start.
    std::shared_ptr<mv_ui::Timer> stop_poll;
};

// The main window: an open one is activated; otherwise a new one is made and
// the root view shown in it. A window that cannot be made is logged and ends
// the application.
void open_main_window(WindowHost& host);
// Closes the window to the notification area (or, at start-up, stays there).
void hide_main_window(WindowHost& host);
// The close request: hides (true) when an icon can bring the window back and
// the user keeps it running; otherwise quits and keeps the window (false).
bool on_window_close_request(WindowHost& host);
// One command from the icon or the stop watcher; unknown values quit.
void handle_tray_command(WindowHost& host, TrayCommand command);
// Flips keep-running, saves it and updates the icon's check mark.
void toggle_keep_running(Root& root, mv_ui::Context<Root>& cx);
// The hide's work on the root view: hidden, view saved, camera picture
// dropped, menu and tuner closed, a drag undone, a text edit dropped; the
// first time, the still-running notice.
void show_tray_notice(Root& root, mv_ui::Context<Root>& cx);

// The quit path, registered by the start-up with a weak handle of the root
// view: removes the icon, saves the view settings, takes the runtime out and
// stops it. Runs once; nothing once the root view is gone.
void register_quit_handler(WindowHost& host, mv_ui::WeakView<Root> root);

// The Live filter's text changed: it becomes `View.filter` (saved only when
// the window hides or the application quits).
void on_filter_text_changed(Root& root, const mv_ui::TextChanged& event, mv_ui::Context<Root>& cx);

// The stop watcher ("ui-cancel"): waits for the stop token, then sends Quit
// and drops its sender.
inline constexpr std::chrono::seconds kStopWatchSlice{3600};
void run_ui_cancel(const mv_base::CancelToken& stop, TrayCommandSender sender);

// Hands every command of `commands` to `handle_tray_command` on the UI
// thread, in order, until every sender is gone.
void command_receiver_task(WindowHost& host, mv_base::Receiver<TrayCommand> commands);

// Starts "ui-cancel" with the stop token and its sender; false when the
// thread could not start.
using StopWatcherStart = std::function<bool(mv_base::CancelToken, TrayCommandSender)>;

// The start-up routine, once, on the UI thread: keys, the desktop reads, the
// root view, the command channel, the icon and keep-running, the `Shell`,
// the stop watcher, the command receiver, then the window (or only the icon
// with "--tray").
mv_base::Result<mv_ui::View<Root>> gui_startup(WindowHost& host, std::unique_ptr<RuntimeControl> runtime,
                                               mv_runtime::ConfigStore store, const GuiStart& flags,
                                               const DesktopReads& desktop, const TrayAccess& tray,
                                               const StopWatcherStart& start_stop_watcher);

}  // namespace mv_gui
