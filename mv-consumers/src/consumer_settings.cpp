#include "mv_consumers/consumer_settings.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "mv_core/config_fields.hpp"
#include "mv_base/log.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kModulesTarget = "mv_consumers::modules";

// One line, so that it reads in a log record or a module's state: the
// reader's message, then " for key `a.b`" naming where it failed.
Error settings_error(const FieldError& error) {
    std::string text = error.reason;
    if (!error.key_path.empty()) {
        text += " for key `";
        for (size_t i = 0; i < error.key_path.size(); ++i) {
            if (i > 0) text += '.';
            text += error.key_path[i];
        }
        text += '`';
    }
    return Error::of_kind(ErrorKind::Toml, std::move(text));
}

template <class Record>
Result<Record> from_value(const TomlValue& value, std::string_view record_name) {
    const TomlTable* table = value.as_table();
    if (!table) return settings_error(invalid_type_error(value, fmt::format("struct {}", record_name)));
    return Record::from_toml(*table);
}

}  // namespace

Result<VrchatSettings> VrchatSettings::from_toml(const TomlTable& table) {
    VrchatSettings s;
    const RecordField fields[] = {
        record_field("host", s.host, read_text_field),
        record_field("port", s.port, read_u16_field),
        record_field("rate_hz", s.rate_hz, read_f32_field),
        record_field("prefix", s.prefix, read_text_field),
        record_field("binary_prefix", s.binary_prefix, read_text_field),
        record_field("mode", s.mode, read_text_field),
        record_field("bits", s.bits, read_u8_field),
        record_field("avatar", s.avatar, read_text_field),
        record_field("native_eye", s.native_eye, read_bool_field),
    };
    if (auto error = read_record(table, fields, UndeclaredKeys::Refuse)) return settings_error(*error);
    return s;
}

Result<VrchatSettings> VrchatSettings::from_toml(const TomlValue& value) {
    return from_value<VrchatSettings>(value, "VrchatSettings");
}

Result<TomlTable> VrchatSettings::to_toml() const {
    TomlTable t;
    t.emplace("host", TomlValue(host));
    t.emplace("port", TomlValue(int64_t{port}));
    t.emplace("rate_hz", TomlValue(double{rate_hz}));
    t.emplace("prefix", TomlValue(prefix));
    t.emplace("binary_prefix", TomlValue(binary_prefix));
    t.emplace("mode", TomlValue(mode));
    t.emplace("bits", TomlValue(int64_t{bits}));
    t.emplace("avatar", TomlValue(avatar));
    t.emplace("native_eye", TomlValue(native_eye));
    return t;
}

Result<VrchatOscQuerySettings> VrchatOscQuerySettings::from_toml(const TomlTable& table) {
    VrchatOscQuerySettings s;
    const RecordField fields[] = {
        record_field("rate_hz", s.rate_hz, read_f32_field),
        record_field("prefix", s.prefix, read_text_field),
        record_field("binary_prefix", s.binary_prefix, read_text_field),
        record_field("native_eye", s.native_eye, read_bool_field),
    };
    if (auto error = read_record(table, fields, UndeclaredKeys::Refuse)) return settings_error(*error);
    return s;
}

Result<VrchatOscQuerySettings> VrchatOscQuerySettings::from_toml(const TomlValue& value) {
    return from_value<VrchatOscQuerySettings>(value, "VrchatOscQuerySettings");
}

Result<TomlTable> VrchatOscQuerySettings::to_toml() const {
    TomlTable t;
    t.emplace("rate_hz", TomlValue(double{rate_hz}));
    t.emplace("prefix", TomlValue(prefix));
    t.emplace("binary_prefix", TomlValue(binary_prefix));
    t.emplace("native_eye", TomlValue(native_eye));
    return t;
}

Result<ConsoleSettings> ConsoleSettings::from_toml(const TomlTable& table) {
    ConsoleSettings s;
    const RecordField fields[] = {
        record_field("interval_ms", s.interval_ms, read_u64_field),
        record_field("threshold", s.threshold, read_f32_field),
    };
    if (auto error = read_record(table, fields, UndeclaredKeys::Refuse)) return settings_error(*error);
    return s;
}

Result<ConsoleSettings> ConsoleSettings::from_toml(const TomlValue& value) {
    return from_value<ConsoleSettings>(value, "ConsoleSettings");
}

Result<TomlTable> ConsoleSettings::to_toml() const {
    if (interval_ms > uint64_t{INT64_MAX}) return Error::of_kind(ErrorKind::Toml, "u64 value was too large");
    TomlTable t;
    t.emplace("interval_ms", TomlValue(static_cast<int64_t>(interval_ms)));
    t.emplace("threshold", TomlValue(double{threshold}));
    return t;
}

SendMode send_mode_from(std::string_view mode, uint8_t bits) {
    if (mode == "both") return SendMode::float_and_binary(bits);
    if (mode == "binary") return SendMode::binary_only(bits);
    return SendMode::float_only();
}

Result<OscSender> build_sender(const VrchatSettings& settings) {
    std::optional<AvatarConfig> avatar;
    if (!settings.avatar.empty()) avatar = MV_TRY_CONTEXT(read_avatar_config(settings.avatar), "avatar");

    OscSender base;
    base.mode = send_mode_from(settings.mode, settings.bits);
    base.native_eye = settings.native_eye;
    OscSender sender = base.with_prefix(settings.prefix)
                           .with_binary_prefix(std::string_view(settings.binary_prefix))
                           .with_avatar(avatar);
    if (avatar && sender.layout)
        log::info(kModulesTarget, "vrchat: {} ({})", describe_layout(*sender.layout), settings.avatar);
    return sender;
}

OscSender build_oscquery_sender(const VrchatOscQuerySettings& settings) {
    OscSender base;
    base.native_eye = settings.native_eye;
    return base.with_prefix(settings.prefix).with_binary_prefix(std::string_view(settings.binary_prefix));
}

}  // namespace mv_consumers
