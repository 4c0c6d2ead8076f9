#pragma once

// The pairing store: this PC's identity and the headsets it paired with,
// kept between runs in one small TOML file that only the user can read.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_link/pairing.hpp"
#include "mv_link/session.hpp"

namespace mv_providers::mvruntime {

using mv_link::PairedHeadset;

struct PairingFile {
    // 16 lower-case hex digits when made here; a file's own text is kept.
    std::string pc_id;
    // In the order they were added; a headset paired again moves to the end.
    std::vector<PairedHeadset> headsets;

    // Always a usable store with a non-empty `pc_id`: a missing file reads
    // as empty without a word, an unreadable or malformed one as empty with
    // a warning. Never writes the file. Fails only when the random source
    // for a new `pc_id` does (`random` is the system's source by default).
    static mv_base::Result<PairingFile> load(const std::filesystem::path& path, mv_link::RandomSource random = {});

    // Writes the whole store, 0600, through "<name>.toml.tmp" and a rename;
    // through a symlink it replaces the file the link points to.
    // Logs nothing; the error names what failed.
    mv_base::Result<void> save(const std::filesystem::path& path) const;

    // Removes every entry with this `sid`, keeping the others in order.
    void forget_headset(std::string_view sid);

    bool operator==(const PairingFile&) const = default;
};

// The file's text: the two comment lines, `pc_id`, then the headsets.
mv_base::Result<std::string> render_pairing_file(const PairingFile& store);

}  // namespace mv_providers::mvruntime
