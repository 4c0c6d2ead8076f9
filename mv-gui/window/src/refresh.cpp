/*
 * Brings the root's copy of the live data up to date before a frame is built, and holds the small
 * decisions and click bodies the frame relies on. render_root calls refresh_before_render first:
 * it finishes edits that lost focus, frees replaced images, then takes in a new tracking snapshot
 * and, while the camera is shown, a new preview picture. Version numbers kept in the root tell
 * whether there is anything new to read. The decision functions work from their arguments alone
 * and change nothing. The click bodies change the controller or the root and then ask for a
 * repaint.
 */
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "mv_gui/root_render.hpp"
#include "mv_gui/adjust_handlers.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/widgets/surfaces.hpp"
#include "mv_core/adjust.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

// The change a channel must exceed between two snapshots to count as moved: 0.500 to 0.504 leaves
// no mark, 0.500 to 0.506 does.
constexpr float kMoveThreshold = 0.005f;

// The window's time is itself a duration, so it becomes a core time point counted from the same
// zero, cut to the core clock's unit.
mv_core::Instant core_instant(mv_ui::Instant now) {
    return mv_core::Instant(std::chrono::duration_cast<mv_core::Instant::duration>(now));
}

}  // namespace

// ---- the refresh before building

void release_retired_images(Root& root, RootWindow& window) {
    // Keys get here from take_in_camera, which runs later in the same refresh, so a replaced
    // picture is released one refresh after its replacement and not while it is being swapped.
    for (const std::string& key : root.retired_images) window.release_image(key);
    root.retired_images.clear();
}

// The old snapshot must stay in place until the loop is done, since the marks come from comparing
// it with `next`. Assigning it earlier would make every difference zero and no channel would be
// marked.
void take_in_snapshot(Root& root, const mv_core::TrackingSnapshot& next, uint64_t version, mv_ui::Instant now) {
    root.snapshot_version = version;
    const mv_core::Instant settle_now = core_instant(now);
    settle_status(root.shown_status[0], next.eye_status, settle_now);
    settle_status(root.shown_status[1], next.lip_status, settle_now);
    for (size_t i = 0; i < mv_core::kAdjustChannelCount; ++i) {
        const auto channel = mv_core::AdjustChannel::from_ordinal(i);
        // A NaN difference fails the comparison: unchanged.
        if (std::fabs(mv_core::channel_value(next, channel) - mv_core::channel_value(root.snapshot, channel)) >
            kMoveThreshold)
            root.live.marks[i] = now;
    }
    root.snapshot = next;
}

// True only when a new picture is in place. The version is stored before the checks, so an empty
// or unconvertible frame isn't tried again on every repaint; the previous picture stays up until a
// newer version arrives.
bool take_in_camera(Root& root, RootWindow& window, const std::optional<mv_core::GrayFrame>& frame,
                    uint64_t version) {
    root.live.camera_version = version;
    if (!frame || frame->width == 0 || frame->height == 0) return false;
    auto rgba = camera_frame_rgba(*frame);
    if (!rgba) return false;
    // Each picture gets a fresh key, "camera:1" then "camera:2", so the new one never overwrites
    // the image still held under the old key.
    std::string key = fmt::format("camera:{}", ++root.live.camera_serial);
    window.set_image(key, frame->width, frame->height, std::move(*rgba));
    if (root.live.camera_image) root.retired_images.push_back(std::move(root.live.camera_image->key));
    root.live.camera_image = CameraImage{std::move(key), frame->width, frame->height};
    return true;
}

void refresh_before_render(Root& root, RootWindow& window, mv_ui::Instant now, uint64_t frame_number) {
    // The repaint a tick asked for is being drawn: news from here on needs
    // another (the render shares this with the refresh thread next).
    root.repaint_waiting = false;
    // These two come before the runtime check, so an edit left by moving the focus is finished
    // even when nothing is running.
    commit_unfocused_text_edit(root, window.dispatcher(), frame_number);
    finish_unfocused_key_step(root, window.dispatcher());
    release_retired_images(root, window);
    if (!root.runtime) return;
    const auto& snapshots = root.runtime->snapshot_watch();
    if (snapshots.version() != root.snapshot_version) {
        mv_core::TrackingSnapshot next;
        // The version stored is the one returned with the data, not the one tested above: a
        // snapshot published between the two calls would otherwise be paired with an older number.
        const uint64_t version = read_tracking_snapshot(snapshots, next);
        take_in_snapshot(root, next, version, now);
    }
    // While the camera is hidden its version isn't followed, so showing it again takes in the
    // latest frame at once if one has come since.
    if (root.view.show_camera) {
        const auto& camera = root.runtime->camera_watch();
        if (camera.version() != root.live.camera_version) {
            auto latest = read_camera_preview(camera);
            take_in_camera(root, window, latest.value, latest.version);
        }
    }
}

// ---- decisions

