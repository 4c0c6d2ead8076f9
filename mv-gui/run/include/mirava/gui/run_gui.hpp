#pragma once

#include "mirava/config_store.hpp"
#include "mirava/runtime.hpp"
#include "mirava/window_start.hpp"
#include "mv_base/result.hpp"

namespace mirava::gui {

// The window run of the program: runs the application until a quit has
// stopped the runtime. Fails when the window could not be opened, or when a
// test script (MIRAVA_GUI_SCRIPT) is refused or fails.
mv_base::Result<void> run_gui(Runtime runtime, ConfigStore store, WindowStart flags);

}  // namespace mirava::gui
