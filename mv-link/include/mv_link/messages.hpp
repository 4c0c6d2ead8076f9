#pragma once

// The JSON messages of the control channel: what the headset sends (`ToPc`,
// read leniently, typed strictly) and what the PC sends (`ToHeadset`,
// written compactly in a fixed member order).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_formats/json.hpp"
#include "mv_link/records.hpp"

namespace mv_link {

// --- Headset to PC ------------------------------------------------------------

namespace to_pc {
struct Hello {
    HeadsetHello hello;
    bool operator==(const Hello&) const = default;
};
struct PairOk {
    Bytes32 token{};
    bool operator==(const PairOk&) const = default;
};
struct PairFail {
    std::string reason;
    bool operator==(const PairFail&) const = default;
};
struct AuthOk {
    uint32_t session_id = 0;
    bool operator==(const AuthOk&) const = default;
};
struct AuthFail {
    std::string reason;
    bool operator==(const AuthFail&) const = default;
};
struct Configured {
    std::vector<ConfiguredStream> streams;
    bool operator==(const Configured&) const = default;
};
// The message's other members in their order; a repeated key keeps its first
// place and its last value, at every depth.
struct Status {
    mv_formats::JsonObject members;
};
struct Log {
    std::string level;
    std::string msg;
    bool operator==(const Log&) const = default;
};
struct Bye {
    std::optional<std::string> reason;
    bool operator==(const Bye&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
}  // namespace to_pc

// In declaration order: the index is what `to_pc_tag_from_str` returns.
using ToPc = std::variant<to_pc::Hello, to_pc::PairOk, to_pc::PairFail, to_pc::AuthOk, to_pc::AuthFail,
                          to_pc::Configured, to_pc::Status, to_pc::Log, to_pc::Bye, to_pc::Unknown>;

// The alternative's index for a "type" text, compared exactly; 9 (Unknown)
// for any other text.
size_t to_pc_tag_from_str(std::string_view tag);

// One JSON record of the headset. Errors found while reading the text end
// with " at line L column C"; errors found while building the alternative
// from the members read carry no position.
mv_base::Result<ToPc> parse_to_pc(std::string_view record);

// --- PC to headset -----------------------------------------------------------

struct StreamRequest {
    std::string name;
    uint8_t channel = 0;
    std::string codec;     // written only when not empty
    uint8_t quality = 0;   // written only when not 0
    std::string region;    // written only when not empty
    uint16_t max_fps = 0;  // written only when not 0
    bool operator==(const StreamRequest&) const = default;
};

namespace to_headset {
struct Hello {
    std::string proto;
    uint32_t v = 0;
    std::string name;
    std::string pc_id;
    Bytes16 nonce_pc{};
};
struct Pair {
    std::string code;
};
struct Auth {
    Bytes32 proof{};
};
struct Configure {
    std::vector<StreamRequest> streams;
};
struct Stats {
    uint64_t frames_ok = 0;
    uint64_t frames_dropped = 0;
    uint32_t loss_permille = 0;
    float rtt_ms = 0;
    std::optional<float> fps;
    std::optional<float> kbps;
    std::optional<float> latency_ms;
};
struct Bye {
    std::optional<std::string> reason;
};
}  // namespace to_headset

using ToHeadset = std::variant<to_headset::Hello, to_headset::Pair, to_headset::Auth, to_headset::Configure,
                               to_headset::Stats, to_headset::Bye>;

// Compact JSON: "type" first, then the alternative's members in their order.
std::string to_headset_json(const ToHeadset& message);

}  // namespace mv_link
