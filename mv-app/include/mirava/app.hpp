#pragma once

#include <span>
#include <string>

#include "mirava/config.hpp"
#include "mv_base/result.hpp"

namespace mirava {

// The program: start-up, the one-shot commands, the headless run. Returns
// the exit code; the one place that reports a fatal error.
int run_main(int argc, char** argv);

// The body of the program for already split arguments. `has_console` may be
// set when a console is allocated.
mv_base::Result<void> run_program(bool& has_console, std::span<const std::string> args);

// Whether a map of instances holds one that is enabled, of a known kind and
// free of problems.
bool any_usable_instance(const std::map<std::string, InstanceConfig>& instances);

}  // namespace mirava
