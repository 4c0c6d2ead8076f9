/*
 * Holds the decisions behind the main view that need no window: when a module's status change is
 * shown, which overrides may be listed, who is asking to pair, and how camera pixels become RGBA.
 * Status settling works on state the caller keeps and passes in again with each reading. Override
 * filtering takes two steps, first collecting the secret keys from the registry, then testing the
 * entries against them.
 */
#include "mv_gui/root_helpers.hpp"

#include <bit>
#include <cstring>

#include "mv_gui/titles.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_base/utf8.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::ModuleStatus;

// Ranks statuses from 0, good, to 3, lost, for settle_status to compare. Inactive and Starting
// share a rank, so a change between them is no improvement and has to wait.
unsigned status_severity(const ModuleStatus& status) {
    switch (status.kind) {
        case ModuleStatus::Kind::Active: return 0;
        case ModuleStatus::Kind::Inactive:
        case ModuleStatus::Kind::Starting: return 1;
        case ModuleStatus::Kind::Degraded: return 2;
        case ModuleStatus::Kind::Lost: return 3;
    }
    // Reached for a kind outside the listed ones, which then ranks with the worst.
    return 3;
}

// Shows improvements at once and holds back other changes until they have lasted
// kStatusSettleTime, so a short dropout never appears. Time is checked only when this is called,
// so it must be called again with an unchanged status for the change to come through.
void settle_status(SettledStatus& settled, const ModuleStatus& status, mv_core::Instant now) {
    // Returning to the shown status cancels the wait, and the next dropout starts from zero.
    if (status == settled.shown) {
        settled.pending.reset();
        return;
    }
    if (status_severity(status) < status_severity(settled.shown)) {
        settled.shown = status;
        settled.pending.reset();
        return;
    }
    // Compares the kind alone: a new reason updates the pending text below without restarting the
    // wait.
    if (settled.pending && settled.pending->status.kind == status.kind) {
        // A clock reading before first_seen counts as no time passed, not as a negative span.
        const auto elapsed = now < settled.pending->first_seen ? mv_core::Instant::duration::zero()
                                                               : now - settled.pending->first_seen;
        if (elapsed >= kStatusSettleTime) {
            settled.shown = status;
            settled.pending.reset();
        } else {
            settled.pending->status.reason = status.reason;
        }
        return;
    }
    // Another kind starts its own wait: if Active is shown and Lost turns into Degraded, the time
    // spent in Lost is not counted.
    settled.pending = PendingStatus{status, now};
}

// Collects bare keys without their section, so a key that is secret in one module is hidden in
// overrides for all modules.
SecretKeys secret_setting_keys(const mv_core::ModuleRegistry& registry) {
    SecretKeys keys;
    for (auto section : {mv_core::SectionKind::Provider, mv_core::SectionKind::Consumer, mv_core::SectionKind::Engine,
                         mv_core::SectionKind::Section})
        for (const auto* descriptor : registry.descriptors(section))
            for (const auto& field : descriptor->fields)
                if (field.kind.tag() == mv_core::SettingKind::Tag::Secret) keys.emplace(field.key.str());
    return keys;
}

bool is_shown_override(std::string_view entry, const SecretKeys& secret_keys) {
    // Looks through the whole entry, so a value that contains this text hides the entry too.
    if (entry.find(".pair_code=") != std::string_view::npos) return false;
    const size_t eq = entry.find('=');
    // The override reader trims the key and splits it at every "."; a blank
    // around a piece is trimmed here too, so that it can never show a code.
    const std::string_view key = mv_base::trim_unicode(entry.substr(0, eq));
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) return true;
    // The last piece decides: "providers.cam.token=abc" is hidden when "token" is among the secret
    // keys.
    const std::string_view last = mv_base::trim_unicode(key.substr(dot + 1));
    return last != "pair_code" && !secret_keys.contains(last);
}

std::vector<std::string> visible_overrides(const std::vector<std::string>& entries, const SecretKeys& secret_keys) {
    std::vector<std::string> shown;
    for (const auto& entry : entries)
        if (is_shown_override(entry, secret_keys)) shown.push_back(entry);
    return shown;
}

std::optional<PairingPrompt> pairing_prompt_entry(const InstanceConfig& instance,
                                                  const ProviderStatusLookup& statuses,
                                                  const mv_core::DescriptorLookup& registry) {
    // No prompt results when the instance has no status or its status carries no pairing request.
    auto entry = statuses(instance.name);
    if (!entry) return std::nullopt;
    auto reason = pairing_request_text(*entry);
    if (!reason) return std::nullopt;
    const auto* descriptor = registry.descriptor(mv_core::SectionKind::Provider, instance.type);
    return PairingPrompt{instance.name, instance_title(descriptor, instance.name, instance.type),
                         std::string(*reason)};
}

std::vector<PairingPrompt> collect_pairing_prompts(const std::map<std::string, InstanceConfig>& providers,
                                                   const ProviderStatusLookup& statuses,
                                                   const mv_core::DescriptorLookup& registry) {
    std::vector<PairingPrompt> prompts;
    // The map is walked by name, so the prompts keep a steady order between calls.
    for (const auto& [name, instance] : providers)
        if (auto prompt = pairing_prompt_entry(instance, statuses, registry)) prompts.push_back(std::move(*prompt));
    return prompts;
}

std::vector<PairingPrompt> collect_pairing_prompts(const Runtime& runtime) {
    const Supervisor& supervisor = runtime.supervisor();
    return collect_pairing_prompts(
        runtime.config().providers, [&](std::string_view name) { return supervisor.provider_statuses(name); },
        *runtime.registry());
}

uint64_t read_tracking_snapshot(const mv_base::Watch<mv_core::TrackingSnapshot>& watch,
                                mv_core::TrackingSnapshot& out) {
    return watch.current_into(out);
}

mv_base::Versioned<std::optional<mv_core::GrayFrame>> read_camera_preview(const mv_core::GrayFrameWatch& watch) {
    return watch.current();
}

std::vector<uint8_t> expand_gray_pixels(std::span<const uint8_t> gray) {
    std::vector<uint8_t> rgba(gray.size() * 4);
    uint8_t* out = rgba.data();
    // One 32-bit store per pixel: bytes g, g, g, 255 in memory order.
    constexpr uint32_t alpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
    // Multiplying copies the gray value into three bytes. On little endian, 0x12 becomes
    // 0x00121212 and with alpha 0xFF121212, stored as 12 12 12 FF; even 255 does not carry into
    // the next byte.
    constexpr uint32_t spread = std::endian::native == std::endian::little ? 0x00010101u : 0x01010100u;
    for (const uint8_t g : gray) {
        const uint32_t pixel = g * spread | alpha;
        // memcpy writes the four bytes without needing the buffer to be aligned or typed as 32-bit
        // integers.
        std::memcpy(out, &pixel, 4);
        out += 4;
    }
    return rgba;
}

std::optional<std::vector<uint8_t>> camera_frame_rgba(const mv_core::GrayFrame& frame) {
    // Widened before multiplying, since 65536 by 65536 would wrap to 0 in 32 bits and pass the
    // size test.
    const uint64_t needed = uint64_t{frame.width} * uint64_t{frame.height};
    if (frame.pixels.size() < needed) return std::nullopt;
    // Pixels beyond width times height are left out, so the result has exactly four bytes for each
    // pixel of the frame.
    return expand_gray_pixels(std::span<const uint8_t>(frame.pixels.data(), static_cast<size_t>(needed)));
}

}  // namespace mv_gui
