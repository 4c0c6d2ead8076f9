// Any TOML text through the settings side of the HP Omnicept, VIVE Facial
// Tracker and headset runtime kinds: decoding, validation, capabilities and
// build, as the configuration file and --set reach them. Nothing may crash;
// every decoding refusal ends with a line feed; what decodes writes back and
// decodes again; a table that builds offers what the kind said it would.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_core/settings.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/omnicept.hpp"
#include "mv_providers/sranipal.hpp"

namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

void require(bool condition) {
    if (!condition) std::abort();
}

template <class Record>
void decode(const TomlValue& value) {
    auto first = Record::from_toml(value);
    if (!first.ok()) {
        const std::string& message = first.error().message();
        require(!message.empty() && message.back() == '\n');
        return;
    }
    auto written = first->to_toml();
    if (!written.ok()) return;  // only a timeout past i64 has no TOML text
    require(Record::from_toml(TomlValue(*written)).ok());
}

template <class Kind>
void run_kind(const TomlTable& settings, const TomlTable& engines) {
    for (const auto& [key, message] : Kind::validate(settings, engines)) require(!key.empty() && !message.empty());
    const auto offered = Kind::capabilities(settings);
    auto built = Kind::build(settings, engines);
    if (!built.ok()) {
        require(!built.error().message().empty());
        return;
    }
    require((*built)->capabilities() == offered);
}

void all_kinds(const TomlValue& value, const TomlTable& engines) {
    using namespace mv_providers;
    decode<OmniceptSettings>(value);
    decode<SranipalSettings>(value);
    decode<MvruntimeSettings>(value);
    if (const TomlTable* table = value.as_table()) {
        run_kind<OmniceptKind>(*table, engines);
        run_kind<SranipalKind>(*table, engines);
        run_kind<MvruntimeKind>(*table, engines);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = mv_formats::parse_toml_value(text);
    if (!parsed.ok()) return 0;
    const TomlTable& table = *parsed;
    const TomlTable engines = mv_core::settings_subtable(table, "engines");
    all_kinds(TomlValue(table), engines);
    for (const auto& [key, value] : table)
        if (key != "engines") all_kinds(value, engines);
    return 0;
}
