/*
 * Resolves where the pairing file lives: an absolute path is taken as it is, others go under the
 * data directory, or "." without one.
 */
#include "mv_providers/mvruntime/pairing_path.hpp"

#include "mv_core/data_dir.hpp"

namespace mv_providers {

std::filesystem::path pairing_file_path(std::string_view configured) {
    const std::filesystem::path name(configured.empty() ? kPairingFileName : configured);
    if (name.is_absolute()) return name;
    const auto folder = mv_core::data_dir();
    return folder ? *folder / name : std::filesystem::path(".") / name;
}

}  // namespace mv_providers
