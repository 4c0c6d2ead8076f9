/*
 * Accepts a headset address if it is "auto", an IP address or a well-formed host name. Only the
 * spelling is checked; nothing is looked up.
 */
#include "mv_providers/mvruntime/headset_address.hpp"

#include "mv_providers/network_settings.hpp"

namespace mv_providers {

namespace {

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Empty labels rule out leading, doubled and trailing dots, so "headset." fails. The
        // limits of 63 per label and 253 overall are those of DNS.
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

bool is_valid_headset_address(std::string_view text) {
    return text == "auto" || parse_ip_address(text).has_value() || is_host_name(text);
}

}  // namespace mv_providers
