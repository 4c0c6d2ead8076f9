#pragma once

#include "mv_runtime/config_store.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_runtime/window_start.hpp"
#include "mv_base/result.hpp"

namespace mv_gui {

// The window run of the program: runs the application until a quit has
// stopped the runtime. Fails when the window could not be opened, or when a
// test script (MIRAVA_GUI_SCRIPT) is refused or fails.
mv_base::Result<void> run_gui(mv_runtime::Runtime runtime, mv_runtime::ConfigStore store, mv_runtime::WindowStart flags);

}  // namespace mv_gui
