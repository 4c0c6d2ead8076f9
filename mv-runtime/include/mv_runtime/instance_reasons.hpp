#pragma once

// Texts that say why an instance does not run or what it waits for, as the
// start-up summary, the printed configuration and the window show them.

#include <optional>
#include <string>
#include <string_view>

#include "mv_runtime/config.hpp"
#include "mv_runtime/module_tables.hpp"

namespace mv_runtime {

// The reason (prefix included) that makes the window ask for a pairing code:
// the eye status's, else the lip status's, when Degraded or Lost with a
// reason beginning "pairing:".
std::optional<std::string_view> pairing_request_text(const ProviderStatusEntry& entry);

// Why an instance cannot run, or none when it can.
std::optional<std::string> instance_off_reason(const InstanceConfig& instance);

// The Off reason of a runnable provider that owns no capability.
inline constexpr std::string_view kNotUsedReason = "not used (fusion gives it nothing to do)";

}  // namespace mv_runtime
