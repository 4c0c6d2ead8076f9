/*
 * Turns target texts into channels of a tracking snapshot and applies fusion rules to those
 * channels. A target is either a group keyword starting with '@' or a glob pattern tried against
 * the channel names. `apply_rules` takes the rules in order and edits the snapshot in place, so a
 * later rule starts from the value an earlier one wrote. Rules in Observed mode first stretch the
 * value by the range `RangeState` has learned for that rule, channel and provider. `RangeState`
 * also publishes those ranges as a sorted list, rebuilt only after its table has changed.
 */
#include "mv_core/adjust.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace mv_core {

using namespace mv_base;

namespace {

// Indexed by the numeric value of `EyeQuantity`, so the order must follow that enum.
constexpr std::array<std::string_view, kEyeQuantityCount> kQuantityNames = {"EyeOpenness", "PupilSize",
                                                                            "EyeGazeX", "EyeGazeY"};

// Indexed by channel ordinal minus `kExpressionCount`: quantities in enum order, left before
// right. Offset 3 is therefore PupilSizeRight.
constexpr std::array<std::string_view, 2 * kEyeQuantityCount> kEyeChannelNames = {
    "EyeOpennessLeft", "EyeOpennessRight", "PupilSizeLeft", "PupilSizeRight",
    "EyeGazeXLeft",    "EyeGazeXRight",    "EyeGazeYLeft",  "EyeGazeYRight"};

// Hold the ordinal layout that `channel_name` relies on: expressions first, then left and right
// pairs of eye channels, and pupil dilation last.
static_assert(AdjustChannel::eye(EyeQuantity::EyeGazeY, EyeSide::Right).ordinal() == kAdjustChannelCount - 2);
static_assert(AdjustChannel::from_ordinal(kAdjustChannelCount - 1) == AdjustChannel::pupil_dilation());
static_assert(AdjustChannel::from_ordinal(kExpressionCount + 3).side() == EyeSide::Right);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; bytes of non-ASCII characters must be identical.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code point of a complete, well-formed sequence starting at `s[0]`, with
// its length; nothing for anything else.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view s) {
    // Guards the read of `s[0]`, and ends the first loop of `trim` once everything has been
    // removed.
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return std::pair<char32_t, size_t>{b0, 1};
    size_t len;
    char32_t cp;
    // The high bits of the lead byte give the length and its low bits start the code point. A
    // stray continuation byte (0x80 to 0xBF) fits no branch and is refused.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return std::nullopt;
    if (s.size() < len) return std::nullopt;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000, which is the
        // ideographic space.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. It refuses overlong
    // forms: C0 A0 decodes to 0x20, below the two-byte minimum of 0x80. Surrogates and values past
    // 0x10FFFF are refused as well.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, size_t>{cp, len};
}

// Unicode white space at both ends; bytes that are not well-formed UTF-8 are
// never white space.
std::string_view trim(std::string_view s) {
    while (auto d = decode_at(s)) {
        if (!is_white_space(d->first)) break;
        s.remove_prefix(d->second);
    }
    while (!s.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        size_t start = s.size() - 1;
        // A sequence has at most four bytes, so three steps back are enough.
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const auto d = decode_at(s.substr(start));
        // The decoded sequence must end exactly where the text ends. For a space followed by a
        // stray 0x80, `start` lands on the space, but its length of 1 leaves one byte over, so
        // trimming stops and both bytes stay.
        if (!d || start + d->second != s.size() || !is_white_space(d->first)) break;
        s.remove_suffix(d->second);
    }
    return s;
}

bool is_pattern_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '_';
}

