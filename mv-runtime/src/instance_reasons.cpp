/*
 * Picks out the reason text for a provider that asks for pairing and for an instance that is off,
 * giving nullopt when there is none.
 */
#include "mv_runtime/instance_reasons.hpp"

#include <fmt/format.h>

namespace mv_runtime {

using namespace mv_core;

namespace {

constexpr std::string_view kPairingPrefix = "pairing:";

}  // namespace

std::optional<std::string_view> pairing_request_text(const ProviderStatusEntry& entry) {
    auto asks = [](const std::optional<ModuleStatus>& status) {
        return status &&
               (status->kind == ModuleStatus::Kind::Degraded || status->kind == ModuleStatus::Kind::Lost) &&
               status->reason.starts_with(kPairingPrefix);
    };
    // The eye status wins when both ask. The view points into the entry, so it must not outlive
    // it.
    if (asks(entry.eye)) return std::string_view(entry.eye->reason);
    if (asks(entry.lip)) return std::string_view(entry.lip->reason);
    return std::nullopt;
}

std::optional<std::string> instance_off_reason(const InstanceConfig& instance) {
    // The order decides which reason shows: a disabled instance of an unknown type says just
    // "disabled".
    if (!instance.enabled) return std::string("disabled");
    if (!instance.known)
        return fmt::format("no {} '{}' in this build", section_kind_text(instance.section), instance.type);
    if (instance.problems.empty()) return std::nullopt;
    return fmt::format("config error: {}", instance.problems.front());
}

}  // namespace mv_runtime
