#include "mv_providers/network_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "mv_base/error.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int af = family == Family::V4 ? AF_INET : AF_INET6;
    if (!inet_ntop(af, bytes.data(), buffer, sizeof buffer)) return {};
    return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton reads a C string: a NUL inside the text would hide what follows.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string c_text(text);
    IpAddress address;
    if (inet_pton(AF_INET, c_text.c_str(), address.bytes.data()) == 1) return address;
    address.family = IpAddress::Family::V6;
    if (inet_pton(AF_INET6, c_text.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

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
    listen.port = static_cast<uint16_t>(std::clamp<int64_t>(port, 1, 65535));
    return listen;
}

std::chrono::nanoseconds timeout_from_setting(int64_t timeout_ms) {
    // Any 64-bit count of milliseconds can reach here.
    constexpr int64_t kMaxMs = std::chrono::nanoseconds::max().count() / 1'000'000;
    const int64_t ms = std::max<int64_t>(timeout_ms, 100);
    return ms > kMaxMs ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::milliseconds(ms));
}

}  // namespace mv_providers
