#pragma once

// The command line: flags, paths and "key=value" overrides, read in order.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"

namespace mv_app {

struct Args {
    // --set and every shorthand, in command-line order; a later entry for the
    // same key wins.
    std::vector<std::string> overrides;
    std::optional<std::filesystem::path> config_path;
    std::optional<std::filesystem::path> dump_frames;
    std::optional<std::filesystem::path> extract_lip_model;
    std::optional<std::filesystem::path> sranipal_dir;
    bool demo = false;
    bool print_config = false;
    bool print_defaults = false;
    bool list_modules = false;
    bool ui = true;
    bool open_settings = false;
    bool start_in_tray = false;

    bool operator==(const Args&) const = default;
};

// -h or --help was reached: the caller prints kHelpText and exits with 0.
struct ShowHelp {
    bool operator==(const ShowHelp&) const = default;
};

using ParsedArgs = std::variant<Args, ShowHelp>;

extern const std::string_view kHelpText;

// Reads the arguments after the program path. The first bad argument ends
// the walk with "{option} needs a value" or "unknown argument '{}' (see
// --help)"; help ends it where it stands, so errors before it come first.
mv_base::Result<ParsedArgs> parse_args(std::span<const std::string> args);

}  // namespace mv_app