// The one mapping from channel to field, shared by reads and writes. The pointer is never null and
// points into `s`, so it must not outlive the snapshot. Pupil dilation is what remains after the
// switch.
float* channel_slot(TrackingSnapshot& s, AdjustChannel c) {
    switch (c.kind()) {
        case AdjustChannel::Kind::Expression: return &s.expressions[c.expression().index()];
        case AdjustChannel::Kind::Eye: {
            EyeState& e = c.side() == EyeSide::Left ? s.left : s.right;
            switch (c.quantity()) {
                case EyeQuantity::EyeOpenness: return &e.openness;
                case EyeQuantity::PupilSize: return &e.pupil;
                case EyeQuantity::EyeGazeX: return &e.gaze_x;
                case EyeQuantity::EyeGazeY: return &e.gaze_y;
            }
            break;
        }
        case AdjustChannel::Kind::PupilDilation: break;
    }
    return &s.pupil_dilation;
}

// Raise to lo, then lower to 1; not-a-number passes unchanged.
float clamp_to_bounds(float v, float lo) {
    if (v < lo) v = lo;
    if (v > 1.0f) v = 1.0f;
    return v;
}

}  // namespace

// A value outside the table falls back to the first name, so the lookup cannot run past the array.
std::string_view eye_quantity_name(EyeQuantity quantity) {
    const auto i = static_cast<size_t>(quantity);
    return i < kQuantityNames.size() ? kQuantityNames[i] : std::string_view("EyeOpenness");
}

std::string_view channel_name(AdjustChannel channel) {
    const size_t ordinal = channel.ordinal();
    if (ordinal < kExpressionCount) return Expression(ordinal).name();
    // The last ordinal belongs to pupil dilation and has no entry in the eye table, hence the `+
    // 1`.
    if (ordinal + 1 < kAdjustChannelCount) return kEyeChannelNames[ordinal - kExpressionCount];
    return "PupilDilation";
}

float channel_value(const TrackingSnapshot& snapshot, AdjustChannel channel) {
    // The const is cast away only to reuse `channel_slot`; the slot is read and never written
    // here.
    return *channel_slot(const_cast<TrackingSnapshot&>(snapshot), channel);
}

// Stores the value as given, without clamping; `apply_rules` does its own clamping.
void set_channel_value(TrackingSnapshot& snapshot, AdjustChannel channel, float value) {
    *channel_slot(snapshot, channel) = value;
}

// Orders by rule, then channel name, then provider. Channels compare by name text and not by
// ordinal, so EyeGazeXLeft comes before EyeOpennessLeft although its ordinal is higher.
bool compare_observed_ranges(const ObservedRange& a, const ObservedRange& b) {
    if (const int c = std::string_view(a.rule).compare(b.rule); c != 0) return c < 0;
    if (a.channel != b.channel) {
        if (const int c = channel_name(a.channel).compare(channel_name(b.channel)); c != 0) return c < 0;
    }
    return std::string_view(a.provider) < std::string_view(b.provider);
}

// The group's range is half-open: `end` itself is not part of the group.
std::vector<AdjustChannel> group_channels(ExpressionGroup group) {
    const ExpressionRange range = group_range(group);
    std::vector<AdjustChannel> out;
    out.reserve(range.end - range.first);
    for (uint64_t i = range.first; i < range.end; ++i) out.push_back(AdjustChannel::of_expression(Expression(i)));
    return out;
}

std::vector<AdjustChannel> all_expression_channels() {
    std::vector<AdjustChannel> out;
    out.reserve(kExpressionCount);
    for (const Expression e : Expression::ALL) out.push_back(AdjustChannel::of_expression(e));
    return out;
}

// The whole name must match, ignoring ASCII case, and '*' stands for any run of characters, even
// an empty one. With "eye*left" and "EyeGazeXLeft", the star first takes nothing at position 3,
// then grows one character at a time until "left" fits at position 8.
bool glob_match(std::string_view pattern, std::string_view name) {
    // Greedy with one back-up point: each back-up advances the remembered
    // name position, so the work is bounded by pattern × name.
    size_t p = 0;
    size_t n = 0;
    std::optional<size_t> star;
    size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // A new star replaces the remembered one. The earlier star already took the shortest
            // run that worked, so going back to it could not help.
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(name[n])) {
            ++p;
            ++n;
        } else if (star) {
            p = *star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so whatever is left of the pattern may only be stars.
    return p == pattern.size();
}

