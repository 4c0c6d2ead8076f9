#include "mv_providers/network_settings.hpp"

#include <arpa/inet.h>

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

}  // namespace mv_providers
