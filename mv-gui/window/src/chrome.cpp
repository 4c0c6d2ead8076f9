// The frame around the page: title bar with its window buttons and the
// session pill, pairing prompts, the configuration banner and the status bar.

#include "chrome.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "mv_gui/root_view.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_gui/titles.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_base/utf8.hpp"
#include "mv_ui/arena.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_ui::div;
using mv_ui::pct;
using mv_ui::px;
using mv_ui::rem;
using mv_ui::WindowControl;

namespace {

// Amber marks what waits for the user, the pairing prompts and the file conflict; red marks the
// change that isn't running and the status lines flagged as errors.
constexpr Rgba kAmber = mv_ui::rgb(245, 165, 36);
constexpr Rgba kRed = mv_ui::rgb(240, 86, 91);

// These four are UTF-8 bytes of private-use code points, which have no standard shape in text
// fonts. They need icon_glyph and an icon font behind it; put through plain text they could show
// as empty boxes.
constexpr std::string_view kMinimizeGlyph = "\xEE\xA4\xA1";  // U+E921
constexpr std::string_view kMaximizeGlyph = "\xEE\xA4\xA2";  // U+E922
constexpr std::string_view kRestoreGlyph = "\xEE\xA4\xA3";   // U+E923
constexpr std::string_view kCloseGlyph = "\xEE\xA2\xBB";     // U+E8BB

// The tooltip shares ownership of its text, so the text can outlive the local string it was built
// from.
std::shared_ptr<const std::string> shared_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// Runs `body(root)` in an update of the root view on a click (mouse or keyboard).
template <class Body>
Element& on_root_click(Element& e, const RootHandle& view, Body body) {
    // The closure keeps its own copy of `body`, so a plain function such as on_discard can be
    // passed. The event context is dropped here, which is why the undo pill, whose body needs one,
    // sets up its own listener.
    return e.on_click(root_listener<mv_ui::ClickEvent>(
        view, [body](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) { body(root); }));
}

}  // namespace

// ---- title bar

Element& window_button(std::string_view id, std::string_view glyph, WindowControl area, bool close) {
    // No click handler is set: the element only carries its WindowControl area, and the press is
    // acted on through that. A button given the wrong area would look right and do the wrong
    // thing. `close` changes nothing but the hover style.
    return div()
        .id(id)
        .w(px(46))
        .h(pct(100))
        .flex_none()
        .flex_row()
        .items_center()
        .justify_center()
        .text_color(kMutedText)
        .window_control(area)
        .apply([close](Element& e) -> Element& { return div_window_button_hover(e, close); })
        .child(icon_glyph(glyph).text_size(10));
}

Element& title_bar(bool maximized, Element* pill) {
    // The drag area takes the width the three fixed 46 px buttons leave: in a bar 1000 px wide
    // that is 1000 - 138 = 862 px. The zero minimum width lets it shrink below its pill's size, so
    // a narrow window doesn't push the buttons out.
    Element& drag = div()
                        .id("titlebar-drag")
                        .flex_1()
                        .min_w(px(0))
                        .h(pct(100))
                        .flex_row()
                        .items_center()
                        .gap(rem(0.5f))
                        .pad_x(rem(1.5f))
                        .window_control(WindowControl::Drag);
    if (pill) drag.child(*pill);
    return div()
        .id("titlebar")
        .w_full()
        .h(px(44))
        .flex_none()
        .flex_row()
        .items_center()
        .child(drag)
        .child(window_button("win-min", kMinimizeGlyph, WindowControl::Minimize, false))
        .child(window_button("win-max", maximized ? kRestoreGlyph : kMaximizeGlyph, WindowControl::Maximize, false))
        .child(window_button("win-close", kCloseGlyph, WindowControl::Close, true));
}

// Gives null when there is nothing to tell, which title_bar accepts. The secret keys are gathered
// only after the early exit, since this runs on every frame.
Element* session_pill_element(const Root& root) {
    const RunOverrides& overrides = root.controller.store().overrides;
    if (!overrides.demo && overrides.entries.empty()) return nullptr;  // the common case costs nothing
    SecretKeys secrets;
    if (root.runtime) secrets = secret_setting_keys(root.runtime->registry());
    auto pill = session_pill(overrides, secrets);
    // Entries alone don't guarantee a pill: session_pill gives nothing when visible_overrides
    // leaves none of them to show.
    if (!pill) return nullptr;
    Element& e = badge(pill->label, mv_ui::rgba(245, 165, 36, 0.12f), mv_ui::rgba(245, 165, 36, 0.4f), kLightText)
                     .id("session-pill");
    return &div_tooltip_text(e, shared_text(std::move(pill->tooltip)));
}

// ---- banners

