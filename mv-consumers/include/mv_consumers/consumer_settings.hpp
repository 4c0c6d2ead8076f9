#pragma once

// The settings records of the three consumer kinds, read from and written to
// an instance's settings table, and the making of a VRChat sender from them.
// The readers enforce only what a field's type demands; ranges and choices
// are the configuration checker's, from the kinds' field descriptions.

#include <cstdint>
#include <string>

#include "mv_consumers/frame_encode.hpp"
#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_consumers {

struct VrchatSettings {
    std::string host = "127.0.0.1";
    uint16_t port = 9000;
    float rate_hz = 100.0f;
    std::string prefix = "FT/v2/";
    std::string binary_prefix;
    std::string mode = "float";
    uint8_t bits = 8;
    std::string avatar;
    bool native_eye = true;

    // Fails with the reader's message and the offending key; a value that is
    // not a table fails with "invalid type: …, expected struct VrchatSettings".
    static mv_base::Result<VrchatSettings> from_toml(const mv_formats::TomlValue& value);
    static mv_base::Result<VrchatSettings> from_toml(const mv_formats::TomlTable& table);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

struct VrchatOscQuerySettings {
    float rate_hz = 100.0f;
    std::string prefix = "FT/v2/";
    std::string binary_prefix;
    bool native_eye = true;

    static mv_base::Result<VrchatOscQuerySettings> from_toml(const mv_formats::TomlValue& value);
    static mv_base::Result<VrchatOscQuerySettings> from_toml(const mv_formats::TomlTable& table);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

struct ConsoleSettings {
    uint64_t interval_ms = 1000;
    float threshold = 0.05f;

    static mv_base::Result<ConsoleSettings> from_toml(const mv_formats::TomlValue& value);
    static mv_base::Result<ConsoleSettings> from_toml(const mv_formats::TomlTable& table);
    // Fails with "u64 value was too large" for an interval beyond the range
    // of a TOML integer.
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

// "both" → float and binary, "binary" → binary (each with `bits`), any other
// text → float. Compared exactly.
SendMode send_mode_from(std::string_view mode, uint8_t bits);

// Reads the avatar file when one is set (its failure under the context
// "avatar") and makes the sender; logs the avatar's layout.
mv_base::Result<OscSender> build_sender(const VrchatSettings& settings);
OscSender build_oscquery_sender(const VrchatOscQuerySettings& settings);

}  // namespace mv_consumers
