#include "mv_gui/root_render.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "chrome.hpp"
#include "mv_gui/appearance.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/slider_drag.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/animation.hpp"
#include "mv_ui/arena.hpp"
#include "mv_ui/overlay.hpp"

namespace mv_gui {

using mv_ui::div;
using mv_ui::pct;
using mv_ui::px;
using mv_ui::rem;

namespace {

constexpr Rgba kWindowBackground = mv_ui::rgb(6, 7, 9);
constexpr float kWindowAlpha = 214.0f / 255.0f;
constexpr std::chrono::milliseconds kMenuEntry{120};

using PageBuilder = Element& (*)(PageArgs&);
// By `Selection::Tag`.
constexpr std::array<PageBuilder, 6> kPageTable = {
    render_live_page,     render_adjustments_page, render_section_page,
    render_instance_cards, render_add_pick_page,   render_add_flow,
};
static_assert(kPageTable.size() == static_cast<size_t>(Selection::Tag::AddKind) + 1);

Rgba window_background() { return mv_ui::with_alpha(kWindowBackground, opaque_window() ? 1.0f : kWindowAlpha); }

enum class Edge : uint8_t { Top, Bottom };

Element& scroll_fade(Rgba colour, Edge edge) {
    const mv_ui::GradientStop solid{colour, 0};
    const mv_ui::GradientStop clear{mv_ui::with_alpha(colour, 0), 1};
    // Drawn only: presses and the wheel reach the page under it.
    Element& fade = div().absolute().left(px(0)).right(px(0)).h(px(28)).hit_transparent();
    if (edge == Edge::Top)
        return fade.top(px(0)).bg(mv_ui::linear_gradient(180, solid, clear));
    return fade.bottom(px(0)).bg(mv_ui::linear_gradient(180, {mv_ui::with_alpha(colour, 0), 0}, {colour, 1}));
}

struct WheelTarget {
    RootHandle view;
    std::string_view key;
    RootWindow* window;
};

// Scrolls the page so that the card waiting to be revealed is in view,
// once both it and the page's viewport have been laid out.
void reveal_card(Root& root, mv_ui::ScrollHandle& scroll, Element& area, std::string_view page_key) {
    const std::string port_key = std::string("reveal-port:").append(page_key);
    area.child(record_frame_state(root.frame_states, root.frame_number, port_key));
    const auto card = lookup_frame_state(*root.frame_states, root.frame_number, *root.rename.reveal_card);
    const auto port = lookup_frame_state(*root.frame_states, root.frame_number, port_key);
    if (!port) {
        // Both are laid out at the end of this frame: look at the next.
        root.repaint();
        return;
    }
    // Not on this page (the user went elsewhere): nothing to reveal.
    if (!card) {
        root.rename.reveal_card.reset();
        return;
    }
    const float below = (card->y + card->height) - (port->y + port->height);
    const float above = card->y - port->y;
    // Its top stays in view when it is taller than the page.
    if (below > 0) scroll.scroll_by(0, std::min(below, above));
    else if (above < 0) scroll.scroll_by(0, above);
    root.rename.reveal_card.reset();
}

Element& scroll_area(PageArgs& page, Element& content) {
    Root& root = page.root;
    auto found = root.page_scroll.find(page.key);
    if (found == root.page_scroll.end()) found = root.page_scroll.emplace(std::string(page.key), mv_ui::ScrollHandle{}).first;
    const mv_ui::ScrollHandle& scroll = found->second;
    const float viewport = scroll.viewport().height;
    const float max_offset = scroll.max_offset().y;
    const float offset = -scroll.offset().y;

    mv_ui::FrameArena& arena = mv_ui::current_arena();
    const std::string_view key = arena.copy(page.key);
    const std::string_view group = arena.copy(std::string("scroll-group:").append(page.key));
    RootWindow* window = &page.window;

    Element& container = div()
                             .id(std::string("scroll:").append(page.key))
                             .w_full()
                             .h_full()
                             .overflow_y_scroll()
                             .track_scroll(scroll)
                             .child(content);
    // Bubble, while the area is under the pointer (covered or not).
    const WheelTarget* target = &arena.make<WheelTarget>(WheelTarget{page.view, key, window});
    container.on_mouse_event<mv_ui::ScrollWheel>(
        [target](const mv_ui::ScrollWheel&, mv_ui::Phase phase, mv_ui::EventContext& ecx) {
            if (phase != mv_ui::Phase::Bubble || !ecx.under_pointer()) return;
            ecx.app().update(target->view, [&](Root& r, mv_ui::Context<Root>&) {
                on_page_wheel(r, target->key, target->window->now());
            });
        });

    Element& area = div().w_full().h_full().relative().group(group).child(container);
    if (root.rename.reveal_card) reveal_card(root, found->second, area, key);
    if (shows_top_fade(offset)) area.child(scroll_fade(window_background(), Edge::Top));
    if (shows_bottom_fade(max_offset, offset)) area.child(scroll_fade(window_background(), Edge::Bottom));
    if (auto thumb = scroll_thumb(viewport, max_offset, offset)) {
        const auto flashed = root.flash_times.find(page.key);
        const bool recent = flashed != root.flash_times.end() && page.cx.now() - flashed->second < kThumbFlash;
        Element& bar = div()
                           .id(std::string("scroll-thumb:").append(page.key))
                           .absolute()
                           .top(px(thumb->top))
                           .right(px(3))
                           .w(px(5))
                           .h(px(thumb->height))
                           .rounded_full()
                           .bg(mv_ui::rgba(236, 238, 243, 0.22f))
                           .opacity(recent ? 1.0f : 0.0f)
                           .hit_transparent();  // drawn only; it cannot be dragged
        area.child(div_group_hover_opaque(bar, group));
    }
    return area;
}

// Menus keep this far from the window's edges and this far from their trigger.
constexpr float kMenuMargin = 8;
constexpr float kMenuGap = 4;

// At most 420 px, and no taller than the room on the roomier side of the
// trigger, so that the menu fits there whole and scrolls the rest.
float menu_max_height(const mv_ui::Bounds& trigger, float window_height) {
    const float below = window_height - kMenuMargin - (trigger.y + trigger.height + kMenuGap);
    const float above = trigger.y - kMenuGap - kMenuMargin;
    return std::clamp(std::max(below, above), 0.0f, 420.0f);
}

Element* dropdown_menu(Root& root, const RootHandle& view, float window_height) {
    if (!root.open_menu) return nullptr;
    const MenuState& menu = *root.open_menu;
    const auto trigger = lookup_frame_state(*root.frame_states, root.frame_number, menu.id);
    if (!trigger) {
        // Shown before and its trigger gone since: closed, or it would wait
        // unseen for the next press to close it.
        if (root.menu_drawn_id == menu.id) {
            root.open_menu.reset();
            root.menu_drawn_id.clear();
        }
        return nullptr;  // else the trigger has not been drawn yet
    }
    root.menu_drawn_id = menu.id;

    // The rows scroll inside the panel, under fades that say more lies
    // above or below (a row cut at the edge alone read as a broken one).
    Element& list = div()
                        .id("menu-list")
                        // the panel's border, 1 px above and below, is in its height
                        .max_h(px(std::max(0.0f, menu_max_height(*trigger, window_height) - 2)))
                        .overflow_y_scroll()
                        .track_scroll(root.menu_scroll)
                        .p(rem(0.25f))
                        .flex_col()
                        .gap(px(1));
    build_menu_items(list, menu.items, menu_focus_index(menu.items), root.menu_focus, view);
    Element& panel = popover_panel()
                         .id("menu")
                         .rounded(12)
                         .corner_smoothing(0.6f)
                         .w(px(std::max(trigger->width, 260.0f)))
                         .relative()
                         .overflow_hidden()
                         .flex_col()
                         .child(list);
    const float max_offset = root.menu_scroll.max_offset().y;
    const float offset = -root.menu_scroll.offset().y;
    const Rgba fill = mv_ui::with_alpha(kPopoverFill, popover_fill_alpha(opaque_window(), kBackdropBlurDrawn));
    if (shows_top_fade(offset)) panel.child(scroll_fade(fill, Edge::Top).id("menu-fade-top"));
    if (shows_bottom_fade(max_offset, offset)) panel.child(scroll_fade(fill, Edge::Bottom).id("menu-fade-bottom"));
    const mv_ui::Timing entry{kMenuEntry, mv_ui::ease_out_quint, true};
    mv_ui::with_animation(panel, std::string("menu-in:").append(menu.id), entry,
                          [](Element& e, float p) { popover_entrance(e, p); });
    panel.on_mouse_down_out(root_listener<mv_ui::MouseDown>(
        view, [](Root& r, const mv_ui::MouseDown& press, mv_ui::EventContext&) {
            on_menu_press_outside(r, press.position);
        }));
    // Above the trigger when it does not fit below: pushed up over it, the
    // trigger's second press would land on a row and choose it.
    return &panel.anchor(mv_ui::Corner::TopRight, *trigger, mv_ui::Corner::BottomRight, {0, kMenuGap})
                .keep_inside_window(kMenuMargin)
                .flip_to_fit()
                .deferred(3);
}

}  // namespace

Element& render_root(Root& root, const RootHandle& view, RootWindow& window, mv_ui::FrameContext& cx) {
    ++root.frame_number;
    root.window_active = window.active();
    refresh_before_render(root, window, cx.now(), cx.frame_number());
    share_with_refresh(root);
    root.live.overlay = nullptr;

    Element* pill = session_pill_element(root);
    Element& titlebar = title_bar(window.maximized(), pill);
    const std::string key = page_key(root.selection);
    PageArgs page{root, view, window, cx, key};
    Element& sidebar = render_sidebar(page);

    Element& main = div()
                        .flex_1()
                        .min_w(px(0))
                        .h(pct(100))
                        .flex_col()
                        .bg(window_background())
                        .child(titlebar);
    append_banners(main, root, view, cx);

    Element& body = kPageTable[static_cast<size_t>(root.selection.tag)](page);
    Element& area = scroll_area(page, body);
    Element* confirm = root.selection.tag == Selection::Tag::AddKind ? render_add_confirm_bar(page) : nullptr;
    Element* tuner = render_tuner(page, cx.window_size().height);
    Element* menu = dropdown_menu(root, view, cx.window_size().height);

    if (Element* overlay = std::exchange(root.live.overlay, nullptr)) main.child(*overlay);
    main.child(div().flex_1().min_h(px(0)).flex_col().child(area));
    if (confirm) main.child(*confirm);
    main.child(status_bar(root, view));

    Element& e = div()
                     .id("root")
                     .apply([](Element& x) -> Element& { return div_key_context(x, "Mirava"); })
                     .track_focus(root.focus)
                     .relative()
                     .w_full()
                     .h_full()
                     .flex_row()
                     .font_family(text_font_family())
                     .text_size(13)
                     .text_color(kLightText);
    on_root_actions(e, view);
    // Drags: every move and release, wherever the pointer is.
    carry_slider_drag(e, view);
    e.child(sidebar).child(main);
    if (tuner) e.child(*tuner);
    if (menu) e.child(*menu);
    return e;
}

}  // namespace mv_gui
