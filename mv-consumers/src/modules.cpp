/*
 * Turns three kinds of output (VRChat at a fixed address, VRChat found over OSCQuery, and the
 * console) into modules a registry can hold. The descriptor functions build what a user sees and
 * may set, with defaults taken from the settings records. The register functions wrap such a
 * descriptor in a module and insert it under the descriptor's id. A settings table can then be
 * checked with validate and turned into a consumer with build, which parses the table on its own.
 * The modules hold no state but their descriptor. Field names here must match the keys the
 * validation looks up.
 */
#include "mv_consumers/modules.hpp"


#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "mv_consumers/console.hpp"
#include "mv_consumers/consumer_settings.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_consumers/vrchat_oscquery.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_platform/file_status.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

// Shared by both VRChat descriptors, so their first setup step reads the same.
constexpr const char* kSetupTurnOnOsc = "In VRChat, turn on OSC (Action menu, Options, OSC, Enabled).";
constexpr const char* kRateHelp =
    "Values go out as soon as new tracking data arrives, at most this often, and only the ones that changed "
    "(everything once a second), as face-tracking avatars expect.";
constexpr const char* kNativeEyeHelp =
    "Also send VRChat's built-in /tracking/eye/* messages (with a known avatar, only while it has no eye "
    "parameters of its own, as face-tracking avatars expect).";

// A record's defaults as its descriptor's table; the records here always
// write one, so a failure is a programming error.
template <class Record>
TomlTable default_table() {
    auto table = Record{}.to_toml();
    if (!table) {
        std::fputs("module settings serialize to a TOML table\n", stderr);
        std::abort();
    }
    return table.release_value();
}

std::optional<SocketAddress> address_of(const TomlTable& settings) {
    std::string host;
    int64_t port = 0;
    if (auto it = settings.find("host"); it != settings.end() && it->second.as_string()) host = *it->second.as_string();
    if (auto it = settings.find("port"); it != settings.end() && it->second.as_integer()) port = *it->second.as_integer();
    return parse_socket_address(fmt::format("{}:{}", host, port));
}

// Sends to an address from the settings, so it is the one module here whose validate can report
// issues and whose build can fail after the settings have parsed.
class VrchatModule final : public ConsumerModule {
public:
    explicit VrchatModule(ModuleDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}

    const ModuleDescriptor& describe() const override { return m_descriptor; }

    // The check lives in a free function so that it can run on a bare table, without a module or
    // its descriptor. The second table plays no part.
    SettingIssues validate(const TomlTable& settings, const TomlTable&) const override {
        return validate_vrchat_settings(settings);
    }

    // Each step returns early with its own error: first the settings record, then the address,
    // then the sender. Nothing is created until all three have succeeded.
    Result<std::unique_ptr<Consumer>> build(const TomlTable& settings) const override {
        const VrchatSettings s = MV_TRY(VrchatSettings::from_toml(settings));
        const auto target = parse_socket_address(fmt::format("{}:{}", s.host, s.port));
        // Checked again here because build does not depend on validate having run. The context
        // names both settings, as the parsed text is made from the two.
        if (!target) return Error::message("invalid socket address syntax").context("host / port");
        // The sender is built after the address check, so with a bad address and a bad sender
        // setting the address is what gets reported.
        OscSender sender = MV_TRY(build_sender(s));
        return std::unique_ptr<Consumer>(std::make_unique<VrchatConsumer>(std::move(sender), *target, s.rate_hz));
    }

private:
    ModuleDescriptor m_descriptor;
};

// Has no address to check or parse: the consumer gets only a sender and a rate, and finds its
// target later.
class VrchatOscQueryModule final : public ConsumerModule {
public:
    explicit VrchatOscQueryModule(ModuleDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}

    const ModuleDescriptor& describe() const override { return m_descriptor; }
    // No issues are listed here, but settings that do not fit the record still fail in build.
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }

    Result<std::unique_ptr<Consumer>> build(const TomlTable& settings) const override {
        const VrchatOscQuerySettings s = MV_TRY(VrchatOscQuerySettings::from_toml(settings));
        // No avatar yet: it is read over OSCQuery once VRChat is found.
        return std::unique_ptr<Consumer>(
            std::make_unique<VrchatOscQueryConsumer>(build_oscquery_sender(s), s.rate_hz));
    }

private:
    ModuleDescriptor m_descriptor;
};

// Needs neither a sender nor an address; the interval and the threshold are all its consumer takes
// from the settings.
class ConsoleModule final : public ConsumerModule {
public:
    explicit ConsoleModule(ModuleDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}

    const ModuleDescriptor& describe() const override { return m_descriptor; }
    SettingIssues validate(const TomlTable&, const TomlTable&) const override { return {}; }

