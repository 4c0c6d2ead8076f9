#pragma once

// Which folder on this machine is the VIVE SRanipal install whose lip model is
// converted: the folder the user named, else `SRANIPAL_DIR`, the fixed
// folders and the registry's Uninstall entries. Reads only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_platform/registry.hpp"

namespace sranipal_convert {

// Relative to the install folder; a folder counts as an install when this
// exists (as a file or a folder).
inline constexpr std::string_view kLipModelMarker = "model/LPrediction/lip_opencl.params";

// Where the search looks. Tests hand in their own environment and registry;
// `system()` is the process's.
struct InstallSearchEnv {
    // An environment variable's value; nothing when it is not set.
    std::function<std::optional<std::string>(const char* name)> variable;
    mv_platform::RegistrySubkeyLister list_subkeys;
    mv_platform::RegistryReader read_value;

    static InstallSearchEnv system();
};

bool has_lip_model(const std::filesystem::path& folder);

// The fixed folders in the order tried. Windows' three "Program Files"
// folders lie inside the Wine prefix here (`WINEPREFIX`, else `~/.wine`) and
// are left out when neither variable names one.
std::vector<std::filesystem::path> fixed_install_folders(const InstallSearchEnv& env);

// With `folder`, that folder is only judged; without, `SRANIPAL_DIR` (when
// set; empty is the current folder), the fixed folders, then every matching
// Uninstall entry's InstallLocation, gathered before any is tested. The error
// lists every folder looked in, in the order tried.
mv_base::Result<std::filesystem::path> find_sranipal_install(const std::optional<std::filesystem::path>& folder,
                                                             const InstallSearchEnv& env = InstallSearchEnv::system());

}  // namespace sranipal_convert
