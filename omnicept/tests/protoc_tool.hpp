/*
 * Builds shell command lines for the protoc binary and tells tests whether it is installed, so
 * that they can skip instead of fail.
 */
#pragma once

// Runs Debian's protoc on the test schema (data/omnicept.proto).

#include <filesystem>
#include <string>

#include "mirava_testing/support.hpp"

namespace omnicept::testing {

inline const std::string kDataDir = MIRAVA_TEST_DATA;

inline bool have_protoc() { return std::filesystem::exists("/usr/bin/protoc"); }

using mirava_testing::run_shell;
using mirava_testing::TempDir;

inline std::string protoc_command(const std::string& args) {
    // Single quotes keep directories with spaces whole; args is inserted as it stands, so callers
    // quote their own paths.
    return "/usr/bin/protoc -I'" + kDataDir + "' -I/usr/include " + args + " '" + kDataDir + "/omnicept.proto'";
}

}  // namespace omnicept::testing