std::vector<AdjustChannel> match_channels(std::string_view pattern) {
    std::vector<AdjustChannel> out;
    for (size_t i = 0; i < kAdjustChannelCount; ++i) {
        const AdjustChannel c = AdjustChannel::from_ordinal(i);
        if (glob_match(pattern, channel_name(c))) out.push_back(c);
    }
    return out;
}

// Accepts a group keyword or a name pattern, with white space around it ignored. On success the
// list comes from a whole group or from at least one match.
Result<std::vector<AdjustChannel>> parse_target(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return Error::message("empty pattern");

    // Keywords must be handled before the character check below, because '@' is not a pattern
    // character.
    if (t.front() == '@') {
        for (const ExpressionGroup g : kAllExpressionGroups)
            if (equals_ignore_ascii_case(t, group_keyword(g))) return group_channels(g);
        // Covers the expression channels only; the pattern "*" also reaches the eye channels and
        // pupil dilation.
        if (equals_ignore_ascii_case(t, "@all")) return all_expression_channels();
        const auto keywords = group_keywords(kAllExpressionGroups);
        return Error::format("unknown group '{}' (groups: {}, @all)", t, fmt::join(keywords, " "));
    }

    if (!std::all_of(t.begin(), t.end(), is_pattern_char))
        return Error::format("'{}': names use letters and digits, with * as a wildcard", t);

    auto channels = match_channels(t);
    if (channels.empty()) return Error::format("'{}' matches nothing", t);
    return channels;
}

// Starts with an empty list, so there is one to share before anything has been learned.
RangeState::RangeState() : m_list(std::make_shared<const std::vector<ObservedRange>>()) {}

