/*
 * Turns OSC datagrams into a table of numbered slots, and that table into eye and lip samples.
 * babble_read_datagram walks a packet, nested bundles included, and passes finite numbers to
 * store, which lower-cases the last part of the address and looks up its slot. Eye keys take the
 * low slots and face names the ones after them, so comparing a slot with kEyeSlots tells the two
 * apart. Storing also raises the eye and face flags, which take_fresh reports and clears. The
 * sample functions read whatever the slots hold and leave the flags alone.
 */
#include "mv_providers/babble/osc_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "mv_formats/osc_view.hpp"

namespace mv_providers {

using namespace mv_core;
using mv_formats::OscPacketView;

namespace {

// Three prefixes times seven suffixes make 21, so eye slots are 0 to 20 and the first face slot is
// 21.
constexpr size_t kEyeSlots = kBabbleEyePrefixes.size() * kBabbleEyeSuffixes.size();
// No kept key is longer ("combinedeyepupildiameter" has 24 bytes); a longer
// one is looked at only for its prefix.
constexpr size_t kMaxKey = 32;

// The values are indices into kBabbleEyePrefixes: eye_prefix casts an array index straight to Eye,
// so both must keep the same order.
enum class Eye : uint8_t { Left = 0, Right = 1, Combined = 2 };
// Likewise the indices into kBabbleEyeSuffixes, since slot_of casts the position of the matching
// suffix to this type.
enum Suffix : uint8_t { X = 0, Y, Lid, PupilDiameter, Widen, Squint, Dilation };

// One run of seven slots per eye: Right with Lid is 1 * 7 + 2 = 9.
constexpr size_t eye_slot(Eye eye, Suffix suffix) {
    return static_cast<size_t>(eye) * kBabbleEyeSuffixes.size() + suffix;
}

// The face slot of each row of the face map: names in order of first
// appearance, after the eye slots.
constexpr auto kRowSlot = [] {
    std::array<uint8_t, kBabbleFaceRows> slots{};
    size_t next = kEyeSlots;
    for (size_t row = 0; row < kBabbleFaceRows; ++row) {
        // Only the row just before is compared, so rows that share a name must stand next to each
        // other in the map; apart, they would get separate slots.
        if (row > 0 && babble_face_map[row].name == babble_face_map[row - 1].name) {
            slots[row] = slots[row - 1];
            continue;
        }
        slots[row] = static_cast<uint8_t>(next++);
    }
    return slots;
}();
// Slots never fall from row to row, so the last row holds the highest one, 21 + 45 - 1 = 65, which
// also fits the uint8_t.
static_assert(kRowSlot.back() == BabbleOscValues::kSlots - 1, "45 face names after the 21 eye keys");

struct NamedSlot {
    std::string_view name;
    uint8_t slot;
};

// The face names once each, sorted for lookup.
constexpr auto kFaceNames = [] {
    std::array<NamedSlot, kBabbleFaceNames> names{};
    // Rows that share a name write the same entry again, so repeats leave no gap and no second
    // copy.
    for (size_t row = 0; row < kBabbleFaceRows; ++row)
        names[kRowSlot[row] - kEyeSlots] = {babble_face_map[row].name, kRowSlot[row]};
    // The slot travels with its name, so sorting changes the search order but not the numbering in
    // kRowSlot.
    std::sort(names.begin(), names.end(), [](const NamedSlot& a, const NamedSlot& b) { return a.name < b.name; });
    return names;
}();

std::optional<size_t> face_slot(std::string_view key) {
    // lower_bound stops at the first name not less than the key, which may be a different name or
    // the end, hence both tests below. The comparison is by exact bytes, so callers pass a
    // lower-cased key.
    const auto it = std::lower_bound(kFaceNames.begin(), kFaceNames.end(), key,
                                     [](const NamedSlot& a, std::string_view k) { return a.name < k; });
    if (it == kFaceNames.end() || it->name != key) return std::nullopt;
    return it->slot;
}

// The eye side a key starts with, and the rest of it.
std::optional<std::pair<Eye, std::string_view>> eye_prefix(std::string_view key) {
    for (size_t i = 0; i < kBabbleEyePrefixes.size(); ++i)
        if (key.starts_with(kBabbleEyePrefixes[i]))
            return std::pair{static_cast<Eye>(i), key.substr(kBabbleEyePrefixes[i].size())};
    return std::nullopt;
}

std::optional<size_t> slot_of(std::string_view key) {
    // A key with an eye prefix is never tried as a face name: with an unknown suffix it has no
    // slot.
    if (const auto eye = eye_prefix(key)) {
        for (size_t s = 0; s < kBabbleEyeSuffixes.size(); ++s)
            if (eye->second == kBabbleEyeSuffixes[s]) return eye_slot(eye->first, static_cast<Suffix>(s));
        return std::nullopt;
    }
    return face_slot(key);
}

// Converts ASCII letters only and ignores the locale; other bytes, UTF-8 ones included, pass
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "/a/b/JawOpen" gives "JawOpen". An address without a slash is returned whole, and one that ends
// in a slash gives an empty key.
std::string_view key_part(std::string_view address) {
    const size_t slash = address.rfind('/');
    return slash == std::string_view::npos ? address : address.substr(slash + 1);
}

// A key lower-cased on the stack; only its first kMaxKey bytes are kept.
struct LoweredKey {
    // Bytes past the key's end stay uninitialised; kept() stops before them.
    std::array<char, kMaxKey> bytes;
    size_t length = 0;  // of the whole key

