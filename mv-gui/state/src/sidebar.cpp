/*
 * Builds the sidebar: the brand, one tracking line each for eyes and lips, the page entries, and
 * the lists of providers and consumers. `render_sidebar` reads the runtime's configuration, states
 * and owners once and hands them to the helpers, so the parts of one frame agree. Tracking lines
 * follow the running configuration, while the lists follow the edited one when it builds. Texts
 * from modules are put on one line in a shared scratch string and copied into the frame's storage
 * before that string is used again. Presses and keyboard clicks lead to `navigate`.
 */
#include "mv_gui/sidebar.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mv_gui/root_view.hpp"
#include "mv_gui/titles.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_runtime/module_key.hpp"
#include "mv_base/utf8.hpp"
#include "mv_ui/arena.hpp"
#include "mv_ui/text_edit.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::ModuleState;
using mv_core::ModuleStatus;
using mv_core::SectionKind;
using mv_ui::Element;
using mv_ui::px;
using mv_ui::rem;
using mv_ui::Rgba;

namespace {

constexpr Rgba kIdle = mv_ui::rgb(95, 102, 118);
constexpr Rgba kStarting = mv_ui::rgb(180, 187, 200);
constexpr Rgba kActive = mv_ui::rgb(62, 207, 142);
constexpr Rgba kWarning = mv_ui::rgb(245, 165, 36);
constexpr Rgba kSelectedFill = white_alpha(23);
constexpr Rgba kOpaqueColumn = mv_ui::rgb(12, 13, 16);
constexpr Rgba kTranslucentColumn = mv_ui::rgba(10, 11, 14, 128.0f / 255.0f);

constexpr std::string_view kAddGlyph = "\xEE\x9C\x90";  // U+E710
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

// Control characters, line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates (a provider's text must not turn the
// rest of its line around).
bool is_control(char32_t c) {
    // Newline and tab fall under the first range, the C1 controls under the third.
    // `append_one_line` turns each match into a space, so words on both sides of a line break stay
    // apart.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Per-frame texts are built here and copied into the frame's storage, so a
// warm sidebar allocates no strings of its own.
std::string& scratch() {
    // There is one string per thread and each call empties it, so a second call destroys the text
    // of the first. Pass the result to `in_frame` before anything else may call this.
    static thread_local std::string text;
    text.clear();
    return text;
}

// The returned view lasts as long as the frame's storage; anything that must live longer needs a
// string of its own, as in `with_tooltip`.
std::string_view in_frame(std::string_view text) { return mv_ui::current_arena().copy(text); }

// The capitalised, one-line form of a provider's text, in the frame's storage.
std::string_view capitalised_line(std::string_view text) {
    // Clears the scratch string before `text` is read, so `text` must not point into it.
    std::string& out = scratch();
    append_one_line(out, text);
    return in_frame(capitalize_first(out));
}

// Sources on the page of the fusion and engines settings.
bool is_sources_problem(std::string_view where) {
    // Matches the section itself or a dotted path below it: "fusion" and "fusion.rate" count,
    // "fusions" does not, because the character after the name must be a dot.
    for (std::string_view section : {std::string_view("fusion"), std::string_view("engines")}) {
        if (where == section) return true;
        if (where.size() > section.size() && where.starts_with(section) && where[section.size()] == '.') return true;
    }
    return false;
}

// Where a row, line or entry goes, and the view that `navigate` repaints.
struct Target {
    Selection selection;
    RootHandle view;
};

// Builds the context for the stored view, which `navigate` needs in order to notify it. The kind
// of event makes no difference.
template <class Event>
void go_to(Root& root, const Target& target, const Event&, mv_ui::EventContext& ecx) {
    mv_ui::Context<Root> cx(ecx.app(), target.view);
    navigate(root, target.selection, cx);
}

// A left press navigates at once; a click only when the keyboard made it,
// so one mouse click acts once.
Element& navigates_to(Element& e, const RootHandle& view, Selection selection) {
    // The keyboard listener is given the target first and the press listener takes it by move, so
    // the two calls can't change places.
    Target target{std::move(selection), view};
    div_on_keyboard_click(e, view, target, go_to<mv_ui::ClickEvent>);
    return div_on_nav_mouse_down(e, view, std::move(target), go_to<mv_ui::MouseDown>);
}

Element& status_dot(Rgba color) {
    return mv_ui::div().pt(px(5)).child(mv_ui::div().size(px(7)).flex_none().rounded_full().bg(color));
}

Element& with_tooltip(Element& e, std::string_view text) {
    // The tooltip gets a string that it shares in owning, so the text does not hang on the frame's
    // storage or on a caller's temporary.
    return div_tooltip_text(e, std::make_shared<const std::string>(text));
}

// A tracking line or an instance row: the dot, then a column of lines.
Element& status_row(Element& row, Rgba dot) {
    // The dot goes in as the first child, so callers add their column of lines after this call to
    // have it on the right.
    row.flex_row()
        .gap(px(10))
        .rounded(8)
        .corner_smoothing(0.6f)
        .cursor(mv_ui::Cursor::Pointer)
        .child(status_dot(dot));
    return focus_ring(row);
}

// ---- tracking lines

struct StatusWord {
    std::string_view word;
    Rgba color;
};

// The word is both the text of the line and the start of a longer detail, such as "Lost: " and the
// reason.
StatusWord status_word(const ModuleStatus& status) {
    switch (status.kind) {
        case ModuleStatus::Kind::Inactive: return {"Off", kIdle};
        case ModuleStatus::Kind::Starting: return {"Starting", kStarting};
        case ModuleStatus::Kind::Active: return {"Active", kActive};
        case ModuleStatus::Kind::Degraded: return {"Degraded", kWarning};
        case ModuleStatus::Kind::Lost: return {"Lost", kDanger};
    }
    return {"Off", kIdle};
}

// `index` 0 is the eyes and 1 the lips; it also makes the element id distinct. `owner` names the
// provider that has the capability, or is empty when none has. The line shows that provider's
// title, a status line and, where there is more to say, a tooltip.
Element& tracking_line(uint32_t index, const ModuleStatus& shown, const std::optional<std::string>& owner,
                       const Config& running, const mv_core::ModuleRegistry& registry, const ModuleStates& states,
                       const RootHandle& view) {
    // A failure of the owner counts only while the capability does not work anyway.
    std::optional<std::string_view> failure;
    if (owner && !shown.is_usable()) {
        auto state = states.find(ModuleKeyView{SectionKind::Provider, *owner});
        // This is a view into `states`, which therefore has to outlive the call.
        if (state != states.end() && state->second.kind == ModuleState::Kind::Failed) failure = state->second.text;
    }
    const StatusWord word = status_word(shown);
    // A failed owner turns the line red even when the capability itself reads as off or starting.
    const Rgba color = failure ? kDanger : word.color;

    // Stays in place when there is no owner, and also when the owner is not in the running
    // configuration.
    std::string_view source = kNoSource;
    if (owner) {
        auto instance = running.providers.find(*owner);
        if (instance != running.providers.end()) {
            const auto* descriptor = registry.descriptor(SectionKind::Provider, instance->second.type);
            source = in_frame(instance_title(descriptor, instance->first, instance->second.type));
        }
    }

    // The first match wins: a failed owner hides the state of the capability. Active and inactive
    // have no detail and fall back to a plain word below.
    std::optional<std::string_view> detail;
    std::string_view whole_detail;
    if (failure) {
        detail = "Can't start";
    } else if (shown.kind == ModuleStatus::Kind::Starting) {
        detail = "Starting";
    } else if (shown.kind == ModuleStatus::Kind::Degraded || shown.kind == ModuleStatus::Kind::Lost) {
        // The scratch string is used twice, first for the whole text and then for the line. For a
        // lost capability with the reason "no data\nwaiting", the tooltip gets "Lost: no
        // data\nwaiting" and the line "Lost: no data waiting".
        std::string& text = scratch();
        text.append(word.word).append(": ");
        const size_t head = text.size();
        text.append(mv_base::utf8_lossy(shown.reason));
        // Copied out now, because the next two lines overwrite the string.
        whole_detail = in_frame(text);
        // Cuts back to the heading, 6 bytes for "Lost: ", so that only the reason is written anew.
        text.resize(head);
        append_one_line(text, shown.reason);
        detail = in_frame(text);
    }

    Element& line = mv_ui::div()
                        .id("tracking", index)
                        .pad_y(px(5))
                        .pad_x(rem(0.75f));
    div_hover_fill(line);
    div_active_fill(line);
    status_row(line, color);

    Element& first = mv_ui::div()
                         .flex_row()
                         .gap(rem(0.5f))
                         .child(mv_ui::div().flex_none().font_weight(500).child(index == 0 ? "Eyes" : "Lips"))
                         .child(mv_ui::div()
                                    .flex_1()
                                    .min_w(px(0))
                                    .text_color(kMutedText)
                                    .text_align(mv_ui::TextAlign::Right)
                                    .truncate()
                                    .child(source));
    Element& second = mv_ui::div().text_size(12).line_height(16).truncate();
    if (detail) {
        second.text_color(color).child(*detail);
    } else {
        // Active is worded as "Tracking" here; an inactive capability shows "Off".
        second.text_color(kDimText).child(shown.kind == ModuleStatus::Kind::Active ? "Tracking" : word.word);
    }
    line.child(mv_ui::div().flex_1().min_w(px(0)).flex_col().overflow_hidden().child(first).child(second));

    // The tooltip holds the whole text that the line may have cut.
    if (failure) {
        // The line says only "Can't start", so the reason for the failure is found here.
        with_tooltip(line, mv_base::utf8_lossy(*failure));
    } else if (!whole_detail.empty()) {
        with_tooltip(line, whole_detail);
    } else if (detail) {
        with_tooltip(line, *detail);
    }
    // With an owner the line leads to that provider's page, without one to the fusion page, where
    // "Sources" leads as well.
    return navigates_to(line, view,
                        owner ? Selection::instance(SectionKind::Provider, *owner) : Selection::section_page("fusion"));
}

// ---- instance rows

struct RowLook {
    // These defaults are the look of an instance that has nothing to report: a grey dot and no
    // second line.
    Rgba dot = kIdle;
    std::optional<std::string_view> detail;  // in the frame's storage
    Rgba detail_color = kDimText;
    std::optional<std::string_view> tooltip;  // the whole text a cut detail came from
};

// Works out the dot, the second line and the tooltip from the running state. The returned texts
// are either constants or in the frame's storage, so the look may outlive the strings built here.
RowLook row_look(SectionKind section, std::string_view name, const ModuleStates& states,
                 const RuntimeControl& runtime) {
    std::optional<ProviderStatusEntry> statuses;
    if (section == SectionKind::Provider) {
        statuses = runtime.provider_statuses(name);
        // Asked before the module state, so a provider that waits for a pairing code shows that
        // whatever its state is.
        if (statuses && pairing_request_text(*statuses)) return {kWarning, kWantsPairingCode, kWarning, {}};
    }
    auto found = states.find(ModuleKeyView{section, name});
    // A module without an entry, such as an instance that so far exists only in the edited
    // configuration, gets the plain look.
    if (found == states.end()) return {};
    const ModuleState& state = found->second;
    switch (state.kind) {
        case ModuleState::Kind::Starting: return {kStarting, {}, kDimText, {}};
        case ModuleState::Kind::Running: {
            if (section != SectionKind::Provider) return {kActive, {}, kDimText, {}};
            // For a provider, running is not enough for the green dot: eye or lip tracking must
            // also be usable. Until then it keeps the colour of a starting module. A running
            // consumer is green at once.
            const bool delivering = statuses && ((statuses->eye && statuses->eye->is_usable()) ||
                                                 (statuses->lip && statuses->lip->is_usable()));
            RowLook look{delivering ? kActive : kStarting, {}, kDimText, {}};
            if (statuses && statuses->metrics && !statuses->metrics->entries.empty()) {
                // `joined` is local, so both texts are copied into the frame: the row gets the
                // one-line form that may be cut, the tooltip the full text.
                const std::string joined = join_with_middle_dot(statuses->metrics->entries);
                std::string& line = scratch();
                append_one_line(line, joined);
                look.detail = in_frame(line);
                look.tooltip = in_frame(mv_base::utf8_lossy(joined));
            }
            return look;
        }
        case ModuleState::Kind::Failed: {
            const std::string_view error = state.text;
            // An error chain reads from the outer step to the cause, and the row has room for the
            // cause: "start: open port: access denied" shows "Access denied". Without ": " the
            // whole error is used, and the tooltip has the full chain in any case.
            const size_t colon = error.rfind(": ");
            const std::string_view last = colon == std::string_view::npos ? error : error.substr(colon + 2);
            return {kDanger, capitalised_line(last), kDimText, in_frame(mv_base::utf8_lossy(error))};
        }
        case ModuleState::Kind::Stopped: return {};
        case ModuleState::Kind::Stopping:
            // The text made here is temporary and is copied into the frame before the statement
            // ends.
            return {kWarning, in_frame(capitalize_first(mv_core::to_string(state))), kDimText, {}};
        case ModuleState::Kind::Off:
            // The text "disabled" adds no second line; any other reason for being off is shown.
            if (state.text == "disabled") return {};
            return {kIdle, capitalised_line(state.text), kDimText, in_frame(mv_base::utf8_lossy(state.text))};
    }
    return {};
}

// `instance` comes from the listed configuration and `look` from the running state, so a row can
// show an edited title beside the state of the module that still runs.
Element& instance_row(const Root& root, SectionKind section, const InstanceConfig& instance, const RowLook& look,
                      const mv_core::ModuleRegistry& registry, const RootHandle& view) {
    const bool selected = root.selection.tag == Selection::Tag::Instance && root.selection.section == section &&
                          root.selection.name == instance.name;
    const auto* descriptor = registry.descriptor(section, instance.type);
    Rgba title_color = kLightText;
    // Problems outrank being disabled: a disabled instance with a problem has a red title.
    if (!instance.problems.empty()) {
        title_color = kDanger;
    } else if (!instance.enabled || !instance.known) {
        title_color = kMutedText;
    }

    // The section's prefix goes before the name, so a provider and a consumer with the same name
    // get separate ids. The id is copied into the frame before the scratch string is needed again.
    std::string& id = scratch();
    id.append("nav-").append(module_key_prefix(section));
    id.append(instance.name);
    Element& row = mv_ui::div().id(in_frame(id)).pad_y(px(6)).pad_x(rem(0.75f)).min_h(px(30));
    // The selected row keeps its fill and gets no hover or press styles.
    if (selected) {
        row.bg(kSelectedFill);
    } else {
        div_hover_fill(row);
        div_active_fill(row);
    }
    status_row(row, look.dot);

    Element& title = mv_ui::div().text_color(title_color).truncate().child(
        in_frame(instance_title(descriptor, instance.name, instance.type)));
    if (selected) title.font_weight(500);
    Element& lines = mv_ui::div().flex_1().min_w(px(0)).flex_col().child(title);
    if (look.detail) {
        lines.child(mv_ui::div().text_size(12).text_color(look.detail_color).truncate().child(*look.detail));
    }
    row.child(lines);
    if (look.tooltip) with_tooltip(row, *look.tooltip);
    return navigates_to(row, view, Selection::instance(section, instance.name));
}

// Appends the heading with its add button, then one row per instance or a single line saying there
// are none yet.
void add_section(Element& list, const Root& root, SectionKind section,
                 const std::map<std::string, InstanceConfig>& instances, const ModuleStates& states,
                 const RuntimeControl& runtime, const RootHandle& view) {
    const bool providers = section == SectionKind::Provider;
    const std::string_view heading = providers ? "Providers" : "Consumers";
    // Both steps of adding count, so the button stays marked from choosing the kind until the new
    // instance is filled in or given up.
    const bool adding = (root.selection.tag == Selection::Tag::AddPick ||
                         root.selection.tag == Selection::Tag::AddKind) &&
                        root.selection.section == section;

    Element& add = icon_button_with_id({providers ? "add-Providers" : "add-Consumers", std::nullopt}, kAddGlyph,
                                       false);
    if (adding) add.bg(kSelectedFill).text_color(kLightText);
    with_tooltip(add, providers ? "Add a provider" : "Add a consumer");
    add.on_click(root_listener<mv_ui::ClickEvent>(
        view, [section, view](Root& r, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
            // Runs after this function has returned, so `view` and `section` are captured by
            // value.
            mv_ui::Context<Root> cx(ecx.app(), view);
            navigate(r, Selection::add_pick(section), cx);
        }));

    list.child(mv_ui::div()
                   .mt(rem(1.25f))
                   .mb(rem(0.25f))
                   .pl(rem(0.75f))
                   .flex_row()
                   .items_center()
                   .child(mv_ui::div()
                              .flex_1()
                              .text_size(12)
                              .font_weight(600)
                              .text_color(kMutedText)
                              .child(heading))
                   .child(add));

    if (instances.empty()) {
        list.child(mv_ui::div()
                       .pad_y(rem(0.25f))
                       .pad_x(rem(0.75f))
                       .text_size(12)
                       .text_color(kDimText)
                       .child(providers ? kNoProvidersYet : kNoConsumersYet));
        return;
    }
    // std::map keeps the names in byte order.
    for (const auto& [name, instance] : instances) {
        // The look is worked out first and passed by reference; its scratch texts are in the frame
        // by then, so building the row can reuse the scratch string.
        const RowLook look = row_look(section, name, states, runtime);
        list.child(instance_row(root, section, instance, look, runtime.registry(), view));
    }
}

}  // namespace

// Writes a name and a value for each metric, with a middle dot between them, never before the
// first or after the last. No metrics give an empty text.
std::string join_with_middle_dot(std::span<const mv_core::Metric> metrics) {
    std::string out;
    // At most three are taken, in the order given: of five metrics the last two are left out, from
    // the tooltip too.
    const size_t n = std::min<size_t>(metrics.size(), 3);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.append(kMiddleDot);
        out.append(metrics[i].first).append(" ").append(mv_core::format_metric(metrics[i].second));
    }
    return out;
}

