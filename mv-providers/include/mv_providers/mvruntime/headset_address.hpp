#pragma once

// The `address` setting of the headset runtime provider: "auto", an IP
// address or a host name. Only the form is checked here; nothing is looked up.

#include <string_view>

#include "mv_link/protocol.hpp"

namespace mv_providers {

// Where "auto" looks first: the headset's fixed address on its dongle link,
// and its own host name on the local network. Discovery tries the same two;
// the protocol's constants header holds them once.
inline constexpr std::string_view kHeadsetLinkAddress = mv_link::kDongleLinkAddressText;
inline constexpr std::string_view kHeadsetHostName = mv_link::kHeadsetHostName;

// Exactly "auto"; a whole IPv4 literal in dotted decimal or a whole IPv6
// literal; or a host name of 1 to 253 bytes whose dot-separated labels hold 1
// to 63 ASCII letters, digits or hyphens, none starting or ending with a
// hyphen (so no empty label and no trailing dot).
bool is_valid_headset_address(std::string_view text);

}  // namespace mv_providers
