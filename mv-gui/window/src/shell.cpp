#include "mv_gui/shell.hpp"

#include <utility>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/appearance.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/view_settings.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_base/log.hpp"
#include "mv_providers/engines/inference_thread.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

constexpr std::string_view kTarget = "mirava::gui";

Shell* shell_of(mv_ui::App& app) { return app.global<Shell>(); }

void set_window_events(mv_ui::App& app, mv_ui::Dispatcher* events) {
    if (auto* services = app.global<WindowServices>()) services->dispatcher = events;
}

// The kit's own errors already say "opening the window"; others get it.
mv_base::Error opening_error(mv_base::Error error) {
    if (error.message().starts_with("opening the window")) return error;
    return std::move(error).context("opening the window");
}

void close_tuner(Root& root) { root.tuner.range.reset(); }

}  // namespace

MainWindowOptions main_window_options(bool opaque) {
    MainWindowOptions options;
    options.opaque = opaque;
    return options;
}

DesktopReads system_desktop_reads() {
    DesktopReads reads;
    reads.reduced_motion = [] { return motion_reduced(read_motion_settings()); };
    reads.transparency_enabled = [] { return transparency_enabled(); };
    reads.view_settings = view_settings_path();
    return reads;
}

// ---- the main window

void open_main_window(WindowHost& host) {
    Shell* shell = shell_of(host.app());
    if (!shell) return;
    if (shell->main_window) {
        // A window that is gone, or that cannot be raised, is replaced.
        if (host.activate(*shell->main_window).ok()) return;
        shell->main_window.reset();
    }
    const mv_ui::View<Root> root = shell->root;
    mv_providers::preview_paused.store(false, std::memory_order_relaxed);

    auto opened = host.open_window(
        main_window_options(opaque_window()),
        [view = root.downgrade()](RootWindow& window, mv_ui::FrameContext& cx) -> mv_ui::Element& {
            auto strong = view.upgrade();
            if (!strong) return mv_ui::div();
            return render_root(strong->get(), view, window, cx);
        },
        [&host] { return on_window_close_request(host); });
    if (!opened) {
        // Not logged here: the run ends with it as the program's error,
        // which is reported once (and logged when the log is a file).
        shell->open_failure = opening_error(std::move(opened).error());
        host.quit();
        return;
    }
    const WindowHost::WindowId window = *opened;
    set_window_events(host.app(), host.dispatcher(window));
    host.app().update(root, [](Root& r, mv_ui::Context<Root>& cx) { start_refresh(r, cx); });
    shell->main_window = window;
    host.activate_application();
}

void hide_main_window(WindowHost& host) {
    Shell* shell = shell_of(host.app());
    if (!shell) return;
    shell->main_window.reset();
    set_window_events(host.app(), nullptr);
    if (!shell->frames_dumped) mv_providers::preview_paused.store(true, std::memory_order_relaxed);
    host.app().update(shell->root, [](Root& root, mv_ui::Context<Root>& cx) { show_tray_notice(root, cx); });
}

void show_tray_notice(Root& root, mv_ui::Context<Root>& cx) {
    Shell* shell = shell_of(cx.app());
    const std::optional<std::filesystem::path> path = shell ? shell->view_settings : std::nullopt;
    root.hidden = true;
    root.refresh_task.reset();  // no ticks at all while hidden
    save_view_settings(root.view, path);
    // The window's images go with the window.
    root.live.camera_image.reset();
    root.live.camera_version = 0;
    root.retired_images.clear();
    root.open_menu.reset();
    // A run of step keys already runs its last value: record and save it
    // now, before the tuner that names its rule closes; while hidden no
    // frame would ever finish it.
    finish_slider_key_edit(root);
    close_tuner(root);
    // Previews of a drag already run; giving the drag up puts the values from
    // before it back, or they would run unsaved and beyond undo.
    if (auto drag = std::exchange(root.sliders.drag, std::nullopt); drag && root.runtime)
        root.controller.abandon_preview(*root.runtime, std::move(drag->before));
    root.text_edit.reset();
    if (!root.view.tray_note_shown) {
        root.view.tray_note_shown = true;
        save_view_settings(root.view, path);
        if (shell && shell->has_tray_icon && shell->tray.show_note) shell->tray.show_note();
    }
}

bool on_window_close_request(WindowHost& host) {
    Shell* shell = shell_of(host.app());
    if (shell && shell->has_tray_icon && shell->root->view.close_to_tray) {
        hide_main_window(host);
        return true;
    }
    host.quit();
    return false;
}

void handle_tray_command(WindowHost& host, TrayCommand command) {
    switch (command) {
        case TrayCommand::Open:
            open_main_window(host);
            return;
        case TrayCommand::ToggleKeepRunning:
            if (Shell* shell = shell_of(host.app()))
                host.app().update(shell->root, [](Root& root, mv_ui::Context<Root>& cx) { toggle_keep_running(root, cx); });
            return;
        case TrayCommand::Quit:
            break;
    }
    host.quit();  // Quit, and any value this build does not know
}

