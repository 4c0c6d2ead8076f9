#pragma once

// What the page tests' fixtures share: the runtime behind a root view, and
// the window's text services and keys as the tests type with them.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/view.hpp"
#include "mv_ui/text_input.hpp"

namespace mv_gui::testing {

// The runtime a root view of `store` drives, in `control`: with `real`, the
// file's modules run in a real runtime kept in `live` (the store then counts
// as applied); otherwise the scripted runtime, which `fake` points at.
inline void make_runtime_control(mv_runtime::ConfigStore& store, bool real, std::optional<mv_runtime::Runtime>& live, FakeRuntime*& fake,
                                 std::unique_ptr<RuntimeControl>& control) {
    if (real) {
        auto registry = mv_runtime::build_module_registry();
        auto config = store.current_config(*registry);
        ASSERT_TRUE(config.ok()) << mv_base::format_error_chain(config.error());
        auto started = mv_runtime::Runtime::start(registry, config.release_value(), false);
        ASSERT_TRUE(started.ok()) << mv_base::format_error_chain(started.error());
        live.emplace(started.release_value());
        store.mark_applied();
        control = std::make_unique<LiveRuntime>(*live);
        return;
    }
    auto scripted = std::make_unique<FakeRuntime>();
    ASSERT_TRUE(scripted->start_from(store));
    fake = scripted.get();
    control = std::move(scripted);
}

// Text editing, and Escape and Ctrl+Z on the root's actions.
inline void install_test_keys(mv_ui::App& app, mv_ui::Dispatcher& dispatcher) {
    app.set_global(mv_ui::TextServices{&dispatcher, nullptr, nullptr, nullptr});
    mv_ui::ActionRegistry registry;
    ASSERT_TRUE(register_root_actions(registry).ok());
    mv_ui::Keymap keymap;
    ASSERT_TRUE(mv_ui::bind_editable_text_keys(keymap).ok());
    ASSERT_TRUE(keymap.bind("escape", registry, "mirava::Dismiss", "Mirava").ok());
    ASSERT_TRUE(keymap.bind("ctrl-z", registry, "mirava::UndoChange", "Mirava").ok());
    app.set_global(std::move(keymap));
}

}  // namespace mv_gui::testing
