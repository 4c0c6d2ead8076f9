#pragma once

// The face-tracking avatar parameters the VRChat consumers can drive, and how
// each value is computed from one tracking snapshot.
//
// The catalogue is built once per process and then only read, from any
// thread, without locks. Other code refers to an entry by its catalogue index.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mv_core/tracking.hpp"

namespace mv_consumers {

// A snapshot's values as the catalogue reads them for one frame, with the
// corrections of `build_eval_context` applied to five expression weights.
struct EvalContext {
    // Only the kinds: the status reasons are never read here, and copying them
    // would allocate on every frame.
    mv_core::ModuleStatus::Kind eye_status = mv_core::ModuleStatus::Kind::Inactive;
    mv_core::ModuleStatus::Kind lip_status = mv_core::ModuleStatus::Kind::Inactive;
    mv_core::Instant time{};
    std::shared_ptr<const mv_core::ObservedRangeList> ranges;
    mv_core::EyeState left;
    mv_core::EyeState right;
    mv_core::ExpressionWeights expressions{};
    float pupil_dilation = 0.0f;

    float weight(mv_core::Expression e) const { return expressions[e.index()]; }
};

// The 37 SRanipal lip shapes, in their fixed order.
enum class SranipalShape : uint8_t {
    JawRight,
    JawLeft,
    JawForward,
    JawOpen,
    MouthApeShape,
    MouthUpperRight,
    MouthUpperLeft,
    MouthLowerRight,
    MouthLowerLeft,
    MouthUpperOverturn,
    MouthLowerOverturn,
    MouthPout,
    MouthSmileRight,
    MouthSmileLeft,
    MouthSadRight,
    MouthSadLeft,
    CheekPuffRight,
    CheekPuffLeft,
    CheekSuck,
    MouthUpperUpRight,
    MouthUpperUpLeft,
    MouthLowerDownRight,
    MouthLowerDownLeft,
    MouthUpperInside,
    MouthLowerInside,
    MouthLowerOverlay,
    TongueLongStep1,
    TongueLeft,
    TongueRight,
    TongueUp,
    TongueDown,
    TongueRoll,
    TongueLongStep2,
    TongueUpRightMorph,
    TongueUpLeftMorph,
    TongueDownRightMorph,
    TongueDownLeftMorph,
};
inline constexpr size_t kSranipalShapeCount = 37;

// The shape's display text, e.g. "MouthApeShape".
std::string_view sranipal_shape_name(SranipalShape shape);

enum class CombinationKind : uint8_t { MeanDifference = 0, MaxDifference = 1, SumMinusOne = 2 };

using ValueFn = float (*)(const EvalContext&);
using BoolCallback = bool (*)(const EvalContext&);

enum class ValueSourceKind : uint8_t { ExpressionWeight = 0, Function = 1, Shape = 2, ShapeCombination = 3 };

// How an entry's float value is computed. Only the fields of `kind` are set;
// the combination lists point into static tables.
struct ValueSource {
    ValueSourceKind kind = ValueSourceKind::Function;
    uint64_t expression = 0;
    ValueFn function = nullptr;
    SranipalShape shape = SranipalShape::JawRight;
    CombinationKind combination = CombinationKind::MeanDifference;
    std::span<const SranipalShape> list_a;
    std::span<const SranipalShape> list_b;