// Equal texts hash alike wherever they are stored, which lets lookups use views. The shifted seed
// makes the order of the parts count.
size_t RangeState::KeyHash::operator()(const KeyView& k) const {
    const std::hash<std::string_view> h;
    size_t seed = h(k.rule);
    seed ^= k.channel.ordinal() + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    seed ^= h(k.provider) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

// Widens the stored range to include `x` and returns the result. The first value gives a range of
// zero width. `x` must not be not-a-number, which would stay in the bounds for good, as no
// comparison could replace it.
RangeState::Bounds RangeState::learn(std::string_view rule, AdjustChannel channel, std::string_view provider,
                                     float x) {
    // The key's strings are built only when an entry is added, not on each lookup.
    const auto it = m_table.find(KeyView{rule, channel, provider});
    if (it == m_table.end()) {
        m_table.emplace(Key{std::string(rule), channel, std::string(provider)}, Bounds{x, x});
        m_changed = true;
        return {x, x};
    }
    Bounds& b = it->second;
    if (x < b.min) {
        b.min = x;
        m_changed = true;
    }
    if (x > b.max) {
        b.max = x;
        m_changed = true;
    }
    return b;
}

std::optional<RangeState::Bounds> RangeState::find(std::string_view rule, AdjustChannel channel,
                                                   std::string_view provider) const {
    const auto it = m_table.find(KeyView{rule, channel, provider});
    if (it == m_table.end()) return std::nullopt;
    return it->second;
}

// Stretches the learned range over the channel's full range. With a lower bound of 0 and a learned
// range of 0.2 to 0.7, 0.45 becomes 0.25 / 0.5 = 0.5.
float RangeState::observed_remap(std::string_view rule, AdjustChannel channel, std::string_view provider,
                                 float v) {
    const float lo = channel.lower_bound();
    const float x = clamp_to_bounds(v, lo);
    // A glitch (not-a-number or infinite) is not a value the user produced:
    // it must not widen what the rule has learned. It is still remapped with
    // what was learned so far, and not-a-number passes through.
    std::optional<Bounds> bounds;
    // Tests `v` and not `x`, since clamping has already turned an infinity into an ordinary bound.
    if (std::isfinite(v)) bounds = learn(rule, channel, provider, x);
    else bounds = find(rule, channel, provider);
    if (!bounds) return x;
    const float span = bounds->max - bounds->min;
    // Below two percent of the full width, the value passes through clamped but not stretched.
    // This avoids dividing by zero after the first value and blowing up tiny movements.
    if (span < (1.0f - lo) * 0.02f) return x;
    // An infinite input can land outside the learned range: with 0.2 to 0.7 learned, `x` = 1 gives
    // 1.6. `apply_rules` clamps again at the end.
    return lo + (1.0f - lo) * (x - bounds->min) / span;
}

// A published list is never edited; a change produces a new one, so holders of an older pointer
// keep a consistent list.
std::shared_ptr<const std::vector<ObservedRange>> RangeState::ranges_list() {
    if (m_changed) {
        std::vector<ObservedRange> list;
        list.reserve(m_table.size());
        for (const auto& [key, bounds] : m_table)
            list.push_back(ObservedRange{key.rule, key.channel, key.provider, bounds.min, bounds.max});
        std::sort(list.begin(), list.end(), compare_observed_ranges);
        m_list = std::make_shared<const std::vector<ObservedRange>>(std::move(list));
        m_changed = false;
    }
    return m_list;
}

// Drops what was learned for rules that are gone, no longer in Observed mode, or no longer aimed
// at the channel. Built-in entries stay whatever the rules say.
void RangeState::prune(std::span<const FusionRule> rules) {
    const auto keeps = [&](const Key& key) {
        if (key.rule == kBuiltInRule) return true;
        const auto rule = std::find_if(rules.begin(), rules.end(), [&](const FusionRule& r) { return r.name == key.rule; });
        return rule != rules.end() && rule->range == RangeMode::Observed &&
               std::find(rule->targets.begin(), rule->targets.end(), key.channel) != rule->targets.end();
    };
    const size_t removed = std::erase_if(m_table, [&](const auto& entry) { return !keeps(entry.first); });
    if (removed > 0) m_changed = true;
}

// Marking the change makes the next `ranges_list` publish an empty list.
void RangeState::clear() {
    m_table.clear();
    m_changed = true;
}

void apply_rules(std::span<const FusionRule> rules, const std::optional<std::string>& eye_owner,
                 const std::optional<std::string>& lip_owner, RangeState& ranges, TrackingSnapshot& snapshot) {
    const bool eye_usable = snapshot.is_on(TrackingCapability::Eye);
    const bool lip_usable = snapshot.is_on(TrackingCapability::Lip);
    for (const FusionRule& rule : rules) {
        for (const AdjustChannel channel : rule.targets) {
            const bool is_eye = channel.capability() == TrackingCapability::Eye;
            if (!(is_eye ? eye_usable : lip_usable)) continue;
            const std::optional<std::string>& owner = is_eye ? eye_owner : lip_owner;
            // A rule tied to a provider is skipped unless that provider owns this channel's
            // capability.
            if (rule.provider && (!owner || *owner != *rule.provider)) continue;

            float* slot = channel_slot(snapshot, channel);
            float v = *slot;
            // Remapping comes before this rule's multiplier and bias, so the learned range
            // describes the incoming value. It is kept per owner, so providers do not widen each
            // other's ranges.
            if (rule.range == RangeMode::Observed)
                v = ranges.observed_remap(rule.name, channel, owner ? std::string_view(*owner) : std::string_view(), v);
            // With multiplier 1.5 and bias 0.2, 0.6 becomes 1.1 and is then clamped to 1.
            v = v * rule.multiplier + rule.bias;
            *slot = clamp_to_bounds(v, channel.lower_bound());
        }
    }
}

}  // namespace mv_core