void toggle_keep_running(Root& root, mv_ui::Context<Root>& cx) {
    Shell* shell = shell_of(cx.app());
    root.view.close_to_tray = !root.view.close_to_tray;
    save_view_settings(root.view, shell ? shell->view_settings : std::nullopt);
    if (shell && shell->tray.set_keep_running) shell->tray.set_keep_running(root.view.close_to_tray);
    cx.notify();
    root.repaint();
}

// ---- quitting

void register_quit_handler(WindowHost& host, mv_ui::WeakView<Root> root) {
    host.on_quit([&app = host.app(), root = std::move(root), done = false]() mutable {
        if (std::exchange(done, true)) return;
        app.update(root, [&app](Root& r, mv_ui::Context<Root>&) {
            Shell* shell = shell_of(app);
            if (shell && shell->tray.remove) shell->tray.remove();
            save_view_settings(r.view, shell ? shell->view_settings : std::nullopt);
            set_window_events(app, nullptr);
            if (auto runtime = std::move(r.runtime)) {
                mv_base::log::info(kTarget, "quitting: stopping the runtime");
                runtime->stop();
            }
        });
    });
}

// ---- keys, the filter, the commands

void on_filter_text_changed(Root& root, const mv_ui::TextChanged& event, mv_ui::Context<Root>& cx) {
    root.view.filter = event.text;
    cx.notify();
    root.repaint();
}

void run_ui_cancel(const mv_base::CancelToken& stop, TrayCommandSender sender) {
    while (!stop.wait_for(kStopWatchSlice)) {
    }
    mv_platform::send_tray_command(sender, TrayCommand::Quit);
}

void command_receiver_task(WindowHost& host, mv_base::Receiver<TrayCommand> commands) {
    mv_ui::receive_on_ui(host.pool(), host.ui().poster(), std::move(commands),
                         [&host](TrayCommand command) { handle_tray_command(host, command); });
}

// ---- start-up

mv_base::Result<mv_ui::View<Root>> gui_startup(WindowHost& host, std::unique_ptr<RuntimeControl> runtime,
                                               ConfigStore store, const GuiStart& flags,
                                               const DesktopReads& desktop, const TrayAccess& tray,
                                               const StopWatcherStart& start_stop_watcher) {
    mv_ui::App& app = host.app();

    // 1. Keys: the text fields' set, then the root view's four.
    MV_TRY(with_static_context(install_key_bindings(app), "key bindings"));

    // 2. What the desktop says, once.
    host.set_reduced_motion(desktop.reduced_motion && desktop.reduced_motion());
    set_opaque_window(!(desktop.transparency_enabled ? desktop.transparency_enabled() : true));

    // 3. The root view, with the filter's subscription and the quit handler.
    app.set_global(WindowServices{&host.ui(), &host.pool(), nullptr, [&host] { host.quit(); }});
    const mv_base::CancelToken stop = runtime ? runtime->stop_token() : mv_base::CancelToken{};
    RootStart start{flags.open_settings, desktop.view_settings, host.ui().now(), [&app] { app.request_repaint(); }};
    mv_ui::View<Root> root = app.new_view<Root>(app, std::move(runtime), std::move(store), std::move(start));
    app.update(root, [](Root& r, mv_ui::Context<Root>& cx) {
        if (r.live.filter_input) r.subscriptions.push_back(cx.subscribe<mv_ui::TextChanged>(*r.live.filter_input, on_filter_text_changed));
    });
    register_quit_handler(host, root.downgrade());

    // 4. The command channel: one sender for the stop watcher, a clone for
    // the icon.
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    TrayCommandSender icon_sender = sender;

    // 5. The icon, and keep-running as the view settings have it.
    const bool has_tray_icon = tray.install && tray.install(std::move(icon_sender));
    if (tray.set_keep_running) tray.set_keep_running(root->view.close_to_tray);

    // 6. The Shell.
    app.set_global(Shell{root, std::nullopt, has_tray_icon, flags.frames_dumped, tray, desktop.view_settings,
                         std::nullopt, nullptr});

    // 7. The stop watcher. Without it a stop reaches a hidden window through
    // nothing else, so a slow timer looks at the token instead.
    if (!start_stop_watcher || !start_stop_watcher(stop, std::move(sender))) {
        mv_base::log::warn(kTarget, "ui-cancel: the stop watcher could not start; checking the stop token every second");
        auto timer = std::make_shared<mv_ui::Timer>(host.ui().every(std::chrono::seconds(1), [&host, stop] {
            if (stop.is_cancelled()) host.quit();
        }));
        shell_of(app)->stop_poll = std::move(timer);
    }

    // 8. The command receiver.
    command_receiver_task(host, std::move(receiver));

    // 9. The first window, or only the icon.
    if (has_tray_icon && flags.start_in_tray) hide_main_window(host);
    else open_main_window(host);
    return root;
}

}  // namespace mv_gui
