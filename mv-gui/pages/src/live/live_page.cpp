// The Live page: the filter bar and legend (left in the root view for the
// frame to place above the page), the eye and lip-camera cards, and the
// nine group cards spread over one to four columns.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/eye_view.hpp"
#include "mv_gui/live_page.hpp"
#include "mv_gui/pages.hpp"
#include "mv_gui/root_elements.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/widgets/controls.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/widgets/style_steps.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_ui/arena.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/text_input.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::AdjustChannel;
using mv_core::EyeQuantity;
using mv_core::EyeSide;
using mv_core::TrackingCapability;
using mv_ui::Element;
using mv_ui::px;
using mv_ui::Rgba;

namespace {

// Same values as the iris colours in eye_view.cpp, each file holding its own copy. The legend dots
// explain the drawing only while both pairs agree, so change them together.
constexpr Rgba kLeftEye = mv_ui::rgb(108, 196, 255);
constexpr Rgba kRightEye = mv_ui::rgb(255, 207, 92);
constexpr Rgba kFilterSelection = mv_ui::rgba(230, 232, 237, 0.35f);

// Texts that never change, shared by every frame's tooltips.
const std::shared_ptr<const std::string>& filter_tip() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the tooltips share one string instead of allocating one each frame.
    static const auto tip = std::make_shared<const std::string>(kFilterTip);
    return tip;
}
const std::shared_ptr<const std::string>& moving_tip() {
    static const auto tip = std::make_shared<const std::string>(kMovingTip);
    return tip;
}

bool tracking(const mv_core::TrackingSnapshot& snapshot, TrackingCapability capability) {
    return snapshot.is_on(capability);
}

// ---- empty state

Element& empty_state(const RootHandle& view) {
    // Returned in place of the whole page when a configuration is present but lists no providers.
    // The header and cards are not built in that case, so the button here is the page's only
    // control.
    return mv_ui::div()
        .w_full()
        .h_full()
        .flex_col()
        .items_center()
        .justify_center()
        .gap(px(12))
        .child(mv_ui::div().text_size(18).font_weight(600).child(kEmptyTitle))
        .child(muted_text(kEmptyText))
        .child(on_live_control_click(button("empty-add", "Add a provider", ButtonKind::Primary), view,
                                     LiveControl::EmptyAdd));
}

// ---- header

Element& filter_field(PageArgs& page) {
    Root& root = page.root;
    mv_ui::App& app = page.cx.app();
    // A root view built without a window has no field yet.
    if (!root.live.filter_input) {
        // The new state takes the current filter text before it is stored, so a field created
        // while a filter is already set shows that text from its first frame.
        auto state = app.new_view<mv_ui::TextState>();
        state->buffer.set_text(root.view.filter);
        root.live.filter_input = std::move(state);
    }
    const mv_ui::View<mv_ui::TextState>& state = *root.live.filter_input;
    const mv_ui::Dispatcher* events = page.window.dispatcher();
    // Without a dispatcher the field counts as unfocused, and its text then simply follows
    // root.view.filter. While it is focused the buffer is left alone, so that a redraw cannot
    // overwrite what is being typed.
    const bool focused = events && events->is_focused(state.get().focus);
    // While the field is not being typed in, it shows the page's filter
    // (which the clear button may have emptied).
    if (!focused && state.get().buffer.text() != root.view.filter) state.get().buffer.set_text(root.view.filter);

    mv_ui::TextInputProps props("live-filter", state);
    props.text_style.size = 13;
    props.text_style.color = kLightText;
    props.placeholder = "Filter values";
    props.placeholder_color = kDimText;
    props.selection_color = kFilterSelection;
    props.caret_color = kLightAccent;
    // The zero minimum width lets the field shrink inside the fixed 260 px frame, leaving room for
    // the search glyph and, when there is one, the clear button.
    Element& field = mv_ui::text_input(page.cx, props).id("live-filter").flex_1().min_w(px(0)).focusable();
    div_on_text_input_mouse_down(field, state.get().focus);

    Element& frame = input_frame(focused).id("filter-frame").w(px(260)).flex_none().gap_x(px(8));
    div_tooltip_text(frame, filter_tip());
    frame.child(mv_ui::div().text_color(kDimText).child(icon_glyph(kSearchGlyph))).child(field);
    // The clear button exists only while there is something to clear. Its click goes to the root
    // view as a LiveControl, and the field picks up the emptied filter through the comparison
    // above once it is not focused.
    if (!root.view.filter.empty()) {
        Element& clear = icon_button("filter-clear", kClearGlyph, false).size(px(22));
        frame.child(on_live_control_click(clear, page.view, LiveControl::FilterClear));
    }
    return frame;
}

