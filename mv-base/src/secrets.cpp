/*
 * Tells from a key's name alone whether it suggests a secret, ignoring ASCII case.
 */
#include "mv_base/secrets.hpp"

#include <array>
#include <string>

namespace mv_base {

bool names_secret(std::string_view key) {
    static constexpr std::array<std::string_view, 8> kWords = {"secret", "password", "passwd", "token",
                                                               "key",    "code",     "pin",    "auth"};
    std::string lower(key);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Words match anywhere in the name: "AuthToken" matches, and so does "keyboard", through
    // "key".
    for (std::string_view word : kWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace mv_base
