/*
 * Turns text and model data into what lists and menus show, and typed text back into values.
 * Trimming is the base layer: `first_sentence` and `split_next_piece` rest on it, and
 * `target_items_from_text` rests on the splitter. Target names are compared through
 * `ascii_iequal`, both when rows are marked as selected and when a target is told from the others.
 * Nothing is kept between calls, and returned string views point into the caller's text, which
 * must outlive them.
 */
#include "mirava/gui/lists.hpp"

#include <fmt/format.h>

#include "mirava/gui/titles.hpp"
#include "mv_base/letter_case.hpp"

namespace mirava::gui {

namespace {

// The largest member, U+3000, takes three bytes in UTF-8, which is why the two functions below
// never look at longer sequences.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The length of a white-space character that starts `text`, or 0. Only the
// characters of that set are decoded; anything else stops the trim.
size_t white_space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
    // Stays 0 for a continuation byte and for the lead of a four-byte character; neither can start
    // white space.
    size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
    if (n == 0 || text.size() < n) return 0;
    // Takes the payload bits of the lead byte; the loop adds six per byte. For E3 80 80: 0x3, then
    // 0xC0, then 0x3000, so the result is 3.
    char32_t c = b0 & (n == 2 ? 0x1F : 0x0F);
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Over-long forms are not the character they spell.
    if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800)) return 0;
    return is_white_space(c) ? n : 0;
}

// The same at the end: the last character starts at most three bytes back.
size_t white_space_suffix(std::string_view text) {
    // Steps back over continuation bytes to the lead byte. The decoded length must equal `n`: for
    // a space followed by a stray 0x80, `n` is 2 but the prefix is 1, so nothing is trimmed.
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        const auto b = static_cast<unsigned char>(text[text.size() - n]);
        if ((b & 0xC0) == 0x80) continue;
        return white_space_prefix(text.substr(text.size() - n)) == n ? n : 0;
    }
    return 0;
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

}  // namespace

// Removes one character per step from each end. Text of white space alone becomes empty, and
// malformed bytes stop the trim.
std::string_view trim_white_space(std::string_view text) {
    while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

// Cuts after the first full stop that is followed by a space and lies outside parentheses. "Eyes
// (e.g. left). Then lips." gives "Eyes (e.g. left)." because the stop before "left" is met at
// depth 1. Without such a stop the whole trimmed text is returned.
std::string_view first_sentence(std::string_view text) {
    text = trim_white_space(text);
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') --depth;
        else if (text[i] == '.' && depth <= 0 && i + 1 < text.size() && text[i + 1] == ' ')
            return text.substr(0, i + 1);
    }
    return text;
}

// Takes the next non-blank piece and moves `rest` past it, so callers loop until nullopt. "a, ,b"
// gives "a", then "b", then nullopt.
std::optional<std::string_view> split_next_piece(std::string_view& rest, char separator) {
    while (!rest.empty()) {
        const size_t cut = rest.find(separator);
        const std::string_view piece = trim_white_space(rest.substr(0, cut));
        // With no separator left, `rest` becomes empty, which ends the loop here and in the
        // caller.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (!piece.empty()) return piece;
    }
    return std::nullopt;
}

// Keeps ASCII digits in order, so "1a-2" gives "12"; the result may be empty.
std::string keep_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Folds only A to Z; bytes of non-ASCII letters must match exactly. The size test also keeps
// `b[i]` in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

void sort_module_descriptors(std::vector<mv_core::ModuleDescriptor>& descriptors) {
    // Lower weight first, then fewer setup fields; full ties keep their incoming order. Weight and
    // field pairs (1,3), (0,5), (1,1) become (0,5), (1,1), (1,3).
    std::stable_sort(descriptors.begin(), descriptors.end(),
                     [](const mv_core::ModuleDescriptor& a, const mv_core::ModuleDescriptor& b) {
                         if (a.sort_weight != b.sort_weight) return a.sort_weight < b.sort_weight;
                         return a.setup_fields.size() < b.setup_fields.size();
                     });
}

// Stops at `count` or at the end of `channels`, whichever comes first, so a large `count` is
// harmless.
std::vector<std::string> matched_channel_texts(const std::vector<mv_core::AdjustChannel>& channels, size_t count,
                                               const mv_core::TrackingSnapshot& snapshot) {
    std::vector<std::string> out;
    for (size_t i = 0; i < channels.size() && i < count; ++i)
        out.push_back(fmt::format("{} {}", expression_title(channels[i]),
                                  two_decimals(mv_core::channel_value(snapshot, channels[i]))));
    return out;
}

// The pointers are followed unchecked, so none may be null. A `current` that matches no id leaves
// every row unselected.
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
    for (auto& [pattern, label] : patterns) {
        const bool selected =
            std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return ascii_iequal(t, pattern); });
        // Copied before `pattern` is moved into the row; the other order could leave the hint
        // empty.
        std::string hint = pattern;
        rows.push_back({std::move(pattern), std::move(label), std::move(hint), selected});
    }
    return rows;
}

std::vector<std::string> capability_labels(mv_core::CapabilitySet set) {
    std::vector<std::string> out;
    // Any overlap with the group is enough. A set with both gives "eyes" before "lips".
    if ((set & mv_core::CapabilitySet::eye()) != mv_core::CapabilitySet::none()) out.emplace_back("eyes");
    if ((set & mv_core::CapabilitySet::lip()) != mv_core::CapabilitySet::none()) out.emplace_back("lips");
    return out;
}

// Blank pieces are dropped but duplicates stay: "a,,a" gives two items.
std::vector<mv_formats::TomlValue> target_items_from_text(std::string_view text) {
    std::vector<mv_formats::TomlValue> items;
    while (auto piece = split_next_piece(text, ',')) items.emplace_back(std::string(*piece));
    return items;
}

// An item that isn't a string counts as other, so it never matches a name.
bool is_other_target(std::string_view name, const mv_formats::TomlValue& item) {
    const std::string* text = item.as_string();
    return !text || !ascii_iequal(*text, name);
}

// One line per range of `rule`, in input order. A span of 0.03 still reads "learning" for a gaze
// channel, whose threshold is 0.04, but shows its limits for any other channel.
std::vector<std::string> seen_range_line(const std::vector<mv_core::ObservedRange>& ranges, std::string_view rule) {
    std::vector<std::string> lines;
    for (const auto& r : ranges) {
        if (r.rule != rule) continue;
        std::string line = r.provider.empty() ? std::string() : r.provider + " ";
        line += mv_core::channel_name(r.channel);
        const bool gaze = r.channel.kind() == mv_core::AdjustChannel::Kind::Eye &&
                          (r.channel.quantity() == mv_core::EyeQuantity::EyeGazeX ||
                           r.channel.quantity() == mv_core::EyeQuantity::EyeGazeY);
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

}  // namespace mirava::gui