Element& legend_dot(Rgba colour) { return mv_ui::div().size(px(7)).flex_none().rounded_full().bg(colour); }

// Builds the two rows above the page, the controls and the legend. Clicks are bound to the root
// view's handle, and what is shown as selected is read back from root.view on each render, so no
// control keeps a state of its own.
Element& header(PageArgs& page, bool has_camera) {
    const View& view = page.root.view;
    const RootHandle& handle = page.view;

    // The selected index counts segments in the order they are added: 0 is All, 1 is Moving. It
    // comes from the same flag as the two options' own states, so a reordering has to change all
    // three together.
    Element& show = segmented_control("show", 2, 76, view.only_active ? 1 : 0);
    show.child(on_live_control_click(segment_option("show-all", "All", 76, !view.only_active), handle,
                                     LiveControl::ShowAll));
    Element& moving = segment_option("show-moving", "Moving", 76, view.only_active);
    div_tooltip_text(moving, moving_tip());
    show.child(on_live_control_click(moving, handle, LiveControl::ShowMoving));

    Element& bar = mv_ui::div().flex_row().items_center().gap_x(px(12));
    // The empty flex_1 element takes up the spare width and so pushes the chips to the right end
    // of the bar.
    bar.child(filter_field(page)).child(show).child(mv_ui::div().flex_1());
    bar.child(on_live_control_click(chip("chip-eyes", "Gaze", view.show_eyes, true), handle, LiveControl::ChipEyes));
    // The chip is left out while there is no camera image, since it would then have no card to
    // show or hide.
    if (has_camera)
        bar.child(on_live_control_click(chip("chip-camera", "Lip camera", view.show_camera, true), handle,
                                        LiveControl::ChipCamera));

    // The 6 px spacers set the entries apart: with the 8 px gap on both sides they put 22 px
    // between one entry and the next, against 8 px between a dot and its own label.
    Element& legend = mv_ui::div()
                          .flex_row()
                          .items_center()
                          .gap_x(px(8))
                          .text_size(12)
                          .text_color(kMutedText)
                          .child(legend_dot(kLeftEye))
                          .child("Left")
                          .child(mv_ui::div().w(px(6)).flex_none())
                          .child(legend_dot(kRightEye))
                          .child("Right")
                          .child(mv_ui::div().w(px(6)).flex_none())
                          .child(marker_dot())
                          .child("Adjusted");

    return mv_ui::div()
        .id("live-header")
        .flex_none()
        .flex_col()
        .pt(px(8))
        .pr(px(24))
        .pb(px(12))
        .pl(px(24))
        .gap_y(px(12))
        .child(bar)
        .child(legend);
}

// ---- cards

Element& card_heading(std::string_view text) { return mv_ui::div().pt(px(4)).pr(px(8)).pb(px(8)).pl(px(8)).child(paragraph(text)); }

// One row of the eye card. With a quantity it covers the left and right channels; without one it
// stands for a single channel shared by both eyes. The label views a literal from the table below,
// so it never dangles.
struct EyeRow {
    std::string_view label;
    std::optional<EyeQuantity> quantity;  // none: the pupil dilation
};
// The card lists its rows in this order.
constexpr std::array<EyeRow, 5> kEyeRows = {{{"Openness", EyeQuantity::EyeOpenness},
                                             {"Pupil size", EyeQuantity::PupilSize},
                                             {"Pupil dilation", std::nullopt},
                                             {"Gaze X", EyeQuantity::EyeGazeX},
                                             {"Gaze Y", EyeQuantity::EyeGazeY}}};

Element& eye_card(PageArgs& page, const LiveRowTest& test, const AdjustedSet& adjusted) {
    const Root& root = page.root;
    // This affects only the drawing: without eye tracking the panel gets an openness of 0, which
    // is below its closing threshold, and shows closed lids with a note. The value rows below are
    // still listed.
    const bool live = tracking(root.snapshot, TrackingCapability::Eye);
    Element& rows = mv_ui::div().flex_col();
    for (const EyeRow& r : kEyeRows) {
        LiveRow row;
        row.label = r.label;
        if (r.quantity) {
            row.first = AdjustChannel::eye(*r.quantity, EyeSide::Left);
            row.second = AdjustChannel::eye(*r.quantity, EyeSide::Right);
            // A row stays if either side passes the test, so movement in one eye keeps both values
            // on screen and the pair can be compared.
            if (!test.visible(row.first) && !test.visible(*row.second)) continue;
        } else {
            row.first = AdjustChannel::pupil_dilation();
            if (!test.visible(row.first)) continue;
        }
        rows.child(render_expression_row(root, row, adjusted, page.view));
    }
    // In the wrapping row of cards this one grows between 480 and 1040 px. When the camera card
    // does not fit beside those 480 px, it moves to the next line.
    return card()
        .id("eye-card")
        .flex_1()
        .min_w(px(480))
        .max_w(px(1040))
        .p(px(8))
        .flex_col()
        .child(card_heading("Gaze and pupils"))
        .child(mv_ui::div().pr(px(8)).pb(px(8)).pl(px(8)).child(eye_panel(root.snapshot, live)))
        .child(rows);
}

