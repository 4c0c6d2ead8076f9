/*
 * Changes `Root` in answer to navigation, window keys, refresh ticks and the end of a lip-model
 * conversion, and asks for a repaint after a change. Key actions pass through `in_update`, which
 * holds the view weakly, to the `*_action` functions. `start_refresh` starts a thread whose ticks
 * run `refresh_tick`, and `after_refresh_tick` then copies the fields that the thread needs into
 * `RefreshShown`. The conversion runs on a pool and comes back through `on_model_converted`. The
 * window services are an application global that may be absent, so their users test the pointer
 * first.
 */
#include "mv_gui/root_view.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "mv_gui/refresh_watch.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/titles.hpp"
#include "mv_base/error.hpp"
#include "sranipal_convert/convert.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

WindowServices* services(mv_ui::Context<Root>& cx) { return cx.app().global<WindowServices>(); }

mv_ui::Dispatcher* window_events(mv_ui::Context<Root>& cx) {
    WindowServices* s = services(cx);
    return s ? s->dispatcher : nullptr;
}

void ask_repaint(Root& root, mv_ui::Context<Root>& cx) {
    cx.notify();
    root.repaint();
}

// Does nothing without a dispatcher or when the root has the focus already, so callers need no
// test of their own.
void focus_root(Root& root, mv_ui::Dispatcher* events) {
    if (events && !events->is_focused(root.focus)) events->focus(root.focus);
}

// Runs `handler` in an update of the root view; nothing once the view is gone.
template <class Handler>
auto in_update(mv_ui::WeakView<Root> view, Handler handler) {
    // The action itself is ignored, which lets one wrapper serve every action type. The view and
    // the handler are captured by value because the listener outlives this call.
    return [view = std::move(view), handler](const auto&, mv_ui::EventContext& ecx) {
        ecx.app().update(view, [&](Root& root, mv_ui::Context<Root>& cx) { handler(root, cx); });
    };
}

}  // namespace

// Going to the page already shown only repaints, so a rename or an open menu there survives. A
// real change of page drops the state that belonged to the old one.
void navigate(Root& root, Selection selection, mv_ui::Context<Root>& cx) {
    if (selection != root.selection) {
        // Read before the next line moves `selection` away.
        const bool adding = selection.tag == Selection::Tag::AddKind;
        root.selection = std::move(selection);
        root.rename.renaming.reset();
        root.rename.renaming_rule.reset();
        root.rename.rename_text.reset();
        root.pending_text.reset();
        root.open_menu.reset();
        // The draft lives on only when the new page is an AddKind page; going back to the pick
        // page or elsewhere discards it.
        if (!adding) root.add_flow.add_draft.reset();
    }
    ask_repaint(root, cx);
}

// ---- actions

mv_base::Result<void> register_root_actions(mv_ui::ActionRegistry& registry) {
    MV_TRY(registry.add<Dismiss>());
    MV_TRY(registry.add<UndoChange>());
    MV_TRY(registry.add<FocusNext>());
    MV_TRY(registry.add<FocusPrev>());
    return {};
}

// The actions are registered before the loop, because each binding names its action and is given
// the registry to go with that name. The window keys apply in the root's key context.
mv_base::Result<void> bind_window_keys(mv_ui::Keymap& keymap, mv_ui::ActionRegistry& registry) {
    struct WindowKey {
        std::string_view keystroke;
        std::string_view action;
    };
    static constexpr WindowKey kWindowKeys[] = {
        {"escape", Dismiss::kName},
        {"ctrl-z", UndoChange::kName},
        {"tab", FocusNext::kName},
        {"shift-tab", FocusPrev::kName},
    };
    MV_TRY(mv_ui::bind_editable_text_keys(keymap, &registry));
    MV_TRY(register_root_actions(registry));
    for (const WindowKey& key : kWindowKeys) MV_TRY(keymap.bind(key.keystroke, registry, key.action, kRootKeyContext));
    return {};
}

