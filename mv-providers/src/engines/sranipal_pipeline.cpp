/*
 * Turns the network's raw values into smoothed mouth and tongue shapes, and those into expression
 * weights. step() gates on the score, learns neutral positions, splits and scales the axes, works
 * out the tongue and smooths, and each stage relies on the one before. Counters, baselines, peaks
 * and smoother carry over from frame to frame, so frames must arrive in order and once each.
 * shapes_to_expressions keeps no state.
 */
#include <cmath>

#include "mv_providers/engines/sranipal_net.hpp"

namespace mv_providers {

using mv_core::Expression;
using mv_core::ExpressionWeights;

namespace {

// The network's thresholds are decimal constants compared in double
// precision against single-precision values; keep it that way so 0.4f
// (0.4000000059...) passes and 0.39999998f does not.
bool below(float v, double limit) { return static_cast<double>(v) < limit; }
// Like below(), this is false for NaN, which is why such a score gets through the gate.
bool above(float v, double limit) { return static_cast<double>(v) > limit; }

// Runs are counted from the second frame of their kind. After a low score the first good frame
// only clears the flag, so shapes start with the 27th good frame in a row, and likewise the 27th
// low one triggers the reset.
constexpr uint32_t kWarmUp = 26;
constexpr uint32_t kResetAfter = 26;
constexpr uint32_t kBaselineFrom = 151;
constexpr uint32_t kBaselineEvery = 13;

// One side of an axis around its neutral position: the part below the
// baseline goes to `low`, the part above to `high`, each over its range.
void split(float z, float b, float& low, float& high) {
    // With b = 0.5, z = 0.25 gives low = 0.5 and z = 0.75 gives high = 0.5; z equal to b gives
    // zero for both. The upper range needs b below 1.
    if (b > z) {
        low = (b - z) / b;
        high = 0.0f;
    } else {
        low = 0.0f;
        high = (z - b) / (1.0f - b);
    }
}

template <size_t N>
void kalman(KalmanBank<N>& bank, size_t k, float value, float process, float measurement) {
    // A one-value Kalman step. From a cleared smoother with process 0.25 and measurement 0.5, p is
    // 0.25 and the gain 1/3, so a value of 0.9 moves the estimate from 0 to 0.3. Later gains climb
    // towards 1/2.
    const float p = bank.variance[k] + process;
    const float g = p / (p + measurement);
    bank.estimate[k] = bank.estimate[k] + g * (value - bank.estimate[k]);
    bank.variance[k] = p * (1.0f - g);
}

}  // namespace

// Forgets what was learned from the wearer but leaves the run counters and the baseline tick
// alone. Peaks start at 0.5 rather than 0, so a weak first value of 0.3 scales to 0.6 and not to
// full.
void SranipalPipeline::reset() {
    m_peak.fill(0.5f);
    m_peak[kJawForward] = 0.7f;
    m_baseline.estimate.fill(0.5f);
    m_baseline.variance.fill(0.5f);
    m_smoother.estimate.fill(0.0f);
    m_smoother.variance.fill(0.0f);
}

SranipalPipeline::Result SranipalPipeline::step(std::span<const float, kSranipalRawOutputs> raw) {
    Result out;
    // 1. The gate. A score that is not a number counts as good.
    if (below(raw[0], 0.4)) {
        if (m_prev_low) ++m_low_run;
        m_prev_low = true;
        m_good_run = 0;
        if (m_low_run >= kResetAfter) reset();
        return out;
    }
    if (!m_prev_low) ++m_good_run;
    m_prev_low = false;
    m_low_run = 0;
    if (m_good_run < kWarmUp) return out;

    // 2. Neutral positions, learned slowly and only from values near them.
    if (m_good_run >= kBaselineFrom && ++m_baseline_tick == kBaselineEvery) {
        m_baseline_tick = 0;
        // Baseline slots 0 to 3 follow raw[1], raw[5], raw[6] and raw[2]; the splits in step 3
        // rely on this order.
        constexpr std::array<size_t, 4> kSource = {1, 5, 6, 2};
        for (size_t k = 0; k < 4; ++k) {
            const float z = raw[kSource[k]];
            const float b = m_baseline.estimate[k];
            const float distance = std::fabs(z - b);
            // Slot 3, the jaw-forward value, may learn from further off. At a baseline of 0.5, a
            // reading of 0.1 is 0.4 away and counts for it, but not for the other three.
            const bool near = below(distance, 0.2) || (k == 3 && below(z, 0.9) && below(distance, 0.55));
            // The estimate update is written as (z − e) × g + e here.
            if (near) {
                const float p = m_baseline.variance[k] + 0.001f;
                // The large measurement term makes learning slow. With the starting variance of
                // 0.5 the gain is about 0.024, so a value 0.1 away shifts the baseline by about
                // 0.0024.
                const float g = p / (p + 20.5f);
                m_baseline.estimate[k] = (z - m_baseline.estimate[k]) * g + m_baseline.estimate[k];
                m_baseline.variance[k] = p * (1.0f - g);
            }
        }
    }

    // 3. Split the axes around their baselines.
    std::array<float, 32> s{};
    split(raw[1], m_baseline.estimate[0], s[kJawRight], s[kJawLeft]);
    s[kJawForward] = raw[2] > m_baseline.estimate[3] ? raw[2] - m_baseline.estimate[3] : 0.0f;
    s[kJawOpen] = raw[3];
    s[kMouthApeShape] = raw[4];
    split(raw[5], m_baseline.estimate[1], s[kMouthUpperRight], s[kMouthUpperLeft]);
    split(raw[6], m_baseline.estimate[2], s[kMouthLowerRight], s[kMouthLowerLeft]);
    // raw[1] to raw[6] fill nine shapes, as three of them split in two. From here the source index
    // runs two behind: s[9] takes raw[7] and s[31] takes raw[29].
    for (size_t k = 9; k < 32; ++k) s[k] = raw[k - 2];

    // 4. Scale by the largest value seen; small tongue directions stay as
    // they are.
    for (size_t k = 0; k < 32; ++k) {
        // The peak only grows until a reset. With a peak of 0.5, a value of 0.8 scales to 1 and
        // raises the peak, after which 0.4 gives 0.5. From kTongueLeft on, values stay unscaled
        // until their peak reaches 0.502.
        const float m = s[k] > m_peak[k] ? s[k] : m_peak[k];
        if (m_peak[k] < s[k]) m_peak[k] = s[k];
        if (k < kTongueLeft || !below(m, 0.502)) s[k] = s[k] / m;
    }

    // 5. The tongue.
    float t1 = s[kTongueLongStep1];
    float l = s[kTongueLeft];
    float r = s[kTongueRight];
    float u = s[kTongueUp];
    float d = s[kTongueDown];
    float roll = s[kTongueRoll];
    const float j = s[kJawOpen];
    float t2 = 0.0f;
    if (above(roll, 0.4)) {
        t1 = t1 * 1.5f;
        l = r = u = d = 0.0f;
    }
    // Only the stronger of two opposite directions survives; a tie keeps up and right.
    if (d > u) u = 0.0f; else d = 0.0f;
    if (l > r) r = 0.0f; else l = 0.0f;
    const double L = l, R = r, U = u, D = d, T1 = t1;
    const float h = above(l, 0.2) ? l : r;
    // The first matching case wins. Down, up or sideways tongue forces t1 to 1 and builds t2 from
    // the directions: D = 0.3 with L = 0.5 gives 0.3 + 0.2 + 0.1 = 0.6.
    if (above(d, 0.1)) {
        t2 = static_cast<float>(((D + 0.2) + 0.2 * L) + 0.2 * R);
        t1 = 1.0f;
    } else if (below(j, 0.6) && above(u, 0.2) && T1 > 0.2) {
        t2 = static_cast<float>(((U + 0.12) + 0.2 * L) + 0.2 * R);
        t1 = 1.0f;
    } else if (below(j, 0.6) && T1 > 0.3 && above(h, 0.2)) {
        t2 = static_cast<float>(0.2 * D + (0.2 * U + 0.2 * (static_cast<double>(h) + 0.12)));
        t1 = 1.0f;
    } else if (below(t1, 0.4)) {
        // With no clear direction, one value drives both steps in turn: 0.2 gives t1 = 0.5 and t2
        // = 0, while 0.7 gives t1 = 1 and t2 = 0.5.
        t1 = t1 / 0.4f;
        t2 = 0.0f;
    } else {
        t2 = (t1 - 0.4f) / 0.6f;
        t1 = 1.0f;
    }
    // A nearly closed jaw clears the whole tongue. It has to come after the cases above, which may
    // have set t1 to 1.
    if (below(j, 0.05)) t1 = l = r = u = d = roll = t2 = 0.0f;
    s[kTongueLongStep1] = t1;
    s[kTongueLeft] = l;
    s[kTongueRight] = r;
    s[kTongueUp] = u;
    s[kTongueDown] = d;
    s[kTongueRoll] = roll;

    // 6. Smoothing of the 32 shapes and T2.
    for (size_t k = 0; k < 32; ++k) {
        kalman(m_smoother, k, s[k], 0.25f, 0.5f);
        out.shapes[k] = m_smoother.estimate[k];
    }
    kalman(m_smoother, kTongueLongStep2, t2, 0.25f, 0.5f);
    out.shapes[kTongueLongStep2] = m_smoother.estimate[kTongueLongStep2];

    // 7. A tongue far out is all the way out.
    if (above(out.shapes[kTongueLongStep2], 0.05)) out.shapes[kTongueLongStep1] = 1.0f;
    out.processed = true;
    return out;
}

// Expressions without a line here stay at zero. Where the shapes have one value for both sides,
// left and right receive the same weight. TongueOut averages the two steps, so a full first step
// with half of the second gives 0.75.
ExpressionWeights shapes_to_expressions(const SranipalShapes& s) {
    ExpressionWeights w{};
    auto set = [&w](Expression e, float v) { w[e.index()] = v; };
    using E = Expression;
    set(E::CheekPuffRight, s[kCheekPuffRight]);
    set(E::CheekPuffLeft, s[kCheekPuffLeft]);
    set(E::CheekSuckRight, s[kCheekSuck]);
    set(E::CheekSuckLeft, s[kCheekSuck]);
    set(E::JawOpen, s[kJawOpen]);
    set(E::JawRight, s[kJawRight]);
    set(E::JawLeft, s[kJawLeft]);
    set(E::JawForward, s[kJawForward]);
    set(E::MouthClosed, s[kMouthApeShape]);
    set(E::LipSuckUpperRight, s[kMouthUpperInside]);
    set(E::LipSuckUpperLeft, s[kMouthUpperInside]);
    set(E::LipSuckLowerRight, s[kMouthLowerInside]);
    set(E::LipSuckLowerLeft, s[kMouthLowerInside]);
    set(E::LipFunnelUpperRight, s[kMouthUpperOverturn]);
    set(E::LipFunnelUpperLeft, s[kMouthUpperOverturn]);
    set(E::LipFunnelLowerRight, s[kMouthLowerOverturn]);
    set(E::LipFunnelLowerLeft, s[kMouthLowerOverturn]);
    for (E e : {E::LipPuckerUpperRight, E::LipPuckerUpperLeft, E::LipPuckerLowerRight, E::LipPuckerLowerLeft})
        set(e, s[kMouthPout]);
    set(E::MouthUpperUpRight, s[kMouthUpperUpRight]);
    set(E::MouthUpperUpLeft, s[kMouthUpperUpLeft]);
    set(E::MouthLowerDownRight, s[kMouthLowerDownRight]);
    set(E::MouthLowerDownLeft, s[kMouthLowerDownLeft]);
    set(E::MouthUpperRight, s[kMouthUpperRight]);
    set(E::MouthUpperLeft, s[kMouthUpperLeft]);
    set(E::MouthLowerRight, s[kMouthLowerRight]);
    set(E::MouthLowerLeft, s[kMouthLowerLeft]);
    set(E::MouthCornerPullRight, s[kMouthSmileRight]);
    set(E::MouthCornerSlantRight, s[kMouthSmileRight]);
    set(E::MouthCornerPullLeft, s[kMouthSmileLeft]);
    set(E::MouthCornerSlantLeft, s[kMouthSmileLeft]);
    set(E::MouthFrownRight, s[kMouthSadRight]);
    set(E::MouthFrownLeft, s[kMouthSadLeft]);
    set(E::MouthRaiserLower, s[kMouthLowerOverlay]);
    set(E::TongueOut, (s[kTongueLongStep1] + s[kTongueLongStep2]) * 0.5f);
    set(E::TongueUp, s[kTongueUp]);
    set(E::TongueDown, s[kTongueDown]);
    set(E::TongueRight, s[kTongueRight]);
    set(E::TongueLeft, s[kTongueLeft]);
    set(E::TongueRoll, s[kTongueRoll]);
    return w;
}

}  // namespace mv_providers