    Result<std::unique_ptr<Consumer>> build(const TomlTable& settings) const override {
        // The one step of this build that can return an error; what follows only converts and
        // constructs.
        const ConsoleSettings s = MV_TRY(ConsoleSettings::from_toml(settings));
        return std::unique_ptr<Consumer>(
            std::make_unique<ConsoleConsumer>(ConsoleInterval::from_millis(s.interval_ms), s.threshold));
    }

private:
    ModuleDescriptor m_descriptor;
};

}  // namespace

// Describes the fixed-address module. The names "host", "port" and "avatar" are also looked up as
// plain strings during validation, so renaming a field here means changing it there and in the
// settings record.
ModuleDescriptor vrchat_descriptor() {
    // The id "vrchat" becomes the registry key when this descriptor is registered. The default
    // table comes from a default-constructed settings record, so defaults are changed there and
    // not in the field list.
    ModuleDescriptor d(SectionKind::Consumer, "vrchat", "VRChat (OSC)", default_table<VrchatSettings>());
    d.description =
        "Unified Expressions as VRChat avatar parameters over plain OSC, to a fixed host and port. With the "
        "avatar's OSC config set, its parameters are found and encoded the way face-tracking avatars expect.";
    d.device = "VRChat";
    d.device_note = "Face tracking for your avatar, over OSC.";
    d.summary = "Sends to one host and port. For a second PC or a changed OSC port.";
    d.option_label = "VRChat at an address I set myself";
    // The chain works on the moved descriptor, so the texts above must be set before this point.
    // Only host and port are marked as needing a restart. The setup step naming them relies on the
    // same two ids being listed as setup fields.
    return std::move(d)
        .with_setup_steps({kSetupTurnOnOsc, "Set the host and port below to where VRChat listens."})
        .with_setup_fields({"host", "port"}, {})
        .with_fields({
            field_spec("host", "Host", "Where VRChat listens for OSC.", SettingKind::Text{}, Restart::Yes, Advanced::No),
            field_spec("port", "Port", "", SettingKind::Integer{1, 65535}, Restart::Yes, Advanced::No),
            field_spec("rate_hz", "Max send rate (Hz)", kRateHelp, SettingKind::Float{1.0, 240.0, 1.0}, Restart::No,
                  Advanced::No),
            field_spec("prefix", "Parameter prefix",
                  "Without an avatar config only: after /avatar/parameters/. Float parameters use it, and binary "
                  "ones too unless a binary prefix is set.",
                  SettingKind::Text{}, Restart::No, Advanced::No),
            field_spec("binary_prefix", "Binary prefix",
                  "Without an avatar config only: prefix for the binary bit parameters (<prefix><Name>1, 2, 4, ... "
                  "and <Name>Negative). Empty uses the parameter prefix.",
                  SettingKind::Text{}, Restart::No, Advanced::No),
            field_spec("mode", "Encoding",
                  "Without an avatar config only (with one, each parameter is sent as the avatar declares it). "
                  "Binary sends each value as bool bits, for avatars short on parameter memory.",
                  SettingKind::Choice{{{"float", "Float"}, {"binary", "Binary"}, {"both", "Float and binary"}}},
                  Restart::No, Advanced::No),
            field_spec("bits", "Binary bits", "Resolution of binary parameters without an avatar config.",
                  SettingKind::Integer{1, 8}, Restart::No, Advanced::Yes),
            field_spec("avatar", "Avatar OSC config",
                  "VRChat's OSC JSON for your avatar. When set, its face tracking parameters are found the way "
                  "face-tracking avatars declare them (v2/<Name> under any prefix, legacy v1 names, binary bits "
                  "and Negative) and only those are sent, in the encoding it declares; the prefix and encoding "
                  "settings are then not used.",
                  SettingKind::Path{{"json"}}, Restart::No, Advanced::No),
            field_spec("native_eye", "Native eye tracking", kNativeEyeHelp, SettingKind::Bool{}, Restart::No,
                  Advanced::No),
        });
}

// Offers no host, port, encoding or avatar file, since the target and the avatar's layout come
// from discovery. Both prefixes are marked advanced because they matter only until the avatar has
// been read.
ModuleDescriptor vrchat_oscquery_descriptor() {
    ModuleDescriptor d(SectionKind::Consumer, "vrchat_oscquery", "VRChat (OSCQuery)",
                       default_table<VrchatOscQuerySettings>());
    d.description =
        "Finds VRChat with OSCQuery (mDNS) and sends Unified Expressions to the OSC port it announces, as exactly "
        "the face tracking parameters its current avatar declares, found and encoded the way face-tracking "
        "avatars expect, following avatar changes.";
    d.device = "VRChat";
    d.device_note = "Face tracking for your avatar, over OSC.";
    d.summary = "Finds VRChat by itself and follows avatar changes. The usual choice.";
    d.option_label = "VRChat on this PC or network";
    // There is one setup step and no setup field: with OSC turned on, nothing has to be typed in.
    return std::move(d)
        .with_setup_steps({kSetupTurnOnOsc})
        .with_fields({
            field_spec("rate_hz", "Max send rate (Hz)", kRateHelp, SettingKind::Float{1.0, 240.0, 1.0}, Restart::No,
                  Advanced::No),
            field_spec("prefix", "Fallback prefix",
                  "Only used until the avatar's parameters have been read (after /avatar/parameters/); the "
                  "avatar's own layout is found automatically.",
                  SettingKind::Text{}, Restart::No, Advanced::Yes),
            field_spec("binary_prefix", "Fallback binary prefix",
                  "Only used until the avatar's parameters have been read: prefix for binary bit parameters "
                  "(Name1, Name2, …, NameNegative). Empty uses the fallback prefix.",
                  SettingKind::Text{}, Restart::No, Advanced::Yes),
            field_spec("native_eye", "Native eye tracking", kNativeEyeHelp, SettingKind::Bool{}, Restart::No,
                  Advanced::No),
        });
}

