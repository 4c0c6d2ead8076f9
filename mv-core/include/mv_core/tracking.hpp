#pragma once

// The shared vocabulary of tracking: the 88 Unified Expressions and their
// groups, capabilities, statuses, samples, provider events, fused snapshots
// and metric values. Plain values, copied or moved between threads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace mv_core {

// The monotonic clock of every event and snapshot time.
using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// Name, group value, in index order. Right always comes before Left.
#define MV_CORE_EXPRESSIONS(X)                                                               \
    X(EyeSquintRight, 0) X(EyeSquintLeft, 0) X(EyeWideRight, 0) X(EyeWideLeft, 0)             \
    X(BrowPinchRight, 1) X(BrowPinchLeft, 1) X(BrowLowererRight, 1) X(BrowLowererLeft, 1)     \
    X(BrowInnerUpRight, 1) X(BrowInnerUpLeft, 1) X(BrowOuterUpRight, 1) X(BrowOuterUpLeft, 1) \
    X(NasalDilationRight, 2) X(NasalDilationLeft, 2) X(NasalConstrictRight, 2)                \
    X(NasalConstrictLeft, 2) X(NoseSneerRight, 2) X(NoseSneerLeft, 2)                         \
    X(CheekSquintRight, 3) X(CheekSquintLeft, 3) X(CheekPuffRight, 3) X(CheekPuffLeft, 3)     \
    X(CheekSuckRight, 3) X(CheekSuckLeft, 3)                                                  \
    X(JawOpen, 4) X(JawRight, 4) X(JawLeft, 4) X(JawForward, 4) X(JawBackward, 4)             \
    X(JawClench, 4) X(JawMandibleRaise, 4) X(MouthClosed, 4)                                  \
    X(LipSuckUpperRight, 5) X(LipSuckUpperLeft, 5) X(LipSuckLowerRight, 5)                    \
    X(LipSuckLowerLeft, 5) X(LipSuckCornerRight, 5) X(LipSuckCornerLeft, 5)                   \
    X(LipFunnelUpperRight, 5) X(LipFunnelUpperLeft, 5) X(LipFunnelLowerRight, 5)              \
    X(LipFunnelLowerLeft, 5) X(LipPuckerUpperRight, 5) X(LipPuckerUpperLeft, 5)               \
    X(LipPuckerLowerRight, 5) X(LipPuckerLowerLeft, 5)                                        \
    X(MouthUpperUpRight, 6) X(MouthUpperUpLeft, 6) X(MouthUpperDeepenRight, 6)                \
    X(MouthUpperDeepenLeft, 6) X(MouthLowerDownRight, 6) X(MouthLowerDownLeft, 6)             \
    X(MouthUpperRight, 6) X(MouthUpperLeft, 6) X(MouthLowerRight, 6) X(MouthLowerLeft, 6)     \
    X(MouthCornerPullRight, 6) X(MouthCornerPullLeft, 6) X(MouthCornerSlantRight, 6)          \
    X(MouthCornerSlantLeft, 6) X(MouthFrownRight, 6) X(MouthFrownLeft, 6)                     \
    X(MouthStretchRight, 6) X(MouthStretchLeft, 6) X(MouthDimpleRight, 6)                     \
    X(MouthDimpleLeft, 6) X(MouthRaiserUpper, 6) X(MouthRaiserLower, 6) X(MouthPressRight, 6) \
    X(MouthPressLeft, 6) X(MouthTightenerRight, 6) X(MouthTightenerLeft, 6)                   \
    X(TongueOut, 7) X(TongueUp, 7) X(TongueDown, 7) X(TongueRight, 7) X(TongueLeft, 7)        \
    X(TongueRoll, 7) X(TongueBendDown, 7) X(TongueCurlUp, 7) X(TongueSquish, 7)               \
    X(TongueFlat, 7) X(TongueTwistRight, 7) X(TongueTwistLeft, 7)                             \
    X(SoftPalateClose, 8) X(ThroatSwallow, 8) X(NeckFlexRight, 8) X(NeckFlexLeft, 8)

inline constexpr size_t kExpressionCount = 88;
// Indices below this are the eye capability's (Eye and Brow groups); the rest
// are the lip capability's.
inline constexpr size_t kEyeExpressionEnd = 12;

