/*
 * Answers how the window should look: which font families to name, how digits are set, and whether
 * transparency and motion are wanted. Both family accessors read one static choice, made on first
 * use from whether the variable font file exists, so a font installed later is not noticed.
 */
#include "mv_gui/appearance.hpp"

#include "mv_platform/windows_fonts.hpp"

namespace mv_gui {

TextFontFamilies choose_text_font_families(bool variable_font_present) {
    if (variable_font_present) return {"Segoe UI Variable Display", "Segoe UI Variable Text"};
    return {"Segoe UI", "Segoe UI"};
}

namespace {

const TextFontFamilies& process_text_families() {
    // A function-local static is initialised once, even on first use from
    // two threads at once.
    static const TextFontFamilies families = choose_text_font_families(mv_platform::windows_font_exists(kVariableFontFile));
    return families;
}

}  // namespace

std::string_view display_font_family() { return process_text_families().display; }
std::string_view text_font_family() { return process_text_families().text; }

FontFeatures tabular_number_features() {
    return std::make_shared<const std::vector<FontFeature>>(std::vector<FontFeature>{{{'t', 'n', 'u', 'm'}, 1}});
}

std::optional<uint32_t> read_transparency_setting() { return std::nullopt; }

bool transparency_enabled(const TransparencySettingReader& read) {
    // A missing reader and a reader without an answer both leave transparency on; a value of
    // exactly 0 turns it off.
    const auto value = read ? read() : std::nullopt;
    return !(value && *value == 0);
}

bool motion_reduced(const MotionSettings& settings) {
    // Either source is enough, and an absent one says nothing.
    return (settings.enable_animations && !*settings.enable_animations) ||
           (settings.animation_duration_factor && *settings.animation_duration_factor == 0.0);
}

}  // namespace mv_gui
