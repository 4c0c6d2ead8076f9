// test-labels: unit
// The headset runtime provider's object and probe state: the capabilities it
// offers, the pairing code picked up from the live settings, and statuses
// sent once per change for the capabilities the run serves.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_core/tracking.hpp"
#include "mv_providers/mvruntime/probe_state.hpp"
#include "support/provider_harness.hpp"

namespace mv_providers::mvruntime {
namespace {

using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mirava_testing::ProviderHarness;

// Builds a provider for one table row. The lip engine is an optional member, and it is filled in
// only if the row wants a model.
MvruntimeProvider provider(bool eyes, bool face, FaceSource source, bool lip_model) {
    MvruntimeProvider p;
    p.eyes = eyes;
    p.face = face;
    p.source = source;
    if (lip_model) {
        p.lip_engine.emplace();
        p.lip_engine->model = "lip.onnx";
    }
    return p;
}

// The wanted values are capability bits: 1 for eyes, 2 for lips, 3 for both. Lips need the face
// switched on and either the Params source or a lip model. Frames and Auto without a model
// therefore give 1 with eyes on, and adding the model turns the same rows into 3.
TEST(MvruntimeProvider, OffersEyesAndLipsOnlyWhereItHasASourceForThem) {
    const struct {
        bool eyes, face;
        FaceSource source;
        bool lip_model;
        uint8_t want;
    } rows[] = {
        {true, true, FaceSource::Frames, false, 1}, {true, true, FaceSource::Auto, false, 1},
        {true, true, FaceSource::Params, false, 3}, {true, true, FaceSource::Frames, true, 3},
        {true, true, FaceSource::Auto, true, 3},    {false, true, FaceSource::Params, false, 2},
        {true, false, FaceSource::Params, true, 1}, {false, false, FaceSource::Auto, true, 0},
    };
    for (const auto& r : rows) {
        const MvruntimeProvider p = provider(r.eyes, r.face, r.source, r.lip_model);
        EXPECT_EQ(p.capabilities().bits, r.want) << r.eyes << r.face << int(r.source) << r.lip_model;
        EXPECT_EQ(p.id(), "mvruntime");
    }
    // The run serves what the provider offers and the context asks for.
    const MvruntimeProvider both = provider(true, true, FaceSource::Params, false);
    // The provider offers both, bits 3, and the context asks for eyes, bit 1. What is left is 1,
    // and the mask for sending statuses has to be narrowed in the same way, or the run would
    // report on lips it does not serve.
    ProviderHarness eyes_only(CapabilitySet::eye());
    const auto context = eyes_only.context();
    const ProbeState state(both, context, {}, false);
    EXPECT_EQ(state.capabilities, CapabilitySet::eye());
    EXPECT_EQ(state.status.mask, CapabilitySet::eye());
}

// The rows run in order on one state, so each wanted value depends on the rows before it. Moving
// or inserting a row changes what the later ones should expect.
TEST(ProbeState, PairCodeIsPickedUpOncePerSettingsVersionAndNeverCleared) {
    ProviderHarness harness(CapabilitySet::both());
    auto context = harness.context();
    const MvruntimeProvider p = provider(true, true, FaceSource::Params, false);
    ProbeState state(p, context, {}, false);

    // An absent code leaves the key out of the table altogether, which is a different case from a
    // key holding an empty string; the rows cover both.
    auto with_code = [](std::optional<TomlValue> code) {
        TomlTable t;
        t["address"] = TomlValue(std::string("auto"));
        if (code) t["pair_code"] = std::move(*code);
        return t;
    };
    const struct {
        const char* name;
        std::optional<TomlTable> publish;  // a new settings version, or none
        // Stands for a code that has already been used up. The refresh that follows sees the same
        // settings version and must not bring the old code back.
        bool forget_first;                 // drop the pending code before the refresh
        std::optional<std::string> want;
    } rows[] = {
        {"blanks around the digits are trimmed", with_code(TomlValue(std::string(" 123456\t"))), false, "123456"},
        {"the same version read again changes nothing", std::nullopt, true, std::nullopt},
        {"a new code replaces the pending one", with_code(TomlValue(std::string("654321"))), false, "654321"},
        {"a cleared setting leaves the code pending", with_code(TomlValue(std::string(""))), false, "654321"},
        {"only white space counts as empty", with_code(TomlValue(std::string("\u3000 \n"))), false, "654321"},
        {"a missing key changes nothing", with_code(std::nullopt), false, "654321"},
        // `pair_code = 111111` in the file reads as its digits, as every number
        // written for a text setting does; the live table is read the same way.
        {"a number reads as its digits", with_code(TomlValue(int64_t(111111))), false, "111111"},
        {"any other kind is no code", with_code(TomlValue(true)), false, "111111"},
        {"Unicode white space is trimmed", with_code(TomlValue(std::string("\u00a0222333\u2003"))), false, "222333"},
    };
    // Version 0 holds the settings the instance started with.
    context.settings.send(*rows[0].publish);
    // The first row's table has been sent above, after the state was built and before the first
    // refresh. This flag keeps the loop from sending it again and so making an extra version.
    bool first = true;
    for (const auto& r : rows) {
        if (r.publish && !first) context.settings.send(*r.publish);
        first = false;
        // Clears the code but leaves pair_code_version alone. It is the version, not the presence
        // of a code, that stops the refresh from taking the old value again.
        if (r.forget_first) state.pair_code.reset();
        refresh_pair_code(state);
        EXPECT_EQ(state.pair_code, r.want) << r.name;
        // The version is noted even if the table had no usable code, as in the empty, missing and
        // boolean rows. Each version is thus looked at once, whatever it held.
        EXPECT_EQ(state.pair_code_version, context.settings.version()) << r.name;
    }
}

// Each row feeds reports into a fresh memory and compares what reached the harness. A report is
// dropped if its capability is not served or if it equals the last status for that capability. The
// comparison includes the text, so two Degraded statuses with different texts both go out.
TEST(ProbeState, StatusesGoOutOnlyOnChangeAndOnlyForServedCapabilities) {
    const auto degraded = ModuleStatus::degraded("pairing: enter the code shown by the headset");
    const struct {
        const char* name;
        CapabilitySet served;
        std::vector<std::pair<TrackingCapability, ModuleStatus>> reports;
        std::vector<std::pair<TrackingCapability, ModuleStatus>> sent;
    } rows[] = {
        {"a capability the run does not serve",
         CapabilitySet::eye(),
         {{TrackingCapability::Lip, ModuleStatus::starting()}, {TrackingCapability::Eye, ModuleStatus::starting()}},
         {{TrackingCapability::Eye, ModuleStatus::starting()}}},
        {"the same Degraded text twice, then another text, then Starting",
         CapabilitySet::both(),
         {{TrackingCapability::Eye, degraded},
          {TrackingCapability::Eye, degraded},
          {TrackingCapability::Eye, ModuleStatus::degraded("headset busy with another PC")},
          {TrackingCapability::Eye, ModuleStatus::starting()},
          {TrackingCapability::Lip, ModuleStatus::starting()}},
         {{TrackingCapability::Eye, degraded},
          {TrackingCapability::Eye, ModuleStatus::degraded("headset busy with another PC")},
          {TrackingCapability::Eye, ModuleStatus::starting()},
          {TrackingCapability::Lip, ModuleStatus::starting()}}},
    };
    for (const auto& r : rows) {
        ProviderHarness harness(r.served);
        const auto context = harness.context();
        // Starts with no remembered status, so the first report for a served capability goes out
        // whatever it is.
        StatusMemory memory{{}, r.served};
        for (const auto& [capability, status] : r.reports) report_status(memory, context, capability, status);
        std::vector<std::pair<TrackingCapability, ModuleStatus>> sent;
        for (const auto& s : harness.statuses()) sent.emplace_back(s.capability, s.status);
        EXPECT_EQ(sent, r.sent) << r.name;
    }

    // Both capabilities, eye first; the memory is per capability.
    ProviderHarness harness(CapabilitySet::both());
    const auto context = harness.context();
    StatusMemory memory{{}, CapabilitySet::both()};
    // Lip is made active first, so the next call has just the eye left to send, and the repeated
    // call sends nothing. Five single reports thus shrink to two, Lip and then Eye.
    report_status(memory, context, TrackingCapability::Lip, ModuleStatus::active());
    report_status_both(memory, context, ModuleStatus::active());
    report_status_both(memory, context, ModuleStatus::active());
    std::vector<std::pair<TrackingCapability, ModuleStatus>> sent;
    for (const auto& s : harness.statuses()) sent.emplace_back(s.capability, s.status);
    const std::vector<std::pair<TrackingCapability, ModuleStatus>> want = {
        {TrackingCapability::Lip, ModuleStatus::active()}, {TrackingCapability::Eye, ModuleStatus::active()}};
    EXPECT_EQ(sent, want);
}

// The values are chosen so that mixed-up fields show: the three numbers differ, and auto_range is
// the one false flag. GazeMode::Raw becomes the first of the three flags.
TEST(ProbeState, EyeSettingsComeFromTheProvider) {
    MvruntimeProvider p;
    p.gaze_fov_deg = 30.0f;
    p.smoothing = 0.25f;
    p.blink_threshold = 0.2f;
    p.gaze = GazeMode::Raw;
    p.auto_range = false;
    p.widen = true;
    const EyeSettings want{30.0f, 0.25f, 0.2f, true, false, true};
    EXPECT_EQ(eye_settings(p), want);
}

}  // namespace
}  // namespace mv_providers::mvruntime
