#pragma once

// The process-wide data folder: the configuration file's folder, where the
// headset pairing store keeps its file. Written once at start-up.

#include <filesystem>
#include <optional>

namespace mv_core {

void set_data_dir(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> data_dir();

}  // namespace mv_core
