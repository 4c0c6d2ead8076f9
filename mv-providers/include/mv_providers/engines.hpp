#pragma once

// The lip-engine settings: the shared [engines] section, the two engine kinds
// whose tables sit under a provider's `lip` key, and the reading of such a
// table into what the lip-engine factory needs.

#include <cstdint>
#include <optional>
#include <string>

#include "mv_base/result.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_providers/engines/lip_engine.hpp"

namespace mv_providers {

// The [engines] section: where every lip engine runs unless its own table
// says otherwise.
struct EnginesSettings {
    std::string backend = "cpu";  // read by parse_backend
    int32_t device_id = -1;       // GPU index; negative lets ONNX Runtime choose
    uint32_t threads = 1;         // per inference; 0 lets ONNX Runtime choose

    static mv_base::Result<EnginesSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// A `lip` table of type "babble" (without its `type`).
struct BabbleSettings {
    std::string model;  // empty: no lip engine
    bool mirror = false;
    std::string backend;  // empty: the [engines] section's

    static mv_base::Result<BabbleSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// A `lip` table of type "sranipal_net" (without its `type`).
struct SranipalNetSettings {
    std::string model;  // empty: no lip engine
    bool mirror = false;
    std::string input = "auto";  // read by read_lip_table, not by decoding
    std::string backend;         // empty: the [engines] section's

    static mv_base::Result<SranipalNetSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

mv_core::ModuleDescriptor engines_descriptor();
mv_core::ModuleDescriptor babble_engine_descriptor();
mv_core::ModuleDescriptor sranipal_net_engine_descriptor();

// { type = "sranipal_net" }: the default `lip` table of the providers with a
// lip engine; it names no model, so by default they have none.
mv_formats::TomlTable default_lip_table();

// Turns a provider's `lip` table and the [engines] section into the settings
// of its lip engine; nothing when the table names no model (the [engines] table
// is then not read). Fails, in this order, on an unknown `type`, a `lip`
// table that does not decode as that engine's settings, an unknown
// sranipal_net `input`, an [engines] table that does not decode, and an
// unknown backend.
mv_base::Result<std::optional<LipEngineSpec>> read_lip_table(const mv_formats::TomlTable& lip,
                                                             const mv_formats::TomlTable& engines);

}  // namespace mv_providers
