#pragma once

// The window's text services and keys as the page tests type with them:
// text editing, and Escape and Ctrl+Z on the root's actions.

#include <gtest/gtest.h>

#include "mirava/gui/root_view.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/view.hpp"
#include "mv_ui/text_input.hpp"

namespace mirava::gui::testing {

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

}  // namespace mirava::gui::testing
