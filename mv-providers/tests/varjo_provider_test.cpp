// test-labels: unit tsan
#include "mv_providers/varjo/provider.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/registration.hpp"

namespace mv_providers::varjo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mv_base::CancelToken;
using mv_base::make_channel;
using mv_base::Receiver;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::ProviderContext;
using mv_core::ProviderEvent;
using mv_core::SettingsWatch;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The build passes the directory in as a macro. It must be defined ahead of kStub, whose
// initialiser reads it.
const fs::path kStubDir = VARJO_STUB_DIR;
const fs::path kStub = kStubDir / "VarjoRuntime.dll";

// The stub runtime's script and call log, named to it through its
// environment variables for the life of the object.
class StubRun {
public:
    // An empty script gives the stub nothing to deliver. The environment belongs to the whole
    // process, so a second live object would redirect the first one's stub; tests make one, before
    // the run loads the library.
    explicit StubRun(const std::string& script = "") {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/mirava-varjo-run-XXXXXX";
        if (::mkdtemp(tmpl)) m_dir = tmpl;
        std::ofstream(m_dir / "script") << script;
        ::setenv("MIRAVA_VARJO_STUB_SCRIPT", (m_dir / "script").c_str(), 1);
        ::setenv("MIRAVA_VARJO_STUB_LOG", (m_dir / "calls").c_str(), 1);
    }
    ~StubRun() {
        ::unsetenv("MIRAVA_VARJO_STUB_SCRIPT");
        ::unsetenv("MIRAVA_VARJO_STUB_LOG");
        // With an error code a failed removal is ignored; a throw out of a destructor would end
        // the whole test program.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // A copy would unset the variables and delete the directory while the other object still needs
    // them.
    StubRun(const StubRun&) = delete;
    StubRun& operator=(const StubRun&) = delete;

    // Reads the log afresh on each call, so it shows the calls made up to now. Without a log file
    // the list is empty, which is how a test sees that the library was never loaded.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(m_dir / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    size_t count(const std::string& prefix) const {
        const auto c = calls();
        // rfind with position 0 can match only at the start of the line, so counting "load" leaves
        // out "unload".
        return size_t(std::count_if(c.begin(), c.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    fs::path m_dir;
};

// Ends each line with a newline, so the result can be put straight in front of another script
// line.
std::string repeat(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line + "\n";
    return out;
}

// Directions, statuses, pupil diameters and openness, in the stub's order.
const std::string kTracked = "gaze 0.1 -0.2 0.12 -0.18 0.11 -0.19 3 3 2 4.0 4.5 0.95 0.1";
// Both eyes have status 0, but the gaze status is 1 and not 0, so the reason given is the
// untracked eyes and not the calibration.
const std::string kUntracked = "gaze 0 0 0 0 0 0 0 0 1 0 0 0 0";

// What a run sent, in order: "eye" for an eye sample, else the status.
struct Sent {
    // Keeps how samples and statuses interleave, which the tests compare; the sample values stand
    // apart in eyes, one for each "eye" here.
    std::vector<std::string> events;
    std::vector<mv_core::EyeSample> eyes;
};

// Takes what is queued and stops at the first empty result without waiting, so it belongs after
// the run has ended. It also checks that each sample names the provider instance and each status
// the eye capability.
Sent drain(Receiver<ProviderEvent>& rx) {
    Sent sent;
    for (;;) {
        auto got = rx.try_recv();
        if (!got.has_value()) break;
        if (const auto* eye = std::get_if<ProviderEvent::Eye>(&got.value->value)) {
            EXPECT_EQ(eye->provider_id, "varjo-test");
            sent.events.push_back("eye");
            sent.eyes.push_back(eye->sample);
        } else if (const auto* status = std::get_if<ProviderEvent::Status>(&got.value->value)) {
            EXPECT_EQ(status->capability, mv_core::TrackingCapability::Eye);
            sent.events.push_back(mv_core::to_string(status->status));
        } else {
            // Reports the event but goes on, so the rest of the sequence still shows in the
            // failure.
            ADD_FAILURE() << "unexpected event";
        }
    }
    return sent;
}

// A provider against the stub whose waits return at once and are recorded;
// the wait numbered `stop_at` (from 1) reports a cancel.
struct Scripted {
    VarjoProvider provider;
    // The requested lengths in call order. They stand in for elapsed time, so half a minute of
    // retries can be checked at once.
    std::vector<std::chrono::milliseconds> waits;
    // 0 means that no wait reports a cancel, and the run then has to end by itself, for example by
    // giving up.
    size_t stop_at = 0;
    // Stays uncancelled; the stop is told through the wait's return value, which makes the moment
    // exact.
    CancelToken token;

    // Fills in the stub's path only if the key is absent. A test can thus pass an empty runtime on
    // purpose and reach the search for the library.
    explicit Scripted(TomlTable settings = {}) {
        if (!settings.contains("runtime")) settings.emplace("runtime", TomlValue(kStub.string()));
        auto built = build_varjo(settings);
        EXPECT_TRUE(built.ok());
        // A constructor cannot use ASSERT, which returns, so a failed build is reported and the
        // value left alone.
        if (built.ok()) provider = built.release_value();
        // Captures this and is moved into the run with the provider. The Scripted object must
        // therefore stay in place and alive until run() returns, and waits can still be read
        // afterwards.
        provider.wait = [this](const CancelToken&, std::chrono::milliseconds timeout) {
            waits.push_back(timeout);
            // Comparing with >= keeps reporting the cancel if the run waits again while it is
            // ending.
            return stop_at != 0 && waits.size() >= stop_at;
        };
    }

    // Runs to its end on this thread.
    std::pair<mv_base::Result<void>, Sent> run(CapabilitySet capabilities = CapabilitySet::eye()) {
        auto [tx, rx] = make_channel<ProviderEvent>();
        // The watch holds an empty table, because the settings under test went into the provider
        // when it was built.
        ProviderContext context{.settings = SettingsWatch(TomlTable{}),
                                .camera_preview = std::nullopt,
                                .stop_token = token,
                                .events = std::move(tx),
                                .instance_id = "varjo-test",
                                .capabilities = capabilities};
        // Moves the provider out, so each Scripted object is good for one run.
        auto result = run_varjo(std::move(provider), std::move(context));
        // run_varjo has returned by now, so its events are all queued when they are drained.
        return {std::move(result), drain(rx)};
    }

    size_t count(std::chrono::milliseconds timeout) const { return size_t(std::count(waits.begin(), waits.end(), timeout)); }
};

const std::string kGetGazeFailed = "degraded (varjo_GetGazeData failed)";
// The text in the brackets is also the message of the error that the run returns.
const std::string kGaveUp = "lost (the Varjo SDK stopped delivering gaze data)";

// Puts the given number of "eye" entries in front of other events, for runs too long to write out.
std::vector<std::string> eyes_then(size_t eyes, std::vector<std::string> after) {
    std::vector<std::string> out(eyes, "eye");
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- settings, description, validation, build ---

TEST(VarjoSettings, DescriptorFieldsAndTexts) {
    const auto d = varjo_descriptor();
    EXPECT_EQ(d.id, "varjo");
    EXPECT_EQ(d.display_name, "Varjo");
    EXPECT_EQ(d.section, mv_core::SectionKind::Provider);
    EXPECT_EQ(d.sort_weight, 0);
    EXPECT_EQ(d.description,
              "Eyes from a Varjo headset, straight from Varjo Base's runtime (no SDK DLL needed), mapped the usual "
              "way for Varjo eye tracking.");
    // Stops the test on a wrong count, since the next check reads the first step.
    ASSERT_EQ(d.setup_steps.size(), 1u);
    EXPECT_EQ(d.setup_steps[0], "Start Varjo Base and connect the headset.");
    EXPECT_EQ(d.summary, "Eyes from the headset, through Varjo Base.");
    EXPECT_TRUE(d.device.empty() && d.device_note.empty() && d.option_label.empty());
    EXPECT_TRUE(d.setup_fields.empty() && d.required_fields.empty());

    struct Row {
        const char* key;
        const char* label;
        bool advanced;
        mv_core::SettingKind::Tag tag;
    };
    using Tag = mv_core::SettingKind::Tag;
    // The order counts as well: rows are compared with the descriptor's fields by position, and
    // the checks below pick fields 3 and 6 by index.
    const Row rows[] = {
        {"runtime", "VarjoRuntime.dll", true, Tag::Path},
        {"hz200", "200 Hz", false, Tag::Bool},
        {"picky_tracking", "Picky tracking", false, Tag::Bool},
        {"stabilizing_cycles", "Stabilising cycles", true, Tag::Integer},
        {"untracked_eye_follows_tracked", "Untracked eye follows the tracked one", false, Tag::Bool},
        {"follow_combined_gaze", "Follow Varjo's combined gaze", false, Tag::Bool},
        {"openness", "Eyelid strategy", false, Tag::Choice},
        {"squeeze_threshold", "Squeeze threshold", true, Tag::Float},
        {"widen_threshold", "Widen threshold", true, Tag::Float},
        {"max_open_speed", "Max open speed", true, Tag::Float},
    };
    ASSERT_EQ(d.fields.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].key);
        const auto& f = d.fields[i];
        EXPECT_EQ(f.key, rows[i].key);
        EXPECT_EQ(f.label, rows[i].label);
        EXPECT_EQ(f.advanced, rows[i].advanced);
        EXPECT_EQ(f.kind.tag(), rows[i].tag);
        // The settings go into the provider at build time, so a changed value takes effect only
        // with a new one.
        EXPECT_TRUE(f.restart);
        EXPECT_FALSE(f.show_if.has_value());
        EXPECT_FALSE(f.help.empty());
        // A field without a default would leave the settings shown and the settings decoded out of
        // step.
        EXPECT_TRUE(d.defaults.contains(rows[i].key));
    }
    EXPECT_EQ(d.fields[0].help,
              "Path to Varjo Base's varjo-compositor\\VarjoRuntime.dll. Empty finds it through the registry (where "
              "Varjo Base is installed).");
    // Field 6 is openness. Its kind is checked for null before use, as get_if gives null when the
    // field holds another kind.
    const auto* choice = d.fields[6].kind.get_if<mv_core::SettingKind::Choice>();
    ASSERT_NE(choice, nullptr);
    std::vector<std::string> options;
    // Joins value and label, so one comparison covers the stored names, the shown texts and their
    // order.
    for (const auto& o : choice->options) options.push_back(o.value.str() + "=" + o.label.str());
    EXPECT_THAT(options, ElementsAre("restricted_speed=Restricted speed (default)", "raw=Raw SDK value",
                                     "hybrid=Hybrid (capped by eye status)", "stepped=Stepped from eye status",
                                     "bool=Open / closed from eye status"));
    const auto* cycles = d.fields[3].kind.get_if<mv_core::SettingKind::Integer>();
    ASSERT_NE(cycles, nullptr);
    EXPECT_EQ(cycles->min, 0);
    EXPECT_EQ(cycles->max, 1000);

    // The defaults read back as the default record.
    const auto back = VarjoSettings::from_toml(TomlValue(d.defaults));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->openness, "restricted_speed");
    EXPECT_EQ(back->stabilizing_cycles, 1);
    EXPECT_DOUBLE_EQ(back->widen_threshold, 0.9);
}

TEST(VarjoSettings, DecodingNamesTheRecordAndItsKeys) {
    // An unknown key is an error and not ignored, so a misspelt setting is noticed. The message
    // lists the accepted keys in the order of the fields.
    const auto unknown = VarjoSettings::from_toml(TomlValue(TomlTable{{"extra", TomlValue(true)}}));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(),
              "unknown field `extra`, expected one of `runtime`, `hz200`, `picky_tracking`, `stabilizing_cycles`, "
              "`untracked_eye_follows_tracked`, `follow_combined_gaze`, `openness`, `squeeze_threshold`, "
              "`widen_threshold`, `max_open_speed`\n");
    const auto not_table = VarjoSettings::from_toml(TomlValue(int64_t{5}));
    ASSERT_FALSE(not_table.ok());
    EXPECT_EQ(not_table.error().message(), "invalid type: integer `5`, expected struct VarjoSettings\n");
    // A whole number written without a decimal point is an integer in TOML; it must still be
    // accepted for a float setting.
    const auto integer_threshold = VarjoSettings::from_toml(TomlValue(TomlTable{{"widen_threshold", TomlValue(int64_t{1})}}));
    ASSERT_TRUE(integer_threshold.ok());
    EXPECT_EQ(integer_threshold->widen_threshold, 1.0);
}

