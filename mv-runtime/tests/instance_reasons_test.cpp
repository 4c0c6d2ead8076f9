/*
 * Checks how the reasons shown for an instance are chosen: the text that asks the user to pair a
 * device, and the text that explains why an instance is off. Each test walks a table of cases and
 * compares an optional text, where no value means there is nothing to say. The pairing case starts
 * from the eye and lip statuses of a provider, the off case from a parsed instance configuration,
 * so no module has to run.
 */
#include "mv_runtime/instance_reasons.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv_runtime {
namespace {

using namespace mv_core;

TEST(PairingRequestText, AsksOnlyForDegradedOrLostPairingReasons) {
    const auto pairing = ModuleStatus::degraded("pairing: enter the code shown by the headset");
    struct Case {
        std::optional<ModuleStatus> eye, lip;
        std::optional<std::string> want;
    };
    // The text must begin with "pairing: " in lower case: "pairing" without the colon and
    // "Pairing: no" both give nothing. The eye is looked at before the lip, so the last row gives
    // "pairing: eye".
    const Case cases[] = {
        {pairing, std::nullopt, "pairing: enter the code shown by the headset"},
        {ModuleStatus::active(), ModuleStatus::lost("pairing: code refused"), "pairing: code refused"},
        {ModuleStatus::degraded("pairing"), std::nullopt, std::nullopt},
        {ModuleStatus::degraded("stale"), ModuleStatus::lost("Pairing: no"), std::nullopt},
        {ModuleStatus::active(), ModuleStatus::inactive(), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {ModuleStatus::lost("pairing: eye"), ModuleStatus::lost("pairing: lip"), "pairing: eye"},
    };
    for (const auto& c : cases) {
        const ProviderStatusEntry entry{c.eye, c.lip, std::nullopt};
        auto got = pairing_request_text(entry);
        // The result is copied into a std::string so that both sides have the same optional type.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want)
            << (c.eye ? to_string(*c.eye) : "-") << " / " << (c.lip ? to_string(*c.lip) : "-");
    }
}

TEST(InstanceOffReason, NamesTheFirstReasonThatApplies) {
    auto instance = [](bool enabled, bool known, SectionKind section, std::vector<ConfigProblem> problems) {
        InstanceConfig i;
        i.name = "x";
        i.type = "quantum";
        i.enabled = enabled;
        i.known = known;
        i.section = section;
        i.problems = std::move(problems);
        return i;
    };
    const std::vector<ConfigProblem> two = {{"providers.x.port", "expected an integer"},
                                            {"providers.x.host", "expected a string"}};
    struct Case {
        InstanceConfig instance;
        std::optional<std::string> want;
    };
    // The order is disabled, then unknown kind, then configuration problems. The first row meets
    // all three conditions and still reads "disabled", and of two problems only the first is
    // shown.
    const Case cases[] = {
        {instance(false, false, SectionKind::Provider, two), "disabled"},
        {instance(true, false, SectionKind::Provider, {}), "no provider 'quantum' in this build"},
        {instance(true, false, SectionKind::Consumer, two), "no consumer 'quantum' in this build"},
        {instance(true, true, SectionKind::Provider, {}), std::nullopt},
        {instance(true, true, SectionKind::Provider, two), "config error: providers.x.port: expected an integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(instance_off_reason(c.instance), c.want) << c.want.value_or("(none)");
}

}  // namespace
}  // namespace mv_runtime
