#include "mv_ui/layout.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/log.hpp"

namespace mv_ui {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr const char* kLogTarget = "mv_ui::layout";

std::atomic<bool> g_non_finite_logged{false};

// Far beyond any window, and small enough that sums of many stay finite.
constexpr float kMaxLength = 1e6f;

[[gnu::noinline, gnu::cold]] float non_finite_to_zero(float v) {
    if (!g_non_finite_logged.exchange(true)) {
        mv_base::log::warn(kLogTarget, "a length that is not a finite number ({}) was laid out as 0", v);
    }
    return 0.0f;
}

// These run several times per element and frame; the optimiser of a
// debugging build would otherwise leave them as calls.
#define MV_UI_HOT [[gnu::always_inline]] inline

MV_UI_HOT float finite_or_zero(float v) {
    if (std::isfinite(v)) return std::clamp(v, -kMaxLength, kMaxLength);
    return non_finite_to_zero(v);
}

MV_UI_HOT bool known(float v) { return !std::isnan(v); }

// A length in px, or NaN for auto and for a percent of an unknown base.
MV_UI_HOT float resolve(Length l, float base) {
    switch (l.kind) {
        case Length::Kind::Auto: return kNaN;
        case Length::Kind::Px: return finite_or_zero(l.value);
        case Length::Kind::Rem: return finite_or_zero(finite_or_zero(l.value) * kRemPx);
        case Length::Kind::Percent:
            return known(base) ? finite_or_zero(finite_or_zero(l.value) * base / 100.0f) : kNaN;
    }
    return kNaN;
}

// Padding, margins, gaps and insets: auto and unresolvable percents are 0.
MV_UI_HOT float resolve_edge(Length l, float base) {
    float v = resolve(l, base);
    return known(v) ? v : 0.0f;
}

MV_UI_HOT float clamp_size(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

MV_UI_HOT float non_negative_finite(float v) {
    v = finite_or_zero(v);
    return v > 0 ? v : 0;
}

struct Box {
    float pad_l, pad_r, pad_t, pad_b;
    float bor_l, bor_r, bor_t, bor_b;
    float pb_w() const { return pad_l + pad_r + bor_l + bor_r; }
    float pb_h() const { return pad_t + pad_b + bor_t + bor_b; }
};

MV_UI_HOT Box box_of(const Style& s, float pct_w) {
    // Percent padding refers to the containing block's width on every side.
    return {std::max(0.0f, resolve_edge(s.padding.left, pct_w)),
            std::max(0.0f, resolve_edge(s.padding.right, pct_w)),
            std::max(0.0f, resolve_edge(s.padding.top, pct_w)),
            std::max(0.0f, resolve_edge(s.padding.bottom, pct_w)),
            non_negative_finite(s.border_widths.left),
            non_negative_finite(s.border_widths.right),
            non_negative_finite(s.border_widths.top),
            non_negative_finite(s.border_widths.bottom)};
}

struct Input {
    float known_w, known_h;  // border box decided by the parent, NaN when not
    float avail_w, avail_h;  // room offered for the border box (may be infinite)
    float pct_w, pct_h;      // base of percent sizes, NaN when indefinite
    // Measuring the content alone: the element's own width (height) counts
    // as auto, as the automatic minimum size of a flex item needs.
    bool content_w = false, content_h = false;
    // Whether a known height counts as definite for percent heights inside.
    // Widths are settled from the top down and always count.
    bool definite_h = false;
};

struct Item {
    Element* e;
    float m_main_start, m_main_end, m_cross_start, m_cross_end;
    float basis, min_main, max_main, hypo, target;
    float min_cross, max_cross;
    float cross;
    float main_pos, cross_pos;
    bool frozen;
    bool stretch;
    bool cross_definite;  // the cross size counts as definite inside
    bool content_basis;
    std::size_t line;
};

struct Line {
    std::size_t first, end;  // item range
    float cross, cross_pos;
};

// One flex container's pass, shared by its steps: the axes, the inner sizes
// and the ranges its items and lines take on the shared stacks.
struct Flex {
    bool row;
    float inner_w, inner_h;  // NaN when not known
    float inner_main;        // settled before the lengths are resolved
    float inner_cross;       // NaN when not known before the items are measured
    float avail_main, avail_cross;
    float main_gap, cross_gap;
    float pct_h;  // the base of percent heights inside: the inner height when definite
    bool def_h;
    std::size_t first = 0, end = 0;            // items
    std::size_t line_first = 0, line_end = 0;  // lines

    MV_UI_HOT float main_of(Size sz) const { return row ? sz.width : sz.height; }
    MV_UI_HOT float cross_of(Size sz) const { return row ? sz.height : sz.width; }

    MV_UI_HOT Input child_input(float kw, float kh, float aw, float ah, bool definite) const {
        return Input{kw, kh, aw, ah, inner_w, pct_h, false, false, definite};
    }
    // Measuring an item's content alone along the main axis.
    MV_UI_HOT Input min_content_input(float known_cross, float item_avail_cross, bool cross_definite) const {
        Input i = row ? child_input(kNaN, known_cross, 0.0f, item_avail_cross, cross_definite)
                      : child_input(known_cross, kNaN, item_avail_cross, 0.0f, def_h);
        (row ? i.content_w : i.content_h) = true;
        return i;
    }
};

MV_UI_HOT float outer_hypo(const Item& it) { return it.hypo + it.m_main_start + it.m_main_end; }

MV_UI_HOT Align item_align(const Style& container, const Style& item) {
    return item.align_self == Align::Auto ? container.align_items : item.align_self;
}

// One-line text shows each line break ("\r\n", "\n" or "\r") as one blank;
// the folded copy lives in the frame's arena.
void fold_line_breaks(std::string_view& text, FrameArena& arena) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return;
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        folded.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    text = arena.copy(folded);
}

}  // namespace

