#pragma once

// What the root view remembers about the tuner, which channel mirrors which,
// and which adjustment rule (name and targets) belongs to a channel. Nothing
// here draws or writes the configuration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_core/adjust.hpp"

namespace mv_gui {

// Fixed, or stretched to the range seen (the rule's `range = "observed"`).
using RangeMode = mv_core::RangeMode;

// How opening the tuner chooses between the rule of both sides and the rule
// of one side.
enum class BothSidesChoice : uint8_t { Off = 0, On = 1, Auto = 2 };

struct TunerState {
    mv_core::AdjustChannel channel;
    double multiplier = 1.0;
    double bias = 0.0;
    // What the last Reset took away; `undo_range` absent: nothing to undo.
    double undo_multiplier = 1.0;
    double undo_bias = 0.0;
    std::optional<RangeMode> undo_range;
    // The rule covers the channel and its mirror.
    bool both_sides = false;
    // Absent while the tuner is closed.
    std::optional<RangeMode> range;

    bool is_open() const { return range.has_value(); }
};

// The same value of the other side: Left ↔ Right among the 88 expression
// names, or the other eye's quantity. None for the pupil dilation or a name
// without a counterpart.
std::optional<mv_core::AdjustChannel> mirror_channel(mv_core::AdjustChannel channel);

// The channel's name without a trailing "Left" or "Right".
std::string_view channel_base_name(mv_core::AdjustChannel channel);

struct TunerRule {
    std::string name;
    std::vector<std::string> targets;
};

// With both sides on and a mirror: the base name, targeting the Left and
// then the Right channel; otherwise the channel's own name, targeting it
// alone.
TunerRule tuner_rule_targets(mv_core::AdjustChannel channel, bool both_sides);

// The tuner as it opens on `channel` over the running rules: the shared
// (base-named) or the own rule as `choice` says, ×1 +0 fixed without one.
TunerState tuner_opening(mv_core::AdjustChannel channel, BothSidesChoice choice,
                         const std::map<std::string, mv_runtime::AdjustmentRule>& rules);

}  // namespace mv_gui