enum class ExpressionGroup : uint8_t { Eye, Brow, Nose, Cheek, Jaw, Lip, Mouth, Tongue, Other };
inline constexpr size_t kExpressionGroupCount = 9;
inline constexpr std::array<ExpressionGroup, kExpressionGroupCount> kAllExpressionGroups = {
    ExpressionGroup::Eye,   ExpressionGroup::Brow,  ExpressionGroup::Nose,
    ExpressionGroup::Cheek, ExpressionGroup::Jaw,   ExpressionGroup::Lip,
    ExpressionGroup::Mouth, ExpressionGroup::Tongue, ExpressionGroup::Other};

// "Eye", "Brow", … as the window shows them.
std::string_view group_name(ExpressionGroup group);
// "@eye", "@brow", … as adjustment targets write them.
std::string_view group_keyword(ExpressionGroup group);
std::vector<std::string> group_keywords(std::span<const ExpressionGroup> groups);
// The window's order: Brow 0, Eye 1, Cheek 2, Nose 3, Jaw 4, Lip 5, Mouth 6,
// Tongue 7, Other 8; a name outside the list ranks 9.
unsigned group_display_rank(std::string_view group_name);
unsigned group_display_rank(ExpressionGroup group);

// Half-open index range [first, end) of a group's expressions.
struct ExpressionRange {
    uint64_t first;
    uint64_t end;
};
ExpressionRange group_range(ExpressionGroup group);

// One Unified Expression, an index 0–87. Constructing one from an index out of
// range is the caller's bug; use `from_index` for untrusted numbers.
class Expression {
public:
    constexpr Expression() = default;
    constexpr explicit Expression(uint64_t index) : m_index(index) {}

    static constexpr std::optional<Expression> from_index(uint64_t index) {
        if (index >= kExpressionCount) return std::nullopt;
        return Expression(index);
    }

    constexpr uint64_t index() const { return m_index; }
    std::string_view name() const;
    ExpressionGroup group() const;
    bool is_eye() const { return m_index < kEyeExpressionEnd; }

    constexpr bool operator==(const Expression&) const = default;
    constexpr auto operator<=>(const Expression&) const = default;

    static const std::array<Expression, kExpressionCount> ALL;

#define MV_CORE_DECLARE_EXPRESSION(name_, group_) static const Expression name_;
    MV_CORE_EXPRESSIONS(MV_CORE_DECLARE_EXPRESSION)
#undef MV_CORE_DECLARE_EXPRESSION

private:
    uint64_t m_index = 0;
};

namespace detail {
enum class ExpressionIndex : uint64_t {
#define MV_CORE_ENUM_EXPRESSION(name_, group_) name_,
    MV_CORE_EXPRESSIONS(MV_CORE_ENUM_EXPRESSION)
#undef MV_CORE_ENUM_EXPRESSION
    Count
};
static_assert(static_cast<size_t>(ExpressionIndex::Count) == kExpressionCount);

constexpr std::array<Expression, kExpressionCount> all_expressions() {
    std::array<Expression, kExpressionCount> all{};
    for (size_t i = 0; i < kExpressionCount; ++i) all[i] = Expression(i);
    return all;
}
}  // namespace detail

#define MV_CORE_DEFINE_EXPRESSION(name_, group_) \
    inline constexpr Expression Expression::name_{static_cast<uint64_t>(detail::ExpressionIndex::name_)};
MV_CORE_EXPRESSIONS(MV_CORE_DEFINE_EXPRESSION)
#undef MV_CORE_DEFINE_EXPRESSION

inline constexpr std::array<Expression, kExpressionCount> Expression::ALL = detail::all_expressions();

// Weights of all 88 expressions, by index.
using ExpressionWeights = std::array<float, kExpressionCount>;

enum class TrackingCapability : uint8_t { Eye = 0, Lip = 1 };
inline constexpr std::array<TrackingCapability, 2> kAllCapabilities = {TrackingCapability::Eye,
                                                                      TrackingCapability::Lip};
// "eye" or "lip".
std::string_view capability_name(TrackingCapability capability);

// Bit n set means capability n: 1 eyes, 2 lips, 3 both.
struct CapabilitySet {
    uint8_t bits = 0;