struct Layouter::Scratch {
    std::vector<Item> items;
    std::vector<Line> lines;
};

class LayoutEngine {
public:
    LayoutEngine(TextMeasurer& measurer, FrameArena& arena, Layouter::Scratch& scratch)
        : m_measurer(measurer), m_arena(arena), m_items(scratch.items), m_lines(scratch.lines) {}

    // Resolves the inherited text style and makes the painter's numbers
    // finite, so that nothing a caller divided by zero reaches it.
    void prepare(Element& e, const TextStyle& inherited) {
        Style& st = e.m_style;
        st.border_widths = {non_negative_finite(st.border_widths.top), non_negative_finite(st.border_widths.right),
                            non_negative_finite(st.border_widths.bottom), non_negative_finite(st.border_widths.left)};
        st.radii = {non_negative_finite(st.radii.top_left), non_negative_finite(st.radii.top_right),
                    non_negative_finite(st.radii.bottom_right), non_negative_finite(st.radii.bottom_left)};
        st.corner_smoothing = std::clamp(finite_or_zero(st.corner_smoothing), 0.0f, 1.0f);
        st.opacity = std::clamp(finite_or_zero(st.opacity), 0.0f, 1.0f);
        st.background.angle_deg = finite_or_zero(st.background.angle_deg);
        e.m_text_style = inherited;
        e.m_style.text.apply_to(e.m_text_style);
        e.m_text_style.size = non_negative_finite(e.m_text_style.size);
        e.m_text_style.line_height = non_negative_finite(e.m_text_style.line_height);
        const bool container = e.m_kind == Element::Kind::Container;
        const TextStyle& ts = e.m_text_style;
        e.m_uses_avail_w = (container && st.direction == Direction::Row && st.wrap) ||
                           (e.m_kind == Element::Kind::Text &&
                            (ts.white_space == WhiteSpace::Wrap || ts.ellipsis || ts.align != TextAlign::Left));
        e.m_uses_avail_h = container && st.direction == Direction::Column && st.wrap;
        for (Element* c = e.m_first_child; c; c = c->m_next_sibling) {
            prepare(*c, e.m_text_style);
            e.m_uses_avail_w = e.m_uses_avail_w || c->m_uses_avail_w;
            e.m_uses_avail_h = e.m_uses_avail_h || c->m_uses_avail_h;
        }
    }

    Size compute(Element& e, const Input& in, bool perform);

    void lay_out_root(Element& root, const Input& in) {
        Size sz = compute(root, in, true);
        root.m_x = 0;
        root.m_y = 0;
        root.m_w = sz.width;
        root.m_h = sz.height;
        place(root, 0, 0);
    }

    void place(Element& e, float parent_x, float parent_y) {
        e.m_bounds = {parent_x + e.m_x, parent_y + e.m_y, e.m_w, e.m_h};
        for (Element* c = e.m_first_child; c; c = c->m_next_sibling) place(*c, e.m_bounds.x, e.m_bounds.y);
    }

private:
    Size compute_leaf(Element& e, const Input& in, const Box& box, float w, float h, float min_w,
                      float max_w, float min_h, float max_h, bool perform);
    // A flex container: its items measured, broken into lines, their
    // lengths resolved, then (when performing) aligned and laid out.
    Size compute_flex(Element& e, const Input& in, const Box& box, float w, float h, bool def_h, float min_w,
                      float max_w, float min_h, float max_h, bool perform);
    // The steps, each called from one place: inlined there, so that the
    // container's pass costs what it did as one function.
    MV_UI_HOT static Flex flex_frame(const Style& s, const Input& in, const Box& box, float w, float h, bool def_h);
    MV_UI_HOT void measure_items(Element& e, const Flex& f);
    MV_UI_HOT void break_lines(const Style& s, Flex& f);
    MV_UI_HOT float longest_line(const Flex& f) const;
    MV_UI_HOT void resolve_flexible_lengths(std::size_t line, const Flex& f);
    MV_UI_HOT void freeze_inflexible(std::size_t lf, std::size_t le, bool growing, const Flex& f);
    MV_UI_HOT float measure_cross_sizes(const Style& s, const Flex& f);
    MV_UI_HOT void align_line(const Style& s, const Box& box, float cw, float ch, std::size_t line, const Flex& f,
                              float& line_pos);
    MV_UI_HOT void lay_out_items(const Flex& f, float cw, float ch);
    // Whether an item with an automatic minimum size takes its min-content
    // size as that minimum: scroll and clip containers and cut text may
    // shrink to nothing.
    static bool content_limits_min(const Element& c, bool row) {
        const Style& cs = c.m_style;
        const Overflow ov = row ? cs.overflow_x : cs.overflow_y;
        const bool cut_text = c.m_kind == Element::Kind::Text && c.m_text_style.ellipsis;
        return ov == Overflow::Visible && !cut_text;
    }
    void place_absolute(Element& parent, const Box& box, float w, float h);