// Validation returns issues by key and an empty list when it has nothing to say. Each row gives
// just the settings it changes.
TEST(VarjoSettings, Validation) {
    struct Row {
        const char* name;
        TomlTable settings;
        mv_core::SettingIssues expected;
    };
    // A comparison with NaN is false, so the rule that squeeze must be below widen finds nothing
    // to report for it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equal thresholds are refused because the linear part between them would have no width. The
    // last row gives no issue even for its unknown strategy: a table that fails to decode is left
    // for the build to report.
    const Row rows[] = {
        {"defaults", {}, {}},
        {"equal thresholds",
         {{"squeeze_threshold", TomlValue(0.5)}, {"widen_threshold", TomlValue(0.5)}},
         {{"squeeze_threshold", "must be below the widen threshold"}}},
        {"a threshold that is not a number passes", {{"squeeze_threshold", TomlValue(nan)}}, {}},
        {"strategy names are exact", {{"openness", TomlValue("Hybrid")}}, {{"openness", "unknown strategy"}}},
        {"a relative runtime path", {{"runtime", TomlValue("VarjoRuntime.dll")}},
         {{"runtime", "must be an absolute path"}}},
        {"an absolute runtime path", {{"runtime", TomlValue("/opt/varjo/VarjoRuntime.dll")}}, {}},
        {"a table that does not decode", {{"openness", TomlValue("x")}, {"hz200", TomlValue("yes")}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(validate_varjo(row.settings), row.expected);
    }
}

TEST(VarjoSettings, Build) {
    // The build refuses what validation would have flagged, so a table that skipped validation
    // cannot start with an unknown strategy.
    const auto hybrid = build_varjo({{"openness", TomlValue("Hybrid")}});
    ASSERT_FALSE(hybrid.ok());
    EXPECT_EQ(mv_base::format_error_chain(hybrid.error()),
              "unknown openness strategy 'Hybrid' (bool, stepped, raw, restricted_speed, hybrid)");

    const auto undecodable = build_varjo({{"hz200", TomlValue("yes")}});
    ASSERT_FALSE(undecodable.ok());
    EXPECT_THAT(undecodable.error().message(), HasSubstr("expected a boolean"));

    // A negative count becomes 0. Converted straight to the unsigned field, -5 would turn into
    // 4294967291 and the eye would hardly ever be usable again.
    const auto negative = build_varjo({{"stabilizing_cycles", TomlValue(int64_t{-5})}});
    ASSERT_TRUE(negative.ok());
    EXPECT_EQ(negative->mapping.stabilizing_cycles, 0u);
    // A runtime that is not set stays without a value, which tells the run to look for the library
    // itself.
    EXPECT_FALSE(negative->runtime.has_value());

    // Sets all ten fields away from their defaults, so a value that does not reach its place in
    // the mapping shows up.
    const auto full = build_varjo({{"runtime", TomlValue("/x/VarjoRuntime.dll")},
                                   {"hz200", TomlValue(true)},
                                   {"picky_tracking", TomlValue(false)},
                                   {"stabilizing_cycles", TomlValue(int64_t{7})},
                                   {"untracked_eye_follows_tracked", TomlValue(false)},
                                   {"follow_combined_gaze", TomlValue(false)},
                                   {"openness", TomlValue("stepped")},
                                   {"squeeze_threshold", TomlValue(int64_t{0})},
                                   {"widen_threshold", TomlValue(1e300)},
                                   {"max_open_speed", TomlValue(0.25)}});
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->runtime, "/x/VarjoRuntime.dll");
    const GazeMapping& m = full->mapping;
    EXPECT_TRUE(m.hz200);
    EXPECT_FALSE(m.picky_tracking || m.untracked_eye_follows || m.follow_combined_gaze);
    EXPECT_EQ(m.stabilizing_cycles, 7u);
    EXPECT_EQ(m.openness, OpennessStrategy::Stepped);
    EXPECT_EQ(m.squeeze_threshold, 0.0f);
    // 1e300 does not fit a float and is held at float's maximum, so no infinity enters the
    // threshold arithmetic.
    EXPECT_EQ(m.widen_threshold, std::numeric_limits<float>::max());
    EXPECT_EQ(m.max_open_speed, 0.25f);
}

TEST(VarjoSettings, RegisteredAsAnEyeProvider) {
    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    const auto it = registry.providers.find("varjo");
    ASSERT_NE(it, registry.providers.end());
    // The capabilities are known even for a table that does not decode, here an integer for
    // openness, so they cannot depend on a successful build.
    EXPECT_EQ(it->second->capabilities({{"openness", TomlValue(int64_t{5})}}), CapabilitySet::eye());
    auto built = it->second->build({}, {});
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->id(), "varjo");
    EXPECT_EQ((*built)->capabilities(), CapabilitySet::eye());
}