    static constexpr CapabilitySet none() { return {0}; }
    static constexpr CapabilitySet eye() { return {1}; }
    static constexpr CapabilitySet lip() { return {2}; }
    static constexpr CapabilitySet both() { return {3}; }
    static constexpr CapabilitySet of(TrackingCapability c) {
        return {static_cast<uint8_t>(1u << static_cast<unsigned>(c))};
    }

    constexpr bool contains(TrackingCapability c) const { return (bits & of(c).bits) != 0; }
    constexpr bool empty() const { return bits == 0; }
    constexpr CapabilitySet operator|(CapabilitySet o) const { return {static_cast<uint8_t>(bits | o.bits)}; }
    constexpr CapabilitySet operator&(CapabilitySet o) const { return {static_cast<uint8_t>(bits & o.bits)}; }
    constexpr bool operator==(const CapabilitySet&) const = default;
};
// "eye", "lip", "eye+lip" or "none".
std::string_view capability_set_to_string(CapabilitySet set);

// The state of one capability as fusion, the relay and the window see it.
struct ModuleStatus {
    enum class Kind : uint8_t { Inactive = 0, Starting = 1, Active = 2, Degraded = 3, Lost = 4 };

    Kind kind = Kind::Inactive;
    std::string reason;  // only for Degraded and Lost

    static ModuleStatus inactive() { return {Kind::Inactive, {}}; }
    static ModuleStatus starting() { return {Kind::Starting, {}}; }
    static ModuleStatus active() { return {Kind::Active, {}}; }
    static ModuleStatus degraded(std::string reason) { return {Kind::Degraded, std::move(reason)}; }
    static ModuleStatus lost(std::string reason) { return {Kind::Lost, std::move(reason)}; }

    // Values of a capability pass on only while its status is usable (and
    // fusion has a sample to show: `TrackingSnapshot::is_on`).
    bool is_usable() const { return kind == Kind::Active || kind == Kind::Degraded; }
    bool operator==(const ModuleStatus&) const = default;
};
// "inactive", "starting", "active", "degraded (reason)", "lost (reason)".
std::string to_string(const ModuleStatus& status);

// The state of one module thread as the supervisor records it.
struct ModuleState {
    enum class Kind : uint8_t { Starting, Running, Failed, Stopped, Stopping, Off };

    Kind kind = Kind::Starting;
    std::string text;                  // the error of Failed, the reason of Off
    std::chrono::nanoseconds retry{};  // the delay of Failed

    static ModuleState starting() { return {Kind::Starting, {}, {}}; }
    static ModuleState running() { return {Kind::Running, {}, {}}; }
    static ModuleState failed(std::string error, std::chrono::nanoseconds retry) {
        return {Kind::Failed, std::move(error), retry};
    }
    static ModuleState stopped() { return {Kind::Stopped, {}, {}}; }
    static ModuleState stopping() { return {Kind::Stopping, {}, {}}; }
    static ModuleState off(std::string reason) { return {Kind::Off, std::move(reason), {}}; }

    bool operator==(const ModuleState&) const = default;
};
// "starting", "running", "failed: {} (retry in {})", "stopped",
// "stopping (stuck)", "off: {}".
std::string to_string(const ModuleState& state);

// One eye. Gaze −1..1, openness and pupil 0..1.
struct EyeState {
    float gaze_x = 0.0f;
    float gaze_y = 0.0f;
    float openness = 0.0f;
    float pupil = 0.0f;
    bool operator==(const EyeState&) const = default;
};

struct EyeSample {
    std::optional<float> dilation;  // pupil dilation 0..1 when measured
    EyeState left;
    EyeState right;
    ExpressionWeights expressions{};  // fusion uses 0–11
    bool operator==(const EyeSample&) const = default;
};

struct LipSample {
    ExpressionWeights expressions{};  // fusion uses 12–87
    bool operator==(const LipSample&) const = default;
};

// The value of one provider metric.
struct MetricValue {
    enum class Kind : uint8_t { Text, Number, Rate, Milliseconds, Percent };

    Kind kind = Kind::Number;
    double number = 0.0;
    std::string text;  // only for Text

