// Every number here ends up on an avatar's face, and receivers compare the
// float bits: all arithmetic is 32-bit, in the order the formulas are written,
// and min/max are std::fmin/std::fmax so that a NaN operand yields the other.

#include <cmath>
#include <limits>

#include "mv_consumers/params.hpp"
#include "params_tables.hpp"

namespace mv_consumers {

namespace {

using C = EvalContext;
using E = mv_core::Expression;
using S = SranipalShape;
using mv_core::TrackingCapability;

// Reads one weight from the context, not from the raw snapshot. build_eval_context has by then
// capped MouthClosed and reduced the four LipSuck weights, so the formulas that go through here
// see the adjusted values.
float w(const C& c, E e) { return c.expressions[e.index()]; }
float mean(float a, float b) { return (a + b) * 0.5f; }
float max(float a, float b) { return std::fmax(a, b); }
float min(float a, float b) { return std::fmin(a, b); }
// The inner fmax runs first and turns a NaN into 0, so the result lies in 0 to 1 for any input:
// 1.4 gives 1, -0.2 gives 0.
float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

// Shared terms.
float smile_r(const C& c) { return 0.8f * w(c, E::MouthCornerPullRight) + 0.2f * w(c, E::MouthCornerSlantRight); }
// The factors add up to 1, so weights within 0 to 1 keep the result there. A pull of 0.5 with a
// slant of 1 gives 0.4 + 0.2 = 0.6.
float smile_l(const C& c) { return 0.8f * w(c, E::MouthCornerPullLeft) + 0.2f * w(c, E::MouthCornerSlantLeft); }
float sad_r(const C& c) { return max(w(c, E::MouthFrownRight), w(c, E::MouthStretchRight)); }
float sad_l(const C& c) { return max(w(c, E::MouthFrownLeft), w(c, E::MouthStretchLeft)); }
float brow_up_r(const C& c) { return 0.6f * w(c, E::BrowOuterUpRight) + 0.4f * w(c, E::BrowInnerUpRight); }
float brow_up_l(const C& c) { return 0.6f * w(c, E::BrowOuterUpLeft) + 0.4f * w(c, E::BrowInnerUpLeft); }
float brow_down_r(const C& c) { return 0.75f * w(c, E::BrowLowererRight) + 0.25f * w(c, E::BrowPinchRight); }
// Lowerer 0.8 with pinch 0.4 gives 0.6 + 0.1 = 0.7. The legacy BrowDownLeft row does not use this
// but a plain mean of the same weights, which would give 0.6.
float brow_down_l(const C& c) { return 0.75f * w(c, E::BrowLowererLeft) + 0.25f * w(c, E::BrowPinchLeft); }
// The widened openness.
float e_l(const C& c) { return 0.8f * c.left.openness + 0.2f * w(c, E::EyeWideLeft); }
// An eye fully open but not widened gives 0.8, and with openness at most 1 only the wide weight
// can take it further. The toggles and binary variants compare with 0.8 for that reason: openness
// 1 with wide 0.5 gives 0.9.
float e_r(const C& c) { return 0.8f * c.right.openness + 0.2f * w(c, E::EyeWideRight); }
// The squeeze.
float s_l(const C& c) { return (1.0f - std::pow(max(c.left.openness, 0.0f), 0.15f)) * w(c, E::EyeSquintLeft); }
// The factor is 0 for a fully open eye and 1 for a closed one, and rises steeply only near
// closure: openness 0.5 leaves about 0.1 of the squint weight. The max keeps a negative openness
// out of pow, which would return NaN for a negative base with a fractional exponent; a NaN
// openness also becomes 0 there.
float s_r(const C& c) { return (1.0f - std::pow(max(c.right.openness, 0.0f), 0.15f)) * w(c, E::EyeSquintRight); }

// Functions shared by several entries.
float gaze_x(const C& c) { return mean(c.left.gaze_x, c.right.gaze_x); }
float gaze_y(const C& c) { return mean(c.left.gaze_y, c.right.gaze_y); }
float left_x(const C& c) { return c.left.gaze_x; }
float left_y(const C& c) { return c.left.gaze_y; }
float right_x(const C& c) { return c.right.gaze_x; }
float right_y(const C& c) { return c.right.gaze_y; }
float dilation(const C& c) { return c.pupil_dilation; }
float open_left(const C& c) { return c.left.openness; }
float open_right(const C& c) { return c.right.openness; }
float open_both(const C& c) { return mean(c.left.openness, c.right.openness); }
float squint_max(const C& c) { return max(w(c, E::EyeSquintLeft), w(c, E::EyeSquintRight)); }
float squint_left(const C& c) { return w(c, E::EyeSquintLeft); }
float squint_right(const C& c) { return w(c, E::EyeSquintRight); }
float squint_mean(const C& c) { return mean(w(c, E::EyeSquintRight), w(c, E::EyeSquintLeft)); }
float cheek_squint(const C& c) { return mean(w(c, E::CheekSquintRight), w(c, E::CheekSquintLeft)); }
float mouth_stretch(const C& c) { return mean(w(c, E::MouthStretchRight), w(c, E::MouthStretchLeft)); }
float mouth_tightener(const C& c) { return mean(w(c, E::MouthTightenerRight), w(c, E::MouthTightenerLeft)); }
float mouth_press(const C& c) { return mean(w(c, E::MouthPressRight), w(c, E::MouthPressLeft)); }
float mouth_dimple(const C& c) { return mean(w(c, E::MouthDimpleRight), w(c, E::MouthDimpleLeft)); }
float nose_sneer(const C& c) { return mean(w(c, E::NoseSneerRight), w(c, E::NoseSneerLeft)); }
// In exact arithmetic this is the mean over both eyes of widened openness minus squeeze, but the
// terms are grouped by kind and halved last. Rewriting it with e_l and e_r could change the last
// bits. Two open eyes with no widening or squeeze give 1.6 * 0.5 = 0.8.
float eye_lid_expanded_squeeze(const C& c) {
    return ((w(c, E::EyeWideLeft) + w(c, E::EyeWideRight)) * 0.2f +
            (c.left.openness + c.right.openness) * 0.8f - s_l(c) - s_r(c)) *
           0.5f;
}
// Fills the value slot of the toggle rows, whose result comes from the BoolRule callback.
float zero(const C&) { return 0.0f; }

// Turns one weight index, fixed at compile time, into a distinct function whose address fits the
// ValueFn slot of a row. MV_WEIGHT derives the index from the expression's name, so a misspelt
// name fails to compile.
template <uint64_t I>
float weight_of(const C& c) {
    return c.expressions[I];
}
#define MV_WEIGHT(name_) &weight_of<E::name_.index()>

// Comparisons are strict, so a NaN operand gives false.
bool left_widen_toggle(const C& c) { return e_l(c) > 0.8f; }
bool right_widen_toggle(const C& c) { return e_r(c) > 0.8f; }
// Averages the eyes before comparing, so one wide eye can carry the other: widened openness of 1
// and 0.7 gives 0.85 and true, though the single toggle for the 0.7 eye stays false.
bool eyes_widen_toggle(const C& c) { return mean(e_r(c), e_l(c)) > 0.8f; }
// Compares the squeeze with the widened openness, so no fixed threshold is needed. Closed with a
// squint of 0.5, the eye has 0.5 against 0 and gives true; fully open, the squeeze is 0 and it
// gives false.
bool left_squeeze_toggle(const C& c) { return s_l(c) > e_l(c); }
bool right_squeeze_toggle(const C& c) { return s_r(c) > e_r(c); }
bool eyes_squeeze_toggle(const C& c) { return 0.0f > ((e_r(c) - s_r(c)) + e_l(c) - s_l(c)) * 0.5f; }

constexpr auto kEye = TrackingCapability::Eye;
constexpr auto kLip = TrackingCapability::Lip;

// Rows here carry their own capability because brows count as eye data and mouth terms as lip
// data. The names stand without the v2 prefix, which build_parameter_catalogue adds, and the row
// order becomes the entry order.
constexpr detail::DerivedRow kDerivedV2[] = {
    {"BrowUpRight", brow_up_r, kEye},
    {"BrowUpLeft", brow_up_l, kEye},
    {"BrowDownRight", brow_down_r, kEye},
    {"BrowDownLeft", brow_down_l, kEye},
    {"MouthSmileRight", smile_r, kLip},
    {"MouthSmileLeft", smile_l, kLip},
    {"MouthSadRight", sad_r, kLip},
    {"MouthSadLeft", sad_l, kLip},
};
static_assert(std::size(kDerivedV2) == 8);

// Unlike the other v2 tables, these bases carry the prefix themselves, because add_xy_entries
// appends only X or Y: the first row yields v2/EyeX and v2/EyeY.
constexpr detail::XyRow kV2Gaze[] = {
    {"v2/Eye", gaze_x, gaze_y},
    {"v2/EyeLeft", left_x, left_y},
    {"v2/EyeRight", right_x, right_y},
};

constexpr detail::XyRow kLegacyGaze[] = {
    {"Eyes", gaze_x, gaze_y},
    {"LeftEye", left_x, left_y},
    {"RightEye", right_x, right_y},
};

constexpr detail::FunctionRow kV2Eye[] = {
    {"PupilDilation", dilation},
    {"PupilDiameterLeft", [](const C& c) { return c.left.pupil; }},
    {"PupilDiameterRight", [](const C& c) { return c.right.pupil; }},
    {"PupilDiameter", [](const C& c) { return mean(c.left.pupil, c.right.pupil); }},
    {"EyeOpenLeft", open_left},
    {"EyeOpenRight", open_right},
    {"EyeOpen", open_both},
    {"EyeClosedLeft", [](const C& c) { return 1.0f - c.left.openness; }},
    {"EyeClosedRight", [](const C& c) { return 1.0f - c.right.openness; }},
    {"EyeClosed", [](const C& c) { return (c.left.openness + c.right.openness) * -0.5f + 1.0f; }},
    {"EyeWide", [](const C& c) { return max(w(c, E::EyeWideLeft), w(c, E::EyeWideRight)); }},
    {"EyeLidLeft", [](const C& c) { return 0.75f * c.left.openness + 0.25f * w(c, E::EyeWideLeft); }},
    {"EyeLidRight", [](const C& c) { return 0.75f * c.right.openness + 0.25f * w(c, E::EyeWideRight); }},
    {"EyeLid",
     [](const C& c) {
         // An open eye without widening gives 0.75 here, not the 0.8 of the legacy expanded lids;
         // full widening adds the other 0.25. Openness 1 and 0.6 with no widening gives 0.75 * 0.8
         // = 0.6.
         return 0.75f * mean(c.left.openness, c.right.openness) +
                0.25f * mean(w(c, E::EyeWideRight), w(c, E::EyeWideLeft));
     }},
    {"EyeSquint", squint_max},
    {"EyesSquint", squint_max},
    {"BrowUp", [](const C& c) { return mean(brow_up_r(c), brow_up_l(c)); }},
    {"BrowDown", [](const C& c) { return mean(brow_down_r(c), brow_down_l(c)); }},
    {"BrowInnerUp", [](const C& c) { return mean(w(c, E::BrowInnerUpRight), w(c, E::BrowInnerUpLeft)); }},
    {"BrowOuterUp", [](const C& c) { return mean(w(c, E::BrowOuterUpRight), w(c, E::BrowOuterUpLeft)); }},
    {"BrowExpressionRight",
     [](const C& c) {
         // Signed: raising is positive and lowering negative. The cap of 1 applies to the raised
         // part only, before the subtraction. Inner 0.4 and outer 0.8 give 0.6; a lowerer of 0.4
         // without pinch then takes off 0.3, leaving 0.3.
         return min(0.5f * w(c, E::BrowInnerUpRight) + 0.5f * w(c, E::BrowOuterUpRight), 1.0f) - brow_down_r(c);
     }},
    {"BrowExpressionLeft",
     [](const C& c) {
         return min(0.5f * w(c, E::BrowInnerUpLeft) + 0.5f * w(c, E::BrowOuterUpLeft), 1.0f) - brow_down_l(c);
     }},
    {"BrowExpression",
     [](const C& c) {
         return (min(mean(w(c, E::BrowInnerUpRight), w(c, E::BrowOuterUpRight)), 1.0f) - brow_down_r(c) +
                 min(mean(w(c, E::BrowInnerUpLeft), w(c, E::BrowOuterUpLeft)), 1.0f) - brow_down_l(c)) *
                0.5f;
     }},
};
static_assert(std::size(kV2Eye) == 23);

constexpr detail::FunctionRow kV2Lip[] = {
    {"JawX", [](const C& c) { return w(c, E::JawRight) - w(c, E::JawLeft); }},
    {"JawZ", [](const C& c) { return w(c, E::JawForward) - w(c, E::JawBackward); }},
    {"CheekSquint", cheek_squint},
    {"CheekPuffSuckLeft", [](const C& c) { return w(c, E::CheekPuffLeft) - w(c, E::CheekSuckLeft); }},
    {"CheekPuffSuckRight", [](const C& c) { return w(c, E::CheekPuffRight) - w(c, E::CheekSuckRight); }},
    {"CheekPuffSuck",
     [](const C& c) {
         return mean(w(c, E::CheekPuffLeft), w(c, E::CheekPuffRight)) -
                mean(w(c, E::CheekSuckRight), w(c, E::CheekSuckLeft));
     }},
    {"CheekSuck", [](const C& c) { return mean(w(c, E::CheekSuckRight), w(c, E::CheekSuckLeft)); }},
    {"MouthUpperX", [](const C& c) { return w(c, E::MouthUpperRight) - w(c, E::MouthUpperLeft); }},
    {"MouthLowerX", [](const C& c) { return w(c, E::MouthLowerRight) - w(c, E::MouthLowerLeft); }},
    {"MouthX",
     [](const C& c) {
         // Each direction is the mean of upper and lower lip: only the upper lip moved fully right
         // gives 0.5. The combination row of the same bare name uses MaxDifference and gives 1 for
         // that input.
         return mean(w(c, E::MouthUpperRight), w(c, E::MouthLowerRight)) -
                mean(w(c, E::MouthUpperLeft), w(c, E::MouthLowerLeft));
     }},
    {"LipSuckUpper", [](const C& c) { return mean(w(c, E::LipSuckUpperRight), w(c, E::LipSuckUpperLeft)); }},
    {"LipSuckLower", [](const C& c) { return mean(w(c, E::LipSuckLowerRight), w(c, E::LipSuckLowerLeft)); }},
    {"LipSuck",
     [](const C& c) {
         // Each of the four weights has already been reduced by build_eval_context for a raised or
         // lowered lip on its side. With all four at 0.8 after that, the result is 0.8; one alone
         // at 0.8 gives 0.2.
         return (w(c, E::LipSuckUpperRight) + w(c, E::LipSuckUpperLeft) + w(c, E::LipSuckLowerRight) +
                 w(c, E::LipSuckLowerLeft)) *
                0.25f;
     }},
    {"LipFunnelUpper", [](const C& c) { return mean(w(c, E::LipFunnelUpperRight), w(c, E::LipFunnelUpperLeft)); }},
    {"LipFunnelLower", [](const C& c) { return mean(w(c, E::LipFunnelLowerRight), w(c, E::LipFunnelLowerLeft)); }},
    {"LipFunnel",
     [](const C& c) {
         return (w(c, E::LipFunnelUpperRight) + w(c, E::LipFunnelUpperLeft) + w(c, E::LipFunnelLowerRight) +
                 w(c, E::LipFunnelLowerLeft)) *
                0.25f;
     }},
    {"LipPuckerUpper", [](const C& c) { return mean(w(c, E::LipPuckerUpperRight), w(c, E::LipPuckerUpperLeft)); }},
    {"LipPuckerLower", [](const C& c) { return mean(w(c, E::LipPuckerLowerRight), w(c, E::LipPuckerLowerLeft)); }},
    {"LipPuckerRight", [](const C& c) { return mean(w(c, E::LipPuckerUpperRight), w(c, E::LipPuckerLowerRight)); }},
    {"LipPuckerLeft", [](const C& c) { return mean(w(c, E::LipPuckerUpperLeft), w(c, E::LipPuckerLowerLeft)); }},
    {"LipPucker",
     [](const C& c) {
         // Adds right before left in the lower lip, while the MouthPout shape adds left before
         // right. Since float addition depends on order, the two can differ in the last bit and
         // are not interchangeable.
         return (w(c, E::LipPuckerUpperRight) + w(c, E::LipPuckerUpperLeft) + w(c, E::LipPuckerLowerRight) +
                 w(c, E::LipPuckerLowerLeft)) *
                0.25f;
     }},
    {"LipSuckFunnelUpper",
     [](const C& c) {
         return mean(w(c, E::LipSuckUpperRight), w(c, E::LipSuckUpperLeft)) -
                mean(w(c, E::LipFunnelUpperRight), w(c, E::LipFunnelUpperLeft));
     }},
    {"LipSuckFunnelLower",
     [](const C& c) {
         return mean(w(c, E::LipSuckLowerRight), w(c, E::LipSuckLowerLeft)) -
                mean(w(c, E::LipFunnelLowerRight), w(c, E::LipFunnelLowerLeft));
     }},
    {"LipSuckFunnelLowerLeft", [](const C& c) { return w(c, E::LipSuckLowerLeft) - w(c, E::LipFunnelLowerLeft); }},
    {"LipSuckFunnelLowerRight", [](const C& c) { return w(c, E::LipSuckLowerRight) - w(c, E::LipFunnelLowerRight); }},
    {"LipSuckFunnelUpperLeft", [](const C& c) { return w(c, E::LipSuckUpperLeft) - w(c, E::LipFunnelUpperLeft); }},
    {"LipSuckFunnelUpperRight", [](const C& c) { return w(c, E::LipSuckUpperRight) - w(c, E::LipFunnelUpperRight); }},
    {"MouthUpperUp",
     [](const C& c) { return 0.5f * w(c, E::MouthUpperUpRight) + 0.5f * w(c, E::MouthUpperUpLeft); }},
    {"MouthLowerDown",
     [](const C& c) { return 0.5f * w(c, E::MouthLowerDownRight) + 0.5f * w(c, E::MouthLowerDownLeft); }},
    {"MouthOpen",
     [](const C& c) {
         // Built from the lip weights alone, so an opened jaw by itself leaves this at 0. Both
         // upper lip halves fully raised with the lower lip at rest give 0.5.
         return 0.25f * w(c, E::MouthUpperUpRight) + 0.25f * w(c, E::MouthUpperUpLeft) +
                0.25f * w(c, E::MouthLowerDownRight) + 0.25f * w(c, E::MouthLowerDownLeft);
     }},
    {"MouthStretch", mouth_stretch},
    {"MouthTightener", mouth_tightener},
    {"MouthPress", mouth_press},
    {"MouthDimple", mouth_dimple},
    {"NoseSneer", nose_sneer},
    {"MouthTightenerStretch",
     [](const C& c) {
         return mean(w(c, E::MouthTightenerRight), w(c, E::MouthTightenerLeft)) -
                mean(w(c, E::MouthStretchRight), w(c, E::MouthStretchLeft));
     }},
    {"MouthTightenerStretchLeft",
     [](const C& c) { return w(c, E::MouthTightenerLeft) - w(c, E::MouthStretchLeft); }},
    {"MouthTightenerStretchRight",
     [](const C& c) { return w(c, E::MouthTightenerRight) - w(c, E::MouthStretchRight); }},
    {"MouthCornerYLeft", [](const C& c) { return w(c, E::MouthCornerSlantLeft) - w(c, E::MouthFrownLeft); }},
    {"MouthCornerYRight", [](const C& c) { return w(c, E::MouthCornerSlantRight) - w(c, E::MouthFrownRight); }},
    {"MouthCornerY",
     [](const C& c) {
         return (w(c, E::MouthCornerSlantLeft) - w(c, E::MouthFrownLeft) + w(c, E::MouthCornerSlantRight) -
                 w(c, E::MouthFrownRight)) *
                0.5f;
     }},
    {"SmileFrownRight", [](const C& c) { return smile_r(c) - w(c, E::MouthFrownRight); }},
    {"SmileFrownLeft", [](const C& c) { return smile_l(c) - w(c, E::MouthFrownLeft); }},
    {"SmileFrown",
     [](const C& c) {
         // Subtracts only the frown, where SmileSad takes the stronger of frown and stretch. Both
         // smile terms at 1 with a full right frown give 0.5 + 0.5 - 0.5 = 0.5.
         return smile_r(c) * 0.5f + smile_l(c) * 0.5f - w(c, E::MouthFrownRight) * 0.5f -
                w(c, E::MouthFrownLeft) * 0.5f;
     }},
    {"SmileSadRight", [](const C& c) { return smile_r(c) - sad_r(c); }},
    {"SmileSadLeft", [](const C& c) { return smile_l(c) - sad_l(c); }},
    {"SmileSad", [](const C& c) { return mean(smile_l(c), smile_r(c)) - mean(sad_l(c), sad_r(c)); }},
    {"TongueX", [](const C& c) { return w(c, E::TongueRight) - w(c, E::TongueLeft); }},
    {"TongueY", [](const C& c) { return w(c, E::TongueUp) - w(c, E::TongueDown); }},
    {"TongueArchY", [](const C& c) { return w(c, E::TongueCurlUp) - w(c, E::TongueBendDown); }},
    {"TongueShape", [](const C& c) { return w(c, E::TongueFlat) - w(c, E::TongueSquish); }},
};
static_assert(std::size(kV2Lip) == 51);

constexpr BoolRule kHalf = BoolRule::above(0.5f);

// The two flags that end a row are float_ok and binary_ok. A name can occur twice, once for each
// flag and with different functions; name_index then lists both entries, and default_entry_for
// picks neither, as it wants both flags on one entry.
constexpr detail::LegacyRow kLegacy[] = {
    {"LeftEyeWiden", MV_WEIGHT(EyeWideLeft), kHalf, kEye, true, true},
    {"RightEyeWiden", MV_WEIGHT(EyeWideRight), kHalf, kEye, true, true},
    {"EyeWiden", [](const C& c) { return mean(w(c, E::EyeWideRight), w(c, E::EyeWideLeft)); }, kHalf, kEye, true,
     true},
    {"LeftEyeSqueeze", squint_left, kHalf, kEye, true, true},
    {"RightEyeSqueeze", squint_right, kHalf, kEye, true, true},
    {"EyesSqueeze", squint_mean, kHalf, kEye, true, true},
    {"EyesDilation", dilation, kHalf, kEye, true, true},
    {"EyesPupilDiameter", [](const C& c) { return mean(c.left.pupil, c.right.pupil) * 10.0f; }, kHalf, kEye, true,
     true},
    {"LeftEyeLid", open_left, kHalf, kEye, true, true},
    {"RightEyeLid", open_right, kHalf, kEye, true, true},
    {"CombinedEyeLid", open_both, kHalf, kEye, true, true},

    // Float variants.
    {"LeftEyeLidExpanded", e_l, kHalf, kEye, true, false},
    {"RightEyeLidExpanded", e_r, kHalf, kEye, true, false},
    {"EyeLidExpanded",
     [](const C& c) {
         // The mean of e_l and e_r multiplied out, with 0.2 and 0.8 already halved: both eyes open
         // and not widened give 2 * 0.4 = 0.8.
         return (w(c, E::EyeWideLeft) + w(c, E::EyeWideRight)) * 0.1f + (c.left.openness + c.right.openness) * 0.4f;
     },
     kHalf, kEye, true, false},
    {"LeftEyeLidExpandedSqueeze", [](const C& c) { return e_l(c) - s_l(c); }, kHalf, kEye, true, false},
    {"RightEyeLidExpandedSqueeze", [](const C& c) { return e_r(c) - s_r(c); }, kHalf, kEye, true, false},
    {"EyeLidExpandedSqueeze", eye_lid_expanded_squeeze, kHalf, kEye, true, false},

    // Binary variants: the magnitude means widen above 0.8, squeeze below 0,
    // plain openness in between.
    {"LeftEyeLidExpanded",
     [](const C& c) { return e_l(c) > 0.8f ? w(c, E::EyeWideLeft) : c.left.openness; },
     BoolRule::never(), kEye, false, true},
    {"RightEyeLidExpanded",
     [](const C& c) { return e_r(c) > 0.8f ? w(c, E::EyeWideRight) : c.right.openness; },
     BoolRule::never(), kEye, false, true},
    {"CombinedEyeLidExpanded",
     [](const C& c) {
         // Unlike the sided rows, the pair switches to the wide weights as soon as their mean is
         // above 0, with no 0.8 threshold. Left wide 0.2 and right 0 gives 0.1, whatever the
         // openness; a NaN mean fails the test and falls back to openness.
         const float m = mean(w(c, E::EyeWideLeft), w(c, E::EyeWideRight));
         return m > 0.0f ? m : mean(c.left.openness, c.right.openness);
     },
     BoolRule::never(), kEye, false, true},
    {"LeftEyeLidExpandedSqueeze",
     [](const C& c) {
         // The signed value only picks the branch and is not itself returned. Openness 1 with wide
         // 0.6 gives 0.92 and returns the wide weight, 0.6; openness 0.5 without squint gives 0.4
         // and returns the openness, 0.5; closed with a full squint gives -1 and returns the
         // squeeze, 1.
         const float v = e_l(c) - s_l(c);
         if (v > 0.8f) return w(c, E::EyeWideLeft);
         // NaN fails both comparisons, so without the explicit test it would drop through to the
         // openness. The boundaries belong to the openness branch: exactly 0 and exactly 0.8 both
         // end there.
         if (v < 0.0f || std::isnan(v)) return s_l(c);
         return c.left.openness;
     },
     BoolRule::never(), kEye, false, true},
    {"RightEyeLidExpandedSqueeze",
     [](const C& c) {
         const float v = e_r(c) - s_r(c);
         if (v > 0.8f) return w(c, E::EyeWideRight);
         if (v < 0.0f || std::isnan(v)) return s_r(c);
         return c.right.openness;
     },
     BoolRule::never(), kEye, false, true},
    {"CombinedEyeLidExpandedSqueeze",
     [](const C& c) {
         const float v = eye_lid_expanded_squeeze(c);
         if (v > 0.8f) return mean(w(c, E::EyeWideLeft), w(c, E::EyeWideRight));
         // Written as >= 0 so that NaN fails here too and ends in the squeeze mean below, the same
         // outcome that the sided rows get from isnan.
         if (v >= 0.0f) return mean(c.left.openness, c.right.openness);
         return mean(s_l(c), s_r(c));
     },
     BoolRule::never(), kEye, false, true},

    // Toggles drive bool parameters only.
    {"LeftEyeWidenToggle", zero, BoolRule::of_callback(left_widen_toggle), kEye, false, false},
    {"RightEyeWidenToggle", zero, BoolRule::of_callback(right_widen_toggle), kEye, false, false},
    {"EyesWidenToggle", zero, BoolRule::of_callback(eyes_widen_toggle), kEye, false, false},
    {"LeftEyeSqueezeToggle", zero, BoolRule::of_callback(left_squeeze_toggle), kEye, false, false},
    {"RightEyeSqueezeToggle", zero, BoolRule::of_callback(right_squeeze_toggle), kEye, false, false},
    {"EyesSqueezeToggle", zero, BoolRule::of_callback(eyes_squeeze_toggle), kEye, false, false},

    {"BrowsInnerUp", [](const C& c) { return max(w(c, E::BrowInnerUpLeft), w(c, E::BrowInnerUpRight)); }, kHalf,
     kEye, true, true},
    {"BrowInnerUpLeft", MV_WEIGHT(BrowInnerUpLeft), kHalf, kEye, true, true},
    {"BrowInnerUpRight", MV_WEIGHT(BrowInnerUpRight), kHalf, kEye, true, true},
    {"BrowsOuterUp", [](const C& c) { return max(w(c, E::BrowOuterUpLeft), w(c, E::BrowOuterUpRight)); }, kHalf,
     kEye, true, true},
    {"BrowOuterUpLeft", MV_WEIGHT(BrowOuterUpLeft), kHalf, kEye, true, true},
    {"BrowOuterUpRight", MV_WEIGHT(BrowOuterUpRight), kHalf, kEye, true, true},
    {"BrowsDown",
     [](const C& c) {
         // Pinch and lowerer count equally within a side, then the stronger side wins. Left at 1
         // and 0.2 gives 0.6, right at 0.4 and 0.4 gives 0.4, so the result is 0.6.
         return max(mean(w(c, E::BrowPinchLeft), w(c, E::BrowLowererLeft)),
                    mean(w(c, E::BrowPinchRight), w(c, E::BrowLowererRight)));
     },
     kHalf, kEye, true, true},
    {"BrowDownLeft", [](const C& c) { return mean(w(c, E::BrowPinchLeft), w(c, E::BrowLowererLeft)); }, kHalf, kEye,
     true, true},
    {"BrowDownRight", [](const C& c) { return mean(w(c, E::BrowPinchRight), w(c, E::BrowLowererRight)); }, kHalf,
     kEye, true, true},

    {"MouthRaiserLower", MV_WEIGHT(MouthRaiserLower), kHalf, kLip, true, true},
    {"MouthRaiserUpper", MV_WEIGHT(MouthRaiserUpper), kHalf, kLip, true, true},

    {"EyesSquint", squint_mean, kHalf, kEye, true, true},
    {"EyeSquintLeft", squint_left, kHalf, kEye, true, true},
    {"EyeSquintRight", squint_right, kHalf, kEye, true, true},

    {"CheeksSquint", cheek_squint, kHalf, kLip, true, true},
    {"CheekSquintLeft", MV_WEIGHT(CheekSquintLeft), kHalf, kLip, true, true},
    {"CheekSquintRight", MV_WEIGHT(CheekSquintRight), kHalf, kLip, true, true},
    {"MouthDimple", mouth_dimple, kHalf, kLip, true, true},
    {"MouthDimpleLeft", MV_WEIGHT(MouthDimpleLeft), kHalf, kLip, true, true},
    {"MouthDimpleRight", MV_WEIGHT(MouthDimpleRight), kHalf, kLip, true, true},
    {"MouthPress", mouth_press, kHalf, kLip, true, true},
    {"MouthPressLeft", MV_WEIGHT(MouthPressLeft), kHalf, kLip, true, true},
    {"MouthPressRight", MV_WEIGHT(MouthPressRight), kHalf, kLip, true, true},
    {"MouthStretch", mouth_stretch, kHalf, kLip, true, true},
    {"MouthStretchLeft", MV_WEIGHT(MouthStretchLeft), kHalf, kLip, true, true},
    {"MouthStretchRight", MV_WEIGHT(MouthStretchRight), kHalf, kLip, true, true},
    {"MouthTightener", mouth_tightener, kHalf, kLip, true, true},
    {"MouthTightenerLeft", MV_WEIGHT(MouthTightenerLeft), kHalf, kLip, true, true},
    {"MouthTightenerRight", MV_WEIGHT(MouthTightenerRight), kHalf, kLip, true, true},
    {"NoseSneer", nose_sneer, kHalf, kLip, true, true},
    {"NoseSneerLeft", MV_WEIGHT(NoseSneerLeft), kHalf, kLip, true, true},
    {"NoseSneerRight", MV_WEIGHT(NoseSneerRight), kHalf, kLip, true, true},
};
static_assert(std::size(kLegacy) == 61);
#undef MV_WEIGHT

// The second slot repeats the shape only to fill the array; count is 1, so span() leaves it out
// and a mean divides by 1, not 2.
constexpr detail::ShapeList L(S a) { return {{a, a}, 1}; }
constexpr detail::ShapeList L(S a, S b) { return {{a, b}, 2}; }
constexpr auto kMean = CombinationKind::MeanDifference;
constexpr auto kMax = CombinationKind::MaxDifference;

// The first list counts positively and the second negatively, except in TongueSteps. MaxDifference
// lets one side reach full strength alone: for PuffSuck, a full left puff with the right at 0 and
// no suck gives 1, where MeanDifference would give 0.5.
constexpr detail::CombinationRow kCombinations[] = {
    {"JawX", L(S::JawRight), L(S::JawLeft), kMean},
    {"MouthUpper", L(S::MouthUpperRight), L(S::MouthUpperLeft), kMean},
    {"MouthLower", L(S::MouthLowerRight), L(S::MouthLowerLeft), kMean},
    {"MouthX", L(S::MouthUpperRight, S::MouthLowerRight), L(S::MouthUpperLeft, S::MouthLowerLeft), kMax},
    {"SmileSadRight", L(S::MouthSmileRight), L(S::MouthSadRight), kMean},
    {"SmileSadLeft", L(S::MouthSmileLeft), L(S::MouthSadLeft), kMean},
    {"SmileSad", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthSadLeft, S::MouthSadRight), kMean},
    {"TongueY", L(S::TongueUp), L(S::TongueDown), kMean},
    {"TongueX", L(S::TongueRight), L(S::TongueLeft), kMean},
    {"PuffSuckRight", L(S::CheekPuffRight), L(S::CheekSuck), kMean},
    {"PuffSuckLeft", L(S::CheekPuffLeft), L(S::CheekSuck), kMean},
    {"PuffSuck", L(S::CheekPuffLeft, S::CheekPuffRight), L(S::CheekSuck), kMax},
    {"JawOpenApe", L(S::JawOpen), L(S::MouthApeShape), kMean},
    {"JawOpenPuff", L(S::JawOpen), L(S::CheekPuffLeft, S::CheekPuffRight), kMean},
    {"JawOpenPuffRight", L(S::JawOpen), L(S::CheekPuffRight), kMean},
    {"JawOpenPuffLeft", L(S::JawOpen), L(S::CheekPuffLeft), kMean},
    {"JawOpenSuck", L(S::JawOpen), L(S::CheekSuck), kMean},
    {"JawOpenForward", L(S::JawOpen), L(S::JawForward), kMean},
    {"JawOpenOverlay", L(S::JawOpen), L(S::MouthLowerOverlay), kMean},
    {"MouthUpperUpRightUpperInside", L(S::MouthUpperUpRight), L(S::MouthUpperInside), kMean},
    {"MouthUpperUpRightPuffRight", L(S::MouthUpperUpRight), L(S::CheekPuffRight), kMean},
    {"MouthUpperUpRightApe", L(S::MouthUpperUpRight), L(S::MouthApeShape), kMean},
    {"MouthUpperUpRightPout", L(S::MouthUpperUpRight), L(S::MouthPout), kMean},
    {"MouthUpperUpRightOverlay", L(S::MouthUpperUpRight), L(S::MouthLowerOverlay), kMean},
    {"MouthUpperUpRightSuck", L(S::MouthUpperUpRight), L(S::CheekSuck), kMean},
    {"MouthUpperUpLeftUpperInside", L(S::MouthUpperUpLeft), L(S::MouthUpperInside), kMean},
    {"MouthUpperUpLeftPuffLeft", L(S::MouthUpperUpLeft), L(S::CheekPuffLeft), kMean},
    {"MouthUpperUpLeftApe", L(S::MouthUpperUpLeft), L(S::MouthApeShape), kMean},
    {"MouthUpperUpLeftPout", L(S::MouthUpperUpLeft), L(S::MouthPout), kMean},
    {"MouthUpperUpLeftOverlay", L(S::MouthUpperUpLeft), L(S::MouthLowerOverlay), kMean},
    {"MouthUpperUpLeftSuck", L(S::MouthUpperUpLeft), L(S::CheekSuck), kMean},
    {"MouthUpperUpUpperInside", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::MouthUpperInside), kMean},
    {"MouthUpperUpInside", L(S::MouthUpperUpLeft, S::MouthUpperUpRight),
     L(S::MouthUpperInside, S::MouthLowerInside), kMax},
    {"MouthUpperUpPuff", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::CheekPuffLeft, S::CheekPuffRight),
     kMean},
    {"MouthUpperUpPuffLeft", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::CheekPuffLeft), kMean},
    {"MouthUpperUpPuffRight", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::CheekPuffRight), kMean},
    {"MouthUpperUpApe", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::MouthApeShape), kMean},
    {"MouthUpperUpPout", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::MouthPout), kMean},
    {"MouthUpperUpOverlay", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::MouthLowerOverlay), kMean},
    {"MouthUpperUpSuck", L(S::MouthUpperUpLeft, S::MouthUpperUpRight), L(S::CheekSuck), kMean},
    {"MouthLowerDownRightLowerInside", L(S::MouthLowerDownRight), L(S::MouthLowerInside), kMean},
    {"MouthLowerDownRightPuffRight", L(S::MouthLowerDownRight), L(S::CheekPuffRight), kMean},
    {"MouthLowerDownRightApe", L(S::MouthLowerDownRight), L(S::MouthApeShape), kMean},
    {"MouthLowerDownRightPout", L(S::MouthLowerDownRight), L(S::MouthPout), kMean},
    {"MouthLowerDownRightOverlay", L(S::MouthLowerDownRight), L(S::MouthLowerOverlay), kMean},
    {"MouthLowerDownRightSuck", L(S::MouthLowerDownRight), L(S::CheekSuck), kMean},
    {"MouthLowerDownLeftLowerInside", L(S::MouthLowerDownLeft), L(S::MouthLowerInside), kMean},
    {"MouthLowerDownLeftPuffLeft", L(S::MouthLowerDownLeft), L(S::CheekPuffLeft), kMean},
    {"MouthLowerDownLeftApe", L(S::MouthLowerDownLeft), L(S::MouthApeShape), kMean},
    {"MouthLowerDownLeftPout", L(S::MouthLowerDownLeft), L(S::MouthPout), kMean},
    {"MouthLowerDownLeftOverlay", L(S::MouthLowerDownLeft), L(S::MouthLowerOverlay), kMean},
    {"MouthLowerDownLeftSuck", L(S::MouthLowerDownLeft), L(S::CheekSuck), kMean},
    {"MouthLowerDownLowerInside", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::MouthLowerInside), kMean},
    {"MouthLowerDownInside", L(S::MouthLowerDownLeft, S::MouthLowerDownRight),
     L(S::MouthUpperInside, S::MouthLowerInside), kMax},
    {"MouthLowerDownPuff", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::CheekPuffLeft, S::CheekPuffRight),
     kMean},
    {"MouthLowerDownPuffLeft", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::CheekPuffLeft), kMean},
    {"MouthLowerDownPuffRight", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::CheekPuffRight), kMean},
    {"MouthLowerDownApe", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::MouthApeShape), kMean},
    {"MouthLowerDownPout", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::MouthPout), kMean},
    {"MouthLowerDownOverlay", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::MouthLowerOverlay), kMean},
    {"MouthLowerDownSuck", L(S::MouthLowerDownLeft, S::MouthLowerDownRight), L(S::CheekSuck), kMean},
    {"MouthUpperInsideOverturn", L(S::MouthUpperInside), L(S::MouthUpperOverturn), kMean},
    {"MouthLowerInsideOverturn", L(S::MouthLowerInside), L(S::MouthLowerOverturn), kMean},
    {"SmileRightUpperOverturn", L(S::MouthSmileRight), L(S::MouthUpperOverturn), kMean},
    {"SmileRightLowerOverturn", L(S::MouthSmileRight), L(S::MouthLowerOverturn), kMean},
    {"SmileRightOverturn", L(S::MouthSmileRight), L(S::MouthUpperOverturn, S::MouthLowerOverturn), kMean},
    {"SmileRightApe", L(S::MouthSmileRight), L(S::MouthApeShape), kMean},
    {"SmileRightOverlay", L(S::MouthSmileRight), L(S::MouthLowerOverlay), kMean},
    {"SmileRightPout", L(S::MouthSmileRight), L(S::MouthPout), kMean},
    {"SmileLeftUpperOverturn", L(S::MouthSmileLeft), L(S::MouthUpperOverturn), kMean},
    {"SmileLeftLowerOverturn", L(S::MouthSmileLeft), L(S::MouthLowerOverturn), kMean},
    {"SmileLeftOverturn", L(S::MouthSmileLeft), L(S::MouthUpperOverturn, S::MouthLowerOverturn), kMean},
    {"SmileLeftApe", L(S::MouthSmileLeft), L(S::MouthApeShape), kMean},
    {"SmileLeftOverlay", L(S::MouthSmileLeft), L(S::MouthLowerOverlay), kMean},
    {"SmileLeftPout", L(S::MouthSmileLeft), L(S::MouthPout), kMean},
    {"SmileUpperOverturn", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthUpperOverturn), kMean},
    {"SmileLowerOverturn", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthLowerOverturn), kMean},
    {"SmileOverturn", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthUpperOverturn, S::MouthLowerOverturn),
     kMean},
    {"SmileApe", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthApeShape), kMean},
    {"SmileOverlay", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthLowerOverlay), kMean},
    {"SmilePout", L(S::MouthSmileLeft, S::MouthSmileRight), L(S::MouthPout), kMean},
    {"PuffRightUpperOverturn", L(S::CheekPuffRight), L(S::MouthUpperOverturn), kMean},
    {"PuffRightLowerOverturn", L(S::CheekPuffRight), L(S::MouthLowerOverturn), kMean},
    {"PuffRightOverturn", L(S::CheekPuffRight), L(S::MouthUpperOverturn, S::MouthLowerOverturn), kMax},
    {"PuffLeftUpperOverturn", L(S::CheekPuffLeft), L(S::MouthUpperOverturn), kMean},
    {"PuffLeftLowerOverturn", L(S::CheekPuffLeft), L(S::MouthLowerOverturn), kMean},
    {"PuffLeftOverturn", L(S::CheekPuffLeft), L(S::MouthUpperOverturn, S::MouthLowerOverturn), kMax},
    {"PuffUpperOverturn", L(S::CheekPuffRight, S::CheekPuffLeft), L(S::MouthUpperOverturn), kMean},
    {"PuffLowerOverturn", L(S::CheekPuffRight, S::CheekPuffLeft), L(S::MouthLowerOverturn), kMean},
    {"PuffOverturn", L(S::CheekPuffRight, S::CheekPuffLeft), L(S::MouthUpperOverturn, S::MouthLowerOverturn), kMax},
    {"TongueSteps", L(S::TongueLongStep1), L(S::TongueLongStep2), CombinationKind::SumMinusOne},
};
static_assert(std::size(kCombinations) == 91);

