#pragma once

#include <functional>
#include <span>
#include <string>

#include "mv_runtime/config.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_runtime/window_start.hpp"
#include "mv_base/result.hpp"

namespace mv_app {

// The window run: owns the started runtime and the store, stops the runtime
// when it quits. The window code lives above this library, so the program
// hands it in.
using WindowRun = std::function<mv_base::Result<void>(mv_runtime::Runtime, mv_runtime::ConfigStore, mv_runtime::WindowStart)>;

// The program: start-up, the one-shot commands, the headless run or the
// window. Returns the exit code; the one place that reports a fatal error.
// Without a window run, a run that asks for the window goes headless.
int run_main(int argc, char** argv, const WindowRun& run_window = {});

// The body of the program for already split arguments. `has_console` may be
// set when a console is allocated.
mv_base::Result<void> run_program(bool& has_console, std::span<const std::string> args, const WindowRun& run_window);

// Whether a map of instances holds one that is enabled, of a known kind and
// free of problems.
bool any_usable_instance(const std::map<std::string, mv_runtime::InstanceConfig>& instances);

}  // namespace mv_app