// --- the run ---

TEST(VarjoRun, WithoutTheEyeCapabilityOnlyWaits) {
    StubRun stub;
    Scripted s;
    // The third wait reports the cancel, which ends the run without an error.
    s.stop_at = 3;
    auto [result, sent] = s.run(CapabilitySet::none());
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(sent.events.empty());
    // With nothing to deliver the run wakes once a second, not at the gaze rate.
    EXPECT_THAT(s.waits, ElementsAre(1000ms, 1000ms, 1000ms));
    EXPECT_TRUE(stub.calls().empty());  // never loaded
}

TEST(VarjoRun, AFailedOpenIsLost) {
    // Makes the stub report no Varjo system, so opening fails after the library has been loaded.
    StubRun stub("available 0");
    Scripted s;
    auto [result, sent] = s.run();
    ASSERT_FALSE(result.ok());
    const std::string text = mv_base::format_error_chain(result.error());
    EXPECT_THAT(text, HasSubstr("Varjo system not available"));
    // The lost status carries the same error chain that the run returns, so both tell the user the
    // same thing.
    EXPECT_THAT(sent.events, ElementsAre("starting", "lost (" + text + ")"));
    // The library is released on the failure path too, and the empty list of waits shows that the
    // open is not retried.
    EXPECT_EQ(stub.calls().back(), "unload");
    EXPECT_TRUE(s.waits.empty());
}

