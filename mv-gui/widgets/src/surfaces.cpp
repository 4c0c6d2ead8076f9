/*
 * Builds the shared look of panels, input frames, value bars and icon glyphs; the builders return
 * an element reference that the caller goes on chaining. Popover panels also depend on a
 * process-wide opaque flag, read as they are built, and glyphs on a font family picked once at
 * first use. The last part carries layout bounds from one frame to the next: an overlay without a
 * look of its own writes its bounds into a shared map at layout, and a later lookup returns them
 * while they are at most one frame old.
 */
#include "mv_gui/widgets/surfaces.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "mv_gui/widgets/style_steps.hpp"
#include "mv_platform/windows_fonts.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_ui;

namespace {

// Relaxed order is enough because the flag guards no other data.
std::atomic<bool> g_opaque_window{false};

std::once_flag g_icon_font_once;
// Views one of two string literals, so it stays valid for the life of the process.
std::string_view g_icon_font_family;

// Corner smoothing is drawn as plain rounding; the value is kept for a
// renderer that draws it.
constexpr float kSmoothing = 0.6f;

}  // namespace

Element& card() {
    // An inset shadow moved 1 px down with no blur shows as a light line inside the top edge.
    static constexpr std::array<BoxShadow, 1> kTopLine = {BoxShadow{white_alpha(15), 0, 1, 0, 0, true}};
    Element& e = div()
                     .rounded(12)
                     .corner_smoothing(kSmoothing)
                     .bg(linear_gradient(180, {rgb(21, 22, 27), 0}, {rgb(17, 18, 22), 1}, ColorSpace::Oklab))
                     .border(1, kHairline);
    e.style_mut().shadows = kTopLine;
    return e;
}

Element& inset_panel() { return div().rounded(8).corner_smoothing(kSmoothing).bg(kInsetFill).border(1, kHairline); }

Element& menu_panel() {
    return div().rounded(8).corner_smoothing(kSmoothing).bg(kRaisedFill).border(1, kHairlineStrong);
}

// Opaque wins whatever blur_drawn says. Otherwise the alpha is about 0.72 over a drawn blur and
// 0.98 without one.
float popover_fill_alpha(bool opaque, bool blur_drawn) {
    if (opaque) return 1.0f;
    // Without the blur the translucent fill let rows and values behind show
    // through a menu's text; at 250/255 they no longer read.
    return blur_drawn ? 184.0f / 255.0f : 250.0f / 255.0f;
}

Element& popover_panel() {
    static constexpr std::array<BoxShadow, 3> kShadows = {
        BoxShadow{white_alpha(15), 0, 1, 0, 0, true},
        BoxShadow{rgba(0, 0, 0, 140.0f / 255.0f), 0, 16, 40, 0, false},
        BoxShadow{rgba(0, 0, 0, 0.6f), 0, 0, 0, 1, false},
    };
    // The alpha is fixed here, so a change of the flag shows on popovers built after it.
    const float alpha = popover_fill_alpha(opaque_window(), kBackdropBlurDrawn);
    Element& e = div().rounded(16).corner_smoothing(kSmoothing).bg(with_alpha(kPopoverFill, alpha)).border(1, white_alpha(36));
    e.style_mut().shadows = kShadows;
    return e;
}

Element& input_frame(bool focused) { return input_frame_look(div(), focused); }

// Dresses an element the caller already has. Focus changes the border's colour but not its width,
// so nothing shifts when focus moves.
Element& input_frame_look(Element& e, bool focused) {
    static constexpr std::array<BoxShadow, 1> kGlow = {BoxShadow{rgba(230, 232, 237, 0.28f), 0, 0, 0, 3, false}};
    e.h(px(30))
        .pad_x(rem(0.5f))
        .flex_row()
        .items_center()
        .rounded(8)
        .corner_smoothing(kSmoothing)
        .bg(kInsetFill)
        .border(1, focused ? rgba(230, 232, 237, 0.7f) : kHairlineStrong);
    // Without focus, shadows that e already had are left as they are.
    if (focused) e.style_mut().shadows = kGlow;
    return e;
}