    static ValueSource expression_weight(mv_core::Expression e) {
        ValueSource s;
        s.kind = ValueSourceKind::ExpressionWeight;
        s.expression = e.index();
        return s;
    }
    static ValueSource of_function(ValueFn f) {
        ValueSource s;
        s.kind = ValueSourceKind::Function;
        s.function = f;
        return s;
    }
    static ValueSource of_shape(SranipalShape shape) {
        ValueSource s;
        s.kind = ValueSourceKind::Shape;
        s.shape = shape;
        return s;
    }
    static ValueSource of_combination(CombinationKind kind, std::span<const SranipalShape> a,
                                      std::span<const SranipalShape> b) {
        ValueSource s;
        s.kind = ValueSourceKind::ShapeCombination;
        s.combination = kind;
        s.list_a = a;
        s.list_b = b;
        return s;
    }
};

enum class BoolRuleMode : uint32_t { Threshold = 0, Callback = 1, Never = 2 };

// How an entry's value becomes a bool for a bool parameter.
struct BoolRule {
    BoolRuleMode mode = BoolRuleMode::Never;
    float threshold = 0.0f;  // Threshold: true when the value is greater
    BoolCallback callback = nullptr;  // Callback only

    static constexpr BoolRule above(float t) { return {BoolRuleMode::Threshold, t, nullptr}; }
    static constexpr BoolRule of_callback(BoolCallback cb) { return {BoolRuleMode::Callback, 0.0f, cb}; }
    static constexpr BoolRule never() { return {BoolRuleMode::Never, 0.0f, nullptr}; }
};

enum class ParamSection : uint8_t { V2 = 0, Legacy = 1, SranipalLip = 2 };

struct ParamCatalogueEntry {
    std::string name;  // exact, without any address prefix
    BoolRule bool_rule;
    ValueSource source;
    mv_core::TrackingCapability capability = mv_core::TrackingCapability::Eye;
    bool float_ok = false;
    // May drive binary-bit parameters with a sign parameter "{name}Negative".
    bool binary_ok = false;
    ParamSection section = ParamSection::V2;
    // What the value may be on the wire: a weight or a lip shape 0..1, a
    // difference, a gaze or any other value −1..1 (the range of an avatar's
    // float parameter), the legacy pupil diameter 0..10 (tenths of the
    // pupil value). `sent_value` keeps every value inside it.
    float min = -1.0f;
    float max = 1.0f;
};

// `v` as it may leave for VRChat: held inside the entry's range, and 0 (held
// inside the range too) when it is not a number. Whatever fusion and the
// value functions make of what a peer sent, nothing outside the range, and
// nothing infinite, reaches the avatar.
float sent_value(const ParamCatalogueEntry& entry, float v);

struct CatalogueNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ParamCatalogue {
    std::vector<ParamCatalogueEntry> entries;  // position = catalogue index
    // Names of the V2 and Legacy entries plus "{name}Negative" of those with
    // `binary_ok`; byte-wise sorted, no repeats.
    std::vector<std::string> known_names;
    std::unordered_map<std::string, std::vector<size_t>, CatalogueNameHash, std::equal_to<>> name_index;

    // Indices of the entries with exactly this name, ascending; empty if none.
    std::span<const size_t> indices_by_name(std::string_view name) const;
    // The first entry of that name with both `float_ok` and `binary_ok`.
    std::optional<size_t> default_entry_for(std::string_view name) const;
    bool is_known_name(std::string_view name) const;
};

// Section sizes and where they start.
inline constexpr size_t kCatalogueSize = 371;
inline constexpr size_t kLegacyStart = 176;
inline constexpr size_t kSranipalStart = 243;
inline constexpr size_t kKnownNameCount = 470;

// The process-wide catalogue, built on first use.
const ParamCatalogue& parameter_catalogue();
ParamCatalogue build_parameter_catalogue();

// Lookups on the process-wide catalogue.
std::span<const size_t> indices_by_name(std::string_view name);
std::optional<size_t> default_entry_for(std::string_view name);

// Copies the snapshot, replacing MouthClosed by min(MouthClosed, JawOpen) and
// each LipSuck weight by itself × (1 − its MouthUpperUp/MouthLowerDown).
EvalContext build_eval_context(const mv_core::TrackingSnapshot& snapshot);
float eval_value_source(const ValueSource& source, const EvalContext& context);
float sranipal_shape_value(SranipalShape shape, const EvalContext& context);

}  // namespace mv_consumers