// Samples flow while calibration is missing, and its warning stays the
// status instead of turning Active with the first sample.
TEST(VarjoRun, UncalibratedStartThenSamplesThenGivingUp) {
    // Made before the run, so that it also holds what is logged while the session opens.
    mirava_testing::LogCapture logs;
    // The script ends after one sample, and from then on the stub delivers nothing. The run goes
    // through the failed status to giving up.
    StubRun stub("calibrated 0\n" + kTracked + "\n");
    // Raw lids avoid the default's speed limit, so the expressions follow directly from the
    // scripted openness of 0.95 and 0.1.
    Scripted s({{"openness", TomlValue("raw")}});
    auto [result, sent] = s.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(mv_base::format_error_chain(result.error()), "the Varjo SDK stopped delivering gaze data");
    EXPECT_THAT(sent.events,
                ElementsAre("starting", "degraded (gaze not calibrated: run the calibration in Varjo Base)", "eye",
                            kGetGazeFailed, kGaveUp));
    ASSERT_EQ(sent.eyes.size(), 1u);
    const auto& eye = sent.eyes[0];
    EXPECT_FLOAT_EQ(eye.left.gaze_x, 0.1f);
    EXPECT_FLOAT_EQ(eye.right.gaze_y, -0.18f);
    EXPECT_FLOAT_EQ(eye.left.pupil, 0.4f);
    EXPECT_FLOAT_EQ(eye.left.openness, 1.0f);
    EXPECT_NEAR(eye.expressions[mv_core::Expression::EyeWideLeft.index()], 0.5f, 1e-5);
    EXPECT_NEAR(eye.expressions[mv_core::Expression::EyeSquintRight.index()], 1.0f / 3, 1e-5);

    const auto calls = stub.calls();
    ASSERT_GE(calls.size(), 2u);
    // The session has to be shut down before the library goes, since the shutdown is itself a call
    // into that library.
    EXPECT_EQ(calls[calls.size() - 2], "SessionShutDown");
    EXPECT_EQ(calls.back(), "unload");
    EXPECT_EQ(stub.count("GazeInitWithParameters 1 OutputFrequency=OutputFrequency100Hz"), 1u);

    const std::string log = logs.text();
    EXPECT_THAT(log, HasSubstr("varjo: Varjo Stub (Varjo Base 3.9.0.10-stub), gaze calibrated: false"));
    const std::string warning = "varjo: no gaze data from the SDK; retrying every second";
    // Finds the warning once and searches again from just behind it, so a warning repeated on each
    // of the 30 retries would fail.
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
}

