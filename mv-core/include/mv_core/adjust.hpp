#pragma once

// Adjustment rules: what a rule acts on (`AdjustChannel`), how a target text
// becomes channels, how fusion applies the compiled rules every tick, and the
// value ranges that observed rules learn.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mv_base/result.hpp"
#include "mv_core/tracking.hpp"

namespace mv_core {

enum class EyeQuantity : uint8_t { EyeOpenness = 0, PupilSize = 1, EyeGazeX = 2, EyeGazeY = 3 };
inline constexpr size_t kEyeQuantityCount = 4;
// "EyeOpenness", "PupilSize", "EyeGazeX", "EyeGazeY".
std::string_view eye_quantity_name(EyeQuantity quantity);

enum class EyeSide : uint8_t { Left = 0, Right = 1 };

// 88 expressions, eight eye channels (four quantities × two sides), the pupil
// dilation.
inline constexpr size_t kAdjustChannelCount = kExpressionCount + 2 * kEyeQuantityCount + 1;

// One adjustable value of a snapshot. Made only by the factories, so an
// expression channel always holds a valid index and the fields a kind does
// not use stay zero.
class AdjustChannel {
public:
    enum class Kind : uint8_t { Expression = 0, Eye = 1, PupilDilation = 2 };

    // EyeSquintRight, for records that need a default.
    constexpr AdjustChannel() = default;

    static constexpr AdjustChannel of_expression(Expression e) {
        return {Kind::Expression, EyeQuantity::EyeOpenness, EyeSide::Left, e.index()};
    }
    static constexpr AdjustChannel eye(EyeQuantity q, EyeSide s) { return {Kind::Eye, q, s, 0}; }
    static constexpr AdjustChannel pupil_dilation() {
        return {Kind::PupilDilation, EyeQuantity::EyeOpenness, EyeSide::Left, 0};
    }
    // The channel at an ordinal (see `ordinal`); nothing past the last one.
    static constexpr std::optional<AdjustChannel> at(size_t ordinal) {
        if (ordinal >= kAdjustChannelCount) return std::nullopt;
        return from_ordinal(ordinal);
    }
    // As `at` for an ordinal known to be below kAdjustChannelCount; larger
    // ones give the pupil dilation.
    static constexpr AdjustChannel from_ordinal(size_t ordinal) {
        if (ordinal < kExpressionCount) return of_expression(Expression(ordinal));
        if (ordinal + 1 < kAdjustChannelCount) {
            const size_t k = ordinal - kExpressionCount;
            return eye(static_cast<EyeQuantity>(k / 2), static_cast<EyeSide>(k % 2));
        }
        return pupil_dilation();
    }

    constexpr Kind kind() const { return m_kind; }
    constexpr EyeQuantity quantity() const { return m_quantity; }  // Eye only
    constexpr EyeSide side() const { return m_side; }              // Eye only
    constexpr Expression expression() const { return Expression(m_expression); }  // Expression only

    // Position 0–96 in the candidate order of pattern matching: expressions
    // by index, then each quantity's Left and Right, then the pupil dilation.
    constexpr size_t ordinal() const {
        switch (m_kind) {
            case Kind::Expression: return static_cast<size_t>(m_expression);
            case Kind::Eye:
                return kExpressionCount + 2 * static_cast<size_t>(m_quantity) + static_cast<size_t>(m_side);
            case Kind::PupilDilation: break;
        }
        return kAdjustChannelCount - 1;
    }

    // Expressions 0–11, the eye channels and the pupil dilation are eye's;
    // expressions 12–87 are lip's.
    constexpr TrackingCapability capability() const {
        return m_kind == Kind::Expression && m_expression >= kEyeExpressionEnd ? TrackingCapability::Lip
                                                                               : TrackingCapability::Eye;
    }
    // −1 for gaze, 0 for everything else; the upper bound is always 1.
    constexpr float lower_bound() const {
        return m_kind == Kind::Eye && (m_quantity == EyeQuantity::EyeGazeX || m_quantity == EyeQuantity::EyeGazeY)
                   ? -1.0f
                   : 0.0f;
    }

    constexpr bool operator==(const AdjustChannel& o) const { return ordinal() == o.ordinal(); }
    constexpr std::strong_ordering operator<=>(const AdjustChannel& o) const { return ordinal() <=> o.ordinal(); }

private:
    constexpr AdjustChannel(Kind kind, EyeQuantity quantity, EyeSide side, uint64_t expression)
        : m_kind(kind), m_quantity(quantity), m_side(side), m_expression(expression) {}

