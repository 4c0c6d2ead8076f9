/*
 * Turns an instance's config, its module descriptor and a reading of the runtime into an
 * InstanceView, the plain values the page draws. build_instance_view leads: it works out the
 * capability rows first, because whether anything is received decides both the status line and the
 * form of the setup steps. The helpers around it supply wording, colours and the masked text shown
 * for an unknown kind. Live data comes in as an argument, so the result depends on what is passed.
 */
#include "mv_gui/instance_status.hpp"

#include <algorithm>

#include "mv_gui/lists.hpp"
#include "mv_gui/module_choices.hpp"
#include "mv_gui/sidebar.hpp"
#include "mv_gui/titles.hpp"
#include "mv_formats/toml_write.hpp"

namespace mv_gui {

using namespace mv_runtime;

using mv_core::ModuleState;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;

namespace {

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

std::string_view capability_word(TrackingCapability capability) {
    return capability == TrackingCapability::Eye ? "Eyes" : "Lips";
}

// Returns a reference into the entry, so the entry must outlive it. live_row relies on this when
// it keeps a pointer to the result.
const std::optional<ModuleStatus>& reported(const ProviderStatusEntry& entry, TrackingCapability capability) {
    return capability == TrackingCapability::Eye ? entry.eye : entry.lip;
}

// The title of the instance that feeds a capability, as the usage note names it.
std::string owner_title(const Config& config, const mv_core::ModuleRegistry& registry, const std::string& owner) {
    // An owner that the config does not list has no type to build a title from, so its bare name
    // is used.
    auto found = config.providers.find(owner);
    if (found == config.providers.end()) return owner;
    return instance_title(registry.descriptor(mv_core::SectionKind::Provider, found->second.type), owner,
                          found->second.type);
}

// Gives "In use" to the instance that feeds the capability, "Not used" when nobody does, and
// otherwise names the one that does, as in "Not used. Eyes come from" and its title.
std::string usage_note(const Config& config, const mv_core::ModuleRegistry& registry, const FusionOwners& owners,
                       std::string_view name, TrackingCapability capability) {
    const auto& owner = capability == TrackingCapability::Eye ? owners.eye : owners.lip;
    if (!owner) return "Not used";
    if (*owner == name) return "In use";
    return "Not used. " + std::string(capability_word(capability)) + " come from " +
           owner_title(config, registry, *owner);
}

// The live row of a capability the instance offers now.
CapabilityRow live_row(TrackingCapability capability, const std::optional<ProviderStatusEntry>& record) {
    CapabilityRow row;
    row.capability = capability;
    // Two things can be absent: the whole record, or the status of this capability within it. Both
    // read "Waiting for data".
    const std::optional<ModuleStatus>* status = record ? &reported(*record, capability) : nullptr;
    if (!status || !*status) {
        row.status = "Waiting for data";
        row.dot = kPaleColor;
        return row;
    }
    const ModuleStatus& s = **status;
    row.dot = capability_status_color(s.kind);
    // Kept apart from the wording: build_instance_view combines this flag over the rows to decide
    // whether the provider receives anything.
    row.receiving = s.is_usable();
    switch (s.kind) {
    case ModuleStatus::Kind::Inactive: row.status = "Off"; break;
    case ModuleStatus::Kind::Starting: row.status = "Starting"; break;
    case ModuleStatus::Kind::Active: row.status = "Active"; break;
    case ModuleStatus::Kind::Degraded:
    case ModuleStatus::Kind::Lost:
        // This prefix marks a wait for the user, so the text replaces "Degraded" or "Lost". The
        // dot keeps the colour of the kind.
        if (s.reason.starts_with("pairing:")) {
            row.status = "Waiting for the pairing code";
        } else {
            row.status = s.kind == ModuleStatus::Kind::Degraded ? "Degraded: " : "Lost: ";
            // Reasons come from devices and peers: one line, cut when long.
            append_one_line(row.status, s.reason);
        }
        break;
    }
    return row;
}

bool lists_key(const std::vector<mv_core::SchemaText>& keys, std::string_view key) {
    return std::any_of(keys.begin(), keys.end(), [&](const mv_core::SchemaText& k) { return k == key; });
}

// What the instance offers with its present settings. A consumer, or a provider that is disabled,
// unknown or has problems, offers nothing.
mv_core::CapabilitySet current_capabilities(const InstanceConfig& instance, const mv_core::ModuleRegistry& registry) {
    if (instance.section != mv_core::SectionKind::Provider || !instance.enabled || !instance.known ||
        !instance.problems.empty())
        return mv_core::CapabilitySet::none();
    auto kind = registry.providers.find(instance.type);
    // The registry entry may exist and still hold a null pointer, so both are tested before the
    // call.
    if (kind == registry.providers.end() || !kind->second) return mv_core::CapabilitySet::none();
    return kind->second->capabilities(instance.settings);
}

// Declared ahead because mask_value and mask_table call each other to reach any depth.
void mask_table(mv_formats::TomlTable& table, const SecretKeys& masked);

void mask_value(mv_formats::TomlValue& value, const SecretKeys& masked) {
    if (auto* table = value.as_table()) {
        mask_table(*table, masked);
    } else if (auto* array = value.as_array()) {
        // Arrays are walked too, so a masked key inside a table inside an array is still found.
        for (auto& item : *array) mask_value(item, masked);
    }
}

void mask_table(mv_formats::TomlTable& table, const SecretKeys& masked) {
    for (auto& [key, value] : table) {
        // A masked key loses its value whatever the type, a whole array included. If it holds a
        // table, the walk goes on inside instead, and the keys in there are judged by their own
        // names.
        if (masked.contains(key) && !value.is_table()) {
            value = mv_formats::TomlValue(std::string(kSecretMask));
        } else {
            mask_value(value, masked);
        }
    }
}

}  // namespace

mv_ui::Rgba module_state_color(ModuleState::Kind kind) {
    switch (kind) {
    case ModuleState::Kind::Starting: return kPaleColor;
    case ModuleState::Kind::Running: return kGreenColor;
    case ModuleState::Kind::Failed: return kDangerColor;
    case ModuleState::Kind::Stopping: return kAmberColor;
    case ModuleState::Kind::Stopped:
    case ModuleState::Kind::Off: return kIdleColor;
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return kIdleColor;
}

mv_ui::Rgba capability_status_color(ModuleStatus::Kind kind) {
    switch (kind) {
    case ModuleStatus::Kind::Inactive: return kIdleColor;
    case ModuleStatus::Kind::Starting: return kPaleColor;
    case ModuleStatus::Kind::Active: return kGreenColor;
    case ModuleStatus::Kind::Degraded: return kAmberColor;
    case ModuleStatus::Kind::Lost: return kDangerColor;
    }
    return kIdleColor;
}

// The config's switch wins over the runtime: a disabled instance reads "Off" even while its module
// is still reported as stopping. A null state means the runtime has no entry for it.
StateText module_state_text(bool enabled, const ModuleState* state) {
    if (!enabled) return {"Off", kIdleColor};
    if (!state) return {"Not running", kIdleColor};
    // Off with the text "disabled" reads as a plain "Off"; Off for another reason keeps its text.
    if (state->kind == ModuleState::Kind::Off && state->text == "disabled") return {"Off", kIdleColor};
    std::string text = capitalize_first(one_line(to_string(*state)));
    return {std::move(text), module_state_color(state->kind)};
}

std::string failure_cause(std::string_view error) {
    // Keeps what follows the last ": ", the innermost cause. "open: bind: access denied." gives
    // "Access denied". Without a separator the whole text is used. The full stops at the end go
    // because the caller adds its own.
    const size_t colon = error.rfind(": ");
    std::string_view cause = colon == std::string_view::npos ? error : error.substr(colon + 2);
    while (!cause.empty() && cause.back() == '.') cause.remove_suffix(1);
    return capitalize_first(one_line(cause));
}

InstanceView build_instance_view(const Config& config, const InstanceConfig& instance,
                                 const mv_core::ModuleRegistry& registry, const InstanceLiveState& live,
                                 bool description_open) {
    InstanceView view;
    view.provider = instance.section == mv_core::SectionKind::Provider;
    view.section = view.provider ? "providers" : "consumers";
    view.name = instance.name;
    view.enabled = instance.enabled;
    // Null when the registry lacks the kind. The code below tests kind before using it, directly
    // or through has_steps.
    view.descriptor = registry.descriptor(instance.section, instance.type);
    const mv_core::ModuleDescriptor* kind = view.descriptor;
    view.title = instance_title(kind, instance.name, instance.type);

    // Names the kind beside the status, unless the title already begins with that name. For an
    // unknown kind it says so instead.
    std::string subtitle;
    if (!kind) {
        subtitle = instance.type + ": not in this build";
    } else if (!view.title.starts_with(kind->display_name.view())) {
        subtitle = kind->display_name.str();
    }

    const mv_core::CapabilitySet current = current_capabilities(instance, registry);
    // The kind's capabilities without regard to this instance's settings. One that is in here but
    // not in current gets a row saying what to change.
    const mv_core::CapabilitySet possible = view.provider && kind ? kind_capabilities(registry, *kind)
                                                                  : mv_core::CapabilitySet::none();

    // The rows decide whether anything is received, which the status line
    // and the setup card read; a disabled provider shows no band.
    bool receiving = false;
    std::vector<CapabilityRow> rows;
    if (view.provider) {
        for (TrackingCapability capability : mv_core::kAllCapabilities) {
            if (current.contains(capability)) {
                CapabilityRow row = live_row(capability, live.statuses);
                row.usage = usage_note(config, registry, live.owners, instance.name, capability);
                receiving = receiving || row.receiving;
                rows.push_back(std::move(row));
            } else if (possible.contains(capability)) {
                CapabilityRow row;
                row.capability = capability;
                row.dot = kIdleColor;
                // kind is not null here, since possible is empty without it. A missing lip model
                // gets its own hint, recognised by "lip.model" among the setup fields.
                row.status = capability == TrackingCapability::Lip && lists_key(kind->setup_fields, "lip.model")
                                 ? "Needs a lip model. Choose one below."
                                 : "Turned off in the settings below.";
                rows.push_back(std::move(row));
            }
        }
    }
    if (view.provider && instance.enabled) view.capabilities = std::move(rows);

    const ModuleState* state = live.state ? &*live.state : nullptr;
    const bool failed = state && state->kind == ModuleState::Kind::Failed;
    const bool has_steps = kind && !kind->setup_steps.empty();
    StateText shown = module_state_text(instance.enabled, state);
    std::string status;
    // Running only says that the module is up. Until one of its capabilities has a usable status,
    // the line says what the user sees, that no data arrives.
    if (view.provider && instance.enabled && state && state->kind == ModuleState::Kind::Running && !receiving) {
        status = "Waiting for data";
    } else if (instance.enabled && failed && has_steps) {
        status = "Can't start yet";
    } else {
        status = shown.text;
    }
    if (!subtitle.empty()) status += std::string(kMiddleDot) + subtitle;
    view.status_line = std::move(status);
    // Only Failed and Stopping colour the line, and only while the instance is enabled; other
    // states stay muted.
    const bool warns = state && (state->kind == ModuleState::Kind::Failed || state->kind == ModuleState::Kind::Stopping);
    view.status_color = instance.enabled && warns ? shown.color : kMutedColor;

    if (kind) view.description = instance_description(*kind, description_open);

    if (has_steps) {
        // The steps stand open while an enabled provider receives nothing and fold into a
        // disclosure once data arrives. Consumers and disabled providers get the disclosure from
        // the start.
        if (view.provider && instance.enabled && !receiving) {
            view.steps = failed ? SetupSteps::FailedCard : SetupSteps::Card;
            if (failed) view.failure = failure_cause(state->text) + ". It tries again every few seconds.";
        } else {
            view.steps = SetupSteps::Disclosure;
        }
    }

    if (view.provider && live.statuses && live.statuses->metrics) {
        const MetricsReport& report = *live.statuses->metrics;
        // One report has one time, so its entries go stale together. An age of exactly
        // kMetricsFreshFor still counts as fresh.
        const bool stale = live.now - report.at > kMetricsFreshFor;
        for (const auto& [name, value] : report.entries)
            view.metrics.push_back({one_line(name), one_line(mv_core::format_metric(value)), stale});
    }

    // Only problems located at the instance itself match. For "providers.x" one at
    // "providers.x.port" is left out here.
    const std::string own_key = view.section + "." + instance.name;
    for (const auto& problem : instance.problems)
        if (problem.where == own_key) view.problems.push_back(problem.message);

    if (!kind) {
        view.settings = SettingsArea::RawToml;
        view.raw_toml = masked_toml_text(instance.settings, masked_setting_keys(registry));
    } else if (!kind->fields.empty()) {
        view.settings = SettingsArea::Form;
    }
    return view;
}

std::optional<DescriptionText> instance_description(const mv_core::ModuleDescriptor& kind, bool open) {
    if (kind.description.empty()) return std::nullopt;
    DescriptionText description;
    // A kind with both setup steps and a summary shows the summary alone, with no link to more.
    if (!kind.setup_steps.empty() && !kind.summary.empty()) {
        description.text = kind.summary.str();
        return description;
    }
    const std::string_view whole = trim_white_space(kind.description.view());
    const std::string_view sentence = first_sentence(whole);
    // Both texts are trimmed, so white space at the end does not count as more. "Reads eyes. Needs
    // a cable." shows its first sentence and a link; a single sentence shows no link.
    description.has_more = sentence != whole;
    description.text = std::string(open && description.has_more ? whole : sentence);
    return description;
}

// The raw text belongs to a kind without a descriptor, so nothing says which of its keys are
// secret. Key names that any registered module treats as secret or run-only are therefore masked
// by name, together with "pair_code".
SecretKeys masked_setting_keys(const mv_core::ModuleRegistry& registry) {
    SecretKeys keys{"pair_code"};
    for (auto section : {mv_core::SectionKind::Provider, mv_core::SectionKind::Consumer, mv_core::SectionKind::Engine,
                         mv_core::SectionKind::Section})
        for (const auto* descriptor : registry.descriptors(section))
            for (const auto& field : descriptor->fields)
                if (field.run_only || field.kind.tag() == mv_core::SettingKind::Tag::Secret)
                    keys.emplace(field.key.str());
    return keys;
}

std::string masked_toml_text(const mv_formats::TomlTable& settings, const SecretKeys& masked) {
    // Masks a copy, as the settings belong to the config in use.
    mv_formats::TomlTable copy = settings;
    mask_table(copy, masked);
    auto text = mv_formats::render_toml_item(copy);
    // Text that cannot be rendered becomes an empty string, and the page shows just its note.
    if (!text.ok()) return {};
    while (!text->empty() && text->back() == '\n') text->pop_back();  // no empty last line on the page
    return *text;
}

}  // namespace mv_gui