TEST(VarjoRun, FortyNineMissesChangeNothing) {
    // One miss short of the limit of 50, so the second sample follows the first without a status
    // between them. It also resets the count, or the later misses would reach the limit early.
    StubRun stub(kTracked + "\n" + repeat("miss", 49) + kTracked + "\n");
    Scripted s;
    auto [result, sent] = s.run();
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(sent.events, ElementsAre("starting", "active", "eye", "eye", kGetGazeFailed, kGaveUp));
    // Two samples, 49 misses, then 80 more: the 50th to the 79th wait a
    // second each, the 80th ends the run.
    EXPECT_EQ(stub.count("GetGazeDataPtr"), 2u + 49u + 80u);
    // A retry is a wait of 990 ms followed by the cycle's usual 10 ms, one second together. The
    // 50th to the 79th miss make 30 of them.
    EXPECT_EQ(s.count(990ms), 30u);
    EXPECT_EQ(s.count(10ms), s.waits.size() - 30u);
}

TEST(VarjoRun, ASampleAfterTheMissStatusReturnsToTheCycleRate) {
    // Exactly 50 misses send the failed status once; the next sample must bring "active" back
    // before it.
    StubRun stub(kTracked + "\n" + repeat("miss", 50) + kTracked + "\n");
    Scripted s;
    auto [result, sent] = s.run();
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(sent.events, ElementsAre("starting", "active", "eye", kGetGazeFailed, "active", "eye",
                                         kGetGazeFailed, kGaveUp));
    // Before the first sample, 50 misses at 10 ms, one second, then the
    // second sample and the next poll at 10 ms again.
    ASSERT_GT(s.waits.size(), 54u);
    // Wait 0 precedes the first sample and waits 1 to 50 precede the misses, so 51 is the extra
    // wait after the 50th miss.
    EXPECT_EQ(s.waits[51], 990ms);
    EXPECT_EQ(s.waits[52], 10ms);
    EXPECT_EQ(s.waits[53], 10ms);
    // Had the sample not cleared the count of misses, another 990 ms would appear here.
    EXPECT_EQ(s.waits[54], 10ms);
}