// Sets no device, summary or option label, unlike the VRChat descriptors, and has no setup steps.
ModuleDescriptor console_descriptor() {
    ModuleDescriptor d(SectionKind::Consumer, "console", "Console", default_table<ConsoleSettings>());
    d.description = "Prints tracking status and the active shapes to the terminal.";
    // The interval runs from 50 ms to one minute, and the threshold covers 0 to 1. Both can change
    // without a restart.
    return std::move(d).with_fields({
        field_spec("interval_ms", "Interval (ms)", "", SettingKind::Integer{50, 60000}, Restart::No, Advanced::No),
        field_spec("threshold", "Show shapes above", "", SettingKind::Float{0.0, 1.0, 0.01}, Restart::No, Advanced::No),
    });
}

// Collects problems instead of stopping at the first, so a bad host and a missing avatar file show
// up together. There is at most one issue for each of the two, the host's first. Other settings
// are not looked at.
SettingIssues validate_vrchat_settings(const TomlTable& settings) {
    SettingIssues issues;
    const auto host = settings.find("host");
    // This test has to come first: the branch below reads the host as a string without a null
    // check, which holds only because other kinds have been caught here. An absent host is not a
    // type error and goes on to the address check.
    if (host != settings.end() && !host->second.is_string()) {
        // Not an address of the wrong form but a value of the wrong kind.
        issues.emplace_back("host", invalid_type_error(host->second, "a string").reason);
    } else if (!address_of(settings)) {
        std::string message = "not an IP address (e.g. 127.0.0.1)";
        // An IPv6 address is joined with the port, so it needs its brackets.
        const auto literal =
            host == settings.end() ? std::nullopt : mv_platform::parse_ip_literal(*host->second.as_string());
        // The bare literal is parsed only to improve the message and does not make the host
        // acceptable. For "::1" with port 9000 the joined text is "::1:9000", where the port
        // cannot be told from the address, so the user is shown "[::1]". Reading the string again
        // is valid because a literal exists only when the host was present.
        if (literal && literal->family == mv_platform::SocketEndpoint::Family::V6)
            message += fmt::format("; an IPv6 address goes in brackets: \"[{}]\"", *host->second.as_string());
        issues.emplace_back("host", std::move(message));
    }
    // An avatar that is absent, empty or not a string raises no issue here. Only the file's
    // existence is tested, not whether its content can be read as an avatar config.
    if (auto it = settings.find("avatar"); it != settings.end()) {
        const std::string* path = it->second.as_string();
        // A path holding a NUL byte names no file (the status refuses it).
        if (path && !path->empty() && !mv_platform::path_exists(*path)) issues.emplace_back("avatar", "file not found");
    }
    return issues;
}

// The registry receives the module as a shared pointer to const, which works because describe,
// validate and build are all const.
void register_vrchat_module(ModuleRegistry& registry, ModuleDescriptor descriptor) {
    // The id is copied out before the descriptor is moved. Written inside the call below, it could
    // be read after the move, since C++ does not fix the order in which arguments are evaluated.
    std::string key = descriptor.id.str();
    registry.insert_consumer(std::move(key), std::make_shared<const VrchatModule>(std::move(descriptor)));
}

void register_vrchat_oscquery_module(ModuleRegistry& registry, ModuleDescriptor descriptor) {
    // The key comes from the descriptor passed in and not from a literal, so a descriptor with
    // another id is registered under that id. The copy must again come before the move.
    std::string key = descriptor.id.str();
    registry.insert_consumer(std::move(key), std::make_shared<const VrchatOscQueryModule>(std::move(descriptor)));
}

void register_console_module(ModuleRegistry& registry, ModuleDescriptor descriptor) {
    // Copied first for the same reason as in the other two register functions: the next line
    // empties the descriptor into the module.
    std::string key = descriptor.id.str();
    registry.insert_consumer(std::move(key), std::make_shared<const ConsoleModule>(std::move(descriptor)));
}

}  // namespace mv_consumers
