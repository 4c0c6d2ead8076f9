/*
 * Builds an element tree through chained calls and keeps what they are given in the current arena.
 * Elements and their extras are made there, and names, texts and shadow lists are copied there, so
 * a caller may pass temporaries. Children hang off their parent as a linked list in the order they
 * were added, and layout and hit testing walk that list. An arena has to be current while a tree
 * is being built.
 */
#include "mv_ui/element.hpp"

#include <algorithm>
#include <cmath>

namespace mv_ui {

// Lays the chosen fields over a style that already holds the inherited values. The bit, not the
// value, says whether a field was chosen: tabular_figures = false with its bit set overrides an
// inherited true, and without the bit the inherited true stays.
void TextRefinement::apply_to(TextStyle& t) const {
    if (set & kFamily) t.family = values.family;
    if (set & kSize) t.size = values.size;
    if (set & kWeight) t.weight = values.weight;
    if (set & kColor) t.color = values.color;
    if (set & kLineHeight) t.line_height = values.line_height;
    if (set & kTabular) t.tabular_figures = values.tabular_figures;
    if (set & kAlign) t.align = values.align;
    if (set & kEllipsis) t.ellipsis = values.ellipsis;
    if (set & kWhiteSpace) t.white_space = values.white_space;
    if (set & kUnderline) t.underline = values.underline;
}

Element& Element::id(std::string_view name) {
    m_id = {current_arena().copy(name), std::nullopt};
    return *this;
}

// The index tells apart siblings that share a name: `row` with index 3 appears in id_path as
// `row#3`.
Element& Element::id(std::string_view name, std::uint32_t index) {
    m_id = {current_arena().copy(name), index};
    return *this;
}

Element& Element::border(float width, Rgba color) {
    m_style.border_widths = Edges<float>::all(width);
    m_style.border_colors = Edges<Rgba>::all(color);
    return *this;
}

// Replaces any earlier list. The initializer list's storage ends with the caller's expression, so
// the shadows are copied first and then corrected in place. A blur of -4 becomes 0, while a
// negative spread keeps its sign.
Element& Element::shadows(std::initializer_list<BoxShadow> list) {
    std::span<BoxShadow> kept = current_arena().copy_span(std::span<const BoxShadow>(list.begin(), list.size()));
    // Finite numbers only reach the painter.
    auto fix = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    for (BoxShadow& m : kept) {
        m.offset_x = fix(m.offset_x);
        m.offset_y = fix(m.offset_y);
        m.blur = std::max(0.0f, fix(m.blur));
        m.spread = fix(m.spread);
    }
    m_style.shadows = kept;
    return *this;
}

Element& Element::font_family(std::string_view family) {
    std::string_view kept = current_arena().copy(family);
    return set_text(TextRefinement::kFamily, [&](TextStyle& t) { t.family = kept; });
}

// Both fields are needed: layout measures unwrapped text at unlimited width, so a text too long
// for its box is seen to exceed it and gets cut. Wrapped text is measured at the offered width
// instead.
Element& Element::truncate() {
    return set_text(TextRefinement::kEllipsis | TextRefinement::kWhiteSpace, [](TextStyle& t) {
        t.ellipsis = true;
        t.white_space = WhiteSpace::NoWrap;
    });
}

Element& Element::group(std::string_view name) {
    extras().refinements.group = current_arena().copy(name);
    return *this;
}

Element& Element::group_hover(std::string_view group, StyleStep step) {
    Refinements& r = extras().refinements;
    r.hover_group = current_arena().copy(group);
    r.group_hover = std::move(step);
    return *this;
}

// Appends in constant time through m_last_child. An element that already has a parent, or is this
// one, is ignored without an error: adding it to a second parent leaves it under the first.
Element& Element::child(AnyElement any) {
    Element& c = any.get();
    if (c.m_parent || &c == this) return *this;  // an element has one place in the tree
    c.m_parent = this;
    if (m_last_child) {
        m_last_child->m_next_sibling = &c;
    } else {
        m_first_child = &c;
    }
    m_last_child = &c;
    return *this;
}

Element& Element::child(std::string_view t) { return child(mv_ui::text(t)); }

// Made on first use, so an element without groups, paint callbacks and the like carries just an
// empty pointer.
Extras& Element::extras() {
    if (!m_extras) m_extras = &current_arena().make<Extras>();
    return *m_extras;
}

Element& div() { return current_arena().make<Element>(Element::Kind::Container); }

Element& text(std::string_view t) {
    Element& e = current_arena().make<Element>(Element::Kind::Text);
    e.m_text = current_arena().copy(t);
    return e;
}

// The key shares m_text with text elements. Layout uses the natural size for whatever side is not
// set: 200 by 100 with a width of 50 and no padding or border gives a height of 25.
Element& image(std::string_view key, Size natural, ImageFit fit) {
    Element& e = current_arena().make<Element>(Element::Kind::Image);
    e.m_text = current_arena().copy(key);
    e.m_intrinsic = natural;
    e.m_fit = fit;
    return e;
}

Element& canvas(std::function<void(const Bounds&)> paint) {
    Element& e = current_arena().make<Element>(Element::Kind::Canvas);
    e.extras().paint = std::move(paint);
    return e;
}

const char* name_of(Direction d) { return d == Direction::Row ? "row" : "col"; }

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; a value
// outside the enum gives "?".
const char* name_of(Align a) {
    switch (a) {
        case Align::Auto: return "auto";
        case Align::Start: return "start";
        case Align::Center: return "center";
        case Align::End: return "end";
        case Align::Stretch: return "stretch";
    }
    return "?";
}

const char* name_of(Justify j) {
    switch (j) {
        case Justify::Start: return "start";
        case Justify::Center: return "center";
        case Justify::End: return "end";
        case Justify::SpaceBetween: return "between";
        case Justify::SpaceAround: return "around";
        case Justify::SpaceEvenly: return "evenly";
    }
    return "?";
}

const char* name_of(Overflow o) {
    switch (o) {
        case Overflow::Visible: return "visible";
        case Overflow::Hidden: return "hidden";
        case Overflow::Scroll: return "scroll";
    }
    return "?";
}

const char* name_of(Cursor c) {
    switch (c) {
        case Cursor::Default: return "default";
        case Cursor::Pointer: return "pointer";
        case Cursor::Text: return "text";
        case Cursor::Grab: return "grab";
        case Cursor::Grabbing: return "grabbing";
        case Cursor::ResizeX: return "resize-x";
        case Cursor::ResizeY: return "resize-y";
    }
    return "?";
}

}  // namespace mv_ui
