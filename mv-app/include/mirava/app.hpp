#pragma once

namespace mirava {

// The program body: parses the command line, runs, and returns the exit code.
int run_main(int argc, char** argv);

}  // namespace mirava
