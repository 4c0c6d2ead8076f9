// The pages of the two fixed sections: "Sources" (the fusion settings, with
// the lip-model settings of the engines section under them) and the engines
// page, each a page header over its settings form.

#include <string>

#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_gui/widgets/page_elements.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_ui::div;
using mv_ui::px;
using mv_ui::rem;

Element& render_section_page(PageArgs& page) {
    Root& root = page.root;
    const std::string& name = root.selection.name;
    if (!root.runtime) return div_with_child("section");
    const EffectiveConfig& effective = root.controller.effective_config(*root.runtime);
    const Config* config = std::get_if<Config>(&effective);
    const mv_core::ModuleRegistry& registry = root.runtime->registry();
    const mv_core::ModuleDescriptor* descriptor = registry.descriptor(mv_core::SectionKind::Section, name);
    if (!config || !descriptor) return div_with_child("section");
    const mv_core::ModuleDescriptor* engines = registry.descriptor(mv_core::SectionKind::Section, "engines");

    FormContext form{root, page.view, page.cx, registry, *config};
    // The forms draw copies that live as long as this frame's tree: an edit
    // made through them replaces the configuration they were drawn from.
    mv_ui::FrameArena& arena = mv_ui::current_arena();
    const mv_formats::TomlTable& engines_table = arena.make<mv_formats::TomlTable>(config->engines);
    Element& column = page_column();
    if (name == "fusion") {
        column.child(build_detail_row("Sources", "Which provider the eyes and the lips come from."))
            .child(render_advanced_settings(form, *descriptor, arena.make<mv_formats::TomlTable>(config->fusion_table),
                                            {"fusion"}));
        if (engines) {
            column
                .child(div()
                           .pt(rem(0.75f))
                           .flex_col()
                           .gap(px(2))
                           .child(paragraph("Lip models"))
                           .child(div()
                                      .text_size(12)
                                      .text_color(kMutedText)
                                      .child("Where lip models run. A provider's lip engine can choose differently.")))
                .child(render_advanced_settings(form, *engines, engines_table, {"engines"}));
        }
        return div().id("section-sources").w_full().flex_row().child(column);
    }
    column.child(build_section_row(descriptor->display_name.view(), descriptor->description.view()))
        .child(render_advanced_settings(form, *descriptor, engines_table, {name}));
    return div_with_child(mv_ui::current_arena().concat("section-", name)).child(column);
}

}  // namespace mv_gui
