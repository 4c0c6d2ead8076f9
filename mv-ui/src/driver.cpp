/*
 * Builds one frame from a render function and lets a program drive frames and input without a
 * window. FrameRunner::run turns the rendered tree into a laid-out one in a fixed order of steps,
 * and HeadlessDriver calls it with its own clock and window size, then sends events to the same
 * dispatcher. Elements are looked up by id paths such as a/b. They live in the runner's arena, so
 * an element found here must not be used after the next frame starts.
 */
#include "mv_ui/driver.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace mv_ui {

Element& FrameRunner::run(App& app, const RenderFn& render, std::uint64_t frame_number, Instant now,
                          Size window, float scale, TextMeasurer& measurer, Dispatcher* dispatcher) {
    // While the frame is being built there is no root, so lookups find nothing rather than the old
    // tree. The dispatcher has to let go of its pointers before the arena is reset.
    m_root = nullptr;
    if (dispatcher) {
        dispatcher->frame_starting();
        dispatcher->set_tooltips(&m_tooltips);
    }
    m_arena.reset();
    // Builders called by render and by the later steps allocate from this arena; leaving run
    // restores the previous one.
    ArenaScope scope(m_arena);
    FrameContext cx(app, frame_number, now, window, scale);
    cx.set_animator(&m_animator);
    m_animator.begin_frame(frame_number, now);
    Element& root = render(cx);
    m_ids.run(root, cx, m_states);
    m_tooltips.build(root, cx, m_ids, m_states);
    // State styles go in before transitions and layout, so that both work on the refined style.
    if (dispatcher) dispatcher->before_layout(root);
    m_animator.apply_transitions(root);
    m_layouter.lay_out(root, window, measurer, m_arena);
    // Scrolling and overlays are settled after layout, and only then does the dispatcher test the
    // pointer, so it sees the final bounds.
    apply_scrolling(root);
    place_overlays(root, window);
    notify_layout(root, frame_number);
    if (dispatcher) {
        dispatcher->after_layout(root);
        m_tooltips.observe(*dispatcher);
    }
    m_states.end_frame(frame_number);
    m_animator.end_frame();
    // A running animation needs further frames even when no input arrives.
    if (m_animator.running()) app.request_repaint();
    m_root = &root;
    return root;
}

namespace {

std::string num(float v) {
    if (v == 0) v = 0;  // no "-0"
    // Trailing zeros are cut only as far as the point, so 12.50 becomes 12.5 while 100.00 becomes
    // 100.
    std::string s = fmt::format("{:.2f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

void append_id(std::string& out, const ElementId& id) {
    out += id.name;
    if (id.index) out += fmt::format("#{}", *id.index);
}

void dump(const Element& e, int depth, std::string& out) {
    out.append(std::size_t(depth) * 2, ' ');
    switch (e.kind()) {
        case Element::Kind::Container: out += "div"; break;
        case Element::Kind::Text: out += "text"; break;
        case Element::Kind::Image: out += "image"; break;
        case Element::Kind::Canvas: out += "canvas"; break;
    }
    if (!e.element_id().empty()) {
        out += " #";
        append_id(out, e.element_id());
    }
    if (e.kind() == Element::Kind::Text) out += fmt::format(" \"{}\"", e.shown_text());
    const Bounds& b = e.bounds();
    out += fmt::format(" {},{} {}x{}", num(b.x), num(b.y), num(b.width), num(b.height));
    const Style& s = e.style();
    // The direction says nothing about a container without children, so it is left out there.
    if (e.kind() == Element::Kind::Container && e.first_child()) {
        out += s.direction == Direction::Row ? " row" : " col";
        if (s.wrap) out += " wrap";
    }
    if (s.position == Position::Absolute) out += " abs";
    out += '\n';
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) dump(*c, depth + 1, out);
}

// Elements without an id are looked through and use up no part of the path. One with an id must
// match the next part, or its whole subtree is given up. So a/b finds b below a through any number
// of unnamed boxes, but not if another named element lies between them.
const Element* find_in(const Element& e, const std::vector<ElementId>& path, std::size_t matched) {
    std::size_t m = matched;
    if (!e.element_id().empty()) {
        if (m == path.size() || !(e.element_id() == path[m])) return nullptr;  // the path names no such id here
        ++m;
        if (m == path.size()) return &e;
    }
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
        if (const Element* f = find_in(*c, path, m)) return f;
    }
    return nullptr;
}

}  // namespace

std::string dump_tree(const Element& root) {
    std::string out;
    dump(root, 0, out);
    return out;
}

