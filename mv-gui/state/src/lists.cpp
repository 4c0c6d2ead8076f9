/*
 * Turns typed text and core data into the strings, menu rows and TOML values that lists and forms
 * show. The text splitters return views into the caller's text, which must outlive them, while the
 * builders return copies of their own. Trimming goes through trim_white_space, so pieces and
 * sentences agree on what counts as blank. Nothing here keeps state between calls.
 */
#include "mv_gui/lists.hpp"

#include <fmt/format.h>

#include "mv_gui/titles.hpp"
#include "mv_base/letter_case.hpp"
#include "mv_base/utf8.hpp"

namespace mv_gui {

namespace {

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

}  // namespace

std::string_view trim_white_space(std::string_view text) { return mv_base::trim_unicode(text); }

// A full stop ends the sentence when it stands outside parentheses and a space follows. "Reads
// v1.2 (e.g. this). More" passes the stop in "1.2" and the ones inside the parentheses, and gives
// "Reads v1.2 (e.g. this)." An unclosed "(" keeps the depth above zero, so from there on no stop
// counts and the whole text comes back.
std::string_view first_sentence(std::string_view text) {
    text = trim_white_space(text);
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') depth = depth > 0 ? depth - 1 : 0;  // a stray ")" opens nothing below zero
        else if (text[i] == '.' && depth == 0 && i + 1 < text.size() && text[i + 1] == ' ')
            return text.substr(0, i + 1);
    }
    return text;
}

HelpText split_help_text(std::string_view help) {
    const std::string_view whole = trim_white_space(help);
    const std::string_view sentence = first_sentence(whole);
    // The second part is the whole text again, not what remains after the sentence. When the
    // sentence is already everything, it stays unset.
    if (sentence.size() < whole.size()) return {std::string(sentence), std::string(whole)};
    return {std::string(sentence), std::nullopt};
}

// Takes the next non-blank piece off the front of rest, which shrinks with each call. "a, ,b"
// gives "a", then skips the blank piece and gives "b", then nothing.
std::optional<std::string_view> split_next_piece(std::string_view& rest, char separator) {
    while (!rest.empty()) {
        const size_t cut = rest.find(separator);
        const std::string_view piece = trim_white_space(rest.substr(0, cut));
        // Without the npos case, cut + 1 would wrap to 0 and the last piece would be found again
        // without end.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (!piece.empty()) return piece;
    }
    return std::nullopt;
}

std::string keep_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds A to Z and nothing else, so letters outside ASCII match byte for byte.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

void sort_module_descriptors(std::vector<mv_core::ModuleDescriptor>& descriptors) {
    std::stable_sort(descriptors.begin(), descriptors.end(),
                     [](const mv_core::ModuleDescriptor& a, const mv_core::ModuleDescriptor& b) {
                         // Lower weight comes first, then the kind with fewer setup fields; the
                         // stable sort keeps the incoming order for full ties.
                         if (a.sort_weight != b.sort_weight) return a.sort_weight < b.sort_weight;
                         return a.setup_fields.size() < b.setup_fields.size();
                     });
}

std::vector<std::string> matched_channel_texts(const std::vector<mv_core::AdjustChannel>& channels, size_t count,
                                               const mv_core::TrackingSnapshot& snapshot) {
    std::vector<std::string> out;
    for (size_t i = 0; i < channels.size() && i < count; ++i)
        out.push_back(fmt::format("{} {}", expression_title(channels[i]),
                                  two_decimals(mv_core::channel_value(snapshot, channels[i]))));
    return out;
}

std::vector<MenuChoice> module_kind_rows(const std::vector<const mv_core::ModuleDescriptor*>& kinds,
                                         std::string_view current) {
    std::vector<MenuChoice> rows;
    for (const auto* kind : kinds)
        rows.push_back({kind->id.str(), kind->display_name.str(), kind->description.str(), kind->id == current});
    return rows;
}

std::vector<MenuChoice> add_target_rows(std::vector<std::pair<std::string, std::string>> patterns,
                                        const std::vector<std::string>& targets) {
    std::vector<MenuChoice> rows;
    for (auto& entry : patterns) {
        // A named reference, not a structured binding: clang 14 refuses to capture bindings in a lambda.
        const std::string& pattern = entry.first;
        const bool selected =
            std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return ascii_iequal(t, pattern); });
        // The copy must come before the row is built, because pattern refers to entry.first, which
        // is moved from there.
        std::string hint = pattern;
        rows.push_back({std::move(entry.first), std::move(entry.second), std::move(hint), selected});
    }
    return rows;
}

std::vector<std::string> capability_labels(mv_core::CapabilitySet set) {
    std::vector<std::string> out;
    // One shared bit is enough for the label.
    if ((set & mv_core::CapabilitySet::eye()) != mv_core::CapabilitySet::none()) out.emplace_back("eyes");
    if ((set & mv_core::CapabilitySet::lip()) != mv_core::CapabilitySet::none()) out.emplace_back("lips");
    return out;
}

std::vector<mv_formats::TomlValue> target_items_from_text(std::string_view text) {
    std::vector<mv_formats::TomlValue> items;
    while (auto piece = split_next_piece(text, ',')) items.emplace_back(std::string(*piece));
    return items;
}

// An item that is not a string counts as other too, since it cannot equal the name.
bool is_other_target(std::string_view name, const mv_formats::TomlValue& item) {
    const std::string* text = item.as_string();
    return !text || !ascii_iequal(*text, name);
}

std::vector<std::string> seen_range_line(const std::vector<mv_core::ObservedRange>& ranges, std::string_view rule) {
    std::vector<std::string> lines;
    for (const auto& r : ranges) {
        if (r.rule != rule) continue;
        std::string line = r.provider.empty() ? std::string() : r.provider + " ";
        line += mv_core::channel_name(r.channel);
        const bool gaze = r.channel.kind() == mv_core::AdjustChannel::Kind::Eye &&
                          (r.channel.quantity() == mv_core::EyeQuantity::EyeGazeX ||
                           r.channel.quantity() == mv_core::EyeQuantity::EyeGazeY);
        // A gaze channel must have moved twice as far before its range is shown. A span from 0.10
        // to 0.13 still reads "learning" for gaze, but "0.10..0.13" for other channels.
        const float threshold = gaze ? 0.04f : 0.02f;
        const float span = r.max - r.min;
        // A NaN span fails this test and counts as still learning.
        if (span >= threshold)
            line += fmt::format(" {}..{}", two_decimals(r.min), two_decimals(r.max));
        else
            line += " learning";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string group_sort_key(std::string_view label) { return mv_base::map_case(label, mv_base::LetterCase::Lower); }

std::vector<mv_formats::TomlValue> target_values(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

}  // namespace mv_gui
