#pragma once

// Small orders, splits and list builders that several pages share. Pure
// functions over borrowed data.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mv_gui/root_state.hpp"
#include "mv_core/adjust.hpp"
#include "mv_core/settings.hpp"
#include "mv_core/tracking.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_gui {

// Unicode White_Space at both ends removed.
std::string_view trim_white_space(std::string_view text);

// Up to and including the first ". " outside parentheses, else the whole
// trimmed text.
std::string_view first_sentence(std::string_view text);

// The first sentence of a help text and, when the trimmed text goes on past
// it, the whole trimmed text (for a tooltip).
struct HelpText {
    std::string sentence;
    std::optional<std::string> whole;
};
HelpText split_help_text(std::string_view help);

// The next piece of `rest` before `separator`, trimmed; empty pieces are
// skipped. `rest` moves past it; nothing once no piece is left.
std::optional<std::string_view> split_next_piece(std::string_view& rest, char separator);

// Only the ASCII digits, in order.
std::string keep_digits(std::string_view text);

// Equal bytes with A–Z folded to a–z; nothing else folded.
bool ascii_iequal(std::string_view a, std::string_view b);

// By sort weight, then by how many keys the add form asks for; stable.
void sort_module_descriptors(std::vector<mv_core::ModuleDescriptor>& descriptors);

// Sorts by key text, ties by earlier position; each key is computed once.
template <class T, class KeyFn>
void sort_groups_by_key(std::vector<T>& groups, KeyFn&& key) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) keys.emplace_back(key(groups[i]), i);
    std::sort(keys.begin(), keys.end());
    std::vector<T> sorted;
    sorted.reserve(groups.size());
    for (const auto& k : keys) sorted.push_back(std::move(groups[k.second]));
    groups = std::move(sorted);
}

// "<title> <value>" with two decimals, for the first `count` channels.
std::vector<std::string> matched_channel_texts(const std::vector<mv_core::AdjustChannel>& channels, size_t count,
                                               const mv_core::TrackingSnapshot& snapshot);

// One row per kind; current when its id equals `current` exactly.
std::vector<MenuChoice> module_kind_rows(const std::vector<const mv_core::ModuleDescriptor*>& kinds,
                                         std::string_view current);

// One row per (pattern, label); current when a target equals the pattern
// ignoring ASCII case.
std::vector<MenuChoice> add_target_rows(std::vector<std::pair<std::string, std::string>> patterns,
                                        const std::vector<std::string>& targets);

// Each group with its rows, empty ones too; the Live page supplies how a
// group's visible expressions are found and how they become rows.
template <class Group, class Filter, class Collect, class Pair>
auto live_rows(const std::vector<Group>& groups, const Filter& filter, Collect&& collect, Pair&& pair) {
    using Rows = decltype(pair(collect(groups.front(), filter)));
    std::vector<std::pair<Group, Rows>> out;
    out.reserve(groups.size());
    for (const auto& group : groups) out.emplace_back(group, pair(collect(group, filter)));
    return out;
}

// "eyes", "lips" for the bits set, in that order.
std::vector<std::string> capability_labels(mv_core::CapabilitySet set);

// The pieces of a targets field, split at ",", as string values.
std::vector<mv_formats::TomlValue> target_items_from_text(std::string_view text);

// False only for a string equal to `name` ignoring ASCII case.
bool is_other_target(std::string_view name, const mv_formats::TomlValue& item);

// One line per range learned for `rule` (exact name): "<channel> 0.10..0.20"
// or "<channel> learning", after the provider and a blank when it has one.
std::vector<std::string> seen_range_line(const std::vector<mv_core::ObservedRange>& ranges, std::string_view rule);

// The lower-cased group label (full mapping), the order's key.
std::string group_sort_key(std::string_view label);

std::vector<mv_formats::TomlValue> target_values(const std::vector<std::string>& texts);

}  // namespace mv_gui