// Indexed by the enum's numeric value, so the order must follow SranipalShape. These strings also
// become entry names in the SranipalLip section.
constexpr std::string_view kShapeNames[] = {
    "JawRight",          "JawLeft",           "JawForward",         "JawOpen",
    "MouthApeShape",     "MouthUpperRight",   "MouthUpperLeft",     "MouthLowerRight",
    "MouthLowerLeft",    "MouthUpperOverturn", "MouthLowerOverturn", "MouthPout",
    "MouthSmileRight",   "MouthSmileLeft",    "MouthSadRight",      "MouthSadLeft",
    "CheekPuffRight",    "CheekPuffLeft",     "CheekSuck",          "MouthUpperUpRight",
    "MouthUpperUpLeft",  "MouthLowerDownRight", "MouthLowerDownLeft", "MouthUpperInside",
    "MouthLowerInside",  "MouthLowerOverlay", "TongueLongStep1",    "TongueLeft",
    "TongueRight",       "TongueUp",          "TongueDown",         "TongueRoll",
    "TongueLongStep2",   "TongueUpRightMorph", "TongueUpLeftMorph",  "TongueDownRightMorph",
    "TongueDownLeftMorph",
};
// The first check ties the number of names to the shape count, the second ties the count to the
// last enumerator named. Neither notices two names swapped.
static_assert(std::size(kShapeNames) == kSranipalShapeCount);
static_assert(static_cast<size_t>(S::TongueDownLeftMorph) + 1 == kSranipalShapeCount);

