#include "mv_link/pairing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace mv_link {

Bytes32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Bytes32 out{};
    unsigned int length = 0;
    // OpenSSL takes a null key pointer for an empty key as a failure.
    static constexpr uint8_t kNoKey = 0;
    const uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
    if (!HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) ||
        length != out.size())
        // Only a broken libcrypto gets here; a wrong proof would look like a
        // refused pairing and silently make the user pair again.
        std::abort();
    return out;
}

Bytes32 link_session_proof(const Bytes32& token, const Bytes16& nonce_hs, const Bytes16& nonce_pc) {
    std::array<uint8_t, 32> message{};
    std::copy(nonce_hs.begin(), nonce_hs.end(), message.begin());
    std::copy(nonce_pc.begin(), nonce_pc.end(), message.begin() + 16);
    return hmac_sha256(token, message);
}

}  // namespace mv_link
