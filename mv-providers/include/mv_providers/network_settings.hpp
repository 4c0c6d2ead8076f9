#pragma once

// The `address` setting of the network providers: the local IP address their
// receiver binds to, given as a literal. Nothing here looks a name up: a host
// name is refused like any other text that is not an address.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_providers {

struct IpAddress {
    enum class Family : uint8_t { V4, V6 };
    Family family = Family::V4;
    // Network byte order; a V4 address uses the first four bytes.
    std::array<uint8_t, 16> bytes{};

    // The canonical text ("127.0.0.1", "::1").
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

// A whole IPv4 literal in dotted decimal or a whole IPv6 literal: no port,
// brackets, zone, host name or blanks.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The validation rule: a problem on `address` with `message` when the setting
// is missing, not a text or not an IP address. Live Link Face words its
// message with an example.
inline constexpr std::string_view kNotAnIpAddress = "not an IP address";
void check_address_setting(const mv_formats::TomlTable& settings, mv_core::SettingIssues& issues,
                           std::string_view message = kNotAnIpAddress);

// The build rule: the address, or an error "address: invalid IP address
// syntax" (the context "address" over the parse message).
mv_base::Result<IpAddress> address_from_setting(std::string_view text);

// The receiver's listen endpoint from the `address` and `port` settings: the
// address as `address_from_setting` reads it, the port held to 1..65535.
mv_base::Result<mv_platform::SocketEndpoint> listen_endpoint_from_settings(std::string_view address, int64_t port);

// A receiver kind's `udp_listen`: the endpoint its build would bind, read
// from the settings by the kind's own reader; nothing when they do not read.
template <class Run>
std::optional<mv_core::UdpListen> udp_listen_of(const mv_base::Result<Run>& run) {
    if (!run.ok()) return std::nullopt;
    return mv_core::UdpListen{run.value().listen.host_text(), run.value().listen.port};
}

// The `timeout_ms` setting as a time-out: at least 100 ms; beyond what
// nanoseconds hold, simply "never" (the largest duration).
std::chrono::nanoseconds timeout_from_setting(int64_t timeout_ms);

}  // namespace mv_providers
