// The Live filter over arbitrary text, against every channel, checked with a
// reference built on std::regex: a trimmed empty text passes everything; a
// leading "@" names a group (or "all"); a "*" makes a whole-name pattern of
// letters, digits and "_"; anything else is a case-folded substring.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "mv_gui/live_filter.hpp"
#include "mv_gui/lists.hpp"

namespace {

using mv_gui::AdjustChannel;

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether `channel` passes `t` (already trimmed, not empty).
bool reference(std::string_view t, AdjustChannel channel) {
    const std::string name(mv_core::channel_name(channel));
    if (t.front() == '@') {
        const std::string word = folded(t.substr(1));
        if (channel.kind() != AdjustChannel::Kind::Expression) return false;
        if (word == "all") return true;
        for (mv_core::ExpressionGroup g : mv_core::kAllExpressionGroups)
            if (word == folded(mv_core::group_name(g))) return channel.expression().group() == g;
        return false;
    }
    if (t.find('*') != std::string_view::npos) {
        std::string expression;
        for (char c : t) {
            const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (c == '*')
                expression += ".*";
            else if (word)
                expression += c;
            else
                return false;
        }
        return std::regex_match(name, std::regex(expression, std::regex::icase | std::regex::nosubs));
    }
    // Any other text: a substring, its regex characters escaped.
    const std::string escaped =
        std::regex_replace(std::string(t), std::regex(R"([.^$|()\[\]{}*+?\\])"), std::string(R"(\$&)"));
    return std::regex_search(name, std::regex(escaped, std::regex::icase | std::regex::nosubs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Longer texts add nothing the reference could check in reasonable time.
    if (size > 48) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mv_gui::LiveFilter filter(text);
    const std::string_view t = mv_gui::trim_white_space(text);
    for (size_t i = 0; i < mv_core::kAdjustChannelCount; ++i) {
        const AdjustChannel channel = AdjustChannel::from_ordinal(i);
        const bool expected = t.empty() || reference(t, channel);
        if (filter.matches(channel) != expected) std::abort();
    }
    return 0;
}