// Needs non-empty lists: the mean would divide 0 by 0, and SumMinusOne reads element 0.
// eval_value_source checks this before calling.
float combination_value(CombinationKind kind, std::span<const S> a, std::span<const S> b, const C& c) {
    switch (kind) {
    case CombinationKind::MeanDifference: {
        // Negative zero is the start that leaves a sum unchanged in every bit: -0.0 + -0.0 stays
        // -0.0, while starting from +0.0 would turn it into +0.0.
        float sum_a = -0.0f;
        for (S s : a) sum_a += sranipal_shape_value(s, c);
        float sum_b = -0.0f;
        for (S s : b) sum_b += sranipal_shape_value(s, c);
        // Each list is divided by its own length, so two shapes can be set against one. For
        // MouthUpperUpPuffLeft, lifts of 0.6 and 1 against a puff of 0.3 give 0.8 - 0.3 = 0.5.
        return sum_a / static_cast<float>(a.size()) - sum_b / static_cast<float>(b.size());
    }
    case CombinationKind::MaxDifference: {
        // Starting below every finite value lets negative shape values win as well. A NaN fails
        // the comparison and is skipped; if the whole list is NaN, the infinity remains.
        float max_a = -std::numeric_limits<float>::infinity();
        for (S s : a) {
            const float v = sranipal_shape_value(s, c);
            if (v > max_a) max_a = v;
        }
        float max_b = -std::numeric_limits<float>::infinity();
        for (S s : b) {
            const float v = sranipal_shape_value(s, c);
            if (v > max_b) max_b = v;
        }
        return max_a - max_b;
    }
    case CombinationKind::SumMinusOne:
        // Only the first shape of each list is read. For TongueSteps this joins the two steps into
        // one scale from -1 to 1: TongueOut 0.25 gives 0.5 + 0 - 1 = -0.5, 0.5 gives 0, and 0.75
        // gives 1 + 0.5 - 1 = 0.5.
        return sranipal_shape_value(a[0], c) + sranipal_shape_value(b[0], c) - 1.0f;
    }
    return 0.0f;
}

}  // namespace