    bool cache_get(Element& e, const Input& in, Size& out) const;
    void cache_put(Element& e, const Input& in, Size out);

    TextMeasurer& m_measurer;
    FrameArena& m_arena;
    std::vector<Item>& m_items;  // a stack shared by the nested calls
    std::vector<Line>& m_lines;
};

namespace {

MV_UI_HOT bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

bool LayoutEngine::cache_get(Element& e, const Input& in, Size& out) const {
    for (const auto& c : e.m_cache) {
        if (!c.valid) continue;
        if (!same(c.pct_w, in.pct_w) || !same(c.pct_h, in.pct_h)) continue;
        if (c.content_w != in.content_w || c.content_h != in.content_h || c.definite_h != in.definite_h) continue;
        bool w_ok = same(c.known_w, in.known_w) && (!e.m_uses_avail_w || same(c.avail_w, in.avail_w));
        // A size measured freely that came out at exactly the width now
        // imposed lays out the same way.
        if (!w_ok && known(in.known_w) && std::isnan(c.known_w) && c.out_w == in.known_w) w_ok = true;
        // The room offered reaches a size only through what wraps, cuts or
        // aligns text; without that, a size measured under other room holds.
        bool h_ok = same(c.known_h, in.known_h) && (!e.m_uses_avail_h || same(c.avail_h, in.avail_h));
        if (!h_ok && known(in.known_h) && std::isnan(c.known_h) && c.out_h == in.known_h) h_ok = true;
        if (w_ok && h_ok) {
            out = {known(in.known_w) ? in.known_w : c.out_w, known(in.known_h) ? in.known_h : c.out_h};
            return true;
        }
    }
    return false;
}

void LayoutEngine::cache_put(Element& e, const Input& in, Size out) {
    auto& c = e.m_cache[e.m_cache_next];
    e.m_cache_next = std::uint8_t((e.m_cache_next + 1) % 4);
    c = {in.known_w, in.known_h, in.avail_w, in.avail_h, in.pct_w, in.pct_h, out.width, out.height,
         in.content_w, in.content_h, in.definite_h, true};
}

Size LayoutEngine::compute(Element& e, const Input& in, bool perform) {
    const Style& s = e.m_style;
    const Box box = box_of(s, in.pct_w);

    float min_w = resolve(s.min_width, in.pct_w), max_w = resolve(s.max_width, in.pct_w);
    float min_h = resolve(s.min_height, in.pct_h), max_h = resolve(s.max_height, in.pct_h);
    min_w = std::max(known(min_w) ? min_w : 0.0f, box.pb_w());
    min_h = std::max(known(min_h) ? min_h : 0.0f, box.pb_h());
    if (!known(max_w)) max_w = kInf;
    if (!known(max_h)) max_h = kInf;

    float w = in.known_w, h = in.known_h;
    bool def_h = known(h) && in.definite_h;
    if (!known(w) && !in.content_w) {
        w = resolve(s.width, in.pct_w);
        if (known(w)) w = clamp_size(w, min_w, max_w);
    }
    if (!known(h) && !in.content_h) {
        h = resolve(s.height, in.pct_h);
        if (known(h)) h = clamp_size(h, min_h, max_h);
        def_h = known(h);
    }

    Size out;
    if (!perform) {
        if (known(w) && known(h)) return {w, h};
        if (cache_get(e, in, out)) return out;
    }
    if (e.m_kind == Element::Kind::Container && e.m_first_child) {
        out = compute_flex(e, in, box, w, h, def_h, min_w, max_w, min_h, max_h, perform);
    } else {
        out = compute_leaf(e, in, box, w, h, min_w, max_w, min_h, max_h, perform);
    }
    if (!perform) cache_put(e, in, out);
    return out;
}

Size LayoutEngine::compute_leaf(Element& e, const Input& in, const Box& box, float w, float h,
                                float min_w, float max_w, float min_h, float max_h, bool perform) {
    const float pb_w = box.pb_w(), pb_h = box.pb_h();
    if (e.m_kind == Element::Kind::Text) {
        const TextStyle& ts = e.m_text_style;
        const bool wraps = ts.white_space == WhiteSpace::Wrap;
        if (!wraps) fold_line_breaks(e.m_text, m_arena);
        float offered = known(w) ? w - pb_w : in.avail_w - pb_w;
        offered = std::max(0.0f, std::isnan(offered) ? kInf : offered);
        TextMetrics m = m_measurer.measure(e.m_text, ts, wraps ? offered : kInf);
        m.width = non_negative_finite(m.width);
        m.height = non_negative_finite(m.height);
        if (!known(w)) {
            w = m.width + pb_w;
            // A cut text takes no more than it is offered; it shows "…" instead.
            if (ts.ellipsis && std::isfinite(in.avail_w)) w = std::min(w, std::max(in.avail_w, pb_w));
            // Centred or right-aligned text takes the width offered, so that
            // the painter has the room to align it in.
            if (ts.align != TextAlign::Left && std::isfinite(in.avail_w)) w = std::max(w, in.avail_w);
            w = clamp_size(w, min_w, max_w);
        }
        if (!known(h)) h = clamp_size(m.height + pb_h, min_h, max_h);
        if (perform) {
            e.m_shown_text = e.m_text;
            const float inner = w - pb_w;
            if (ts.ellipsis && m.width > inner + 1e-3f) {
                e.m_shown_text = m_measurer.truncate(e.m_text, ts, std::max(0.0f, inner), m_arena);
            }
        }
        return {w, h};
    }
    if (e.m_kind == Element::Kind::Image) {
        const float nw = non_negative_finite(e.m_intrinsic.width);
        const float nh = non_negative_finite(e.m_intrinsic.height);
        if (!known(w) && !known(h)) {
            w = nw + pb_w;
            h = nh + pb_h;
        } else if (!known(h)) {
            h = nw > 0 ? (w - pb_w) * nh / nw + pb_h : pb_h;
        } else if (!known(w)) {
            w = nh > 0 ? (h - pb_h) * nw / nh + pb_w : pb_w;
        }
        return {clamp_size(w, min_w, max_w), clamp_size(h, min_h, max_h)};
    }
    // An empty container or a canvas: its padding and border, or its own size.
    if (!known(w)) w = clamp_size(pb_w, min_w, max_w);
    if (!known(h)) h = clamp_size(pb_h, min_h, max_h);
    if (perform) place_absolute(e, box, w, h);
    return {w, h};
}

Size LayoutEngine::compute_flex(Element& e, const Input& in, const Box& box, float w, float h, bool def_h,
                                float min_w, float max_w, float min_h, float max_h, bool perform) {
    const Style& s = e.m_style;
    const float pb_w = box.pb_w(), pb_h = box.pb_h();
    Flex f = flex_frame(s, in, box, w, h, def_h);

    f.first = m_items.size();
    measure_items(e, f);
    f.end = m_items.size();
    break_lines(s, f);

    // The container's main size when not given: its longest line.
    if (!known(f.inner_main)) {
        const float content = longest_line(f);
        if (f.row) {
            w = clamp_size(content + pb_w, min_w, max_w);
            f.inner_main = std::max(0.0f, w - pb_w);
        } else {
            h = clamp_size(content + pb_h, min_h, max_h);
            f.inner_main = std::max(0.0f, h - pb_h);
        }
    }

    for (std::size_t l = f.line_first; l < f.line_end; ++l) resolve_flexible_lengths(l, f);

    // The cross size: the lines' sum when not given. A single line that does
    // not wrap takes the container's whole cross size.
    const float cross_content = measure_cross_sizes(s, f);
    if (f.row && !known(h)) h = clamp_size(cross_content + pb_h, min_h, max_h);
    if (!f.row && !known(w)) w = clamp_size(cross_content + pb_w, min_w, max_w);
    const float final_inner_cross = f.row ? std::max(0.0f, h - pb_h) : std::max(0.0f, w - pb_w);
    if (f.line_end - f.line_first == 1 && !s.wrap) m_lines[f.line_first].cross = final_inner_cross;

    if (perform) {
        const float cw = std::max(0.0f, w - pb_w), ch = std::max(0.0f, h - pb_h);
        float line_pos = f.row ? box.pad_t + box.bor_t : box.pad_l + box.bor_l;
        for (std::size_t l = f.line_first; l < f.line_end; ++l) align_line(s, box, cw, ch, l, f, line_pos);
        lay_out_items(f, cw, ch);
    }
    m_items.resize(f.first);
    m_lines.resize(f.line_first);
    if (perform) place_absolute(e, box, w, h);
    return {w, h};
}

Flex LayoutEngine::flex_frame(const Style& s, const Input& in, const Box& box, float w, float h, bool def_h) {
    Flex f;
    f.row = s.direction == Direction::Row;
    f.def_h = def_h;
    f.inner_w = known(w) ? std::max(0.0f, w - box.pb_w()) : kNaN;
    f.inner_h = known(h) ? std::max(0.0f, h - box.pb_h()) : kNaN;
    const float avail_inner_w = known(f.inner_w) ? f.inner_w : std::max(0.0f, in.avail_w - box.pb_w());
    const float avail_inner_h = known(f.inner_h) ? f.inner_h : std::max(0.0f, in.avail_h - box.pb_h());
    f.inner_main = f.row ? f.inner_w : f.inner_h;
    f.inner_cross = f.row ? f.inner_h : f.inner_w;
    f.avail_main = f.row ? avail_inner_w : avail_inner_h;
    f.avail_cross = f.row ? avail_inner_h : avail_inner_w;
    f.main_gap = std::max(0.0f, f.row ? resolve_edge(s.column_gap, f.inner_w) : resolve_edge(s.row_gap, f.inner_h));
    f.cross_gap = std::max(0.0f, f.row ? resolve_edge(s.row_gap, f.inner_h) : resolve_edge(s.column_gap, f.inner_w));
    // Percent heights inside resolve only against a definite height.
    f.pct_h = def_h ? f.inner_h : kNaN;
    return f;
}

// Each in-flow child's margins, limits, flex basis and hypothetical main
// size, pushed onto the item stack.
void LayoutEngine::measure_items(Element& e, const Flex& f) {
    const Style& s = e.m_style;
    const bool row = f.row;
    for (Element* c = e.m_first_child; c; c = c->m_next_sibling) {
        if (c->m_style.position == Position::Absolute) continue;
        const Style& cs = c->m_style;
        Item it{};
        it.e = c;
        float ml = resolve_edge(cs.margin.left, f.inner_w), mr = resolve_edge(cs.margin.right, f.inner_w);
        float mt = resolve_edge(cs.margin.top, f.inner_w), mb = resolve_edge(cs.margin.bottom, f.inner_w);
        it.m_main_start = row ? ml : mt;
        it.m_main_end = row ? mr : mb;
        it.m_cross_start = row ? mt : ml;
        it.m_cross_end = row ? mb : mr;
        const Box cbox = box_of(cs, f.inner_w);
        const float c_pb_main = row ? cbox.pb_w() : cbox.pb_h();
        const float c_pb_cross = row ? cbox.pb_h() : cbox.pb_w();
        const float pct_main = row ? f.inner_w : f.pct_h;
        const float pct_cross = row ? f.pct_h : f.inner_w;

        float spec_main = resolve(row ? cs.width : cs.height, pct_main);
        float spec_cross = resolve(row ? cs.height : cs.width, pct_cross);
        it.max_main = resolve(row ? cs.max_width : cs.max_height, pct_main);
        if (!known(it.max_main)) it.max_main = kInf;
        it.min_cross = resolve(row ? cs.min_height : cs.min_width, pct_cross);
        it.min_cross = std::max(known(it.min_cross) ? it.min_cross : 0.0f, c_pb_cross);
        it.max_cross = resolve(row ? cs.max_height : cs.max_width, pct_cross);
        if (!known(it.max_cross)) it.max_cross = kInf;

        if (known(spec_cross)) spec_cross = clamp_size(spec_cross, it.min_cross, it.max_cross);

        it.stretch = item_align(s, cs) == Align::Stretch && !known(spec_cross);
        // A height is definite inside when set, or stretched across a
        // definite one; a column item's main size when the column's is.
        it.cross_definite = known(spec_cross) || (it.stretch && (row ? f.def_h : true));

        // A cross size known before flexing: its own, or the stretched one of
        // a single line whose cross size is known.
        float known_cross = spec_cross;
        if (!known(known_cross) && it.stretch && !s.wrap && known(f.inner_cross)) {
            known_cross = clamp_size(f.inner_cross - it.m_cross_start - it.m_cross_end, it.min_cross, it.max_cross);
        }
        const float item_avail_cross = f.avail_cross - it.m_cross_start - it.m_cross_end;
        const float item_avail_main = f.avail_main - it.m_main_start - it.m_main_end;

        float basis = resolve(cs.basis, pct_main);
        it.content_basis = false;
        if (!known(basis)) basis = spec_main;
        if (!known(basis)) {
            it.content_basis = true;
            Size sz = row ? compute(*c, f.child_input(kNaN, known_cross, item_avail_main, item_avail_cross,
                                                      it.cross_definite), false)
                          : compute(*c, f.child_input(known_cross, kNaN, item_avail_cross, item_avail_main, f.def_h),
                                    false);
            basis = f.main_of(sz);
        }
        it.basis = std::max(basis, c_pb_main);

        float min_main = resolve(row ? cs.min_width : cs.min_height, pct_main);
        const bool min_auto = !known(min_main);
        it.min_main = std::max(known(min_main) ? min_main : 0.0f, c_pb_main);
        // The automatic minimum: the min-content size, capped by the item's
        // own size.
        if (min_auto && !it.content_basis && content_limits_min(*c, row)) {
            Size sz = compute(*c, f.min_content_input(known_cross, item_avail_cross, it.cross_definite), false);
            float content_min = f.main_of(sz);
            if (known(spec_main)) content_min = std::min(content_min, spec_main);
            it.min_main = std::max(it.min_main, std::min(content_min, it.max_main));
        }
        it.hypo = clamp_size(it.basis, it.min_main, it.max_main);
        it.cross = known_cross;
        m_items.push_back(it);
    }
}

// The items into lines: one line, or as many as wrapping needs within the
// container's main size (or the room offered when it has none).
void LayoutEngine::break_lines(const Style& s, Flex& f) {
    f.line_first = m_lines.size();
    const float limit = known(f.inner_main) ? f.inner_main : f.avail_main;
    std::size_t i = f.first;
    while (i < f.end) {
        Line ln{i, i, 0, 0};
        float used = 0;
        while (i < f.end) {
            float add = outer_hypo(m_items[i]) + (i > ln.first ? f.main_gap : 0.0f);
            if (s.wrap && i > ln.first && used + add > limit + 1e-3f) break;
            used += add;
            m_items[i].line = m_lines.size() - f.line_first;
            ++i;
        }
        ln.end = i;
        m_lines.push_back(ln);
    }
    f.line_end = m_lines.size();
}

float LayoutEngine::longest_line(const Flex& f) const {
    float content = 0;
    for (std::size_t l = f.line_first; l < f.line_end; ++l) {
        float sum = 0;
        for (std::size_t i = m_lines[l].first; i < m_lines[l].end; ++i) {
            sum += outer_hypo(m_items[i]) + (i > m_lines[l].first ? f.main_gap : 0.0f);
        }
        content = std::max(content, sum);
    }
    return content;
}

// Distributes a line's free main space: grows the items when their
// hypothetical sizes leave room, else shrinks them; items that hit a limit
// are frozen there and the rest shared again.
void LayoutEngine::resolve_flexible_lengths(std::size_t line, const Flex& f) {
    const std::size_t lf = m_lines[line].first, le = m_lines[line].end;
    const float gaps = f.main_gap * float(le - lf - 1);
    float sum_hypo = gaps;
    for (std::size_t i = lf; i < le; ++i) sum_hypo += outer_hypo(m_items[i]);
    const bool growing = sum_hypo < f.inner_main;

    freeze_inflexible(lf, le, growing, f);

    float initial_free = f.inner_main - gaps;
    for (std::size_t i = lf; i < le; ++i) {
        const Item& it = m_items[i];
        initial_free -= (it.frozen ? it.target : it.basis) + it.m_main_start + it.m_main_end;
    }
    for (int round = 0; round < 64; ++round) {
        float free = f.inner_main - gaps, sum_factor = 0, sum_scaled = 0;
        bool any = false;
        for (std::size_t i = lf; i < le; ++i) {
            const Item& it = m_items[i];
            free -= (it.frozen ? it.target : it.basis) + it.m_main_start + it.m_main_end;
            if (it.frozen) continue;
            any = true;
            const Style& cs = it.e->m_style;
            sum_factor += growing ? non_negative_finite(cs.grow) : non_negative_finite(cs.shrink);
            sum_scaled += non_negative_finite(cs.shrink) * it.basis;
        }
        if (!any) break;
        if (sum_factor < 1 && std::fabs(initial_free * sum_factor) < std::fabs(free)) {
            free = initial_free * sum_factor;
        }
        float total_violation = 0;
        for (std::size_t i = lf; i < le; ++i) {
            Item& it = m_items[i];
            if (it.frozen) continue;
            const Style& cs = it.e->m_style;
            if (growing) {
                it.target = it.basis + (sum_factor > 0 ? free * non_negative_finite(cs.grow) / sum_factor : 0.0f);
            } else if (sum_scaled > 0) {
                it.target = it.basis + free * non_negative_finite(cs.shrink) * it.basis / sum_scaled;
            } else {
                it.target = it.basis;
            }
            float clamped = clamp_size(it.target, it.min_main, it.max_main);
            total_violation += clamped - it.target;
            it.hypo = clamped;  // kept for the freeze step below
        }
        for (std::size_t i = lf; i < le; ++i) {
            Item& it = m_items[i];
            if (it.frozen) continue;
            const float violation = it.hypo - it.target;
            if (total_violation == 0 || (total_violation > 0 && violation > 0) ||
                (total_violation < 0 && violation < 0)) {
                it.frozen = true;
            }
            it.target = it.hypo;
        }
        if (total_violation == 0) break;
    }
    for (std::size_t i = lf; i < le; ++i) m_items[i].frozen = true;
}

// Freezes, at their hypothetical size, the items of a line that cannot flex
// in the line's direction; an item about to shrink below its content first
// gets its automatic minimum.
void LayoutEngine::freeze_inflexible(std::size_t lf, std::size_t le, bool growing, const Flex& f) {
    for (std::size_t i = lf; i < le; ++i) {
        Item& it = m_items[i];
        const Style& cs = it.e->m_style;
        const float factor = growing ? non_negative_finite(cs.grow) : non_negative_finite(cs.shrink);
        it.frozen = factor == 0 || (growing && it.basis > it.hypo) || (!growing && it.basis < it.hypo);
        if (!growing && !it.frozen && it.content_basis &&
            !known(resolve(f.row ? cs.min_width : cs.min_height, f.row ? f.inner_w : f.pct_h)) &&
            content_limits_min(*it.e, f.row)) {
            Element* ce = it.e;
            const float cross = it.cross;
            Size sz = compute(*ce, f.min_content_input(cross, f.avail_cross, it.cross_definite), false);
            Item& again = m_items[i];  // the stack may have moved
            again.min_main = std::max(again.min_main, std::min(f.main_of(sz), again.max_main));
            again.target = again.hypo;
            continue;
        }
        it.target = it.hypo;
    }
}

// Measures the cross size of each item not known yet at its resolved main
// size, and sets each line's cross size; gives the lines' total with the
// gaps between them.
float LayoutEngine::measure_cross_sizes(const Style& s, const Flex& f) {
    for (std::size_t l = f.line_first; l < f.line_end; ++l) {
        // Nested calls push onto the item stack: index it, hold no references.
        float line_cross = 0;
        for (std::size_t i = m_lines[l].first; i < m_lines[l].end; ++i) {
            if (!known(m_items[i].cross)) {
                const Item it = m_items[i];
                const float ac = f.avail_cross - it.m_cross_start - it.m_cross_end;
                Size sz = f.row ? compute(*it.e, f.child_input(it.target, kNaN, it.target, ac, false), false)
                                : compute(*it.e, f.child_input(kNaN, it.target, ac, it.target, f.def_h), false);
                m_items[i].cross = f.cross_of(sz);
            }
            const Item& it = m_items[i];
            line_cross = std::max(line_cross, it.cross + it.m_cross_start + it.m_cross_end);
        }
        m_lines[l].cross = line_cross;
    }
    const std::size_t n_lines = f.line_end - f.line_first;
    if (n_lines == 1 && !s.wrap && known(f.inner_cross)) m_lines[f.line_first].cross = f.inner_cross;

    float cross_content = f.cross_gap * float(n_lines > 0 ? n_lines - 1 : 0);
    for (std::size_t l = f.line_first; l < f.line_end; ++l) cross_content += m_lines[l].cross;
    return cross_content;
}

// Positions a line at `line_pos` (moved past it and the gap after it) and
// its items inside the content box (`cw` × `ch`): along the main axis by
// `justify`, across by each item's alignment, with stretched items taking
// the line's cross size.
void LayoutEngine::align_line(const Style& s, const Box& box, float cw, float ch, std::size_t line,
                              const Flex& f, float& line_pos) {
    const bool row = f.row;
    const float main_start = row ? box.pad_l + box.bor_l : box.pad_t + box.bor_t;
    const float main_inner = row ? cw : ch;
    Line& ln = m_lines[line];
    ln.cross_pos = line_pos;
    line_pos += ln.cross + f.cross_gap;

    const std::size_t count = ln.end - ln.first;
    float used = f.main_gap * float(count - 1);
    for (std::size_t i = ln.first; i < ln.end; ++i) {
        const Item& it = m_items[i];
        used += it.target + it.m_main_start + it.m_main_end;
    }
    const float free = main_inner - used;
    float offset = 0, between = 0;
    switch (s.justify) {
        case Justify::Start: break;
        case Justify::Center: offset = free / 2; break;
        case Justify::End: offset = free; break;
        case Justify::SpaceBetween:
            if (free > 0 && count > 1) between = free / float(count - 1);
            break;
        case Justify::SpaceAround:
            if (free > 0) { between = free / float(count); offset = between / 2; }
            else offset = free / 2;
            break;
        case Justify::SpaceEvenly:
            if (free > 0) { between = free / float(count + 1); offset = between; }
            else offset = free / 2;
            break;
    }
    float pos = main_start + offset;
    for (std::size_t i = ln.first; i < ln.end; ++i) {
        Item& it = m_items[i];
        if (it.stretch) {
            it.cross = clamp_size(ln.cross - it.m_cross_start - it.m_cross_end, it.min_cross, it.max_cross);
        }
        const Align al = item_align(s, it.e->m_style);
        const float outer = it.cross + it.m_cross_start + it.m_cross_end;
        float c_off = 0;
        if (al == Align::Center) c_off = (ln.cross - outer) / 2;
        else if (al == Align::End) c_off = ln.cross - outer;
        it.main_pos = pos + it.m_main_start;
        it.cross_pos = ln.cross_pos + c_off + it.m_cross_start;
        pos += it.target + it.m_main_start + it.m_main_end + f.main_gap + between;
    }
}

// Lays each child out at its final size and position, then moves it by its
// relative insets. Children come after this container's items are final:
// the item stack above them is theirs to use.
void LayoutEngine::lay_out_items(const Flex& f, float cw, float ch) {
    for (std::size_t i = f.first; i < f.end; ++i) {
        Element& c = *m_items[i].e;
        const float iw = f.row ? m_items[i].target : m_items[i].cross;
        const float ih = f.row ? m_items[i].cross : m_items[i].target;
        const float main_pos = m_items[i].main_pos, cross_pos = m_items[i].cross_pos;
        const bool definite = f.row ? m_items[i].cross_definite : f.def_h;
        Size sz = compute(c, Input{iw, ih, iw, ih, cw, f.pct_h, false, false, definite}, true);
        c.m_w = sz.width;
        c.m_h = sz.height;
        c.m_x = f.row ? main_pos : cross_pos;
        c.m_y = f.row ? cross_pos : main_pos;
        const Style& cs = c.m_style;
        const float l = resolve(cs.inset.left, cw), r = resolve(cs.inset.right, cw);
        const float t = resolve(cs.inset.top, f.def_h ? ch : kNaN), b = resolve(cs.inset.bottom, f.def_h ? ch : kNaN);
        if (known(l)) c.m_x += l;
        else if (known(r)) c.m_x -= r;
        if (known(t)) c.m_y += t;
        else if (known(b)) c.m_y -= b;
    }
}

void LayoutEngine::place_absolute(Element& parent, const Box& box, float w, float h) {
    // The containing block of an absolutely placed child is its parent's
    // padding box.
    const float cb_w = std::max(0.0f, w - box.bor_l - box.bor_r);
    const float cb_h = std::max(0.0f, h - box.bor_t - box.bor_b);
    for (Element* c = parent.m_first_child; c; c = c->m_next_sibling) {
        if (c->m_style.position != Position::Absolute) continue;
        const Style& cs = c->m_style;
        const float l = resolve(cs.inset.left, cb_w), r = resolve(cs.inset.right, cb_w);
        const float t = resolve(cs.inset.top, cb_h), b = resolve(cs.inset.bottom, cb_h);
        const float ml = resolve_edge(cs.margin.left, cb_w), mr = resolve_edge(cs.margin.right, cb_w);
        const float mt = resolve_edge(cs.margin.top, cb_w), mb = resolve_edge(cs.margin.bottom, cb_w);
        float kw = kNaN, kh = kNaN;
        if (cs.width.is_auto() && known(l) && known(r)) kw = std::max(0.0f, cb_w - l - r - ml - mr);
        if (cs.height.is_auto() && known(t) && known(b)) kh = std::max(0.0f, cb_h - t - b - mt - mb);
        // The parent is laid out by now: its padding box counts as definite.
        Size sz = compute(*c, Input{kw, kh, cb_w - ml - mr, cb_h - mt - mb, cb_w, cb_h, false, false, true}, true);
        c->m_w = sz.width;
        c->m_h = sz.height;
        if (known(l)) c->m_x = box.bor_l + l + ml;
        else if (known(r)) c->m_x = w - box.bor_r - r - mr - sz.width;
        else c->m_x = box.bor_l + box.pad_l + ml;
        if (known(t)) c->m_y = box.bor_t + t + mt;
        else if (known(b)) c->m_y = h - box.bor_b - b - mb - sz.height;
        else c->m_y = box.bor_t + box.pad_t + mt;
    }
}

Layouter::Layouter() : m_scratch(std::make_unique<Scratch>()) {}
Layouter::~Layouter() = default;

void Layouter::lay_out(Element& root, Size viewport, TextMeasurer& measurer, FrameArena& arena) {
    m_scratch->items.clear();
    m_scratch->lines.clear();
    LayoutEngine engine(measurer, arena, *m_scratch);
    engine.prepare(root, TextStyle{});
    const float vw = non_negative_finite(viewport.width), vh = non_negative_finite(viewport.height);
    const Style& s = root.style();
    const float kw = s.width.is_auto() ? vw : kNaN;
    const float kh = s.height.is_auto() ? vh : kNaN;
    engine.lay_out_root(root, Input{kw, kh, vw, vh, vw, vh, false, false, true});
}

void lay_out(Element& root, Size viewport, TextMeasurer& measurer, FrameArena& arena) {
    Layouter layouter;
    layouter.lay_out(root, viewport, measurer, arena);
}

namespace {
void notify(Element& e, std::uint64_t frame) {
    if (const Extras* x = e.extras_if_any(); x && x->on_layout) x->on_layout(e.bounds(), frame);
    for (Element* c = e.first_child(); c; c = c->next_sibling()) notify(*c, frame);
}
}  // namespace

void notify_layout(Element& root, std::uint64_t frame_number) { notify(root, frame_number); }

}  // namespace mv_ui
