#pragma once

// Which configuration keys may hold secrets (passwords, pairing codes, PINs,
// keys). Every place that shows configuration text to a user or writes it to
// a log masks their values the same way.

#include <string_view>

namespace mv_base {

// What a masked value is shown as.
inline constexpr std::string_view kSecretMask = "********";

// True when the key (any case, dotted or not) contains a word that names a
// secret. Deliberately broad: showing a harmless value masked costs less
// than showing a secret.
bool names_secret(std::string_view key);

}  // namespace mv_base