void set_opaque_window(bool opaque) { g_opaque_window.store(opaque, std::memory_order_relaxed); }
bool opaque_window() { return g_opaque_window.load(std::memory_order_relaxed); }

// The fill grows from the left for 0 to 1, or out from the middle for -1 to 1 when centred; values
// beyond are clamped.
Element& value_bar(float value, bool centred, Rgba fill) {
    // The threshold looks at the value as given; NaN fails it and gets the dim track.
    const bool visible = std::fabs(value) >= 0.005f;
    Element& track = div()
                         .relative()
                         .flex_1()
                         .min_w(px(72))
                         .h(px(4))
                         .rounded_full()
                         .bg(visible ? white_alpha(15) : white_alpha(12));
    // Clamping NaN would keep it NaN: it draws as nothing instead.
    const float v = std::isnan(value) ? 0.0f : value;
    if (!centred) {
        const float share = std::clamp(v, 0.0f, 1.0f);
        return track.child(div().h_full().w(pct(share * 100)).rounded_full().bg(fill));
    }
    const float c = std::clamp(v, -1.0f, 1.0f);
    // For c = -0.4 the fill starts at 30% and is 20% wide, so it ends at the middle; for c = 0.4
    // it runs from 50% to 70%.
    const float left = c >= 0 ? 50.0f : 50.0f + c * 50.0f;
    track.child(div().absolute().top(px(0)).h_full().left(pct(left)).w(pct(std::fabs(c) * 50)).rounded_full().bg(fill));
    // The mark is 8 px tall on a 4 px track, so starting 2 px above lets it stick out evenly.
    track.child(div().absolute().top(px(-2)).left(pct(50)).w(px(1)).h(px(8)).bg(kDimText));
    return track;
}

// The first call looks in the font folder and later ones keep its answer; threads that arrive
// meanwhile wait for it.
void init_icon_font() {
    std::call_once(g_icon_font_once, [] {
        g_icon_font_family = mv_platform::windows_font_exists("SegoeIcons.ttf") ? "Segoe Fluent Icons"
                                                                                 : "Segoe MDL2 Assets";
    });
}

std::string_view icon_font_family() {
    init_icon_font();
    return g_icon_font_family;
}

Element& icon_glyph(std::string_view glyph) {
    return div().font_family(icon_font_family()).text_size(12).child(glyph);
}

namespace {

struct Recorder {
    std::shared_ptr<FrameStates> states;
    std::string_view key;  // in the frame's arena
    std::uint64_t frame_number;

    // A known key is overwritten without building a string; a new one is copied, since the map
    // outlives the arena. If a key is used twice in a frame, the later layout wins.
    void store(const Bounds& b) const {
        if (auto it = states->find(key); it != states->end()) {
            it->second = {b, frame_number};
        } else {
            states->emplace(std::string(key), FrameState{b, frame_number});
        }
    }
};

}  // namespace

Element& record_frame_state(const std::shared_ptr<FrameStates>& states, std::uint64_t frame_number,
                            std::string_view key) {
    FrameArena& arena = current_arena();
    // One pointer captured: the callback costs no allocation per frame.
    const Recorder* r = &arena.make<Recorder>(Recorder{states, arena.copy(key), frame_number});
    return div().absolute().top(px(0)).left(px(0)).w_full().h_full().on_layout(
        [r](const Bounds& b, std::uint64_t) { r->store(b); });
}

// A null key is recorded under the empty string, not skipped.
Element& record_frame_state(const std::shared_ptr<FrameStates>& states, std::uint64_t frame_number,
                            const std::shared_ptr<const std::string>& key) {
    return record_frame_state(states, frame_number, key ? std::string_view(*key) : std::string_view());
}

// At frame 10 a record from frame 9 still counts and one from 8 does not. The frame of grace lets
// a caller read bounds before the current layout has run. Adding 1 on the left avoids the wrap
// that subtracting from frame 0 would cause.
std::optional<Bounds> lookup_frame_state(const FrameStates& states, std::uint64_t frame_number, std::string_view key) {
    auto it = states.find(key);
    if (it == states.end() || it->second.frame_number + 1 < frame_number) return std::nullopt;
    return it->second.bounds;
}

}  // namespace mv_gui
