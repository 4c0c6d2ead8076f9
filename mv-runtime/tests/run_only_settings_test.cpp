// test-labels: unit tsan
// The headset runtime's pairing code, edited the way the window edits a
// setting: it reaches the running instance live and never the file.
#include "mv_runtime/setting_edit.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_runtime/config_store.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mirava_testing/support.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/provider_kind.hpp"

namespace mv_runtime {
namespace {

using namespace mv_core;
using namespace mv_formats;
namespace fs = std::filesystem;
using mirava_testing::read_file;

// The headset runtime kind with a run that only waits for its stop, so the
// instance stays up while its settings change.
struct IdleMvruntimeKind {
    // Reports active once and then sleeps. wait_for returns true when a stop is requested, so a
    // timeout after an hour just starts the next wait.
    class Idle final : public Provider {
    public:
        std::string id() const override { return "mvruntime"; }
        CapabilitySet capabilities() const override { return CapabilitySet::eye(); }
        mv_base::Result<void> run(ProviderContext context) override {
            context.send_status_all(ModuleStatus::active());
            while (!context.stop_token.wait_for(std::chrono::hours(1))) {
            }
            return mv_base::ok();
        }
    };
    // The descriptor, validation and capabilities come from the real kind, so the tests depend on
    // its actual declaration of which settings are live.
    static ModuleDescriptor describe() { return mv_providers::MvruntimeKind::describe(); }
    static SettingIssues validate(const TomlTable& settings, const TomlTable& engines) {
        return mv_providers::MvruntimeKind::validate(settings, engines);
    }
    static CapabilitySet capabilities(const TomlTable& settings) {
        return mv_providers::MvruntimeKind::capabilities(settings);
    }
    static mv_base::Result<std::unique_ptr<Provider>> build(const TomlTable& settings, const TomlTable& engines) {
        // The real build runs only for its errors. A failure is returned from here, and a provider
        // that was built is dropped in favour of the idle one.
        MV_TRY(mv_providers::MvruntimeKind::build(settings, engines));
        return std::unique_ptr<Provider>(std::make_unique<Idle>());
    }
};

class RunOnlySettings : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mirava-run-only-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in `pattern`, so `dir` can be set
        // only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The registry is copied before the idle kind is added, so the change stays within this
        // fixture.
        auto copy = std::make_shared<ModuleRegistry>(*build_module_registry());
        mv_providers::add_provider_kind<IdleMvruntimeKind>(*copy);
        registry = copy;
    }
    void TearDown() override {
        // The runtime is stopped before its directory is removed. Tests that only edit a store
        // leave it empty. The error code keeps a failed removal from throwing out of the teardown.
        if (runtime) std::move(*runtime).stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    ConfigStore load(std::string_view text) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the store reads it.
        std::ofstream(dir / "mirava.toml", std::ios::binary) << text;
        auto store = ConfigStore::load(dir / "mirava.toml", {});
        EXPECT_TRUE(store.ok());
        return store.ok() ? store.release_value() : ConfigStore{};
    }

    fs::path dir;
    std::shared_ptr<const ModuleRegistry> registry;
    std::optional<Runtime> runtime;
};

// The provider table comes last, so a line added at the end of the text becomes one of its
// settings.
constexpr std::string_view kFile = R"([fusion]
eye = "frame"
lip = "none"

[providers.frame]
type = "mvruntime"
quality = 80
)";

TEST_F(RunOnlySettings, OnlyThePairingCodeIsRunOnly) {
    ConfigStore store = load(kFile);
    EXPECT_TRUE(is_run_only_setting(store, *registry, {"providers", "frame", "pair_code"}));
    // None of these is run-only: another setting of the same provider, an instance that is not
    // configured, the same names under consumers, a path that stops at the table, and a fusion
    // setting.
    for (const KeyPath& path : std::vector<KeyPath>{{"providers", "frame", "quality"},
                                                    {"providers", "nobody", "pair_code"},
                                                    {"consumers", "frame", "pair_code"},
                                                    {"providers", "frame"},
                                                    {"fusion", "eye"}})
        EXPECT_FALSE(is_run_only_setting(store, *registry, path)) << path.size();
}

TEST_F(RunOnlySettings, APairingCodeReachesTheInstanceLiveAndIsNeverSaved) {
    ConfigStore store = load(kFile);
    auto started = store.current_config(*registry);
    ASSERT_TRUE(started.ok());
    auto made = Runtime::start(registry, std::move(started).value(), false);
    ASSERT_TRUE(made.ok()) << mv_base::format_error_chain(made.error());
    runtime.emplace(std::move(made).value());
    // The pointer is kept across the apply below. A live change is published into this same cell,
    // while the version shows that something was published.
    const SettingsWatch* cell = runtime->supervisor().module_settings(ModuleKey::provider("frame"));
    ASSERT_NE(cell, nullptr);
    const uint64_t before = cell->version();

    // The edit changes the store only. The instance sees it once a new configuration has been
    // built from the store and applied.
    edit_setting(store, *registry, {"providers", "frame", "pair_code"}, TomlValue("123456"));
    auto config = store.current_config(*registry);
    ASSERT_TRUE(config.ok());
    auto report = runtime->apply(std::move(config).value());
    ASSERT_TRUE(report.ok()) << mv_base::format_error_chain(report.error());
    EXPECT_THAT(report->live, ::testing::ElementsAre(ModuleKey::provider("frame")));
    EXPECT_THAT(report->restart, ::testing::IsEmpty());
    EXPECT_GT(cell->version(), before);
    EXPECT_EQ(*cell->current().value.at("pair_code").as_string(), "123456");

    ASSERT_TRUE(store.save().ok());
    const std::string saved = read_file((dir / "mirava.toml").string());
    // Both the key and the value are searched for, so the code cannot have been saved under
    // another name either.
    EXPECT_EQ(saved.find("pair_code"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("123456"), std::string::npos) << saved;

    // Any other setting is saved, and a change of it restarts the instance.
    edit_setting(store, *registry, {"providers", "frame", "quality"}, TomlValue(int64_t{50}));
    config = store.current_config(*registry);
    ASSERT_TRUE(config.ok());
    report = runtime->apply(std::move(config).value());
    ASSERT_TRUE(report.ok());
    EXPECT_THAT(report->restart, ::testing::ElementsAre(ModuleKey::provider("frame")));
    ASSERT_TRUE(store.save().ok());
    const std::string again = read_file((dir / "mirava.toml").string());
    EXPECT_NE(again.find("quality = 50"), std::string::npos) << again;
    // The code is still in force in the store during this second save, and it must stay out of the
    // file again.
    EXPECT_EQ(again.find("pair_code"), std::string::npos) << again;
}

TEST_F(RunOnlySettings, ACodeTypedIntoTheFileStaysAsWritten) {
    // The added line falls into [providers.frame], so this file has a code of its own before the
    // edit.
    ConfigStore store = load(std::string(kFile) + "pair_code = \"654321\"\n");
    edit_setting(store, *registry, {"providers", "frame", "pair_code"}, TomlValue("123456"));
    auto config = store.current_config(*registry);
    ASSERT_TRUE(config.ok());
    // The edited code wins over the one from the file for this run, while the save below writes
    // back the file's own 654321.
    EXPECT_EQ(*config->providers.at("frame").settings.at("pair_code").as_string(), "123456");
    ASSERT_TRUE(store.save().ok());
    EXPECT_NE(read_file((dir / "mirava.toml").string()).find("pair_code = \"654321\""), std::string::npos);
}

}  // namespace
}  // namespace mv_runtime
