/*
 * Works out how the tuner opens for one adjustment channel, and the name and targets of the rule
 * it edits. Expressions are paired by name: a Left or Right ending is stripped to a base name, and
 * the base plus the other ending is looked up to find the mirror. A rule for both sides is named
 * after the base, a rule for one side after the channel, and tuner_opening searches existing rules
 * under those same two names, so the naming in both places has to stay in step. No state is kept
 * between calls.
 */
#include "mv_gui/tuner_state.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::AdjustChannel;

namespace {

constexpr std::string_view kLeft = "Left";
constexpr std::string_view kRight = "Right";

std::optional<AdjustChannel> expression_named(std::string_view name) {
    for (const auto& e : mv_core::Expression::ALL)
        if (e.name() == name) return AdjustChannel::of_expression(e);
    return std::nullopt;
}

const AdjustmentRule* rule_named(const std::map<std::string, AdjustmentRule>& rules, std::string_view name) {
    auto it = rules.find(std::string(name));
    return it == rules.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view channel_base_name(AdjustChannel channel) {
    const std::string_view name = mv_core::channel_name(channel);
    if (name.size() < 4) return name;
    if (name.ends_with(kLeft)) return name.substr(0, name.size() - kLeft.size());
    if (name.ends_with(kRight)) return name.substr(0, name.size() - kRight.size());
    return name;
}

// An eye channel carries its side as a value, so it is flipped directly. An expression has just
// its name to go by and goes through the lookup below.
std::optional<AdjustChannel> mirror_channel(AdjustChannel channel) {
    switch (channel.kind()) {
        case AdjustChannel::Kind::PupilDilation: return std::nullopt;
        case AdjustChannel::Kind::Eye:
            return AdjustChannel::eye(channel.quantity(), channel.side() == mv_core::EyeSide::Left
                                                              ? mv_core::EyeSide::Right
                                                              : mv_core::EyeSide::Left);
        case AdjustChannel::Kind::Expression: break;
    }
    const std::string_view name = mv_core::channel_name(channel);
    const std::string_view base = channel_base_name(channel);
    // Equal lengths mean no ending was stripped, as with JawOpen, so there is no other side to
    // look for.
    if (base.size() == name.size()) return std::nullopt;
    const std::string_view other = name.ends_with(kLeft) ? kRight : kLeft;
    std::string mirrored(base);
    mirrored += other;
    return expression_named(mirrored);
}

TunerRule tuner_rule_targets(AdjustChannel channel, bool both_sides) {
    const std::string_view own = mv_core::channel_name(channel);
    if (both_sides) {
        if (auto mirror = mirror_channel(channel)) {
            const std::string_view other = mv_core::channel_name(*mirror);
            // Left goes first whichever side the tuner was opened from, so both sides of a pair
            // give the same rule name and the same target order.
            const bool left_first = own.ends_with(kLeft);
            return {std::string(channel_base_name(channel)),
                    {std::string(left_first ? own : other), std::string(left_first ? other : own)}};
        }
    }
    // Also reached when both sides are asked for but the channel has no mirror.
    return {std::string(own), {std::string(own)}};
}

TunerState tuner_opening(AdjustChannel channel, BothSidesChoice choice,
                         const std::map<std::string, AdjustmentRule>& rules) {
    const bool has_mirror = mirror_channel(channel).has_value();
    // Without a side ending the base name is the channel's own name, so shared and own then point
    // at the same rule.
    const AdjustmentRule* shared = rule_named(rules, channel_base_name(channel));
    const AdjustmentRule* own = rule_named(rules, mv_core::channel_name(channel));

    TunerState state;
    state.channel = channel;
    const AdjustmentRule* chosen = nullptr;
    switch (choice) {
        case BothSidesChoice::Off:
            chosen = own;
            state.both_sides = false;
            break;
        case BothSidesChoice::On:
            chosen = shared;
            state.both_sides = has_mirror;
            break;
        case BothSidesChoice::Auto:
            // In Auto a shared rule wins over a one-sided one. With neither, a pair opens on both
            // sides with the default values of TunerState.
            if (has_mirror && shared) {
                chosen = shared;
                state.both_sides = true;
            } else if (own) {
                chosen = own;
                state.both_sides = false;
            } else {
                state.both_sides = has_mirror;
            }
            break;
    }
    if (chosen) {
        state.multiplier = chosen->multiplier;
        state.bias = chosen->bias;
    }
    state.range = chosen && chosen->range == RangeMode::Observed ? RangeMode::Observed : RangeMode::Fixed;
    return state;
}

}  // namespace mv_gui
