#pragma once

// The window's look as the system decides it: the text font families, the
// tabular-figures setting, whether the window may be translucent, and
// whether the desktop asks for reduced motion. Each is read once at
// start-up; the pure choices are apart from the reads so that tests can
// hand in what the system would say.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/view_settings.hpp"

namespace mv_gui {

inline constexpr std::string_view kVariableFontFile = "SegUIVar.ttf";

struct TextFontFamilies {
    std::string_view display;  // page headings
    std::string_view text;     // everything else the root view writes
};

// "Segoe UI Variable Display" and "… Text" when the variable font is there,
// else "Segoe UI" for both; the font kit maps these names to its own fonts.
TextFontFamilies choose_text_font_families(bool variable_font_present);

// The process-wide families, chosen once at their first use.
std::string_view display_font_family();
std::string_view text_font_family();

struct FontFeature {
    std::array<char, 4> tag;
    uint32_t value = 0;
};
using FontFeatures = std::shared_ptr<const std::vector<FontFeature>>;

// A new list holding one entry, "tnum" = 1, on every call.
FontFeatures tabular_number_features();

// The system's "EnableTransparency" value, or nothing when it cannot be read
// (always on Linux, which has no such setting).
using TransparencySettingReader = std::function<std::optional<uint32_t>()>;
std::optional<uint32_t> read_transparency_setting();

// False only when the setting was read and is 0.
bool transparency_enabled(const TransparencySettingReader& read = read_transparency_setting);

// What the desktop says about animations; absent where it said nothing.
struct MotionSettings {
    std::optional<bool> enable_animations;          // GNOME
    std::optional<double> animation_duration_factor;  // KDE
};

// GNOME's animations switched off, or KDE's duration factor at 0.
bool motion_reduced(const MotionSettings& settings);

// Asks the desktop portal's Settings (`ReadOne`, else the older `Read`) on
// the session bus, or on `bus_address` when given, within `timeout` in all.
// No bus, no portal, no key or no answer in time leaves a field absent.
MotionSettings read_motion_settings(const std::string& bus_address = {},
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

}  // namespace mv_gui