    static MetricValue of_text(std::string t) { return {Kind::Text, 0.0, std::move(t)}; }
    static MetricValue of_number(double v) { return {Kind::Number, v, {}}; }
    static MetricValue of_rate(double per_second) { return {Kind::Rate, per_second, {}}; }
    static MetricValue of_milliseconds(double ms) { return {Kind::Milliseconds, ms, {}}; }
    static MetricValue of_percent(double pct) { return {Kind::Percent, pct, {}}; }

    bool operator==(const MetricValue&) const = default;
};
// "3.14", "1.5k/s", "43 ms", "5.6%", or the text itself.
std::string format_metric(const MetricValue& value);

using Metric = std::pair<std::string, MetricValue>;

// What a provider sends; the receiver owns it once sent.
struct ProviderEvent {
    struct Eye {
        std::string provider_id;
        EyeSample sample;
        Instant time;
    };
    struct Lip {
        std::string provider_id;
        Instant time;
        LipSample sample;
    };
    struct Status {
        ModuleStatus status;
        std::string provider_id;
        TrackingCapability capability = TrackingCapability::Eye;
    };
    struct Metrics {
        std::string provider_id;
        std::vector<Metric> metrics;  // in the provider's order
        Instant time;
    };

    std::variant<Eye, Lip, Status, Metrics> value;

    ProviderEvent(Eye e) : value(std::move(e)) {}
    ProviderEvent(Lip e) : value(std::move(e)) {}
    ProviderEvent(Status e) : value(std::move(e)) {}
    ProviderEvent(Metrics e) : value(std::move(e)) {}

    const std::string& provider_id() const {
        return std::visit([](const auto& e) -> const std::string& { return e.provider_id; }, value);
    }
};

// Defined with the adjustment rules; snapshots only carry a shared list of them.
struct ObservedRange;
using ObservedRangeList = std::vector<ObservedRange>;

// The fused output of one fusion tick.
struct TrackingSnapshot {
    ModuleStatus eye_status;
    ModuleStatus lip_status;
    Instant time;
    // Shared, read-only once published; snapshots share one list until a
    // range changes.
    std::shared_ptr<const ObservedRangeList> ranges;
    EyeState left;
    EyeState right;
    ExpressionWeights expressions{};
    float pupil_dilation = 0.5f;
    // Set by fusion for a usable capability that has no sample to show: none
    // since its status was set, or none for longer than the release age. Its
    // values are zero and consumers leave the avatar to VRChat; the status
    // keeps its reason for the window and the console.
    bool eye_released = false;
    bool lip_released = false;

    // Whether the capability's values pass on: a usable status, not released.
    bool is_on(TrackingCapability capability) const {
        return capability == TrackingCapability::Eye ? eye_status.is_usable() && !eye_released
                                                     : lip_status.is_usable() && !lip_released;
    }

    // The snapshot before fusion's first tick: statuses inactive, zeros,
    // pupil dilation 0.5 and a new empty range list. A template only so that
    // this header need not see `ObservedRange`; call it where that is complete.
    template <class Range = ObservedRange>
    static TrackingSnapshot initial(Instant time) {
        TrackingSnapshot s;
        s.time = time;
        s.ranges = std::make_shared<const std::vector<Range>>();
        return s;
    }
};

}  // namespace mv_core

#define MV_CORE_STRING_FORMATTER(type_, expr_)                                   \
    template <>                                                                  \
    struct fmt::formatter<type_> : fmt::formatter<std::string_view> {            \
        auto format(const type_& v, format_context& ctx) const {                 \
            return fmt::formatter<std::string_view>::format(expr_, ctx);         \
        }                                                                        \
    };
MV_CORE_STRING_FORMATTER(mv_core::Expression, v.name())
MV_CORE_STRING_FORMATTER(mv_core::ExpressionGroup, mv_core::group_name(v))
MV_CORE_STRING_FORMATTER(mv_core::TrackingCapability, mv_core::capability_name(v))
MV_CORE_STRING_FORMATTER(mv_core::CapabilitySet, mv_core::capability_set_to_string(v))
MV_CORE_STRING_FORMATTER(mv_core::ModuleStatus, mv_core::to_string(v))
MV_CORE_STRING_FORMATTER(mv_core::ModuleState, mv_core::to_string(v))
MV_CORE_STRING_FORMATTER(mv_core::MetricValue, mv_core::format_metric(v))
#undef MV_CORE_STRING_FORMATTER
