#pragma once

// Project Babble's OSC stream, as Baballonia and the Babble Frame Runtime send
// it: one value per address, the address's last part naming the value. Each
// receive loop keeps the latest finite value of every name it reads and
// builds its eye and lip samples from them.
//
// Only the names the samples are built from are kept, each in a fixed slot:
// a sender inventing addresses can neither grow the table nor make a datagram
// allocate. Other addresses are still counted, so a stream of values this
// reading does not use still reads as a live stream.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mv_core/tracking.hpp"

namespace mv_providers {

// The key of an OSC address: its part after the last '/', ASCII lower-cased.
std::string babble_key(std::string_view address);

// The 21 eye keys: each side prefix ("lefteye", "righteye", "combinedeye")
// followed by each suffix.
inline constexpr std::array<std::string_view, 3> kBabbleEyePrefixes = {"lefteye", "righteye", "combinedeye"};
inline constexpr std::array<std::string_view, 7> kBabbleEyeSuffixes = {"x",     "y",      "lid",     "pupildiameter",
                                                                       "widen", "squint", "dilation"};

// A face name and one expression it drives; a name driving several has
// consecutive rows.
struct BabbleFaceRow {
    std::string_view name;
    mv_core::Expression expression;
};
inline constexpr size_t kBabbleFaceRows = 55;
inline constexpr size_t kBabbleFaceNames = 45;
// Expression numbers in the Unified Expressions order.
inline constexpr std::array<BabbleFaceRow, kBabbleFaceRows> babble_face_map = {{
    {"cheekpuffleft", mv_core::Expression(21)},
    {"cheekpuffright", mv_core::Expression(20)},
    {"cheeksuckleft", mv_core::Expression(23)},
    {"cheeksuckright", mv_core::Expression(22)},
    {"jawopen", mv_core::Expression(24)},
    {"jawforward", mv_core::Expression(27)},
    {"jawleft", mv_core::Expression(26)},
    {"jawright", mv_core::Expression(25)},
    {"nosesneerleft", mv_core::Expression(17)},
    {"nosesneerright", mv_core::Expression(16)},
    {"mouthfunnel", mv_core::Expression(41)},
    {"mouthfunnel", mv_core::Expression(40)},
    {"mouthfunnel", mv_core::Expression(39)},
    {"mouthfunnel", mv_core::Expression(38)},
    {"mouthpucker", mv_core::Expression(45)},
    {"mouthpucker", mv_core::Expression(44)},
    {"mouthpucker", mv_core::Expression(43)},
    {"mouthpucker", mv_core::Expression(42)},
    {"mouthleft", mv_core::Expression(53)},
    {"mouthleft", mv_core::Expression(55)},
    {"mouthright", mv_core::Expression(52)},
    {"mouthright", mv_core::Expression(54)},
    {"mouthrollupper", mv_core::Expression(33)},
    {"mouthrollupper", mv_core::Expression(32)},
    {"mouthrolllower", mv_core::Expression(35)},
    {"mouthrolllower", mv_core::Expression(34)},
    {"mouthshrugupper", mv_core::Expression(66)},
    {"mouthshruglower", mv_core::Expression(67)},
    {"mouthclose", mv_core::Expression(31)},
    {"mouthsmileleft", mv_core::Expression(57)},
    {"mouthsmileright", mv_core::Expression(56)},
    {"mouthfrownleft", mv_core::Expression(61)},
    {"mouthfrownright", mv_core::Expression(60)},
    {"mouthdimpleleft", mv_core::Expression(65)},
    {"mouthdimpleright", mv_core::Expression(64)},
    {"mouthupperupleft", mv_core::Expression(47)},
    {"mouthupperupright", mv_core::Expression(46)},
    {"mouthlowerdownleft", mv_core::Expression(51)},
    {"mouthlowerdownright", mv_core::Expression(50)},
    {"mouthpressleft", mv_core::Expression(69)},
    {"mouthpressright", mv_core::Expression(68)},
    {"mouthstretchleft", mv_core::Expression(63)},
    {"mouthstretchright", mv_core::Expression(62)},
    {"tongueout", mv_core::Expression(72)},
    {"tongueup", mv_core::Expression(73)},
    {"tonguedown", mv_core::Expression(74)},
    {"tongueleft", mv_core::Expression(76)},
    {"tongueright", mv_core::Expression(75)},
    {"tongueroll", mv_core::Expression(77)},
    {"tonguebenddown", mv_core::Expression(78)},
    {"tonguecurlup", mv_core::Expression(79)},
    {"tonguesquish", mv_core::Expression(80)},
    {"tongueflat", mv_core::Expression(81)},
    {"tonguetwistleft", mv_core::Expression(83)},
    {"tonguetwistright", mv_core::Expression(82)},
}};

// The latest value of every key the samples read. Owned by one receive loop.
class BabbleOscValues {
public:
    static constexpr size_t kSlots = kBabbleEyePrefixes.size() * kBabbleEyeSuffixes.size() + kBabbleFaceNames;

    // Stores `value` under the key of `address` when it is one the samples
    // read; any key with an eye prefix is noted for the eye test.
    void store(std::string_view address, float value);
    // The value under `key` (lower-cased like an address), or nothing.
    std::optional<float> value(std::string_view key) const;

    // A key with an eye prefix was stored (also one the samples never read).
    bool has_eye_values() const { return m_eye_prefix_seen; }
    // One of the face names was stored.
    bool has_face_values() const;
    // Eye (any key with an eye prefix) and lip (a face name) for the kinds
    // of value stored since the last call; clears the mark.
    mv_core::CapabilitySet take_fresh();
    // How many slots hold a value; never above kSlots.
    size_t stored() const { return m_present.count(); }

    // The value in one slot, for the sample builders: eye slots first, side
    // by side in prefix order, each with its suffixes in order; then the face
    // names in the order they first appear in `babble_face_map`.
    std::optional<float> slot(size_t index) const {
        if (index >= kSlots || !m_present.test(index)) return std::nullopt;
        return m_values[index];
    }

private:
    std::array<float, kSlots> m_values{};
    std::bitset<kSlots> m_present;
    bool m_eye_prefix_seen = false;
    bool m_fresh_eye = false;
    bool m_fresh_face = false;
};

// Reads one datagram into `values`: the number of messages whose first
// argument is a number (int32, float32 or float64), stored when finite; 0
// when the bytes are not OSC. Bundles are walked at any depth the decoder
// reads; a bundle keeps the elements before an unreadable one. Allocates
// nothing.
size_t babble_read_datagram(BabbleOscValues& values, std::span<const uint8_t> datagram);

inline bool babble_has_eye_values(const BabbleOscValues& values) { return values.has_eye_values(); }
inline bool babble_has_face_values(const BabbleOscValues& values) { return values.has_face_values(); }

// Each eye from its own keys, else the combined eye's: gaze as sent (0 when
// absent), openness in 0..1 (1), pupil a tenth of the diameter, at least 0
// (0.5); squint and widen onto expressions 0–3; dilation the mean of the
// per-eye values, else the combined one, else none.
mv_core::EyeSample babble_eye_sample(const BabbleOscValues& values);
// The face names onto their expressions, clamped to 0..1; the rest 0.
mv_core::LipSample babble_lip_sample(const BabbleOscValues& values);

}  // namespace mv_providers
