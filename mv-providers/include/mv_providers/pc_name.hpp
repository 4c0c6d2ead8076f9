#pragma once

// The name this PC gives itself in the hello of a headset link.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mv_providers {

// Where the PC's name comes from; the defaults read the process environment
// and /etc/hostname.
struct PcNameSources {
    std::function<std::optional<std::string>(const char*)> env;
    std::filesystem::path hostname_file = "/etc/hostname";

    static PcNameSources system();
};

// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8), else the
// hostname file with white space trimmed; "mirava" when the deciding text is
// empty or nothing gives one.
std::string pc_display_name(const PcNameSources& sources = PcNameSources::system());

}  // namespace mv_providers
