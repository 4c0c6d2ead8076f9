#include "sranipal_convert/install.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "mv_platform/file_status.hpp"

namespace sranipal_convert {

namespace fs = std::filesystem;
using mv_base::Error;
using mv_base::Result;
using mv_platform::RegistryRoot;

namespace {

constexpr std::array<std::string_view, 2> kUninstallKeys{
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

// Whether a display name names SRanipal ("VIVE_SRanipalInstaller",
// "SRanipal Runtime"). Lower-casing the ASCII letters answers exactly as full
// Unicode lower-casing would for this needle: the only other characters whose
// lower case holds one of its letters are U+212A (k) and U+0130 (i followed by
// a combining dot, which cannot match "nip").
bool names_sranipal(std::string_view display_name) {
    std::string lower(display_name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("sranipal") != std::string::npos;
}

// Every matching entry's InstallLocation, both keys, before any is tested.
std::vector<fs::path> registry_folders(const InstallSearchEnv& env) {
    std::vector<fs::path> found;
    if (!env.list_subkeys || !env.read_value) return found;
    for (const std::string_view key : kUninstallKeys) {
        const auto subkeys = env.list_subkeys(RegistryRoot::LocalMachine, key);
        if (!subkeys) continue;
        for (const std::string& name : *subkeys) {
            const std::string subkey = fmt::format("{}\\{}", key, name);
            const auto display = env.read_value(RegistryRoot::LocalMachine, subkey, "DisplayName");
            if (!display || !names_sranipal(*display)) continue;
            const auto location = env.read_value(RegistryRoot::LocalMachine, subkey, "InstallLocation");
            if (!location || location->empty()) continue;
            found.emplace_back(*location);
        }
    }
    return found;
}

std::optional<std::string> non_empty(const InstallSearchEnv& env, const char* name) {
    auto value = env.variable ? env.variable(name) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

InstallSearchEnv InstallSearchEnv::system() {
    return InstallSearchEnv{
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        mv_platform::list_registry_subkeys,
        mv_platform::read_registry_string,
    };
}

bool has_lip_model(const fs::path& folder) {
    return mv_platform::path_exists(folder / kLipModelMarker);
}

std::vector<fs::path> fixed_install_folders(const InstallSearchEnv& env) {
    std::vector<fs::path> folders;
    // An empty WINEPREFIX or HOME names no prefix (Wine itself ignores an
    // empty WINEPREFIX), so it cannot turn into a folder relative to here.
    std::optional<fs::path> prefix;
    if (auto wine = non_empty(env, "WINEPREFIX"))
        prefix = fs::path(*wine);
    else if (auto home = non_empty(env, "HOME"))
        prefix = fs::path(*home) / ".wine";
    if (prefix) {
        const fs::path drive = *prefix / "drive_c";
        folders.push_back(drive / "Program Files" / "VIVE" / "SRanipal");
        folders.push_back(drive / "Program Files (x86)" / "VIVE" / "SRanipal");
        folders.push_back(drive / "Program Files" / "HTC" / "SRanipal");
    }
    folders.emplace_back("/opt/vive/sranipal");
    return folders;
}

Result<fs::path> find_sranipal_install(const std::optional<fs::path>& folder, const InstallSearchEnv& env) {
    if (folder) {
        if (has_lip_model(*folder)) return *folder;
        return Error::format("{} has no {}, so it isn't an SRanipal install folder", mv_base::path_text(*folder),
                             kLipModelMarker);
    }

    std::vector<fs::path> looked_in;
    // SRANIPAL_DIR counts when set, even empty: an empty path joins to names
    // relative to the current folder.
    if (auto dir = env.variable ? env.variable("SRANIPAL_DIR") : std::nullopt) looked_in.emplace_back(*dir);
    for (fs::path& f : fixed_install_folders(env)) looked_in.push_back(std::move(f));
    for (const fs::path& f : looked_in)
        if (has_lip_model(f)) return f;

    for (fs::path& f : registry_folders(env)) {
        if (has_lip_model(f)) return f;
        looked_in.push_back(std::move(f));
    }

    std::string lines;
    for (const fs::path& f : looked_in) {
        if (!lines.empty()) lines += '\n';
        lines += "  " + mv_base::path_text(f);
    }
    return Error::format("no SRanipal install found. Looked in:\n{}\nGive its folder (the one that holds {}), or set "
                         "SRANIPAL_DIR.",
                         lines, kLipModelMarker);
}

}  // namespace sranipal_convert
