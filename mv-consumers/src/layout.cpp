/*
 * Works out which OSC addresses carry which catalogue parameter, from an avatar's declared
 * parameters or from a fixed default set. For an avatar, each declared name is matched against the
 * catalogue, the hits are gathered in ordered maps, and a final step moves them into the layout
 * and decides whether the native eye messages are still wanted. Default layouts are kept in a
 * one-slot cache guarded by a mutex. The summary stored beside the targets is what the describing
 * functions turn into text.
 */
#include "mv_consumers/layout.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "mv_base/log_text.hpp"
#include "mv_consumers/params.hpp"

namespace mv_consumers {

namespace {

// Shares one byte with the section codes, so no ParamSection value may reach 255, or finish would
// count its parameters as flags.
constexpr uint8_t kFlagCode = 255;

// The numeric value matters: finish counts code 0 as v2 and any other code except kFlagCode as v1,
// so reordering ParamSection would change the summary.
uint8_t section_code(ParamSection section) { return static_cast<uint8_t>(section); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest catalogue name: no longer text can match, which keeps matching
// linear in the length of a declared name.
size_t longest_catalogue_name() {
    // Computed on the first call and then kept; the language runs the initialiser of a local
    // static once even when threads race to it.
    static const size_t longest = [] {
        size_t n = 0;
        for (const auto& entry : parameter_catalogue().entries) n = std::max(n, entry.name.size());
        return n;
    }();
    return longest;
}

// The catalogue lookups for one declared name P and its prefixes (the bases
// left when a sign or bit suffix is cut off).
class NameMatcher {
public:
    // Keeps only a view of the name, so the text must outlive the matcher. The tables built here
    // in one pass serve later queries for any prefix length.
    explicit NameMatcher(std::string_view name) : m_name(name), m_longest(longest_catalogue_name()) {
        // For each position, the last "/" before it; and whether a "/" ends a
        // "v<digits>" segment, after which no legacy name is looked up.
        m_prev_slash.resize(name.size() + 1, kNone);
        m_skip_slash.resize(name.size(), 0);
        size_t last = kNone;
        bool digits_after_v = false;
        for (size_t i = 0; i < name.size(); ++i) {
            m_prev_slash[i] = last;
            const char c = name[i];
            if (is_digit(c)) {
                // Decided at the first digit of a run and kept for the rest, so "v12/" still
                // counts as digits after a "v" when the slash is reached.
                if (i == 0 || !is_digit(name[i - 1])) digits_after_v = i > 0 && name[i - 1] == 'v';
            } else if (c == '/') {
                // For "FT/v2/EyeX" the slash after "FT" is usable and gives "v2/EyeX", but the one
                // after "v2" is marked, so the bare "EyeX" is not looked up.
                m_skip_slash[i] = i > 0 && is_digit(name[i - 1]) && digits_after_v;
                last = i;
            }
        }
        // The extra slot past the last character lets a query for the full length start from the
        // final slash like any shorter one.
        m_prev_slash[name.size()] = last;
    }

    // Calls `fn(index)` for every candidate of the first `length` bytes of the
    // name, in lookup order.
    template <class F>
    void for_each_candidate(size_t length, F&& fn) {
        const std::string_view base = m_name.substr(0, length);
        auto lookup = [&](std::string_view text) {
            for (const size_t index : indices_by_name(text)) fn(index);
        };
        // The whole text goes first, before any text with leading segments cut off.
        if (length <= m_longest) lookup(base);
        // Only the slashes close enough to the end can leave a short enough text.
        m_window.clear();
        // Walks the slashes from right to left. The text after each one grows longer, so the first
        // that exceeds the limit ends the walk.
        for (size_t s = m_prev_slash[length]; s != kNone && length - s - 1 <= m_longest; s = m_prev_slash[s])
            m_window.push_back(s);
        // Reversed to try longer texts first: "A/B/C" is looked up as "A/B/C", then "B/C", then
        // "C".
        for (auto it = m_window.rbegin(); it != m_window.rend(); ++it) {
            const size_t s = *it;
            // The second test drops a slash at the very end of the prefix, which would leave an
            // empty text.
            if (m_skip_slash[s] || s + 1 == length) continue;
            lookup(base.substr(s + 1));
        }
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    std::string_view m_name;
    size_t m_longest;
    std::vector<size_t> m_prev_slash;
    std::vector<char> m_skip_slash;
    // Scratch space kept between calls to reuse its memory. Because of it, a callback must not
    // start another for_each_candidate on the same matcher.
    std::vector<size_t> m_window;
};

struct EntryTargets {
    std::vector<std::string> float_targets;
    std::vector<std::string> bool_targets;
};

// Collects the bools that together carry one binary value. The map keeps bit numbers in ascending
// order whatever order the avatar declares them in.
struct BinaryItem {
    std::map<uint32_t, std::string> bits;
    std::optional<std::string> negative;
};

// The whole name must match, so a name with a prefix in front is not taken as a flag here.
std::optional<TrackingFlagKind> flag_kind(std::string_view name) {
    if (name == "EyeTrackingActive") return TrackingFlagKind::EyeTrackingActive;
    if (name == "LipTrackingActive") return TrackingFlagKind::LipTrackingActive;
    if (name == "ExpressionTrackingActive") return TrackingFlagKind::ExpressionTrackingActive;
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A plain suffix test: it does not ask for a slash before the known name.
bool ends_with_known_name(std::string_view address) {
    for (const auto& known : parameter_catalogue().known_names)
        if (address.ends_with(known)) return true;
    return false;
}

// Call add once for each declared parameter and finish once at the end, since finish moves the
// gathered strings out. The catalogue is held by reference and must outlive the builder.
class LayoutBuilder {
public:
    explicit LayoutBuilder(const ParamCatalogue& catalogue) : m_catalogue(catalogue) {}

    // Int parameters get no targets, though finish still includes them in the declared count. A
    // float can only become a float target, while one bool may serve as flag, bool target, sign
    // and bit at once, because none of those steps ends the search.
    void add(std::string_view name, ParamType type) {
        if (type == ParamType::Int) return;
        // Targets keep the full declared name even when only its tail matched the catalogue, so
        // messages go to the address the avatar declares.
        std::string address = std::string(kAvatarParameterPrefix) + std::string(name);
        NameMatcher matcher(name);
        if (type == ParamType::Float) {
            matcher.for_each_candidate(name.size(), [&](size_t index) {
                const auto& entry = m_catalogue.entries[index];
                if (!entry.float_ok) return;
                m_entries[index].float_targets.push_back(address);
                record(address, section_code(entry.section));
            });
            return;
        }

        // Runs before the catalogue matching so that the flag code is recorded first; record keeps
        // the first code, and the address then counts as a flag even if it also matches an entry.
        if (const auto kind = flag_kind(name)) {
            m_flags.push_back({*kind, address});
            record(address, kFlagCode);
        }
        matcher.for_each_candidate(name.size(), [&](size_t index) {
            const auto& entry = m_catalogue.entries[index];
            if (entry.bool_rule.mode == BoolRuleMode::Never) return;
            m_entries[index].bool_targets.push_back(address);
            record(address, section_code(entry.section));
        });

        constexpr std::string_view kNegative = "Negative";
        if (name.ends_with(kNegative)) {
            const size_t base_length = name.size() - kNegative.size();
            // Cut from the address while base_length is cut from the name; both lose the same
            // ending, so they describe the same base.
            const std::string_view base = std::string_view(address).substr(0, address.size() - kNegative.size());
            matcher.for_each_candidate(base_length, [&](size_t index) {
                const auto& entry = m_catalogue.entries[index];
                if (!entry.binary_ok) return;
                // Keyed by entry and base address, so "A/X1" and "B/X1" form two separate binary
                // targets even when both match the same entry.
                auto& item = m_binary[{index, std::string(base)}];
                if (!item.negative) item.negative = address;
                record(address, section_code(entry.section));
            });
        }

        add_bits(name, address, matcher);
    }

    // Takes the same config whose parameters were passed to add, because the native eye decision
    // and the declared count read it again.
    AvatarLayout finish(const AvatarConfig& config) {
        for (auto& [key, item] : m_binary) {
            BinaryTarget target;
            target.bits.reserve(item.bits.size());
            for (auto& [bit, addr] : item.bits) target.bits.emplace_back(bit, std::move(addr));
            target.negative = std::move(item.negative);
            // Counts the bits present, which frame_encode.cpp also uses as the scale: with 3 bits,
            // 0.5 becomes 0.5 * 8 = 4, so only bit 2 is set. A target with just a sign address
            // adds no count.
            if (!target.bits.empty()) m_bit_counts.insert(static_cast<uint32_t>(target.bits.size()));
            m_binary_targets[key.first].push_back(std::move(target));
        }

        AvatarLayout layout;
        // The union of both maps, so an entry with only binary targets is kept. The set also puts
        // entries in ascending catalogue order, which is the order their messages are sent in.
        std::set<size_t> indices;
        for (const auto& [index, targets] : m_entries) indices.insert(index);
        for (const auto& [index, targets] : m_binary_targets) indices.insert(index);
        layout.entries.reserve(indices.size());
        for (const size_t index : indices) {
            LayoutEntry entry;
            entry.index = index;
            if (auto it = m_entries.find(index); it != m_entries.end()) {
                entry.float_targets = std::move(it->second.float_targets);
                entry.bool_targets = std::move(it->second.bool_targets);
            }
            if (auto it = m_binary_targets.find(index); it != m_binary_targets.end())
                entry.binary_targets = std::move(it->second);
            layout.entries.push_back(std::move(entry));
        }
        layout.flags = std::move(m_flags);

        // Both native messages start enabled, and each is turned off once the avatar has eye
        // parameters of its own for that part, so the two do not drive the same thing.
        bool gaze = true;
        bool lids = true;
        for (const auto& [name, type] : config.parameters) {
            if (!contains(name, "Eye")) continue;
            // Plain, case-sensitive searches anywhere in the name: "EyeLeftX" concerns gaze and
            // "EyeLidLeft" lids, and one name can concern both.
            const bool xy = contains(name, "X") || contains(name, "Y");
            const bool open_lid = contains(name, "Open") || contains(name, "Lid");
            if (!xy && !open_lid) continue;
            const std::string address = std::string(kAvatarParameterPrefix) + name;
            // Bit parameters need the recorded set because their names end in digits, as in
            // "EyeX4", and so need not end with a known name.
            const bool driven_eye = m_bit_addresses.contains(address) || ends_with_known_name(address);
            if (!driven_eye) continue;
            if (xy) gaze = false;
            if (open_lid) lids = false;
        }

        auto& s = layout.summary;
        s.bit_counts.assign(m_bit_counts.begin(), m_bit_counts.end());
        s.avatar_id = config.id;
        s.avatar_name = config.name;
        s.declared = config.parameters.size();
        s.driven = m_driven.size();
        // Each address holds exactly one code, so the three counts add up to driven.
        for (const auto& [address, code] : m_driven) {
            if (code == 0) ++s.v2_count;
            else if (code == kFlagCode) ++s.flag_count;
            else ++s.v1_count;
        }
        s.native_gaze = layout.native_gaze = gaze;
        s.native_lids = layout.native_lids = lids;
        return layout;
    }

private:
    // The first code stays. An address that matches several entries is therefore counted once,
    // under its first match.
    void record(const std::string& address, uint8_t code) { m_driven.try_emplace(address, code); }

    // Reads the trailing digits from the right and tries each suffix that is a power of two. "X16"
    // skips 6, then takes 16 as bit 4 of "X"; "X12" takes 2 as bit 1 of "X1", then rejects 12.
    void add_bits(std::string_view name, const std::string& address, NameMatcher& matcher) {
        // Suffix values grow as digits are prepended; a leading zero keeps the
        // value, so once it no longer fits it never fits again.
        uint64_t value = 0;
        uint64_t place = 1;
        for (size_t n = 1; n <= name.size() && is_digit(name[name.size() - n]); ++n) {
            const uint64_t digit = static_cast<uint64_t>(name[name.size() - n] - '0');
            if (digit != 0) {
                // A nonzero digit this far left would push the value past 32 bits, and every
                // longer suffix would be at least as large.
                if (place > UINT32_MAX) break;
                value += digit * place;
                if (value > UINT32_MAX) break;
            }
            // Growth stops once place passes the 32-bit limit, so a long run of zeros cannot
            // overflow it.
            if (place <= UINT32_MAX) place *= 10;
            // Clearing the lowest set bit leaves zero only for a power of two. The upper bound
            // makes bit 30 the highest accepted, so a suffix of 2147483648 is ignored.
            if (value == 0 || (value & (value - 1)) != 0 || value > (uint64_t{1} << 30)) continue;
            const auto bit = static_cast<uint32_t>(std::countr_zero(value));
            const size_t base_length = name.size() - n;
            const std::string_view base = std::string_view(address).substr(0, address.size() - n);
            matcher.for_each_candidate(base_length, [&](size_t index) {
                const auto& entry = m_catalogue.entries[index];
                if (!entry.binary_ok) return;
                auto& item = m_binary[{index, std::string(base)}];
                // Leading zeros let two names claim one bit: "X1" and "X01" both mean bit 0 of
                // "X". The one declared first keeps it, and the other is not recorded here.
                if (item.bits.contains(bit)) return;
                item.bits.emplace(bit, address);
                record(address, section_code(entry.section));
                // Read by finish when it decides whether the avatar drives its own gaze or lids;
                // bits from other sections do not take part.
                if (entry.section == ParamSection::V2 || entry.section == ParamSection::Legacy)
                    m_bit_addresses.insert(address);
            });
        }
    }

    const ParamCatalogue& m_catalogue;
    std::map<size_t, EntryTargets> m_entries;
    std::map<std::pair<size_t, std::string>, BinaryItem> m_binary;
    std::map<size_t, std::vector<BinaryTarget>> m_binary_targets;
    std::unordered_map<std::string, uint8_t> m_driven;
    std::unordered_set<std::string> m_bit_addresses;
    std::vector<TrackingFlag> m_flags;
    std::set<uint32_t> m_bit_counts;
};

// is_signed decides whether the binary form gets a "Negative" address. Without one,
// binary_bit_pattern sends a value below zero as all bits clear.
struct DefaultName {
    std::string_view name;
    bool is_signed;
};

constexpr std::array<DefaultName, 21> kDefaultNames = {{
    {"EyeLeftX", true},       {"EyeLeftY", true},          {"EyeRightX", true},
    {"EyeRightY", true},      {"EyeX", true},              {"EyeY", true},
    {"EyeLidLeft", false},    {"EyeLidRight", false},      {"EyeLid", false},
    {"EyeClosedLeft", false}, {"EyeClosedRight", false},   {"EyeClosed", false},
    {"EyeOpenLeft", false},   {"EyeOpenRight", false},     {"PupilDilation", false},
    {"PupilDiameterLeft", false}, {"PupilDiameterRight", false}, {"TongueX", true},
    {"TongueY", true},        {"TongueArchY", true},       {"TongueShape", true},
}};

}  // namespace

// Full face tracking ends early with no entries or flags, because the frame encoder then sends one
// native blob in place of parameters. The declared names are only counted.
AvatarLayout build_layout_from_avatar(const AvatarConfig& config) {
    if (config.full_face_tracking) {
        AvatarLayout layout;
        layout.summary.avatar_id = config.id;
        layout.summary.avatar_name = config.name;
        layout.summary.declared = config.parameters.size();
        layout.summary.full_face = true;
        layout.native_face = true;
        return layout;
    }
    LayoutBuilder builder(parameter_catalogue());
    for (const auto& [name, type] : config.parameters) builder.add(name, type);
    return builder.finish(config);
}

// Joins prefix and name with no separator, so a prefix such as "FT/" must bring its own slash.
AvatarLayout build_default_layout(std::string_view prefix, std::string_view binary_prefix, SendMode mode) {
    const bool floats = mode.kind != SendModeKind::BinaryOnly;
    const bool binary = mode.kind != SendModeKind::FloatOnly;
    // Caps the binary form at 16 addresses for each parameter, bits 0 to 15, however large the
    // setting is.
    const uint32_t k = std::min<uint32_t>(mode.bits, 16);

    std::vector<DefaultName> names(kDefaultNames.begin(), kDefaultNames.end());
    // Expressions follow the fixed names and are treated as unsigned. This order is also the order
    // of messages in a frame.
    for (const auto& e : mv_core::Expression::ALL) names.push_back({e.name(), false});

    AvatarLayout layout;
    layout.entries.reserve(names.size());
    for (const auto& [name, is_signed] : names) {
        // The "v2/" is only for finding the catalogue entry and does not become part of the
        // address; a name without an entry is skipped.
        const auto index = default_entry_for(fmt::format("v2/{}", name));
        if (!index) continue;
        LayoutEntry entry;
        entry.index = *index;
        if (floats) entry.float_targets.push_back(fmt::format("{}{}{}", kAvatarParameterPrefix, prefix, name));
        if (binary) {
            BinaryTarget target;
            target.bits.reserve(k);
            // Suffixes are bit values, not bit numbers: with k = 4 the names end in 1, 2, 4 and 8.
            // This is the form add_bits recognises in an avatar's parameters.
            for (uint32_t b = 0; b < k; ++b)
                target.bits.emplace_back(
                    b, fmt::format("{}{}{}{}", kAvatarParameterPrefix, binary_prefix, name, uint64_t{1} << b));
            if (is_signed) target.negative = fmt::format("{}{}{}Negative", kAvatarParameterPrefix, binary_prefix, name);
            entry.binary_targets.push_back(std::move(target));
        }
        layout.entries.push_back(std::move(entry));
    }
    // Flags are added in every mode and use the plain prefix, even when the parameters themselves
    // are sent only as bits.
    for (const auto& [kind, flag] : {std::pair{TrackingFlagKind::EyeTrackingActive, "EyeTrackingActive"},
                                     std::pair{TrackingFlagKind::LipTrackingActive, "LipTrackingActive"},
                                     std::pair{TrackingFlagKind::ExpressionTrackingActive, "ExpressionTrackingActive"}})
        layout.flags.push_back({kind, fmt::format("{}{}{}", kAvatarParameterPrefix, prefix, flag)});
    layout.summary.is_default = true;
    // There is no avatar to compare with, so both native messages are allowed; the frame encoder
    // still requires native_eye and active eye tracking.
    layout.summary.native_gaze = layout.native_gaze = true;
    layout.summary.native_lids = layout.native_lids = true;
    return layout;
}

// Unchanged settings return the same shared layout instead of building all its strings again.
// There is one slot, so callers that alternate between two settings on one cache rebuild each
// time.
std::shared_ptr<const AvatarLayout> default_layout_cached(LayoutCache& cache, std::string_view prefix,
                                                          std::optional<std::string_view> binary_prefix,
                                                          SendMode mode) {
    // Resolved before the comparison, so an absent binary prefix and one equal to the plain prefix
    // share the same cached layout.
    const std::string_view bin = binary_prefix.value_or(prefix);
    // Held while building too, so threads that ask at the same time wait for one layout rather
    // than each making their own.
    std::lock_guard lock(cache.mutex);
    if (cache.slot && cache.slot->prefix == prefix && cache.slot->binary_prefix == bin &&
        cache.slot->mode.same_encoding(mode))
        return cache.slot->layout;
    auto layout = std::make_shared<const AvatarLayout>(build_default_layout(prefix, bin, mode));
    // Replacing the slot drops only the cache's reference; a caller still using the previous
    // layout keeps it alive through its own pointer.
    cache.slot = LayoutCache::Slot{std::string(prefix), std::string(bin), mode, layout};
    return layout;
}

// Appends to out without clearing it, so the caller can put text in front or reuse a buffer.
void describe_layout(const AvatarLayout& layout, std::string& out) {
    const auto& s = layout.summary;
    if (s.is_default) {
        out += "no avatar parameters known; sending the default set under the configured prefix";
        return;
    }
    out += "avatar ";
    // The id and the name come from VRChat's documents or files it wrote.
    out += s.avatar_id ? mv_base::log_text(*s.avatar_id) : std::string("(unknown id)");
    if (s.avatar_name) fmt::format_to(std::back_inserter(out), " \"{}\"", mv_base::log_text(*s.avatar_name));
    if (s.full_face) {
        out += ": native full face tracking, sending /tracking/face/v1 instead of parameters";
        return;
    }
    // Flags do not count as face tracking here: an avatar with just three flags reads "no face
    // tracking parameters", followed by 3 driven and "(0 v2, 0 v1, 3 flags)".
    const char* kind = s.v2_count > 0 && s.v1_count > 0 ? "v2 and legacy v1 layout"
                       : s.v2_count > 0                ? "v2 layout"
                       : s.v1_count > 0                ? "legacy v1 layout"
                                                       : "no face tracking parameters";
    fmt::format_to(std::back_inserter(out), ": {}, {} of {} parameters driven", kind, s.driven, s.declared);
    if (s.driven > 0)
        fmt::format_to(std::back_inserter(out), " ({} v2, {} v1, {} flags)", s.v2_count, s.v1_count, s.flag_count);
    // The counts are distinct and ascending because they come from a set, so targets of 4, 3 and 4
    // bits print as "binary 3/4 bits".
    if (!s.bit_counts.empty()) fmt::format_to(std::back_inserter(out), ", binary {} bits", fmt::join(s.bit_counts, "/"));
    const char* eye = s.native_gaze && s.native_lids ? "gaze and lids"
                      : s.native_gaze                ? "gaze"
                      : s.native_lids                ? "lids"
                                                     : "off";
    fmt::format_to(std::back_inserter(out), ", native eye: {}", eye);
}

std::string describe_layout(const AvatarLayout& layout) {
    std::string out;
    describe_layout(layout, out);
    return out;
}

}  // namespace mv_consumers
