/*
 * Turns the JSON text of an avatar's OSC config into an `AvatarConfig` that maps parameter names
 * to their types. `parse_avatar_config` hands the document root to `read_config`, which works in
 * two passes: the first reads the fields and gathers the inputs, the second keeps those with a
 * suitable address and type. An error from a reader in the first pass fails the whole config,
 * while the second pass only skips entries.
 */
#include "mv_consumers/avatar_config.hpp"

#include <utility>
#include <vector>

#include "mv_formats/json.hpp"
#include "mv_base/text.hpp"

namespace mv_consumers {

using mv_base::Error;
using mv_formats::JsonValue;
using mv_base::Result;

namespace {

constexpr std::string_view kAddressPrefix = "/avatar/parameters/";

// Borrowed views that own no text, so they are used only while the parsed document is alive;
// `read_config` copies what it keeps.
struct RawEndpoint {
    std::string_view address;
    std::string_view type;
};

// The positions here are the case numbers in `read_config`, with "parameters" taking the default
// branch, so reordering the names means changing that switch.
constexpr std::string_view kConfigFields[] = {"id", "name", "fullFaceTracking", "parameters"};
constexpr std::string_view kParamFields[] = {"input"};
// `read_endpoint` tells the two fields apart by position alone: 0 must stay the address.
constexpr std::string_view kEndpointFields[] = {"address", "type"};
const mv_formats::JsonRecordShape kConfigShape{"struct RawConfig", kConfigFields, 0};
const mv_formats::JsonRecordShape kParamShape{"struct RawParam", kParamFields, 0};
const mv_formats::JsonRecordShape kEndpointShape{"struct RawEndpoint", kEndpointFields, 2};

Result<RawEndpoint> read_endpoint(const JsonValue& value) {
    RawEndpoint out;
    MV_TRY(mv_formats::visit_json_record(value, kEndpointShape, [&](size_t field, const JsonValue& v) -> Result<void> {
        const std::string_view text = MV_TRY(mv_formats::json_string(v));
        (field == 0 ? out.address : out.type) = text;
        return mv_base::ok();
    }));
    return out;
}

// The input of one "parameters" entry; none when it has no input.
Result<std::optional<RawEndpoint>> read_param(const JsonValue& value) {
    std::optional<RawEndpoint> input;
    MV_TRY(mv_formats::visit_json_record(value, kParamShape, [&](size_t, const JsonValue& v) -> Result<void> {
        // An explicit null counts as having no input and is not an error.
        if (v.is_null()) return mv_base::ok();
        input = MV_TRY(read_endpoint(v));
        return mv_base::ok();
    }));
    return input;
}

std::optional<ParamType> param_type_from(std::string_view type) {
    if (type == "Float") return ParamType::Float;
    if (type == "Int") return ParamType::Int;
    if (type == "Bool") return ParamType::Bool;
    return std::nullopt;
}

// Makes absent and empty text the same, so a present id or name has at least one character. The
// copy lets the config outlive the document.
std::optional<std::string> non_empty(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

Result<AvatarConfig> read_config(const JsonValue& root) {
    AvatarConfig config;
    std::vector<std::optional<RawEndpoint>> inputs;
    MV_TRY(mv_formats::visit_json_record(root, kConfigShape, [&](size_t field, const JsonValue& v) -> Result<void> {
        switch (field) {
        case 0: config.id = non_empty(MV_TRY(mv_formats::json_optional_string(v))); break;
        case 1: config.name = non_empty(MV_TRY(mv_formats::json_optional_string(v))); break;
        case 2: config.full_face_tracking = MV_TRY(mv_formats::json_bool(v)); break;
        default: {
            const auto entries = MV_TRY(mv_formats::json_sequence(v));
            // Starting from empty means the list would be replaced, not extended, if this field
            // were visited again.
            inputs.clear();
            inputs.reserve(entries.size());
            for (const auto& entry : entries) inputs.push_back(MV_TRY(read_param(entry)));
        }
        }
        return mv_base::ok();
    }));
    for (const auto& input : inputs) {
        if (!input) continue;
        if (input->address.size() < kAddressPrefix.size() || !input->address.starts_with(kAddressPrefix)) continue;
        const auto type = param_type_from(input->type);
        // An input of "/avatar/parameters/JawOpen" with type "Float" is stored as "JawOpen" →
        // Float; any type text other than the three known ones, compared with case, skips just
        // that entry.
        if (!type) continue;
        // A repeated address keeps one entry with the last declared type.
        config.parameters.insert_or_assign(std::string(input->address.substr(kAddressPrefix.size())), *type);
    }
    return config;
}

}  // namespace

Result<AvatarConfig> parse_avatar_config(std::string_view text) {
    // A UTF-8 byte order mark is not part of the JSON, so its three bytes are dropped first.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    AvatarConfig config;
    auto read = mv_formats::read_json_document(text, [&](const JsonValue& root) -> Result<void> {
        config = MV_TRY(read_config(root));
        return mv_base::ok();
    });
    if (!read) return read.release_error().context("parse avatar OSC JSON");
    return config;
}

Result<AvatarConfig> read_avatar_config(const std::filesystem::path& path) {
    auto text = mv_base::read_text_file(path, {.regular_only = true, .max_bytes = kAvatarConfigMaxBytes});
    if (!text) return text.release_error();
    auto config = parse_avatar_config(*text);
    // The path is added around the parse context, so the message names both the file and the step
    // that failed.
    if (!config) return config.release_error().context("in " + mv_base::path_text(path));
    return config;
}

}  // namespace mv_consumers