Element& camera_card(const CameraImage& camera) {
    // The box comes from the display size, while the image is given its real pixel size, so
    // Contain can keep the proportions. Where the two differ in shape, the black background fills
    // the rest.
    const mv_ui::Size size = camera_display_size(camera.width, camera.height);
    Element& picture = mv_ui::image(mv_ui::current_arena().copy(camera.key), {static_cast<float>(camera.width), static_cast<float>(camera.height)},
                                    mv_ui::ImageFit::Contain)
                           .id("camera-image")
                           .w(px(size.width))
                           .h(px(size.height))
                           .flex_none()
                           .bg(mv_ui::rgb(0, 0, 0))
                           .rounded(8)
                           .corner_smoothing(0.6f);
    return card()
        .id("camera-card")
        .flex_none()
        .p(px(8))
        .flex_col()
        .child(card_heading("Lip camera"))
        .child(mv_ui::div()
                   .flex_1()
                   .pr(px(8))
                   .pb(px(8))
                   .pl(px(8))
                   .flex_row()
                   .items_center()
                   .justify_center()
                   .child(picture));
}

// ---- groups

std::string_view capability_word(TrackingCapability capability) {
    // Whatever is not Eye reads as Lips, so a further capability would need its own word here.
    return capability == TrackingCapability::Eye ? "Eyes" : "Lips";
}

std::vector<Expression> visible_group_expressions(ExpressionGroup group, const LiveRowTest& test) {
    // The collector works on plain indices and calls back for each candidate, so the filter and
    // the Moving switch are applied through the same row test that the rest of the page uses.
    const std::vector<size_t> indices = collect_visible_group_expressions(
        group, [&test](size_t i) { return live_row_visible(test, Expression(i)); });
    return std::vector<Expression>(indices.begin(), indices.end());
}

Element& group_card(PageArgs& page, ExpressionGroup group, const std::vector<LiveRow>& rows, bool live,
                    const AdjustedSet& adjusted) {
    Element& head = mv_ui::div()
                        .flex_row()
                        .items_center()
                        .gap_x(px(8))
                        .pt(px(4))
                        .pr(px(8))
                        .pb(px(8))
                        .pl(px(8))
                        .child(mv_ui::div().text_size(15).font_weight(600).child(mv_core::group_name(group)));
    // groups() passes a group that is not tracking only while a filter is set, so this note
    // appears just in search results.
    if (!live) {
        head.child(mv_ui::div()
                       .text_size(12)
                       .text_color(kDimText)
                       .child(group_capability(group) == TrackingCapability::Eye ? "Eyes not tracking"
                                                                                 : "Lips not tracking"));
    }
    // The id is put together at run time, so its text is placed in the arena, where it outlives
    // this function along with the element.
    Element& e = card().id(mv_ui::current_arena().concat("group-", mv_core::group_name(group))).p(px(8)).flex_col();
    e.child(head);
    for (const LiveRow& row : rows) e.child(render_expression_row(page.root, row, adjusted, page.view));
    return e;
}

