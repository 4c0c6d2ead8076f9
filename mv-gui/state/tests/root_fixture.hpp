#pragma once

// A root view over a real `mirava.toml` in a temporary folder and the
// scripted runtime of the controller's tests; typed text goes in through a
// real text state, as the field would leave it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui::testing {

inline constexpr std::string_view kRootConfig = R"([providers.demo]
type = "demo"

[providers.demo2]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000
rate_hz = 60.0

[adjustments.smile]
targets = ["JawOpen", "@jaw"]
)";

// The root view as the window holds it: an entity of the application,
// which listeners reach through weak handles.
class RootSlot {
public:
    template <class... Args>
    void emplace(mv_ui::App& app, Args&&... args) {
        m_view = app.new_view<Root>(std::forward<Args>(args)...);
    }
    void reset() { m_view.reset(); }
    Root* operator->() const { return &m_view->get(); }
    Root& operator*() const { return m_view->get(); }
    explicit operator bool() const { return m_view.has_value(); }
    mv_ui::WeakView<Root> weak() const { return m_view->downgrade(); }

private:
    std::optional<mv_ui::View<Root>> m_view;
};

class RootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-edits-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        root.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void open(std::string_view text = kRootConfig) {
        const auto path = dir / "mirava.toml";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto store = mv_runtime::ConfigStore::load(path, {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        auto fake = std::make_unique<FakeRuntime>();
        ASSERT_TRUE(fake->start_from(*store));
        runtime = fake.get();
        root.emplace(app, std::move(fake), store.release_value(), [this] { ++repaints; });
    }

    // The field under edit holds `typed`; then it is committed.
    void commit(TextEditTarget target, std::string_view typed) {
        auto state = app.new_view<mv_ui::TextState>();
        state->buffer.set_text(typed);
        root->text_edit = ActiveTextEdit{std::move(target), state->focus, state};
        repaints = 0;
        commit_text_edit(*root);
        EXPECT_FALSE(root->text_edit);
    }

    const mv_formats::TomlValue* current(const mv_runtime::KeyPath& key_path) const {
        return root->controller.store().get(key_path);
    }
    std::string status_text() const { return root->controller.status() ? root->controller.status()->text : ""; }
    bool status_error() const { return root->controller.status() && root->controller.status()->error; }

    mv_ui::App app;
    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    RootSlot root;
    int repaints = 0;
};

inline TextEditTarget setting(mv_runtime::KeyPath key_path, std::string label, mv_core::SettingKind kind) {
    return {TextEditTarget::Setting{std::move(key_path), std::move(label), std::move(kind)}};
}

}  // namespace mv_gui::testing