TEST(VarjoRun, ARepeatedReasonIsSentOnce) {
    StubRun stub(kUntracked + "\nloop\n");
    Scripted s;
    // A wait comes before each poll and the 60th cancels, so 59 samples arrive.
    s.stop_at = 60;
    auto [result, sent] = s.run();
    EXPECT_TRUE(result.ok());
    // 49 samples pass as active. The 50th sends the degraded status ahead of itself, and it and
    // the nine after it follow without a repeat: 49 + 10 = 59.
    EXPECT_EQ(sent.events, (std::vector<std::string>{"starting", "active"} +
                            eyes_then(49, {"degraded (eyes not tracked (left invalid, right invalid))"}) +
                            eyes_then(10, {})));
    EXPECT_EQ(stub.calls().back(), "unload");
}

TEST(VarjoRun, TwoHundredHertzPollsEveryFiveMilliseconds) {
    StubRun stub(kTracked + "\nloop\n");
    Scripted s({{"hz200", TomlValue(true)}});
    s.stop_at = 4;
    auto [result, sent] = s.run();
    EXPECT_TRUE(result.ok());
    // 1000 ms / 200 = 5 ms. The fourth wait cancels before its poll, which leaves three samples.
    EXPECT_THAT(s.waits, ElementsAre(5ms, 5ms, 5ms, 5ms));
    EXPECT_EQ(stub.count("GazeInitWithParameters 1 OutputFrequency=OutputFrequencyMaximumSupported"), 1u);
    EXPECT_THAT(sent.events, ElementsAre("starting", "active", "eye", "eye", "eye"));
}