mv_base::Result<void> install_key_bindings(mv_ui::App& app) {
    // Built on copies, so a fault leaves the application's keys as they were.
    const mv_ui::ActionRegistry* had_registry = app.global<mv_ui::ActionRegistry>();
    const mv_ui::Keymap* had_keymap = app.global<mv_ui::Keymap>();
    // A global that is not set yet counts as empty, so this works on a fresh application and
    // otherwise adds to the bindings that are there.
    mv_ui::ActionRegistry registry = had_registry ? *had_registry : mv_ui::ActionRegistry{};
    mv_ui::Keymap keymap = had_keymap ? *had_keymap : mv_ui::Keymap{};
    MV_TRY(bind_window_keys(keymap, registry));
    app.set_global(std::move(registry));
    app.set_global(std::move(keymap));
    return {};
}

mv_ui::Element& on_root_actions(mv_ui::Element& root_element, mv_ui::WeakView<Root> view) {
    return root_element.on_action<Dismiss>(in_update(view, dismiss_action))
        .on_action<UndoChange>(in_update(view, undo_action))
        .on_action<mv_ui::Confirm>(in_update(view, enter_action))
        .on_action<FocusNext>([](const FocusNext&, mv_ui::EventContext& ecx) { ecx.dispatcher().focus_next(); })
        .on_action<FocusPrev>([](const FocusPrev&, mv_ui::EventContext& ecx) { ecx.dispatcher().focus_prev(); })
        // A text field passes Tab on: it moves on to the next field.
        .on_key_down([](const mv_ui::KeyDown& key, mv_ui::EventContext& ecx) {
            // Only Tab without modifiers is taken here. Shift-Tab returns early with its
            // propagation intact and is left to the FocusPrev binding.
            if (key.key != "tab" || key.modifiers != mv_ui::Modifiers{}) return;
            ecx.dispatcher().focus_next();
            // Keeps the same press from moving the focus again further out.
            ecx.stop_propagation();
        });
}

// Gives up one layer per press, the innermost first: typed text, a field's message, the menu, the
// tuner, a rename, then the adding steps. With a menu open on an AddKind page, the first Escape
// closes the menu, the second returns to AddPick and the third goes to Live. The order of the
// branches is this behaviour.
void dismiss_action(Root& root, mv_ui::Context<Root>& cx) {
    mv_ui::Dispatcher* events = window_events(cx);
    // A field's refusal is about text that Escape gives up: the field shows
    // the kept value again, and the message goes with the text.
    const bool field_refusal = root.pending_text && root.pending_text->key != "rename";
    if (root.text_edit) {
        drop_text_edit(root);  // the typed text is given up
        if (field_refusal) root.pending_text.reset();
        // The field loses the focus first, then `focus_root` below takes it for the root.
        if (events) events->blur();
    } else if (field_refusal) {
        root.pending_text.reset();
    } else if (root.open_menu) {
        root.open_menu.reset();
    } else if (root.tuner.is_open()) {
        root.tuner.range.reset();
    } else if (root.rename.renaming || root.rename.renaming_rule) {
        root.rename.renaming.reset();
        root.rename.renaming_rule.reset();
        root.rename.rename_text.reset();
        // Here the message may carry the key "rename", which `field_refusal` leaves out, so it has
        // to go together with the rename.
        root.pending_text.reset();
    } else if (root.selection.tag == Selection::Tag::AddKind) {
        // The section is kept, so the pick page is the one the kind was chosen from.
        navigate(root, Selection::add_pick(root.selection.section), cx);
    } else if (root.selection.tag == Selection::Tag::AddPick) {
        navigate(root, Selection::live(), cx);
    }
    focus_root(root, events);
    ask_repaint(root, cx);
}

// A refused rename keeps its message, since undo does not end the rename. An open tuner is opened
// again on the same channel and with the same choice of sides, so that it follows the restored
// values.
void undo_action(Root& root, mv_ui::Context<Root>& cx) {
    if (root.runtime) root.controller.undo(*root.runtime);
    // The values are restored: a refusal about a field's typed text is over.
    if (root.pending_text && root.pending_text->key != "rename") root.pending_text.reset();
    if (root.tuner.is_open())
        root.open_tuner(root.tuner.channel, root.tuner.both_sides ? BothSidesChoice::On : BothSidesChoice::Off);
    ask_repaint(root, cx);
}

