#pragma once

// The page bodies and panels that `render_root` places, one builder each.

#include <string_view>

#include "mv_gui/controller.hpp"
#include "mv_gui/root_helpers.hpp"
#include "mv_gui/root_state.hpp"
#include "mv_gui/root_window.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/state.hpp"

namespace mv_gui {

// What every page builder is given.
struct PageArgs {
    Root& root;
    const RootHandle& view;
    RootWindow& window;
    mv_ui::FrameContext& cx;
    std::string_view key;  // the page key (`page_key`)
};

// The pages, by `Selection` tag; `render_root` dispatches through one table
// of these.
mv_ui::Element& render_live_page(PageArgs& page);
mv_ui::Element& render_adjustments_page(PageArgs& page);
mv_ui::Element& render_section_page(PageArgs& page);
mv_ui::Element& render_instance_cards(PageArgs& page);
mv_ui::Element& render_add_pick_page(PageArgs& page);
mv_ui::Element& render_add_flow(PageArgs& page);

// The sidebar, the root element's first child.
mv_ui::Element& render_sidebar(PageArgs& page);
// The tuner popover while the tuner is open, else null.
mv_ui::Element* render_tuner(PageArgs& page, float viewport_height);
// The bar under the scroll area of an add-device page, or null.
mv_ui::Element* render_add_confirm_bar(PageArgs& page);

}  // namespace mv_gui