Element& card_style(Element& e, Rgba colour) {
    // Border and fill are the one colour at 28% and 8% of its own alpha, so a translucent colour
    // gives a fainter card: alpha 1 gives 0.28 and 0.08, alpha 0.5 gives 0.14 and 0.04. The styles
    // go onto the element passed in, which is returned for the caller to add children to.
    return e.flex_row()
        .items_center()
        .gap(rem(0.75f))
        .pad_y(rem(0.5f))
        .pad_x(rem(1))
        .mt(rem(0.75f))
        .mx(rem(1.5f))
        .border(1, mv_ui::with_alpha(colour, colour.a * 0.28f))
        .rounded(12)
        .corner_smoothing(0.6f)
        .bg(mv_ui::with_alpha(colour, colour.a * 0.08f));
}

namespace {

Element& pairing_banner(Root& root, const RootHandle& view, const PairingPrompt& prompt, mv_ui::FrameContext& cx) {
    // Request texts come from providers, some of them network peers: plain
    // text, invalid UTF-8 shown as U+FFFD.
    const std::string title = mv_base::utf8_lossy(prompt.title) + " wants to pair";
    const std::string request = capitalize_first(mv_base::utf8_lossy(prompt.reason));
    Element& words = div()
                         .flex_col()
                         .flex_1()
                         .min_w(px(0))
                         .child(mv_ui::text(title).text_size(13).font_weight(600))
                         .child(mv_ui::text(request).text_size(12).text_color(kMutedText));
    // The joined id is a temporary string, so it is copied into the frame's arena to last beyond
    // this statement. The provider's name is part of both the id and the input's key, which keeps
    // the digits typed for one provider apart from those for another.
    Element& field = div()
                         .id(mv_ui::current_arena().copy("pair-" + prompt.name))
                         .w(px(110))
                         .flex_none()
                         .child(text_input(root, "pair-" + prompt.name, "", "000000",
                                           TextEditTarget{TextEditTarget::PairingCode{prompt.name}},
                                           TextLook::Digits, {}, cx, view));
    return card_style(div(), kAmber)
        .child(words)
        .child(field)
        .child(mv_ui::text("Enter the 6 digits the headset shows").text_size(12).text_color(kDimText));
}

// Gives "where: message" for the first problem of the effective configuration, such as "osc.port:
// not a number". The general sentence stands in when there is no runtime, when the variant holds
// something other than a Config, or when the Config lists no problems, so the banner is never left
// without a reason.
std::string first_problem(Root& root) {
    if (!root.runtime) return "a setting has a problem";
    const EffectiveConfig& effective = root.controller.effective_config(*root.runtime);
    if (const Config* config = std::get_if<Config>(&effective)) {
        const auto problems = config->entry_refs();
        if (!problems.empty()) return fmt::format("{}: {}", problems.front()->where, problems.front()->message);
    }
    return "a setting has a problem";
}

// The banner's words: what happened and, for a file that does not read,
// the reader's message (with its line and column) below it.
Element& conflict_words(const Root& root) {
    // A conflict has two forms. Without a file error the file merely changed under a waiting edit,
    // and one line says so; with one, the words become a column that has the reader's message as
    // its second line.
    const auto& error = root.controller.file_error();
    if (!error)
        return div().flex_1().min_w(px(0)).text_size(13).child(
            "The config file changed on disk while a change here was waiting.");
    return div()
        .flex_col()
        .flex_1()
        .min_w(px(0))
        .child(mv_ui::text("The config file has an error, so the change made here waits: use the file once it "
                           "reads again, or keep yours to write over it.")
                   .text_size(13))
        .child(mv_ui::text(*error).text_size(12).text_color(kMutedText));
}

}  // namespace

void append_banners(Element& column, Root& root, const RootHandle& view,
                    mv_ui::FrameContext& cx) {
    // Prompts come from the running providers, so they need a runtime. The configuration banner
    // below doesn't, and is still drawn without one.
    if (root.runtime) {
        for (const PairingPrompt& prompt : collect_pairing_prompts(
                 root.runtime->config().providers,
                 [&](std::string_view name) { return root.runtime->provider_statuses(name); },
                 root.runtime->registry()))
            column.child(pairing_banner(root, view, prompt, cx));
    }
    // config_banner picks one state, so a conflict hides the pending banner even when both hold. A
    // new ConfigBanner value needs its own case here, or it draws nothing.
    switch (config_banner(root.controller)) {
        case ConfigBanner::Conflict: {
            Element& reload = button("conflict-reload", "Use the file", ButtonKind::Secondary);
            Element& keep = button("conflict-keep", "Keep mine", ButtonKind::Subtle);
            column.child(card_style(div(), kAmber)
                             .child(conflict_words(root))
                             .child(on_root_click(reload, view, on_conflict_reload))
                             .child(on_root_click(keep, view, on_conflict_keep)));
            break;
        }
        // The only way out offered here is to discard; correcting the setting on its page is the
        // other. The second line names the first problem only, even when there are several.
        case ConfigBanner::Pending: {
            Element& words = div()
                                 .flex_col()
                                 .flex_1()
                                 .min_w(px(0))
                                 .child(mv_ui::text("This change isn't running yet").text_size(13).font_weight(600))
                                 .child(mv_ui::text(first_problem(root)).text_size(12).text_color(kMutedText));
            Element& discard = button("discard", "Discard it", ButtonKind::Secondary);
            column.child(card_style(div(), kRed).child(words).child(on_root_click(discard, view, on_discard)));
            break;
        }
        case ConfigBanner::None: break;
    }
}