TEST(VarjoRun, AnEmptyRuntimeSettingFindsTheLibraryFromTheEnvironment) {
    StubRun stub(kTracked + "\n");
    ::setenv(kBinaryDirVariable, kStubDir.c_str(), 1);
    // The empty string counts as a given key, so Scripted does not put the stub's path in its
    // place.
    Scripted s({{"runtime", TomlValue("")}});
    s.stop_at = 2;
    auto [result, sent] = s.run();
    ::unsetenv(kBinaryDirVariable);
    EXPECT_TRUE(result.ok());
    // A sample arriving shows that the library found through the variable is the stub, and one
    // "load" that it was opened once.
    EXPECT_THAT(sent.events, ElementsAre("starting", "active", "eye"));
    EXPECT_EQ(stub.count("load"), 1u);
}

// With the real waits on a thread of its own: a stop ends the run within a
// cycle or so and releases the session.
TEST(VarjoRun, AStopEndsTheRunAndReleasesTheSession) {
    StubRun stub(kTracked + "\nloop\n");
    auto built = build_varjo({{"runtime", TomlValue(kStub.string())}});
    ASSERT_TRUE(built.ok());
    auto [tx, rx] = make_channel<ProviderEvent>();
    CancelToken token;
    ProviderContext context{.settings = SettingsWatch(TomlTable{}),
                            .camera_preview = std::nullopt,
                            .stop_token = token,
                            .events = std::move(tx),
                            .instance_id = "varjo-test",
                            .capabilities = CapabilitySet::eye()};
    // Starts as an error, so a run that never stored its result cannot pass as a success.
    mv_base::Result<void> result = mv_base::Error::message("not run");
    // The provider and the context move into the closure, which is mutable so that they can be
    // moved on into the run. Only result is shared with this thread.
    std::thread thread([&result, p = built.release_value(), c = std::move(context)]() mutable {
        result = run_varjo(std::move(p), std::move(c));
    });
    int eyes = 0;
    while (eyes < 3) {
        // The long timeout keeps a run that sends nothing from hanging the test; the count below
        // then fails.
        auto got = rx.recv_timeout(10s);
        if (!got.has_value()) break;
        if (std::holds_alternative<ProviderEvent::Eye>(got.value->value)) ++eyes;
    }
    // Cancel comes before the join: the script loops for ever, so joining first would never
    // return.
    token.cancel();
    // After the join the thread's write to result is visible here and the stub's log is complete,
    // so both can be read without a lock.
    thread.join();
    EXPECT_EQ(eyes, 3);
    EXPECT_TRUE(result.ok());
    const auto calls = stub.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "SessionShutDown");
    EXPECT_EQ(calls.back(), "unload");
}

}  // namespace
}  // namespace mv_providers::varjo
