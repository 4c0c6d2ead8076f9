#pragma once

// The run's "key=value" overrides: laid over a copy of the configuration
// values before every parse, never written to the file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_base/utf8.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_runtime {

struct RunOverrides {
    std::vector<std::string> entries;
    bool demo = false;
};

using mv_base::trim_unicode;

// Splits a dotted key at every "."; pieces are kept exactly as written.
std::vector<std::string> split_key_path(std::string_view key);

// The value of one override text, read as TOML, or the text itself when it
// does not read as a TOML value.
mv_formats::TomlValue parse_override_value(std::string_view text);

mv_base::Result<mv_formats::TomlTable> apply_overrides(const RunOverrides& overrides,
                                                    const mv_formats::TomlTable& values);

// The last entry whose trimmed key equals `key_path` exactly.
std::optional<std::string> find_override(const std::vector<std::string>& entries,
                                         std::string_view key_path);

}  // namespace mv_runtime
