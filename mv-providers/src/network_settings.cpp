/*
 * Turns address, port and timeout settings into the types the socket code takes. Address text goes
 * through one parser, so the settings check and the code that builds the endpoint accept the same
 * addresses. Bad addresses are refused, while ports and timeouts out of range are pulled to the
 * nearest usable value.
 */
#include "mv_providers/network_settings.hpp"

#include <algorithm>

#include "mv_base/error.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

// Borrows the endpoint's own host text, so the family must be mapped along with the bytes.
std::string IpAddress::to_string() const {
    mv_platform::SocketEndpoint e;
    e.family = family == Family::V4 ? mv_platform::SocketEndpoint::Family::V4 : mv_platform::SocketEndpoint::Family::V6;
    e.address = bytes;
    return e.host_text();
}

// Takes address literals; text that does not parse gives nullopt, not an error.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
    const auto parsed = mv_platform::parse_ip_literal(text);
    if (!parsed) return std::nullopt;
    IpAddress address;
    address.family = parsed->family == mv_platform::SocketEndpoint::Family::V4 ? IpAddress::Family::V4
                                                                               : IpAddress::Family::V6;
    address.bytes = parsed->address;
    return address;
}

// A missing key, a value that is not a string and an address that does not parse all give the same
// single issue.
void check_address_setting(const TomlTable& settings, SettingIssues& issues, std::string_view message) {
    const auto it = settings.find("address");
    const std::string* text = it == settings.end() ? nullptr : it->second.as_string();
    if (!text || !parse_ip_address(*text)) issues.emplace_back("address", std::string(message));
}

Result<IpAddress> address_from_setting(std::string_view text) {
    if (auto address = parse_ip_address(text)) return *address;
    return Error::message("invalid IP address syntax").context("address");
}

Result<mv_platform::SocketEndpoint> listen_endpoint_from_settings(std::string_view address, int64_t port) {
    const IpAddress ip = MV_TRY(address_from_setting(address));
    mv_platform::SocketEndpoint listen;
    listen.family = ip.family == IpAddress::Family::V4 ? mv_platform::SocketEndpoint::Family::V4
                                                       : mv_platform::SocketEndpoint::Family::V6;
    listen.address = ip.bytes;
    // Clamped before the cast, which would otherwise wrap: 70000 becomes 65535, not 4464, and 0
    // becomes 1.
    listen.port = static_cast<uint16_t>(std::clamp<int64_t>(port, 1, 65535));
    return listen;
}

std::chrono::nanoseconds timeout_from_setting(int64_t timeout_ms) {
    // Any 64-bit count of milliseconds can reach here.
    constexpr int64_t kMaxMs = std::chrono::nanoseconds::max().count() / 1'000'000;
    // The floor turns 0 and negative settings into 100 ms. The cap is 9223372036854 ms; a larger
    // count would overflow when converted to nanoseconds, so it gives the longest duration.
    const int64_t ms = std::max<int64_t>(timeout_ms, 100);
    return ms > kMaxMs ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::milliseconds(ms));
}

}  // namespace mv_providers