std::optional<Selection> selection_from_page_key(std::string_view key) {
    using mv_core::SectionKind;
    // Null for a word that names no section kind, which makes the whole page key invalid.
    const auto section_of = [](std::string_view word) -> std::optional<SectionKind> {
        for (SectionKind kind : {SectionKind::Provider, SectionKind::Consumer, SectionKind::Engine, SectionKind::Section})
            if (mv_core::section_kind_text(kind) == word) return kind;
        return std::nullopt;
    };
    if (key == "live") return Selection::live();
    if (key == "adjustments") return Selection::adjustments();
    const size_t colon = key.find(':');
    // A key other than the two fixed ones needs a colon with something after it: "section:" is
    // refused.
    if (colon == std::string_view::npos || colon + 1 >= key.size()) return std::nullopt;
    const std::string_view head = key.substr(0, colon);
    const std::string_view tail = key.substr(colon + 1);
    // Tested before section_of, so this prefix always means a section page, whatever the section
    // kinds are called.
    if (head == "section") return Selection::section_page(std::string(tail));
    if (head == "add") {
        // With K a section kind's word, "add:K" opens the picker, "add:K:name" the form for that
        // kind, and "add:K:" is refused. Only the first colon splits, so "add:K:a:b" keeps "a:b"
        // as the kind.
        const size_t second = tail.find(':');
        auto section = section_of(tail.substr(0, second));
        if (!section) return std::nullopt;
        if (second == std::string_view::npos) return Selection::add_pick(*section);
        if (second + 1 >= tail.size()) return std::nullopt;
        return Selection::add_kind(*section, std::string(tail.substr(second + 1)));
    }
    if (auto section = section_of(head)) return Selection::instance(*section, std::string(tail));
    return std::nullopt;
}

std::optional<SessionPill> session_pill(const RunOverrides& overrides, const SecretKeys& secret_keys) {
    // Demo mode wins: overrides given along with it are not mentioned.
    if (overrides.demo) return SessionPill{"Demo mode", std::string(kDemoPillTooltip)};
    const auto shown = visible_overrides(overrides.entries, secret_keys);
    if (shown.empty()) return std::nullopt;
    return SessionPill{"Overrides", fmt::format("Overridden for this run: {}. Changes you make here are still saved.",
                                                fmt::join(shown, ", "))};
}

ConfigBanner config_banner(const Controller& controller) {
    if (controller.conflict()) return ConfigBanner::Conflict;
    if (controller.change_pending()) return ConfigBanner::Pending;
    return ConfigBanner::None;
}

// A time stamp ahead of `now` counts as current. Ages are cut to whole seconds, so with a lifetime
// of 5 s an age of 4.9 s still shows and 5.0 s doesn't.
bool status_is_current(const StatusLine& status, SteadyTime now) {
    if (status.time > now) return true;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - status.time);
    return whole < (status.error ? kErrorStatusLifetime : kStatusLifetime);
}

std::optional<ScrollThumb> scroll_thumb(float viewport, float max_offset, float offset) {
    // Written as negations so that NaN is refused too. A page that scrolls by 1 px or less gets no
    // thumb. For a 600 px viewport, 1800 px of scrolling gives 600 * 600 / 2400 = 150 px; 17400 px
    // would give 20, raised to 28.
    if (!(max_offset > 1) || !(viewport > 0)) return std::nullopt;
    // At least 28 px to be seen, but never taller than the viewport itself.
    const float height = std::min(viewport, std::max(28.0f, viewport * viewport / (max_offset + viewport)));
    const float fraction = std::clamp(-offset / max_offset, 0.0f, 1.0f);
    return ScrollThumb{(viewport - height) * fraction, height};
}

// ---- click bodies

void on_conflict_reload(Root& root) {
    // Reading the file again needs the runtime, so without one the click only repaints; keep_mine
    // works on the controller alone.
    if (root.runtime) root.controller.reload_file(*root.runtime);
    root.repaint();
}

void on_conflict_keep(Root& root) {
    root.controller.keep_mine();
    root.repaint();
}

void on_discard(Root& root) {
    if (root.runtime) root.controller.discard_change(*root.runtime);
    root.repaint();
}

void on_status_undo(Root& root, mv_ui::Context<Root>& cx) { undo_action(root, cx); }

void on_page_wheel(Root& root, std::string_view page, mv_ui::Instant now) {
    // Looked up by view first, so a key string is built only on a page's first wheel event. The
    // time stored here keeps the page's scroll thumb visible for a moment after the wheel stops.
    auto found = root.flash_times.find(page);
    if (found != root.flash_times.end()) found->second = now;
    else root.flash_times.emplace(std::string(page), now);
    root.repaint();
}

void on_menu_press_outside(Root& root, mv_ui::Point press) {
    if (!root.open_menu) return;
    // A press on the menu's own trigger is left to the trigger, or the menu would close here and
    // the same click could open it again. The right and bottom edges are outside: with x 100 and
    // width 50, 149 hits and 150 misses. If the trigger's place isn't known, the press closes the
    // menu.
    if (auto trigger = lookup_frame_state(*root.frame_states, root.frame_number, root.open_menu->id)) {
        const bool on_trigger = trigger->x <= press.x && press.x < trigger->x + trigger->width &&
                                trigger->y <= press.y && press.y < trigger->y + trigger->height;
        if (on_trigger) return;
    }
    root.open_menu.reset();
    root.repaint();
}

}  // namespace mv_gui
