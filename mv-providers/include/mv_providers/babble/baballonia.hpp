#pragma once

// The Baballonia provider: Project Babble's app sends eye and face values as
// OSC over UDP, the stream face-tracking apps receive; this listens for it
// and turns every datagram holding values into eye and lip samples.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "mv_base/result.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/udp_listener.hpp"

namespace mv_providers {

struct BaballoniaSettings {
    bool eyes = true;
    bool face = true;
    int64_t port = 8888;  // brought into 1..65535 by build
    std::string address = "127.0.0.1";
    int64_t timeout_ms = 1000;  // raised to 100 by build

    static mv_base::Result<BaballoniaSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// The keys both Babble providers' records share, one table for either
// record.
template <class Record>
constexpr auto kBabbleFields = std::tuple{
    mv_core::settings_field("eyes", &Record::eyes),
    mv_core::settings_field("face", &Record::face),
    mv_core::settings_field("port", &Record::port),
    mv_core::settings_field("address", &Record::address),
    mv_core::settings_field("timeout_ms", &Record::timeout_ms),
};
// "not an IP address" on `address`, then "take the eyes, the face or both"
// on `face` when both are off.
mv_core::SettingIssues validate_babble_settings(const mv_formats::TomlTable& settings);
// Eyes when `eyes`, lips when `face`.
mv_core::CapabilitySet babble_capabilities(bool eyes, bool face);
// Eyes unless `eyes` is false, lips unless `face` is false.
mv_core::CapabilitySet babble_settings_capabilities(const mv_formats::TomlTable& settings);

struct BaballoniaRun {
    mv_platform::SocketEndpoint listen;
    ListenerTiming timing;
    bool eyes = true;
    bool face = true;
};

// The listener with Baballonia's texts and the Babble OSC reading, until the
// stop token is cancelled (success) or the socket fails (Lost, then the error).
mv_base::Result<void> baballonia_run(const BaballoniaRun& run, const mv_core::ProviderContext& context);

// The listen address, silence time-out and flags that build takes from settings.
mv_base::Result<BaballoniaRun> baballonia_run_from_settings(const mv_formats::TomlTable& settings);

// The provider kind `baballonia`.
struct BaballoniaKind {
    static mv_core::ModuleDescriptor describe();
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                     const mv_formats::TomlTable& engines);
    static std::optional<mv_core::UdpListen> udp_listen(const mv_formats::TomlTable& settings) {
        return udp_listen_of(baballonia_run_from_settings(settings));
    }
};

}  // namespace mv_providers