// A number outside the enumerators can be cast to the enum, so the index is checked; such a shape
// gets an empty view instead of a read past the table. The views point at string literals and stay
// valid for the whole run.
std::string_view sranipal_shape_name(SranipalShape shape) {
    const auto i = static_cast<size_t>(shape);
    return i < kSranipalShapeCount ? kShapeNames[i] : std::string_view{};
}

// Copies the snapshot's fields and then overwrites five mouth weights, so the formulas need no
// such corrections of their own. The snapshot itself stays untouched, and each new snapshot needs
// a new context.
EvalContext build_eval_context(const mv_core::TrackingSnapshot& snapshot) {
    EvalContext c;
    c.eye_status = snapshot.eye_status.kind;
    c.lip_status = snapshot.lip_status.kind;
    c.time = snapshot.time;
    c.ranges = snapshot.ranges;
    c.left = snapshot.left;
    c.right = snapshot.right;
    c.expressions = snapshot.expressions;
    c.pupil_dilation = snapshot.pupil_dilation;

    // These weights come from the untouched snapshot while the results go to the copy, so each
    // correction reads raw values and their order does not matter.
    const auto& in = snapshot.expressions;
    auto& out = c.expressions;
    const float mouth_closed = in[E::MouthClosed.index()];
    const float jaw_open = in[E::JawOpen.index()];
    // Mouth closure cannot exceed jaw opening: closed 0.7 with jaw 0.4 becomes 0.4. If one of the
    // two is NaN, the other is taken. The JawOpen shape later subtracts this value from the jaw
    // weight, and the cap keeps that difference from going below 0.
    out[E::MouthClosed.index()] = (mouth_closed < jaw_open || std::isnan(jaw_open)) ? mouth_closed : jaw_open;
    // Raising this part of the lip takes away from the suck in proportion: suck 0.8 with a lift of
    // 0.25 becomes 0.8 * 0.75 = 0.6, and a full lift leaves 0.
    out[E::LipSuckUpperRight.index()] = in[E::LipSuckUpperRight.index()] * (1.0f - in[E::MouthUpperUpRight.index()]);
    out[E::LipSuckUpperLeft.index()] = in[E::LipSuckUpperLeft.index()] * (1.0f - in[E::MouthUpperUpLeft.index()]);
    out[E::LipSuckLowerRight.index()] =
        in[E::LipSuckLowerRight.index()] * (1.0f - in[E::MouthLowerDownRight.index()]);
    out[E::LipSuckLowerLeft.index()] = in[E::LipSuckLowerLeft.index()] * (1.0f - in[E::MouthLowerDownLeft.index()]);
    return c;
}

