#pragma once

// What a pairing with a headset leaves behind, and the proof a paired PC
// gives on every later connection.

#include <cstdint>
#include <span>
#include <string>

#include "mv_link/records.hpp"

namespace mv_link {

// One headset this PC has paired with. `token` is the shared secret the
// headset handed out at pairing.
struct PairedHeadset {
    std::string sid;
    std::string name;
    Bytes32 token{};
    bool operator==(const PairedHeadset&) const = default;
};

// HMAC-SHA256 (RFC 2104 over SHA-256).
Bytes32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HMAC-SHA256 keyed with the token over the 32 bytes `nonce_hs` then
// `nonce_pc`, nothing else: the headset computes the same.
Bytes32 link_session_proof(const Bytes32& token, const Bytes16& nonce_hs, const Bytes16& nonce_pc);

}  // namespace mv_link
