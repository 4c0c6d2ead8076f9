#include "mv_ui/input.hpp"

#include <vector>

#include <fmt/format.h>

#include "mv_ui/overlay.hpp"
#include "mv_ui/scroll.hpp"

namespace mv_ui {

namespace {

bool inside(const Bounds& b, Point p) {
    return p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height;
}

const Element* hit(const Element& e, Point p) {
    const bool in_self = inside(e.bounds(), p);
    // Children are cut where the painter cuts them: at the padding box.
    const std::optional<Bounds> clip = content_clip(e);
    if (!clip || inside(*clip, p)) {
        // Topmost first: absolute children from the last, then the flow from the last.
        const Element* found = nullptr;
        for (int pass = 0; pass < 2 && !found; ++pass) {
            const bool want_absolute = pass == 0;
            for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
                if (is_overlay(*c)) continue;  // tested before the tree
                if (c->extras_if_any() && c->extras_if_any()->hit_transparent) continue;
                if ((c->style().position == Position::Absolute) != want_absolute) continue;
                if (const Element* f = hit(*c, p)) found = f;  // a later sibling wins
            }
        }
        if (found) return found;
    }
    return in_self ? &e : nullptr;
}

}  // namespace

const Element* hit_test(const Element& root, Point p) {
    // Overlays lie above the tree, the last painted on top. The list is made
    // per test: hit tests come a few times per input event.
    thread_local std::vector<const Element*> overlays;
    collect_overlays(root, overlays);
    for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) {
        if ((*it)->extras_if_any()->overlay->hit_transparent) continue;
        if (const Element* f = hit(**it, p)) return f;
    }
    return hit(root, p);
}

bool under_point(const Element& e, Point p) {
    if (!inside(e.bounds(), p)) return false;
    // Up to the overlay the element is in: an overlay escapes the clips above it.
    for (const Element* c = &e; !is_overlay(*c) && c->parent(); c = c->parent()) {
        const std::optional<Bounds> clip = content_clip(*c->parent());
        if (clip && !inside(*clip, p)) return false;
    }
    return true;
}

std::string id_path(const Element& e) {
    std::vector<const Element*> chain;
    for (const Element* a = &e; a; a = a->parent()) {
        if (!a->element_id().empty()) chain.push_back(a);
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out += '/';
        const ElementId& id = (*it)->element_id();
        out += id.name;
        if (id.index) out += fmt::format("#{}", *id.index);
    }
    return out;
}

}  // namespace mv_ui