// Derives each shape from the context's weights. The Shape and ShapeCombination sources both come
// through here, so a change to one case also moves every combination row that lists the shape.
float sranipal_shape_value(SranipalShape shape, const EvalContext& c) {
    switch (shape) {
    case S::JawRight: return w(c, E::JawRight);
    case S::JawLeft: return w(c, E::JawLeft);
    case S::JawForward: return w(c, E::JawForward);
    // The closed part is taken out of the jaw movement: jaw 0.8 with closure 0.3 gives 0.5 here,
    // and MouthApeShape carries the 0.3. The clamp also turns a NaN into 0.
    case S::JawOpen: return clamp01(w(c, E::JawOpen) - w(c, E::MouthClosed));
    case S::MouthApeShape: return w(c, E::MouthClosed);
    case S::MouthUpperRight: return w(c, E::MouthUpperRight);
    case S::MouthUpperLeft: return w(c, E::MouthUpperLeft);
    case S::MouthLowerRight: return w(c, E::MouthLowerRight);
    case S::MouthLowerLeft: return w(c, E::MouthLowerLeft);
    case S::MouthUpperOverturn: return mean(w(c, E::LipFunnelUpperLeft), w(c, E::LipFunnelUpperRight));
    case S::MouthLowerOverturn: return mean(w(c, E::LipFunnelLowerLeft), w(c, E::LipFunnelLowerRight));
    case S::MouthPout:
        return (w(c, E::LipPuckerUpperLeft) + w(c, E::LipPuckerUpperRight) + w(c, E::LipPuckerLowerLeft) +
                w(c, E::LipPuckerLowerRight)) *
               0.25f;
    // A dimple can take the place of a smile but does not add to one: smile 0.3 with dimple 0.5
    // gives 0.5.
    case S::MouthSmileRight: return max(smile_r(c), w(c, E::MouthDimpleRight));
    case S::MouthSmileLeft: return max(smile_l(c), w(c, E::MouthDimpleLeft));
    // Both sides use the mean of both frowns; only stretch, corner and
    // dimple are sided.
    case S::MouthSadRight:
        // What remains of the sad term once the smile on this side is taken off, floored at 0.
        // Frowns 0.6 and 0.2 average 0.4, a stretch of 0.5 beats that, and a smile of 0.2 leaves
        // 0.3; a smile of 0.7 leaves 0.
        return max(max(mean(w(c, E::MouthFrownRight), w(c, E::MouthFrownLeft)), w(c, E::MouthStretchRight)) -
                       max(smile_r(c), w(c, E::MouthDimpleRight)),
                   0.0f);
    case S::MouthSadLeft:
        // A frown on one side alone shows on both: right frown 0.8 with everything else at 0 gives
        // 0.4 here.
        return max(max(mean(w(c, E::MouthFrownRight), w(c, E::MouthFrownLeft)), w(c, E::MouthStretchLeft)) -
                       max(smile_l(c), w(c, E::MouthDimpleLeft)),
                   0.0f);
    case S::CheekPuffRight: return w(c, E::CheekPuffRight);
    case S::CheekPuffLeft: return w(c, E::CheekPuffLeft);
    // There is one suck shape for both cheeks, so PuffSuckLeft and PuffSuckRight both subtract
    // this mean rather than the suck on their own side.
    case S::CheekSuck: return mean(w(c, E::CheekSuckLeft), w(c, E::CheekSuckRight));
    case S::MouthUpperUpRight:
        // The funnel adds to the lift as far as the lip is not puckered: pucker 0.5, funnel 0.6
        // and lift 0.2 give 0.3 + 0.2 = 0.5. Only the low end is bounded here; a full funnel and a
        // full lift without pucker give 2, and the upper limit is left to sent_value.
        return max((1.0f - w(c, E::LipPuckerUpperRight)) * w(c, E::LipFunnelUpperRight) + w(c, E::MouthUpperUpRight),
                   0.0f);
    case S::MouthUpperUpLeft:
        return max((1.0f - w(c, E::LipPuckerUpperLeft)) * w(c, E::LipFunnelUpperLeft) + w(c, E::MouthUpperUpLeft),
                   0.0f);
    case S::MouthLowerDownRight:
        return max(
            (1.0f - w(c, E::LipPuckerLowerRight)) * w(c, E::LipFunnelLowerRight) + w(c, E::MouthLowerDownRight),
            0.0f);
    case S::MouthLowerDownLeft:
        return max((1.0f - w(c, E::LipPuckerLowerLeft)) * w(c, E::LipFunnelLowerLeft) + w(c, E::MouthLowerDownLeft),
                   0.0f);
    // The suck weights arrive already reduced for a raised lip, so this shape fades as the lift
    // grows. The max matters when a lift weight above 1 has made the reduced suck negative.
    case S::MouthUpperInside: return max(mean(w(c, E::LipSuckUpperLeft), w(c, E::LipSuckUpperRight)), 0.0f);
    case S::MouthLowerInside: return max(mean(w(c, E::LipSuckLowerLeft), w(c, E::LipSuckLowerRight)), 0.0f);
    case S::MouthLowerOverlay: return w(c, E::MouthRaiserLower);
    // Doubles the weight and caps it, so this step covers the first half of the movement:
    // TongueOut 0.3 gives 0.6, and from 0.5 on it stays at 1.
    case S::TongueLongStep1: return min(w(c, E::TongueOut) + w(c, E::TongueOut), 1.0f);
    case S::TongueLeft: return w(c, E::TongueLeft);
    case S::TongueRight: return w(c, E::TongueRight);
    case S::TongueUp: return w(c, E::TongueUp);
    case S::TongueDown: return w(c, E::TongueDown);
    case S::TongueRoll: return w(c, E::TongueRoll);
    // Takes over where the first step ends: 0 up to a TongueOut of 0.5, then 0.75 gives 0.5 and 1
    // gives 1.
    case S::TongueLongStep2: return clamp01(w(c, E::TongueOut) + w(c, E::TongueOut) - 1.0f);
    // No weight feeds these four, so they are constant 0; they still have names and catalogue
    // entries because build_parameter_catalogue loops over the whole shape count.
    case S::TongueUpRightMorph:
    case S::TongueUpLeftMorph:
    case S::TongueDownRightMorph:
    case S::TongueDownLeftMorph: return 0.0f;
    }
    return 0.0f;
}

