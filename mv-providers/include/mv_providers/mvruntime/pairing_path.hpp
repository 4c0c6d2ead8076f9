#pragma once

// Where the headset pairing store keeps its file.

#include <filesystem>
#include <string_view>

namespace mv_providers {

// The file's default name, used for an empty `configured` name.
inline constexpr std::string_view kPairingFileName = "mvruntime-pairing.toml";

// `configured` (the default name when empty) as it stands when absolute,
// else joined onto the data folder recorded at start-up, or onto "." when
// none was recorded. Never fails.
std::filesystem::path pairing_file_path(std::string_view configured);

}  // namespace mv_providers
