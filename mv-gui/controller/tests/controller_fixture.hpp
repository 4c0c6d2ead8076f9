#pragma once

// A controller over a real `mirava.toml` in a temporary folder, a scripted
// runtime and a clock that moves only when the test says so.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "mv_gui/controller.hpp"
#include "mirava_testing/support.hpp"
#include "mv_formats/toml_read.hpp"

namespace mv_gui::testing {

// Comments and layout that every save must keep.
inline constexpr std::string_view kCommentedConfig = R"(# mirava settings, written by hand
[providers.demo]
type = "demo"  # the synthetic face

[consumers.vrchat]
port = 9000  # VRChat's own port
rate_hz = 60.0

[adjustments.smile]
targets = ["JawOpen"]
multiplier = 1.5
)";

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-ctl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / "mirava.toml";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }

    void open(std::string_view text = kCommentedConfig, mv_runtime::RunOverrides overrides = {}) {
        write(text);
        auto store = mv_runtime::ConfigStore::load(path, std::move(overrides));
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        // A bad override leaves the runtime with nothing to run.
        auto config = store->current_config(runtime.registry());
        runtime.start_with(config.ok() ? std::move(*config) : mv_runtime::Config{});
        runtime.applies = 0;
        ctl.emplace(store.release_value(), [this] { return now; });
    }

    // Another program's write, with a modification time of its own so that
    // no file-system granularity can hide it.
    void write(std::string_view text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(++m_outside_writes));
    }

    std::string file() const { return mirava_testing::read_file(path); }

    // The file as values, as any TOML reader would see it.
    mv_formats::TomlTable file_as_values() const {
        auto values = mv_formats::parse_toml_value(file());
        EXPECT_TRUE(values.ok());
        return values.ok() ? values.release_value() : mv_formats::TomlTable{};
    }

    const mv_formats::TomlValue* current(const mv_runtime::KeyPath& key_path) const { return ctl->store().get(key_path); }

    void tick(std::chrono::milliseconds by = std::chrono::seconds(1)) {
        now += by;
        ctl->poll_file(runtime);
    }

    mirava_testing::LogCapture log{"warn"};
    std::filesystem::path dir;
    std::filesystem::path path;
    FakeRuntime runtime;
    SteadyTime now{std::chrono::hours(1)};
    std::optional<Controller> ctl;

private:
    int m_outside_writes = 0;
};

}  // namespace mv_gui::testing