    explicit LoweredKey(std::string_view key) : length(key.size()) {
        const size_t n = std::min(key.size(), kMaxKey);
        for (size_t i = 0; i < n; ++i) bytes[i] = lower(key[i]);
    }
    // The view points into this object and must not outlive it.
    std::string_view kept() const { return {bytes.data(), std::min(length, kMaxKey)}; }
    bool whole() const { return length <= kMaxKey; }
};

// A numeric first argument as a 32-bit float (infinite when a double does
// not fit one), or nothing for any other argument.
std::optional<float> first_number(const mv_formats::OscMessageView& message) {
    // Tested first because begin() has no argument to point at when the list is empty.
    if (message.arg_tags().empty()) return std::nullopt;
    const auto arg = *message.begin();
    switch (arg.tag()) {
    // Integers beyond 2^24 in size may be rounded, as a float has 24 bits of precision.
    case 'i': return static_cast<float>(arg.as_int32());
    case 'f': return arg.as_float();
    case 'd': {
        const double d = arg.as_double();
        // Narrowing a double beyond float's range is undefined behaviour.
        constexpr float kInf = std::numeric_limits<float>::infinity();
        // NaN and infinite doubles skip this branch, since a float can represent them and the
        // plain cast is enough.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return d > 0 ? kInf : -kInf;
        return static_cast<float>(d);
    }
    default: return std::nullopt;
    }
}

// Returns how many messages had a numeric first argument, not how many were stored: unknown keys
// and non-finite numbers count too.
size_t store_values(BabbleOscValues& values, const OscPacketView& packet) {
    if (packet.is_bundle()) {
        size_t count = 0;
        for (const OscPacketView element : packet.bundle()) count += store_values(values, element);
        return count;
    }
    const auto& message = packet.message();
    const auto number = first_number(message);
    if (!number) return 0;
    // A NaN or infinity is dropped here, so the slot keeps its earlier value and the samples are
    // not spoiled.
    if (std::isfinite(*number)) values.store(message.address(), *number);
    return 1;
}

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

}  // namespace

// Folds case as LoweredKey does, but keeps the whole key whatever its length, in a string the
// caller owns.
std::string babble_key(std::string_view address) {
    std::string key(key_part(address));
    for (char& c : key) c = lower(c);
    return key;
}

void BabbleOscValues::store(std::string_view address, float value) {
    const LoweredKey key(key_part(address));
    // Comes before the length test, so an overlong key or an unknown suffix still marks the eye
    // data as seen and fresh. A face key needs a known name to set its flag.
    if (eye_prefix(key.kept())) m_eye_prefix_seen = m_fresh_eye = true;
    // A cut key is not looked up, because the kept bytes are not its full name.
    if (!key.whole()) return;
    if (const auto slot = slot_of(key.kept())) {
        m_values[*slot] = value;
        m_present.set(*slot);
        if (*slot >= kEyeSlots) m_fresh_face = true;
    }
}

// Takes a bare key in any case. Unlike store it does not strip a path, so a full address finds
// nothing.
std::optional<float> BabbleOscValues::value(std::string_view key) const {
    const LoweredKey lowered(key);
    if (!lowered.whole()) return std::nullopt;
    const auto at = slot_of(lowered.kept());
    if (!at) return std::nullopt;
    return slot(*at);
}

// Reading clears both flags, so a second call with no store between them returns none. The values,
// the presence bits and m_eye_prefix_seen remain.
mv_core::CapabilitySet BabbleOscValues::take_fresh() {
    mv_core::CapabilitySet set = mv_core::CapabilitySet::none();
    if (m_fresh_eye) set = set | mv_core::CapabilitySet::eye();
    if (m_fresh_face) set = set | mv_core::CapabilitySet::lip();
    m_fresh_eye = m_fresh_face = false;
    return set;
}

// Tests presence rather than value, so a stored zero counts.
bool BabbleOscValues::has_face_values() const {
    for (size_t at = kEyeSlots; at < kSlots; ++at)
        if (m_present.test(at)) return true;
    return false;
}

// Zero means either that the datagram did not parse or that no message in it began with a number.
size_t babble_read_datagram(BabbleOscValues& values, std::span<const uint8_t> datagram) {
    const auto packet = mv_formats::view_osc_packet(datagram);
    if (!packet) return 0;
    return store_values(values, packet.value());
}

EyeSample babble_eye_sample(const BabbleOscValues& values) {
    // The eye's own key, else the combined eye's.
    const auto eye_value = [&](Eye eye, Suffix suffix) {
        // Presence decides, not size: an eye's own 0 still wins over a combined value.
        if (auto own = values.slot(eye_slot(eye, suffix))) return own;
        return values.slot(eye_slot(Eye::Combined, suffix));
    };
    const auto state = [&](Eye eye) {
        EyeState s;
        s.gaze_x = eye_value(eye, X).value_or(0.0f);
        s.gaze_y = eye_value(eye, Y).value_or(0.0f);
        // With no lid value the eye counts as open; a default of 0 would show it shut.
        s.openness = clamp01(eye_value(eye, Lid).value_or(1.0f));
        const auto pupil = eye_value(eye, PupilDiameter);
        // A stored 35 becomes 3.5, and negatives become 0. There is no upper limit. The fallback
        // 0.5 is already on the scaled side and equals a stored 5.
        s.pupil = pupil ? std::max(0.0f, *pupil * 0.1f) : 0.5f;
        return s;
    };
    EyeSample sample;
    sample.left = state(Eye::Left);
    sample.right = state(Eye::Right);
    auto& e = sample.expressions;
    e[Expression::EyeSquintRight.index()] = clamp01(eye_value(Eye::Right, Squint).value_or(0.0f));
    e[Expression::EyeSquintLeft.index()] = clamp01(eye_value(Eye::Left, Squint).value_or(0.0f));
    e[Expression::EyeWideRight.index()] = clamp01(eye_value(Eye::Right, Widen).value_or(0.0f));
    e[Expression::EyeWideLeft.index()] = clamp01(eye_value(Eye::Left, Widen).value_or(0.0f));

    // Summed in double: two values near float's limit must not make an
    // infinite mean.
    double sum = 0.0;
    int present = 0;
    // Averages the eyes that have their own value: 0.4 and 0.8 give 0.6, and a single one is used
    // as it is. The combined value, possibly absent, serves only when neither eye has one.
    for (Eye eye : {Eye::Left, Eye::Right})
        if (const auto d = values.slot(eye_slot(eye, Dilation))) {
            sum += *d;
            ++present;
        }
    if (present > 0) sample.dilation = static_cast<float>(sum / present);
    else sample.dilation = values.slot(eye_slot(Eye::Combined, Dilation));
    return sample;
}

LipSample babble_lip_sample(const BabbleOscValues& values) {
    LipSample sample;
    // Goes by map row rather than by slot, so a name with several rows copies its one value to
    // several expressions. Rows without a value leave the sample's default.
    for (size_t row = 0; row < kBabbleFaceRows; ++row)
        if (const auto v = values.slot(kRowSlot[row]))
            sample.expressions[babble_face_map[row].expression.index()] = clamp01(*v);
    return sample;
}

}  // namespace mv_providers