// Appends to `out` and keeps what is there, which lets a caller write a heading first. The limit
// counts code points of `text`, not bytes, and neither the heading nor the ellipsis counts towards
// it.
void append_one_line(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Tested only while text remains, so a text that just fits is not marked: with a limit of
        // 3, "abc" stays "abc" and "abcd" becomes "abc…".
        if (count == limit) {
            out.append(kEllipsis);
            return;
        }
        // The decoder moves `i` past the character it read, which is why the loop has no step of
        // its own.
        char32_t c = mv_ui::decode_utf8(text, i);
        if (is_control(c)) c = ' ';
        mv_base::append_utf8(out, c);
        ++count;
    }
}

// The form for callers that want a string of their own instead of the shared one.
std::string one_line(std::string_view text, std::size_t limit) {
    std::string out;
    append_one_line(out, text, limit);
    return out;
}

Element& render_sidebar(Root& root, const RootHandle& view) {
    // Without a runtime there is nothing to list, and the references below would have no object.
    if (!root.runtime) return mv_ui::div();
    const RuntimeControl& runtime = *root.runtime;
    const Config& running = runtime.config();
    const mv_core::ModuleRegistry& registry = runtime.registry();
    // Held in a local for the whole build, because the helpers keep views into its texts while
    // they work.
    const ModuleStates states = runtime.module_states();
    const FusionOwners owners = runtime.owners();

    // The edited configuration when it builds; its error is the banner's to tell.
    const Config* edited = std::get_if<Config>(&root.controller.effective_config(runtime));
    // When the edited configuration doesn't build, the running one is listed. The two problem
    // marks below need `edited`, so they are absent in that case.
    const Config& listed = edited ? *edited : running;
    // One rule with a problem is enough to mark the Adjustments entry.
    const bool rule_problem =
        edited && std::any_of(edited->rules.begin(), edited->rules.end(),
                              [](const auto& rule) { return !rule.second.problems.empty(); });
    const bool sources_problem =
        edited && std::any_of(edited->problems.begin(), edited->problems.end(),
                              [](const mv_core::ConfigProblem& p) { return is_sources_problem(p.where); });

    Element& column = mv_ui::div()
                          .flex_none()
                          .w(px(kSidebarWidth))
                          .h_full()
                          .border_r(1, kHairline)
                          .bg(opaque_window() ? kOpaqueColumn : kTranslucentColumn)
                          .flex_col();

    column.child(mv_ui::div()
                     .id("brand")
                     .flex_none()
                     .h(px(44))
                     .pl(px(20))
                     .flex_row()
                     .items_center()
                     .child(mv_ui::div().text_size(15).font_weight(600).child("mirava")));

    Element& panel = mv_ui::div().pr(rem(0.5f)).pb(rem(0.5f)).pl(rem(0.5f)).flex_col().gap(px(2));
    // These take `running` and not `listed`: owners come from the runtime, so their titles are
    // looked up in the configuration that it runs.
    panel.child(tracking_line(0, root.shown_status[0].shown, owners.eye, running, registry, states, view))
        .child(tracking_line(1, root.shown_status[1].shown, owners.lip, running, registry, states, view))
        .child(mv_ui::div().h(px(1)).mt(rem(0.5f)).mx(rem(0.75f)).bg(kHairline));
    column.child(panel);

    // Only this part scrolls; the brand and the tracking lines are outside it and stay in view. It
    // takes the height that is left, and the zero minimum lets it become smaller than its content.
    Element& list = mv_ui::div()
                        .id("sidebar")
                        .flex_1()
                        .min_h(px(0))
                        .overflow_y_scroll()
                        .track_scroll(root.sidebar_scroll)
                        .pt(rem(0.25f))
                        .pr(rem(0.5f))
                        .pb(rem(1.0f))
                        .pl(rem(0.5f))
                        .flex_col()
                        .gap(px(2));
    arrow_key_focus_step(list);

    // A problem replaces the number: four rules show "4", four rules of which one has a problem
    // show "!", and no rules show nothing.
    std::optional<SidebarCount> rules;
    if (rule_problem) {
        rules = SidebarCount{"!", kDanger};
    } else if (!listed.rules.empty()) {
        rules = SidebarCount{fmt::to_string(listed.rules.size()), kDimText};
    }
    std::optional<SidebarCount> sources;
    if (sources_problem) sources = SidebarCount{"!", kDanger};
    list.child(sidebar_entry(root, view, "nav-live", "Live", Selection::live()))
        .child(sidebar_entry(root, view, "nav-adjust", "Adjustments", Selection::adjustments(), rules))
        .child(sidebar_entry(root, view, "nav-sources", "Sources", Selection::section_page("fusion"), sources));

    // Both lists come from the same configuration, while `states` is always the runtime's.
    add_section(list, root, SectionKind::Provider, listed.providers, states, runtime, view);
    add_section(list, root, SectionKind::Consumer, listed.consumers, states, runtime, view);
    column.child(list);
    return column;
}

}  // namespace mv_gui