// Evaluates any kind of source. An index out of range, a null function, an empty list or an
// unhandled kind gives 0 rather than an error. A NaN from the weights can still come out;
// sent_value is what replaces it.
float eval_value_source(const ValueSource& source, const EvalContext& c) {
    switch (source.kind) {
    case ValueSourceKind::ExpressionWeight:
        return source.expression < mv_core::kExpressionCount ? c.expressions[source.expression] : 0.0f;
    case ValueSourceKind::Function: return source.function ? source.function(c) : 0.0f;
    case ValueSourceKind::Shape: return sranipal_shape_value(source.shape, c);
    case ValueSourceKind::ShapeCombination:
        if (source.list_a.empty() || source.list_b.empty()) return 0.0f;
        return combination_value(source.combination, source.list_a, source.list_b, c);
    }
    return 0.0f;
}

namespace detail {

// The tables have static storage, so these spans stay valid for the whole run and callers may keep
// them without copying the rows.
std::span<const DerivedRow> derived_v2_rows() { return kDerivedV2; }
std::span<const XyRow> v2_gaze_rows() { return kV2Gaze; }
std::span<const FunctionRow> v2_eye_rows() { return kV2Eye; }
std::span<const FunctionRow> v2_lip_rows() { return kV2Lip; }
std::span<const XyRow> legacy_gaze_rows() { return kLegacyGaze; }
std::span<const LegacyRow> legacy_rows() { return kLegacy; }
std::span<const CombinationRow> combination_rows() { return kCombinations; }

}  // namespace detail

}  // namespace mv_consumers