// ---- status bar

Element& render_undo_pill(std::string_view label, const RootHandle& view) {
    // Both forms of the status bar use this pill, and only the label differs. The label may shrink
    // and be cut off within the 360 px limit, while the shortcut keeps its full width.
    return div()
        .id("status-undo")
        .flex_none()
        .max_w(px(360))
        .flex_row()
        .items_center()
        .gap(rem(0.5f))
        .cursor(mv_ui::Cursor::Pointer)
        .text_color(kMutedText)
        .apply(div_hover_text_light)
        .apply(focus_ring)
        .on_click(root_listener<mv_ui::ClickEvent>(
            view, [view](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
                // The listener is handed an event context, but on_status_undo wants a Context of
                // the root, so one is made from the app and the captured view handle.
                mv_ui::Context<Root> cx(ecx.app(), view);
                on_status_undo(root, cx);
            }))
        .child(mv_ui::text(label).underline().truncate().min_w(px(0)).shrink(1))
        .child(mv_ui::text("Ctrl+Z").text_color(kDimText).flex_none());
}

// A status of several lines (a parse error quoting the file) on one line:
// its lines joined by ": ", without the quoted source and caret lines, so the
// cause on its last line is shown beside the first rather than only in the
// tooltip.
std::string status_one_line(std::string_view text) {
    // Text with no line break is returned as it is, even if it looks like a quoted source line;
    // the filter below is for text of several lines only.
    if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
    // True for a line to leave out: a blank one, or one with optional spaces, optional digits and
    // optional spaces before a '|'. So "3 | port = x" and "  |     ^" go. "12" alone stays, as no
    // bar follows the digits.
    auto quoted_source = [](std::string_view line) {
        std::size_t i = line.find_first_not_of(' ');
        if (i == std::string_view::npos) return true;  // blank
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        i = line.find_first_not_of(' ', i);
        return i != std::string_view::npos && line[i] == '|';
    };
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Splitting is at '\n' alone, so a CRLF file leaves a '\r' at the line's end that would
        // otherwise land in the middle of the result.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!quoted_source(line)) {
            if (!out.empty()) out += ": ";
            out += line;
        }
        // On the last line `end` is the text's size, so this steps one past it and ends the loop.
        start = end + 1;
    }
    return out;
}

// Shows the latest status while status_is_current holds, and otherwise the config file's path with
// the newest undo entry. Time alone moves it from the first to the second, so the change appears
// with the next repaint after the status expires.
Element& status_bar(Root& root, const RootHandle& view) {
    Element& bar = div()
                       .flex_none()
                       .h(px(30))
                       .pad_x(rem(1.5f))
                       .flex_row()
                       .items_center()
                       .gap(rem(0.75f))
                       .border_t(1, kHairline)
                       .text_size(12);
    const Controller& controller = root.controller;
    const auto& status = controller.status();
    if (status && status_is_current(*status, controller.now())) {
        // The detail follows the text after a middle dot. The joined string is kept whole for the
        // tooltip, line breaks included, while the bar shows it through status_one_line.
        const std::string full =
            status->detail ? fmt::format("{} \xC2\xB7 {}", status->text, *status->detail) : status->text;
        Element& line = mv_ui::text(status_one_line(full))
                            .id("status-text")
                            .flex_1()
                            .min_w(px(0))
                            .truncate()
                            .text_color(status->error ? kRed : kLightText);
        bar.child(div_tooltip_text(line, shared_text(full)));
        if (status->undoable) bar.child(render_undo_pill("Undo", view));
    } else {
        bar.child(mv_ui::text(controller.store().path.string()).flex_1().min_w(px(0)).truncate().text_color(kDimText));
        // back() is valid only on a list that isn't empty, hence the test.
        if (!controller.undo_entries().empty())
            bar.child(render_undo_pill("Undo: " + lowercase_first(controller.undo_entries().back().label), view));
    }
    return bar;
}

}  // namespace mv_gui
