// Any TOML text through every settings record's decoder and the lip-table
// reader: the configuration file and --set are outside input. Nothing may
// crash; every refusal has a message ended by a line feed (decoding) or a
// message at all (the lip table); what decodes writes back and decodes to
// the same record; a lip-engine spec always names a model.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "mv_core/settings.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/varjo/provider.hpp"

namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

void require(bool condition) {
    if (!condition) std::abort();
}

// Round trip for one record type: decode, write back, decode the result, then let `same` compare
// the two records. The second decode takes the written table directly, so no TOML text is printed
// or parsed in between.
template <class Record, class Same>
void decode(const TomlValue& value, Same same) {
    auto first = Record::from_toml(value);
    if (!first.ok()) {
        const std::string& message = first.error().message();
        // The emptiness test has to come first, since back() on an empty string is undefined.
        require(!message.empty() && message.back() == '\n');
        return;
    }
    auto written = first->to_toml();
    require(written.ok());
    auto again = Record::from_toml(TomlValue(*written));
    require(again.ok() && same(*first, *again));
}

// TOML has a nan literal, and NaN is unequal to itself, so a plain == would abort on a record that
// came back intact. Infinities already pass the first test.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Offers one value to every record type whatever its shape, so a string or number reaches the
// decoders' refusal path as well.
void decode_all(const TomlValue& value) {
    using namespace mv_providers;
    decode<EnginesSettings>(value, [](const EnginesSettings& a, const EnginesSettings& b) {
        return a.backend == b.backend && a.device_id == b.device_id && a.threads == b.threads;
    });
    decode<BabbleSettings>(value, [](const BabbleSettings& a, const BabbleSettings& b) {
        return a.model == b.model && a.mirror == b.mirror && a.backend == b.backend;
    });
    decode<SranipalNetSettings>(value, [](const SranipalNetSettings& a, const SranipalNetSettings& b) {
        return a.model == b.model && a.mirror == b.mirror && a.input == b.input && a.backend == b.backend;
    });
    using varjo::VarjoSettings;
    decode<VarjoSettings>(value, [](const VarjoSettings& a, const VarjoSettings& b) {
        return a.runtime == b.runtime && a.hz200 == b.hz200 && a.picky_tracking == b.picky_tracking &&
               a.stabilizing_cycles == b.stabilizing_cycles &&
               a.untracked_eye_follows_tracked == b.untracked_eye_follows_tracked &&
               a.follow_combined_gaze == b.follow_combined_gaze && a.openness == b.openness &&
               same_number(a.squeeze_threshold, b.squeeze_threshold) &&
               same_number(a.widen_threshold, b.widen_threshold) && same_number(a.max_open_speed, b.max_open_speed);
    });
    // Validation and building take a table, so other values stop at the decoders above.
    if (const TomlTable* table = value.as_table()) {
        (void)varjo::validate_varjo(*table);
        auto built = varjo::build_varjo(*table);
        if (!built.ok()) require(!built.error().message().empty());
    }
}

void read_lip(const TomlTable& lip, const TomlTable& engines) {
    auto spec = mv_providers::read_lip_table(lip, engines);
    if (!spec.ok()) {
        require(!spec.error().message().empty());
        return;
    }
    // The outer * opens the result and the inner one the spec it may hold; success without a spec
    // is accepted and leaves no model to check.
    if (*spec) require(!(*spec)->model.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = mv_formats::parse_toml_value(text);
    if (!parsed.ok()) return 0;
    const TomlTable& table = *parsed;

    decode_all(TomlValue(table));
    // With `[lip]` and `mirror = true`, the decoders first see a table holding `lip`, then the
    // inner table holding `mirror`.
    for (const auto& [key, value] : table) decode_all(value);

    const TomlTable engines = mv_core::settings_subtable(table, "engines");
    read_lip(mv_core::settings_subtable(table, "lip"), engines);
    // Passing the whole document in both roles lets top-level keys reach the lip reader without a
    // `[lip]` header.
    read_lip(table, table);
    for (const auto& [key, value] : table)
        if (const TomlTable* sub = value.as_table()) read_lip(*sub, engines);
    return 0;
}
