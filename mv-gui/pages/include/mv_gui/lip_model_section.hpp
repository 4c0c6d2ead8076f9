#pragma once

// The lip-model section of a lip-engine setting: the engine-kind dropdown,
// whether the model file is in place, the SRanipal panel that finds,
// converts or points to the lip model, and the engine's own settings form.
// Drawn every frame from the values and a few `Root` fields; the SRanipal
// search is cached for 5 s and runs only while a panel shows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/settings_form.hpp"
#include "mv_base/result.hpp"

namespace mv_gui {

// `settings` is the table holding `field` (an instance's values, or the
// add-device draft over the kind's defaults); `prefix` addresses it.
mv_ui::Element& render_lip_model_section(FormContext& form, const mv_core::FieldSpec& field,
                                         mv_core::SectionKind engine_section, const mv_formats::TomlTable& settings,
                                         const mv_runtime::KeyPath& prefix);

// One row per engine kind, current when its id equals `current`.
std::vector<MenuChoice> collect_model_choices(const std::vector<const mv_core::ModuleDescriptor*>& engines,
                                              std::string_view current);

// What the panel shows, in precedence order.
enum class PanelState : uint8_t { Converting, ConvertedPresent, InstallFound, NotFound };
PanelState panel_state(bool converting, const SranipalLookup& lookup);

// How the section looks for SRanipal; the tests replace it.
struct SranipalFinder {
    std::function<mv_base::Result<std::filesystem::path>()> find_install;
};
// The install search of this platform (`find_sranipal_install`).
SranipalFinder& sranipal_finder();

// The cached lookup, refreshed when absent or more than 5 s old (a clock
// that went back counts as no time).
inline constexpr std::chrono::seconds kLookupMaxAge{5};
const SranipalLookup& sranipal_lookup(LipConversionState& lip_model, const Controller& controller,
                                      mv_ui::Instant now);

// "model-folder": asks for one folder, then converts from it.
void pick_sranipal_folder(mv_ui::App& app, const RootHandle& view, mv_runtime::KeyPath model_key_path);

}  // namespace mv_gui
