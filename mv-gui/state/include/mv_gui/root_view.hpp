#pragma once

// What the window's handlers do to the root view beyond text commits and the
// tuner (members of `Root`): change page, the window's four actions with the
// text field's Tab and Enter, the refresh task that decides when to draw
// again, and the lip-model conversion in the background.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mv_gui/refresh_watch.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_base/result.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/executor.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

// Shows `selection`. A change of page ends renames, pending text and the open
// menu, and drops the add-device draft unless the new page is an add flow;
// the tuner, the text edit and a drag stay as they are. Always repaints.
void navigate(Root& root, Selection selection, mv_ui::Context<Root>& cx);

// What the root view's handlers need of the window around it, kept as an
// application global by the start-up and the window: the executors, the
// open window's event layer (null while no window is open) and the way to
// end the application.
struct WindowServices {
    mv_ui::UiExecutor* ui = nullptr;
    mv_ui::BackgroundExecutor* pool = nullptr;
    mv_ui::Dispatcher* dispatcher = nullptr;
    std::function<void()> quit;
};

// ---- actions

struct Dismiss : mv_ui::SimpleAction<Dismiss> {
    static constexpr std::string_view kName = "mirava::Dismiss";
};
struct UndoChange : mv_ui::SimpleAction<UndoChange> {
    static constexpr std::string_view kName = "mirava::UndoChange";
};
struct FocusNext : mv_ui::SimpleAction<FocusNext> {
    static constexpr std::string_view kName = "mirava::FocusNext";
};
struct FocusPrev : mv_ui::SimpleAction<FocusPrev> {
    static constexpr std::string_view kName = "mirava::FocusPrev";
};

// Enters the four kinds so that key bindings can name them.
mv_base::Result<void> register_root_actions(mv_ui::ActionRegistry& registry);

// The key context of the root element: the window's own keys apply while
// focus is anywhere inside the root view.
inline constexpr std::string_view kRootKeyContext = "Mirava";

// The window's keys: enters the editing actions and the four window actions
// in `registry`, binds the text fields' editing keys in "EditableText", then
// Escape, Ctrl+Z, Tab and Shift+Tab in "Mirava".
mv_base::Result<void> bind_window_keys(mv_ui::Keymap& keymap, mv_ui::ActionRegistry& registry);
// The same, once at start-up before any window exists, on the application's
// keymap and action registry (made when missing); on a fault neither changes.
mv_base::Result<void> install_key_bindings(mv_ui::App& app);

// The root element's listeners for the four actions and for a text field's
// Tab and Enter (its `Confirm`), each running its handler in an update of
// the root view.
mv_ui::Element& on_root_actions(mv_ui::Element& root_element, mv_ui::WeakView<Root> view);

// Escape: drops a text edit uncommitted, else closes the menu, else the
// tuner, else ends a rename, else steps back out of the add flow.
void dismiss_action(Root& root, mv_ui::Context<Root>& cx);
// Ctrl+Z: undoes the last change; an open tuner shows the restored values.
void undo_action(Root& root, mv_ui::Context<Root>& cx);
// Enter in a text field: commits it and gives focus back to the root view.
void enter_action(Root& root, mv_ui::Context<Root>& cx);

// ---- refresh

inline constexpr std::chrono::milliseconds kRefreshPeriod{8};
inline constexpr std::chrono::milliseconds kSlowRepaint{250};
inline constexpr std::chrono::milliseconds kInactiveChangeRepaint{33};

// A window was opened: the root view is shown and takes focus, and a new
// refresh task starts on its own thread (`RefreshThread`); an older one ends
// here.
void start_refresh(Root& root, mv_ui::Context<Root>& cx);

// One tick of the task numbered `task_id`, which the refresh thread posts
// only when it has news for the page (`news`), a repaint falls due, the file
// is due a look or the runtime stopped: checks the configuration file and
// asks for a repaint when due. False ends the task.
bool refresh_tick(Root& root, uint64_t task_id, mv_ui::Instant now, bool news, mv_ui::Context<Root>& cx);

// Whether the window shows live values: the tuner is open, or the page is
// Live or Adjustments.
bool shows_live_values(const Root& root);

// Hands what the window shows (page, camera, active state, last repaint) to
// the refresh thread; the render calls it every frame.
void share_with_refresh(const Root& root);
void share_with_refresh(const Root& root, RefreshShown& shown);
// After a tick that goes on: the file was looked at `now`, and the thread
// learns what the tick changed.
void after_refresh_tick(const Root& root, RefreshShown& shown, mv_ui::Instant now);

// ---- lip-model conversion

inline constexpr std::string_view kConvertedStatus = "Converted the SRanipal lip model";

// "models/sranipal_lip.onnx" beside the configuration file.
std::filesystem::path default_model_path(const std::filesystem::path& config_path);

// What a conversion job gives back: the converter's report, or the error
// with its causes.
struct ConversionResult {
    bool ok = false;
    std::string text;
    std::filesystem::path output;  // where the model was written
};

ConversionResult model_conversion_job(const std::optional<std::filesystem::path>& install,
                                      const std::filesystem::path& output);

// Converts the SRanipal lip model on the background pool (one at a time) and
// then sets `key_path` (a configuration key, or "@adding" for the draft) to
// the new model's path.
void start_model_conversion(Root& root, mv_runtime::KeyPath key_path, std::optional<std::string> install_folder,
                            mv_ui::Context<Root>& cx);

// The conversion's end, on the UI thread.
void on_model_converted(Root& root, ConversionResult result, const mv_runtime::KeyPath& key_path, mv_ui::Context<Root>& cx);

}  // namespace mv_gui