    Kind m_kind = Kind::Expression;
    EyeQuantity m_quantity = EyeQuantity::EyeOpenness;
    EyeSide m_side = EyeSide::Left;
    uint64_t m_expression = 0;
};

// "JawOpen", "EyeOpennessLeft", "PupilDilation", …; static storage.
std::string_view channel_name(AdjustChannel channel);

// The channel's value in a snapshot, and writing it back.
float channel_value(const TrackingSnapshot& snapshot, AdjustChannel channel);
void set_channel_value(TrackingSnapshot& snapshot, AdjustChannel channel, float value);

enum class RangeMode : uint8_t { Fixed = 0, Observed = 1 };

// One rule as fusion applies it.
struct FusionRule {
    std::string name;
    std::vector<AdjustChannel> targets;  // each at most once, in target order
    std::optional<std::string> provider;  // acts only while this instance owns the channel
    float multiplier = 1.0f;
    float bias = 0.0f;
    RangeMode range = RangeMode::Fixed;

    bool operator==(const FusionRule&) const = default;
};

// One learned value range.
struct ObservedRange {
    std::string rule;  // "(built-in)" for fusion's pupil dilation fallback
    AdjustChannel channel;
    std::string provider;
    float min = 0.0f;
    float max = 0.0f;

    bool operator==(const ObservedRange&) const = default;
};

inline constexpr std::string_view kBuiltInRule = "(built-in)";

// The list order: rule name, then channel name, then provider, each bytewise.
bool compare_observed_ranges(const ObservedRange& a, const ObservedRange& b);

// A target text of a rule → its channels in candidate order, or one of the
// four error texts. "@group" and "@all" select expressions only.
mv_base::Result<std::vector<AdjustChannel>> parse_target(std::string_view text);
std::vector<AdjustChannel> group_channels(ExpressionGroup group);
std::vector<AdjustChannel> all_expression_channels();
// Every channel whose name matches the pattern, in candidate order.
std::vector<AdjustChannel> match_channels(std::string_view pattern);
// ASCII case ignored; "*" matches any run, the empty one included; the whole
// name must match. Runs in O(pattern × name) time, never exponentially.
bool glob_match(std::string_view pattern, std::string_view name);

// The learned ranges, keyed by (rule, channel, provider), and the shared
// sorted list that snapshots carry. Owned by the fusion thread.
class RangeState {
public:
    struct Bounds {
        float min;
        float max;
    };

    RangeState();

    // Widens (or creates) the entry with a finite value and returns it.
    Bounds learn(std::string_view rule, AdjustChannel channel, std::string_view provider, float x);
    std::optional<Bounds> find(std::string_view rule, AdjustChannel channel, std::string_view provider) const;

    // Maps the value over what the entry has seen onto [lo, 1] (learning it
    // first); a too narrow range passes the value through.
    float observed_remap(std::string_view rule, AdjustChannel channel, std::string_view provider, float v);

    // The shared sorted list; rebuilt only after a change, otherwise the
    // same object as last time.
    std::shared_ptr<const std::vector<ObservedRange>> ranges_list();

    // New params of the same generation: keep the built-in entries and those
    // whose rule is still observed and still targets the channel.
    void prune(std::span<const FusionRule> rules);
    // New generation: forget everything.
    void clear();

    size_t size() const { return m_table.size(); }
    bool changed() const { return m_changed; }

private:
    struct Key {
        std::string rule;
        AdjustChannel channel;
        std::string provider;
    };
    struct KeyView {
        std::string_view rule;
        AdjustChannel channel;
        std::string_view provider;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const KeyView& k) const;
        size_t operator()(const Key& k) const { return (*this)(KeyView{k.rule, k.channel, k.provider}); }
    };
    struct KeyEq {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.rule, k.channel, k.provider}; }
        static const KeyView& view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const KeyView& x = view(a);
            const KeyView& y = view(b);
            return x.channel == y.channel && x.rule == y.rule && x.provider == y.provider;
        }
    };

    std::unordered_map<Key, Bounds, KeyHash, KeyEq> m_table;
    std::shared_ptr<const std::vector<ObservedRange>> m_list;
    bool m_changed = false;
};

// Applies the rules in the given (name) order to the snapshot under
// construction; owners are those of the current params.
void apply_rules(std::span<const FusionRule> rules, const std::optional<std::string>& eye_owner,
                 const std::optional<std::string>& lip_owner, RangeState& ranges, TrackingSnapshot& snapshot);

}  // namespace mv_core

template <>
struct std::hash<mv_core::AdjustChannel> {
    size_t operator()(const mv_core::AdjustChannel& c) const noexcept { return c.ordinal(); }
};

template <>
struct fmt::formatter<mv_core::AdjustChannel> : fmt::formatter<std::string_view> {
    auto format(const mv_core::AdjustChannel& c, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(mv_core::channel_name(c), ctx);
    }
};