void enter_action(Root& root, mv_ui::Context<Root>& cx) {
    // Committed before the blur, while the field is still the one being edited.
    commit_text_edit(root);
    mv_ui::Dispatcher* events = window_events(cx);
    if (events) events->blur();
    focus_root(root, events);
    ask_repaint(root, cx);
}

// ---- refresh

void start_refresh(Root& root, mv_ui::Context<Root>& cx) {
    // Must come before the thread starts: `refresh_tick` ends the task at once while the root is
    // hidden.
    root.hidden = false;
    WindowServices* s = services(cx);
    focus_root(root, s ? s->dispatcher : nullptr);
    // Counted up even when no thread can start below. A tick of an older task that is still queued
    // then finds another id and ends.
    const uint64_t id = ++root.refresh_id;
    root.refresh_task.reset();  // an older task ends here; its thread never waits for this one
    if (s && s->ui && root.runtime) {
        auto watch = std::make_unique<RefreshWatch>(root.runtime->snapshot_watch(), root.runtime->camera_watch(),
                                                    root.runtime->stop_token());
        // Ticks run outside `App::update`, which would ask for a repaint every time.
        auto tick = [app = &cx.app(), weak = cx.weak_self(), id](bool news, mv_ui::Instant now) {
            // A tick may arrive after the view is gone; it then answers false, which ends the
            // task.
            if (auto view = weak.upgrade()) {
                mv_ui::Context<Root> tick_cx(*app, weak);
                Root& r = view->get();
                const bool go_on = refresh_tick(r, id, now, news, tick_cx);
                // Shared after the decision, so the thread gets the repaint time and waiting flag
                // that this tick has just set.
                if (go_on && r.refresh_task) after_refresh_tick(r, r.refresh_task->shown(), now);
                return go_on;
            }
            return false;
        };
        root.refresh_task = std::make_shared<RefreshThread>(std::move(watch), root.refresh_clock, s->ui->poster(),
                                                            std::move(tick), s->ui);
        // The root takes over the thread's starting time before it shares its own fields, so both
        // measure from the same instant.
        root.last_repaint = mv_ui::Instant(root.refresh_task->shown().last_repaint.load());
        share_with_refresh(root, root.refresh_task->shown());
    }
    ask_repaint(root, cx);
}

// Decides whether news from the runtime is worth a repaint. Other pages without the tuner are
// repainted by ticks at the slow rate alone.
bool shows_live_values(const Root& root) {
    return root.tuner.is_open() || root.selection.tag == Selection::Tag::Live ||
           root.selection.tag == Selection::Tag::Adjustments;
}

void share_with_refresh(const Root& root) {
    if (root.refresh_task) share_with_refresh(root, root.refresh_task->shown());
}

// The refresh thread works from these copies and not from `Root`. They are stored one by one, so a
// reader may meet a mixture of old and new fields.
void share_with_refresh(const Root& root, RefreshShown& shown) {
    shown.shows_live = shows_live_values(root);
    shown.show_camera = root.view.show_camera;
    shown.window_active = root.window_active;
    shown.last_repaint = root.last_repaint.count();
    shown.repaint_waiting = root.repaint_waiting;
}

// The result tells whether the task goes on, not whether a repaint was asked for. An outdated id,
// a hidden root, a missing runtime or a cancelled stop token ends it.
bool refresh_tick(Root& root, uint64_t task_id, mv_ui::Instant now, bool news, mv_ui::Context<Root>& cx) {
    if (root.refresh_id != task_id || root.hidden || !root.runtime) return false;
    if (root.runtime->stop_token().is_cancelled()) {
        if (WindowServices* s = services(cx); s && s->quit) s->quit();
        return false;
    }
    // Polled on each tick that gets this far, with or without news, so a change of the file does
    // not depend on tracking data coming in.
    root.controller.poll_file(*root.runtime);

    const bool changed = news && shows_live_values(root);
    // A tick stamped before the last repaint counts as zero time passed, not as a negative span.
    const mv_ui::Instant since = now > root.last_repaint ? now - root.last_repaint : mv_ui::Instant{0};
    const bool slow_due = since >= kSlowRepaint;
    // An active window repaints on every change. An inactive one holds changes back until
    // kInactiveChangeRepaint has passed, and both repaint after kSlowRepaint even if nothing
    // changed.
    const bool due = root.window_active ? (changed || slow_due) : ((changed && since >= kInactiveChangeRepaint) || slow_due);
    if (due) {
        root.last_repaint = now;
        root.repaint_waiting = true;
        ask_repaint(root, cx);
    }
    return true;
}

