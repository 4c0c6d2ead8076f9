/*
 * Builds display text for provider and consumer instances and for adjustment channels.
 * collect_instance_labels looks up each key in the config, then its descriptor in the registry,
 * and hands both to instance_title. expression_title puts the side that humanize_expression_name
 * cuts off back as a suffix. The functions work from their arguments alone and share no state, so
 * they may be called in any order.
 */
#include "mv_gui/titles.hpp"

#include <algorithm>

#include "mv_base/letter_case.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::SectionKind;

std::string instance_title(const mv_core::ModuleDescriptor* descriptor, std::string_view name,
                           std::string_view kind) {
    if (!descriptor) return std::string(name);
    if (name == kind) return descriptor->display_name.str();
    // The length test asks for at least one character after the underscore. Without it "demo_"
    // would pass, since all_of is true for an empty range. With kind "demo", "demo_2" becomes the
    // display name and 2, while "demo_x" stays as it is.
    if (name.size() > kind.size() + 1 && name.substr(0, kind.size()) == kind && name[kind.size()] == '_') {
        const std::string_view digits = name.substr(kind.size() + 1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fmt::format("{} {}", descriptor->display_name.view(), digits);
    }
    return std::string(name);
}

std::vector<std::string> collect_instance_labels(const std::vector<ModuleKey>& keys, const Config& config,
                                                 const mv_core::DescriptorLookup& registry) {
    std::vector<std::string> labels;
    labels.reserve(keys.size());
    for (const auto& key : keys) {
        const auto& instances = key.is_provider() ? config.providers : config.consumers;
        auto found = instances.find(key.name);
        // A key the config no longer holds still gets a label, so the result matches keys in
        // length and order.
        if (found == instances.end()) {
            labels.push_back(key.name);
            continue;
        }
        const auto* descriptor = registry.descriptor(key.is_provider() ? SectionKind::Provider : SectionKind::Consumer,
                                                     found->second.type);
        labels.push_back(instance_title(descriptor, key.name, found->second.type));
    }
    return labels;
}

// "MouthCornerPullLeft" becomes "Mouth corner pull". The side is dropped here, so a left and a
// right channel come out the same.
std::string humanize_expression_name(std::string_view name) {
    if (name.ends_with("Left"))
        name.remove_suffix(4);
    else if (name.ends_with("Right"))
        name.remove_suffix(5);
    std::string out;
    out.reserve(name.size() + 4);
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i > 0 && c >= 'A' && c <= 'Z') {
            out += ' ';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

std::string expression_title(mv_core::AdjustChannel channel) {
    const std::string_view name = mv_core::channel_name(channel);
    std::string title = humanize_expression_name(name);
    if (name.ends_with("Left"))
        title += " (left)";
    else if (name.ends_with("Right"))
        title += " (right)";
    return title;
}

std::string capitalize_first(std::string_view text) {
    return mv_base::map_first_case(text, mv_base::LetterCase::Upper);
}

std::string lowercase_first(std::string_view text) {
    return mv_base::map_first_case(text, mv_base::LetterCase::Lower);
}

// Two leading capitals are taken for an abbreviation: "OSC port" stays, "Port" becomes "port".
std::string label_in_sentence(std::string_view label) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (label.size() >= 2 && upper(label[0]) && upper(label[1])) return std::string(label);
    return lowercase_first(label);
}

}  // namespace mv_gui
