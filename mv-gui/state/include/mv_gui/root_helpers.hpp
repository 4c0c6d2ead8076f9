#pragma once

// What the root view's render turns live state into, once per frame: the
// settled capability statuses, the overrides the session pill may show, the
// pairing prompts, copies of the snapshot and the camera preview, and the
// preview as an RGBA image. Pure functions and plain records; the state they
// update lives in the root view.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_runtime/instance_reasons.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/watch.hpp"
#include "mv_core/image.hpp"
#include "mv_core/tracking.hpp"

namespace mv_gui {

// A worse status waits this long before it is shown, so flicker never
// reaches the screen.
inline constexpr std::chrono::milliseconds kStatusSettleTime{400};

struct PendingStatus {
    mv_core::ModuleStatus status;
    mv_core::Instant first_seen;
};

// One capability's status as the window shows it.
struct SettledStatus {
    mv_core::ModuleStatus shown = mv_core::ModuleStatus::inactive();
    std::optional<PendingStatus> pending;
};

// Active 0, Inactive and Starting 1, Degraded 2, Lost 3: lower is better.
unsigned status_severity(const mv_core::ModuleStatus& status);

// Takes in the newly published status: an equal one drops what is pending,
// a better one shows at once, a worse (or equally bad but different) one
// shows once a status of its kind has been pending for the settle time. A
// clock that went back counts as no time.
void settle_status(SettledStatus& settled, const mv_core::ModuleStatus& status, mv_core::Instant now);

// Keys of every setting that holds a secret, by their last piece.
using SecretKeys = std::set<std::string, std::less<>>;
SecretKeys secret_setting_keys(const mv_core::ModuleRegistry& registry);

// False for an override that sets a pairing code or a secret: its trimmed
// key has two or more pieces and the last is `pair_code` or one of
// `secret_keys`, or it holds ".pair_code=" anywhere. "pair_code=…" alone
// (no table) is shown.
bool is_shown_override(std::string_view entry, const SecretKeys& secret_keys = {});
std::vector<std::string> visible_overrides(const std::vector<std::string>& entries,
                                           const SecretKeys& secret_keys = {});

// A provider instance whose status asks for a pairing code.
struct PairingPrompt {
    std::string name;
    std::string title;
    std::string reason;  // whole, starting with "pairing:"
};

// The last statuses an instance reported, by name; nothing when it has no
// entry.
using ProviderStatusLookup = std::function<std::optional<mv_runtime::ProviderStatusEntry>(std::string_view name)>;

std::optional<PairingPrompt> pairing_prompt_entry(const mv_runtime::InstanceConfig& instance,
                                                  const ProviderStatusLookup& statuses,
                                                  const mv_core::DescriptorLookup& registry);
// In name order, enabled or not (an instance that does not run has no
// status and so no prompt).
std::vector<PairingPrompt> collect_pairing_prompts(const std::map<std::string, mv_runtime::InstanceConfig>& providers,
                                                   const ProviderStatusLookup& statuses,
                                                   const mv_core::DescriptorLookup& registry);
// Over the running configuration and the supervisor's table.
std::vector<PairingPrompt> collect_pairing_prompts(const mv_runtime::Runtime& runtime);

// Copies taken under the watch's lock, with its version. The snapshot read
// reuses the caller's storage.
uint64_t read_tracking_snapshot(const mv_base::Watch<mv_core::TrackingSnapshot>& watch,
                                mv_core::TrackingSnapshot& out);
mv_base::Versioned<std::optional<mv_core::GrayFrame>> read_camera_preview(const mv_core::GrayFrameWatch& watch);

// Each grey byte g as g, g, g, 255; the output is allocated once.
std::vector<uint8_t> expand_gray_pixels(std::span<const uint8_t> gray);
// The frame as RGBA, or nothing when its pixels are fewer than width ×
// height (counted in 64 bits: the sizes come from devices and peers).
std::optional<std::vector<uint8_t>> camera_frame_rgba(const mv_core::GrayFrame& frame);

}  // namespace mv_gui