Element& groups(PageArgs& page, const LiveRowTest& test, const AdjustedSet& adjusted) {
    const Root& root = page.root;
    // Indexed by the group's enum value, which therefore has to stay below kExpressionGroupCount.
    std::array<std::vector<LiveRow>, mv_core::kExpressionGroupCount> rows;
    bool any = false;
    for (ExpressionGroup group : mv_core::kAllExpressionGroups) {
        auto& list = rows[static_cast<size_t>(group)];
        // Filtering comes before pairing, so only expressions that passed the test can end up in a
        // row.
        list = pair_expression_rows(visible_group_expressions(group, test));
        any = any || !list.empty();
    }
    // Judged before groups that are not tracking are set aside. If those are the only ones left,
    // the page goes on to name them below instead of saying that nothing matches.
    if (!any) return mv_ui::div().id("live-content").pt(px(16)).child(muted_text(kNothingMatches));

    Element& content = mv_ui::div().id("live-content").flex_col().gap_y(px(12));
    Element& columns = mv_ui::div().id("live-columns").flex_row().items(mv_ui::Align::Start).gap_x(px(12));
    // Hidden titles by capability, in the order the columns meet them.
    std::array<std::vector<std::string_view>, 2> hidden;
    const size_t count = live_column_count(page.cx.window_size().width);
    uint32_t index = 0;
    size_t emptied = 0;
    for (const auto& column_groups : assign_group_columns(count)) {
        // The column takes the next free index but uses it up only when it is attached, so the ids
        // stay consecutive even when a column is skipped.
        Element& column = mv_ui::div().id("live-column", index).flex_1().min_w(px(0)).flex_col().gap_y(px(12));
        bool filled = false;
        for (ExpressionGroup group : column_groups) {
            const auto& list = rows[static_cast<size_t>(group)];
            if (list.empty()) continue;
            const TrackingCapability capability = group_capability(group);
            const bool live = tracking(root.snapshot, capability);
            // Without a filter, a group that is not tracking is only named in the sentence under
            // the columns. With one it gets a card after all, so a search also finds values that
            // are not arriving at the moment.
            if (!live && root.view.filter.empty()) {
                hidden[static_cast<size_t>(capability)].push_back(mv_core::group_name(group));
                continue;
            }
            column.child(group_card(page, group, list, live, adjusted));
            filled = true;
        }
        // A column the filter emptied gives its place to the next: the
        // cards shown start at the left; blank columns keep the widths.
        // Unfiltered, a column of groups not tracking stays where it is.
        if (!filled && !root.view.filter.empty()) {
            ++emptied;
            continue;
        }
        columns.child(column);
        ++index;
    }
    for (; emptied > 0; --emptied)
        columns.child(mv_ui::div().id("live-column", index++).flex_1().min_w(px(0)).flex_col().gap_y(px(12)));
    content.child(columns);
    // One line for each capability that has hidden groups, told apart by the capability's number
    // in the id. The sentence is copied into the arena because the element needs it after this
    // loop step has ended.
    for (TrackingCapability capability : mv_core::kAllCapabilities) {
        const auto& titles = hidden[static_cast<size_t>(capability)];
        if (titles.empty()) continue;
        content.child(mv_ui::div()
                          .id("hidden-groups", static_cast<uint32_t>(capability))
                          .pad_x(px(8))
                          .text_size(12)
                          .text_color(kDimText)
                          .child(mv_ui::current_arena().copy(hidden_groups_sentence(capability_word(capability), titles))));
    }
    return content;
}

}  // namespace

Element& render_live_page(PageArgs& page) {
    Root& root = page.root;
    // Without a runtime there is no configuration. The page is then still drawn, with no channel
    // marked as adjusted; the empty state needs a configuration that is known to have no
    // providers.
    const Config* config = root.runtime ? &root.runtime->config() : nullptr;
    if (config && config->providers.empty()) return empty_state(page.view);

    const AdjustedSet adjusted = config ? adjusted_channel_set(*config) : AdjustedSet{};
    // The row test points at this filter and at the adjusted set, both locals. It is valid only
    // during this call, so no element or click handler may keep it.
    const LiveFilter filter(root.view.filter);
    // The time is read once, so every row on the page is judged against the same moment.
    const LiveRowTest test{&filter, root.view.only_active, root.live.marks, &adjusted, page.cx.now()};
    const bool has_camera = root.live.camera_image.has_value();

    // Renewed on each render that gets past the empty state, because it points to elements built
    // in this call.
    root.live.overlay = &header(page, has_camera);

    Element& cards = mv_ui::div().id("live-cards").flex_row().flex_wrap().gap(px(12));
    if (root.view.show_eyes) cards.child(eye_card(page, test, adjusted));
    // The switch can be on while no image has arrived, so has_camera must be tested before the
    // optional is dereferenced.
    if (root.view.show_camera && has_camera) cards.child(camera_card(*root.live.camera_image));

    return mv_ui::div()
        .id("live-page")
        .w_full()
        .flex_col()
        .pt(px(4))
        .pr(px(24))
        .pb(px(32))
        .pl(px(24))
        .gap_y(px(12))
        .child(cards)
        .child(groups(page, test, adjusted));
}

}  // namespace mv_gui