void after_refresh_tick(const Root& root, RefreshShown& shown, mv_ui::Instant now) {
    shown.last_tick = now.count();  // the tick looked at the file
    share_with_refresh(root, shown);
}

// ---- lip-model conversion

std::filesystem::path default_model_path(const std::filesystem::path& config_path) {
    // For a configuration at "conf/app.toml" this gives "conf/models/sranipal_lip.onnx"; a bare
    // file name has an empty parent, which leaves a path relative to the working directory.
    return config_path.parent_path() / "models" / "sranipal_lip.onnx";
}

// Runs on the pool and therefore takes no `Root`. A failure carries the whole error chain as text,
// of which the page shows the first line.
ConversionResult model_conversion_job(const std::optional<std::filesystem::path>& install,
                                      const std::filesystem::path& output) {
    auto used = sranipal_convert::convert_sranipal_model(install, output);
    if (!used.ok()) return {false, mv_base::format_error_chain(used.error()), output};
    return {true, fmt::format("Converted the lip model of {} into {}", used->string(), output.string()), output};
}

void start_model_conversion(Root& root, KeyPath key_path, std::optional<std::string> install_folder,
                            mv_ui::Context<Root>& cx) {
    if (root.lip_model.converting) return;
    WindowServices* s = services(cx);
    if (!s || !s->pool || !s->ui) return;  // no window loop yet: nothing could report the end
    // Set before the job is queued, so that a second request returns at the top. The early returns
    // come before it and so can't leave it set.
    root.lip_model.converting = true;
    root.lip_model.model_message.reset();
    std::optional<std::filesystem::path> install;
    if (install_folder) install = std::filesystem::path(*install_folder);
    auto output = default_model_path(root.controller.store().path);
    // The paths are worked out beforehand and moved into the job, which reads nothing from the
    // root. The cancel token is ignored, so a conversion that has begun runs to its end.
    const bool started = mv_ui::spawn_for_view(
        *s->pool, s->ui->poster(), cx.app(), cx.weak_self(),
        [install = std::move(install), output = std::move(output)](const mv_base::CancelToken&) {
            return model_conversion_job(install, output);
        },
        [key_path = std::move(key_path)](Root& view, ConversionResult result, mv_ui::Context<Root>& then_cx) {
            on_model_converted(view, std::move(result), key_path, then_cx);
        });
    if (!started) {
        // No job means no `on_model_converted`, so the flag is taken back here.
        root.lip_model.converting = false;
        root.lip_model.model_message = "The conversion could not start: the program is quitting";
    }
    ask_repaint(root, cx);
}

void on_model_converted(Root& root, ConversionResult result, const KeyPath& key_path, mv_ui::Context<Root>& cx) {
    root.lip_model.converting = false;
    // Dropped after success and failure alike, so no earlier lookup result is kept past a
    // conversion.
    root.lip_model.sranipal_lookup.reset();
    if (!result.ok) {
        // Keeps the first line: "no model\r\n  more" becomes "no model" once the carriage return
        // is cut too. Without a line break, `find` gives npos and the whole text stays.
        std::string_view first = result.text;
        first = first.substr(0, first.find('\n'));
        if (first.ends_with('\r')) first.remove_suffix(1);
        root.lip_model.model_message = capitalize_first(first);
    } else {
        apply_settings_change(root, std::string(kConvertedStatus), key_path, mv_formats::TomlValue(result.output.string()));
        // The empty test guards `front()`. A path under "@adding" gets the status set once more,
        // this time without an undo pill, so it must follow the settings change.
        if (!key_path.empty() && key_path.front() == "@adding")
            root.controller.set_status(std::string(kConvertedStatus), StatusKind::News, UndoPill::Hidden);
    }
    ask_repaint(root, cx);
}

}  // namespace mv_gui
