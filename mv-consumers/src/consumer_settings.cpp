/*
 * Moves settings between TOML and three structs, and turns the two VRChat ones into an OscSender.
 * Each field table pairs a TOML key with a struct member and serves both from_toml overloads and
 * to_toml, so a change to a table alters reading and writing together. The builders set plain
 * members on a base sender first, then chain with_ calls that each return a changed copy.
 */
#include "mv_consumers/consumer_settings.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "mv_core/config_fields.hpp"
#include "mv_base/log.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kModulesTarget = "mv_consumers::modules";

// Consumer records read one line, so that a failure reads in a log record or
// a module's state.
constexpr SettingsWording kWording = SettingsWording::OneLine;

constexpr auto kVrchatFields = std::tuple{
    settings_field("host", &VrchatSettings::host),
    settings_field("port", &VrchatSettings::port),
    settings_field("rate_hz", &VrchatSettings::rate_hz),
    settings_field("prefix", &VrchatSettings::prefix),
    settings_field("binary_prefix", &VrchatSettings::binary_prefix),
    settings_field("mode", &VrchatSettings::mode),
    settings_field("bits", &VrchatSettings::bits),
    settings_field("avatar", &VrchatSettings::avatar),
    settings_field("native_eye", &VrchatSettings::native_eye),
};

// Has no mode, bits or avatar key, so build_oscquery_sender has none of these to pass on.
constexpr auto kVrchatOscQueryFields = std::tuple{
    settings_field("rate_hz", &VrchatOscQuerySettings::rate_hz),
    settings_field("prefix", &VrchatOscQuerySettings::prefix),
    settings_field("binary_prefix", &VrchatOscQuerySettings::binary_prefix),
    settings_field("native_eye", &VrchatOscQuerySettings::native_eye),
};

constexpr auto kConsoleFields = std::tuple{
    settings_field("interval_ms", &ConsoleSettings::interval_ms),
    settings_field("threshold", &ConsoleSettings::threshold),
};

}  // namespace

Result<VrchatSettings> VrchatSettings::from_toml(const TomlTable& table) {
    return read_settings(table, "VrchatSettings", kVrchatFields, kWording);
}

Result<VrchatSettings> VrchatSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "VrchatSettings", kVrchatFields, kWording);
}

Result<TomlTable> VrchatSettings::to_toml() const { return write_settings(*this, kVrchatFields); }

Result<VrchatOscQuerySettings> VrchatOscQuerySettings::from_toml(const TomlTable& table) {
    return read_settings(table, "VrchatOscQuerySettings", kVrchatOscQueryFields, kWording);
}

Result<VrchatOscQuerySettings> VrchatOscQuerySettings::from_toml(const TomlValue& value) {
    return read_settings(value, "VrchatOscQuerySettings", kVrchatOscQueryFields, kWording);
}

Result<TomlTable> VrchatOscQuerySettings::to_toml() const { return write_settings(*this, kVrchatOscQueryFields); }

Result<ConsoleSettings> ConsoleSettings::from_toml(const TomlTable& table) {
    return read_settings(table, "ConsoleSettings", kConsoleFields, kWording);
}

Result<ConsoleSettings> ConsoleSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "ConsoleSettings", kConsoleFields, kWording);
}

Result<TomlTable> ConsoleSettings::to_toml() const { return write_settings(*this, kConsoleFields); }

// Text other than "both" and "binary", including an empty string or different letter case, falls
// through to floats only without an error, and bits is then ignored.
SendMode send_mode_from(std::string_view mode, uint8_t bits) {
    if (mode == "both") return SendMode::float_and_binary(bits);
    if (mode == "binary") return SendMode::binary_only(bits);
    return SendMode::float_only();
}

// With an avatar, the sender carries a fixed layout, and OscSender::frame_layout returns that
// before it looks at the prefixes or mode. Those settings matter only when no avatar is given.
Result<OscSender> build_sender(const VrchatSettings& settings) {
    std::optional<AvatarConfig> avatar;
    // An empty path means no avatar is configured, so no file is read and the optional stays
    // unset.
    if (!settings.avatar.empty()) avatar = MV_TRY_CONTEXT(read_avatar_config(settings.avatar), "avatar");

    // These members must be set before the chain below: each with_ call copies the sender as it
    // stands, so a later change to base would not reach the result.
    OscSender base;
    base.mode = send_mode_from(settings.mode, settings.bits);
    base.native_eye = settings.native_eye;
    // A binary prefix that is empty or only slashes is stored as unset, and the default layout
    // then uses the plain prefix for binary addresses too. An unset avatar clears the layout.
    OscSender sender = base.with_prefix(settings.prefix)
                           .with_binary_prefix(std::string_view(settings.binary_prefix))
                           .with_avatar(avatar);
    if (avatar && sender.layout)
        log::info(kModulesTarget, "vrchat: {} ({})", describe_layout(*sender.layout), settings.avatar);
    return sender;
}

// Leaves mode at the OscSender default and sets no avatar layout, since these settings hold
// neither.
OscSender build_oscquery_sender(const VrchatOscQuerySettings& settings) {
    OscSender base;
    base.native_eye = settings.native_eye;
    return base.with_prefix(settings.prefix).with_binary_prefix(std::string_view(settings.binary_prefix));
}

}  // namespace mv_consumers
