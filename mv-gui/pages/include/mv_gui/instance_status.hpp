#pragma once

// What the instance page shows of one configured provider or consumer,
// worked out once per frame from the edited configuration, the supervisor's
// tables and the module registry: the title and kind subtitle, the status
// line, one row per capability, whether the setup card shows, the link
// metrics with their age, and the problems of the instance itself. Pure
// functions and plain records, so that the tables can be tested without
// drawing; the shell's instance page draws them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_runtime/instance_reasons.hpp"
#include "mv_gui/root_helpers.hpp"
#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/style.hpp"

namespace mv_gui {

inline constexpr mv_ui::Rgba kIdleColor = mv_ui::rgb(95, 102, 118);
inline constexpr mv_ui::Rgba kPaleColor = mv_ui::rgb(180, 187, 200);
inline constexpr mv_ui::Rgba kGreenColor = mv_ui::rgb(62, 207, 142);
inline constexpr mv_ui::Rgba kAmberColor = mv_ui::rgb(245, 165, 36);
inline constexpr mv_ui::Rgba kDangerColor = mv_ui::rgb(240, 86, 91);
inline constexpr mv_ui::Rgba kMutedColor = mv_ui::rgb(149, 156, 170);

// Link metrics older than this show dim; exactly this old is still fresh.
inline constexpr std::chrono::seconds kMetricsFreshFor{3};

inline constexpr std::string_view kRenameTooltip = "Rename: run the same module twice under clearer names";
inline constexpr std::string_view kUnknownKindNote =
    "This build has no module of this type, so its settings can't be edited here. They stay in the file as written.";
inline constexpr std::string_view kSecretMask = "********";

mv_ui::Rgba module_state_color(mv_core::ModuleState::Kind kind);
mv_ui::Rgba capability_status_color(mv_core::ModuleStatus::Kind kind);

// The module-state text and its colour: "Off" for a switched-off instance,
// "Not running" without a state, else the state's text capitalised.
struct StateText {
    std::string text;
    mv_ui::Rgba color;
};
StateText module_state_text(bool enabled, const mv_core::ModuleState* state);

// The cause of a failure as the setup card says it: the text after the
// error's last ": " (all of it when there is none), trailing full stops
// removed, the first character upper-cased.
std::string failure_cause(std::string_view error);

// One row of the capability band.
struct CapabilityRow {
    mv_core::TrackingCapability capability = mv_core::TrackingCapability::Eye;
    std::string status;  // or the note of a capability that is only possible
    std::string usage;   // empty for a possible-only row
    mv_ui::Rgba dot;
    bool receiving = false;
};

// One link-metrics tile.
struct MetricTile {
    std::string name;
    std::string value;
    bool stale = false;
};

// How the description shows.
struct DescriptionText {
    std::string text;        // what is shown now
    bool has_more = false;   // a "desc-more" link follows
};

// The description of a kind, or nothing when it has none: its summary when
// it has setup steps and a summary, else the first sentence of the whole
// description, which `open` shows instead.
std::optional<DescriptionText> instance_description(const mv_core::ModuleDescriptor& kind, bool open);

enum class SetupSteps : uint8_t { None, Card, FailedCard, Disclosure };
enum class SettingsArea : uint8_t { RawToml, Form, NoSettings };

// Everything the page shows, for one frame.
struct InstanceView {
    std::string section;  // "providers" or "consumers"
    std::string name;
    std::string title;
    bool provider = false;
    bool enabled = true;
    const mv_core::ModuleDescriptor* descriptor = nullptr;
    std::string status_line;  // status text, and " · " with the kind subtitle when there is one
    mv_ui::Rgba status_color = kMutedColor;
    std::optional<DescriptionText> description;
    std::vector<CapabilityRow> capabilities;  // providers that are enabled only
    SetupSteps steps = SetupSteps::None;
    std::string failure;  // the cause line of a FailedCard
    std::vector<MetricTile> metrics;
    std::vector<std::string> problems;
    SettingsArea settings = SettingsArea::NoSettings;
    std::string raw_toml;  // for RawToml: secrets masked
};

// What the page reads of the running system, copied once per frame.
struct InstanceLiveState {
    std::optional<mv_core::ModuleState> state;
    std::optional<mv_runtime::ProviderStatusEntry> statuses;
    mv_runtime::FusionOwners owners;
    mv_core::Instant now{};  // the supervisor's clock
};

// The page's content for `instance` of `config`; `description_open` is the
// description key's place in the open disclosures.
InstanceView build_instance_view(const mv_runtime::Config& config, const mv_runtime::InstanceConfig& instance,
                                 const mv_core::ModuleRegistry& registry, const InstanceLiveState& live,
                                 bool description_open);

// The keys whose values the raw view of an unknown kind masks: every key a
// registered kind marks secret or run-only, and `pair_code`.
SecretKeys masked_setting_keys(const mv_core::ModuleRegistry& registry);
// The table as TOML text with every value under a masked key (at any depth)
// replaced by "********"; empty when the writer fails.
std::string masked_toml_text(const mv_formats::TomlTable& settings, const SecretKeys& masked);

}  // namespace mv_gui