std::vector<ElementId> parse_id_path(std::string_view path) {
    std::vector<ElementId> ids;
    std::size_t pos = 0;
    // The test includes the end, so an empty last part is kept: "a/" gives "a" and "", and an
    // empty path gives one empty part.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        ElementId id{part, std::nullopt};
        // "row#3" becomes the name row with index 3, while "row#" and "row#x" stay whole as names.
        if (std::size_t hash = part.rfind('#'); hash != std::string_view::npos && hash + 1 < part.size()) {
            std::uint32_t n = 0;
            bool digits = true;
            for (char c : part.substr(hash + 1)) {
                // The size is tested before the next digit is added, so n reaches at most
                // 1000000009 and cannot overflow 32 bits.
                if (c < '0' || c > '9' || n > 100000000) {
                    digits = false;
                    break;
                }
                n = n * 10 + std::uint32_t(c - '0');
            }
            if (digits) id = {part.substr(0, hash), n};
        }
        ids.push_back(id);
        pos = end + 1;
    }
    return ids;
}

const Element* find_by_id_path(const Element& root, const std::vector<ElementId>& path) {
    if (path.empty()) return nullptr;
    return find_in(root, path, 0);
}

HeadlessDriver::HeadlessDriver(App& app, Size window, float scale, TextMeasurer* measurer)
    : m_app(app), m_window(window), m_scale(scale), m_measurer(measurer) {
    if (!m_measurer) {
        m_own_measurer = std::make_unique<FixedAdvanceMeasurer>();
        m_measurer = m_own_measurer.get();
    }
}

void HeadlessDriver::frame() {
    ++m_frame;
    // The request is taken before the run, so one made while the frame is built stays pending for
    // the next frame.
    m_app.take_repaint();
    if (!m_render) {
        m_render = [](FrameContext&) -> Element& { return div(); };
    }
    m_runner.run(m_app, m_render, m_frame, m_clock.now(), m_window, m_scale, *m_measurer, &m_dispatcher);
}

// The clock stands still here. A result equal to limit may mean that repaints are still pending.
int HeadlessDriver::run_until_idle(int limit) {
    int n = 0;
    while (n < limit && m_app.take_repaint()) {
        frame();
        ++n;
    }
    return n;
}

// Moves the clock before each frame, since the animator gets its time from it. An animation has to
// be started by an earlier frame, or the loop ends at once.
int HeadlessDriver::run_animations(std::chrono::nanoseconds step, int limit) {
    int n = 0;
    while (n < limit && m_runner.animations_running()) {
        m_clock.advance(step);
        frame();
        ++n;
    }
    return n;
}

// The driver's own pointer and button state is set first and the input callback runs last, so the
// callback sees the effect of the event.
void HeadlessDriver::inject(const InputEvent& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, MouseMove> || std::is_same_v<E, ScrollWheel>) {
                m_pointer = e.position;
            } else if constexpr (std::is_same_v<E, MouseDown> || std::is_same_v<E, MouseUp>) {
                m_pointer = e.position;
                if (e.button == MouseButton::Left) m_left_down = std::is_same_v<E, MouseDown>;
            }
        },
        event);
    m_dispatcher.dispatch(event);
    if (m_input) m_input(event, *this);
}

std::optional<Point> HeadlessDriver::centre_of(std::string_view path) const {
    auto b = bounds_of(path);
    if (!b) return std::nullopt;
    return Point{b->x + b->width / 2, b->y + b->height / 2};
}

// The result says whether the text could be parsed, not whether anything handled the key.
bool HeadlessDriver::press_key(std::string_view keystroke) {
    auto k = parse_keystroke(keystroke);
    if (!k) return false;
    inject(KeyDown{k.value().key, k.value().modifiers, false});
    inject(KeyUp{k.value().key, k.value().modifiers});
    return true;
}

// Moves the pointer first, as a real mouse would, so hover is up to date at the press. The centre
// is worked out once, so press and release share a point even if the layout changes in between.
// Whatever lies on top at that point gets the click.
bool HeadlessDriver::click(std::string_view path, int click_count) {
    auto c = centre_of(path);
    if (!c) return false;
    const Point centre = *c;
    inject(MouseMove{centre, false, {}});
    inject(MouseDown{centre, MouseButton::Left, click_count, {}});
    inject(MouseUp{centre, MouseButton::Left, click_count, {}});
    return true;
}

const Element* HeadlessDriver::element_at(Point p) const {
    return m_runner.root() ? hit_test(*m_runner.root(), p) : nullptr;
}

std::optional<FoundElement> HeadlessDriver::find(std::string_view path) const {
    if (!m_runner.root()) return std::nullopt;
    const Element* e = find_by_id_path(*m_runner.root(), parse_id_path(path));
    if (!e) return std::nullopt;
    return FoundElement{e, e->bounds(), &e->style(), &e->text_style()};
}

std::optional<Bounds> HeadlessDriver::bounds_of(std::string_view path) const {
    auto f = find(path);
    if (!f) return std::nullopt;
    return f->bounds;
}

std::string HeadlessDriver::dump() const { return m_runner.root() ? dump_tree(*m_runner.root()) : std::string(); }

}  // namespace mv_ui
