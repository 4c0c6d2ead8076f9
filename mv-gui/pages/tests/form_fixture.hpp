/*
 * Runs the settings form from file to screen and back. open() writes the configuration, loads it
 * into a store, builds the root view over a runtime and hands the driver a callback that redraws
 * the form chosen by the shown member. Tests then inject input through the driver and read the
 * outcome from the file, the store, the status or the element tree. Clocks move only when a test
 * changes ui_now or steady_now. Call open() before any helper that touches the root view, and set
 * dialog_override before open().
 */
#pragma once

// A root view over a real `mirava.toml` in a temporary folder, the fake
// runtime with the program's registry (and the headset runtime kind), the
// executors on a real pool and the headless driver at the window's size. The
// frame draws the settings form of one instance or fixed section, chosen by
// `shown`, in an 860 px column like a page's.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../../mv-ui/tests/support/ui_test_support.hpp"
#include "../../controller/tests/fake_runtime.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/setting_fields.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/executor.hpp"
#include "mv_ui/picker.hpp"
#include "mv_ui/text_input.hpp"
#include "mirava_testing/support.hpp"
#include "page_support.hpp"

namespace mv_gui::testing {

inline constexpr std::string_view kFormConfig = R"(# the form's fixture
[fusion]
eye = "auto"

[providers.frame]
type = "mvruntime"

[providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000  # where VRChat listens
rate_hz = 60.0
)";

using mirava_testing::read_file;

// Which form the frame draws: an instance ("providers", name) or a fixed
// section ("fusion", "engines").
struct ShownForm {
    // One part names a fixed section and two parts name an instance. It is read on every frame, so
    // a test can switch forms by changing it and drawing again.
    mv_runtime::KeyPath key_path = {"providers", "frame"};
};

class FormFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, which is why the path is held in a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-form-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // The order matters: the executors stop first so that no task runs against a view being
    // destroyed, then the root view goes, and only then the real runtime its control was made for.
    // The folder is removed last, and a failure to remove it is ignored.
    void TearDown() override {
        pool.shutdown();
        ui.shutdown();
        root.reset();
        if (live) std::move(*live).stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // With `real`, the modules of the file run in a real runtime.
    void open(std::string_view text = kFormConfig, std::vector<std::string> overrides = {}, bool real = false) {
        const auto path = dir / "mirava.toml";
        // The stream is a temporary, closed at the end of this statement, so the load below reads
        // the complete text.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto store = mv_runtime::ConfigStore::load(path, mv_runtime::RunOverrides{std::move(overrides), false});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        std::unique_ptr<RuntimeControl> control;
        // A fatal failure inside a helper returns only from that helper; the wrapper makes open()
        // stop too instead of going on without a control.
        ASSERT_NO_FATAL_FAILURE(make_runtime_control(*store, real, live, runtime, control));
        root = app.new_view<Root>(std::move(control), store.release_value(), [this] { ++repaints; });
        // The controller is rebuilt around the same store so that it takes its time from
        // steady_now, which the test moves by hand.
        r().controller = Controller(std::move(r().controller.store()), [this] { return steady_now; });
        // Must be in place before the first frame, since widgets look up the focus dispatcher here
        // while they are drawn.
        app.set_global(WindowServices{&ui, &pool, &driver.dispatcher(), {}});
        app.set_global(WindowDialog{dialog_override ? dialog_override : dialog});
        ASSERT_NO_FATAL_FAILURE(install_test_keys(app, driver.dispatcher()));
        // Weak, so the callback held by the driver does not keep the view alive after TearDown
        // resets root.
        const mv_ui::WeakView<Root> weak = root->downgrade();
        driver.set_root([this, weak](mv_ui::FrameContext& cx) -> mv_ui::Element& { return render(cx, weak); });
        driver.frame();
    }

    mv_ui::Element& render(mv_ui::FrameContext& cx, const mv_ui::WeakView<Root>& weak) {
        Root& view = r();
        view.frame_number = cx.frame_number();
        // Has to run before the form is drawn: a newly focused text box overwrites the record of
        // the edit that lost focus.
        commit_unfocused_text_edit(view, &driver.dispatcher(), cx.frame_number());
        auto& e = mv_ui::div().id("root").key_context("Mirava").track_focus(view.focus).flex_col().w_full().h_full();
        on_root_actions(e, weak);
        if (!view.runtime) return e;
        const EffectiveConfig& effective = view.controller.effective_config(*view.runtime);
        const mv_runtime::Config* config = std::get_if<mv_runtime::Config>(&effective);
        if (!config) return e;
        const mv_core::ModuleRegistry& registry = view.runtime->registry();
        const mv_runtime::KeyPath& key_path = shown.key_path;
        const mv_core::ModuleDescriptor* descriptor = nullptr;
        const mv_formats::TomlTable* settings = nullptr;
        static const mv_formats::TomlTable empty;
        // Any single part other than "fusion" shows the engines table, and any first part other
        // than "providers" is looked up among the consumers. An instance that is not in the
        // configuration leaves descriptor null, and the frame is then just the bare root.
        if (key_path.size() == 1) {
            descriptor = registry.descriptor(mv_core::SectionKind::Section, key_path[0]);
            settings = key_path[0] == "fusion" ? &config->fusion_table : &config->engines;
        } else {
            const auto& instances = key_path[0] == "providers" ? config->providers : config->consumers;
            if (auto found = instances.find(key_path[1]); found != instances.end()) {
                descriptor = registry.descriptor(found->second.section, found->second.type);
                settings = &found->second.settings;
            }
        }
        if (!descriptor) return e;
        FormContext form{view, weak, cx, registry, *config};
        // Counts only frames that got as far as a form, so a test can tell a redrawn form from a
        // bare root.
        ++forms_drawn;
        return e.child(mv_ui::div().id("page").flex_col().w(mv_ui::px(width)).p(mv_ui::px(24)).child(
            render_advanced_settings(form, *descriptor, settings ? *settings : empty, key_path)));
    }

    Root& r() { return root->get(); }
    std::string file() { return read_file(dir / "mirava.toml"); }
    std::string status_text() { return r().controller.status() ? r().controller.status()->text : ""; }
    const mv_formats::TomlValue* value(const mv_runtime::KeyPath& key_path) { return r().controller.store().get(key_path); }
    bool has(std::string_view path) { return driver.find(path).has_value(); }
    void frames() {
        driver.frame();
        driver.run_until_idle();
    }
    void type(std::string_view text) { driver.inject(mv_ui::TextInput{std::string(text)}); }

    // Every text under the element at `path`, in tree order, joined by "|".
    std::string texts_under(std::string_view path) {
        auto found = driver.find(path);
        if (!found) return "<none>";
        std::string out;
        mv_ui::testing::collect_texts(*found->element, out);
        return out;
    }
    // The ids of the direct children that have one, joined by " ".
    std::string child_ids(std::string_view path) {
        auto found = driver.find(path);
        if (!found) return "<none>";
        std::string out;
        // Children without a name are skipped and not searched, so named elements inside an
        // unnamed wrapper do not show up.
        for (const mv_ui::Element* c = found->element->first_child(); c; c = c->next_sibling()) {
            if (c->element_id().name.empty()) continue;
            if (!out.empty()) out += ' ';
            out += c->element_id().name;
        }
        return out;
    }

    // The id path of the first element whose own id is `id`, or "<none>".
    std::string path_of(std::string_view id) {
        std::string out;
        if (driver.root() && search(*driver.root(), id, "", out)) return out;
        return "<none>";
    }
    bool click_id(std::string_view id) { return driver.click(path_of(id)); }
    std::string texts_of(std::string_view id) { return texts_under(path_of(id)); }

    // Runs UI tasks, drawing a frame each time, until `done` or `limit`
    // rounds of at most 10 ms.
    template <class Pred>
    bool run_until(Pred done, int limit = 1000) {
        // The condition is tested before the first wait, so one that already holds costs no time
        // or frame. The default limit bounds the waiting to 1000 * 10 ms, about ten seconds. The
        // condition is evaluated once more for the result, so it should have no side effects.
        for (int i = 0; i < limit && !done(); ++i) {
            waker->wait(std::chrono::milliseconds(10));
            ui.run_pending();
            driver.frame();
        }
        return done();
    }

    template <class F>
    void update(F fn) {
        app.update(*root, [&](Root& view, mv_ui::Context<Root>& cx) { fn(view, cx); });
    }

    // Members are built in this order and destroyed in reverse: ui needs waker and ui_now, driver
    // needs app, and root, declared later, goes before both.
    std::shared_ptr<mv_ui::CondvarWaker> waker = std::make_shared<mv_ui::CondvarWaker>();
    mv_ui::Instant ui_now{std::chrono::seconds(100)};
    mv_ui::UiExecutor ui{waker, [this] { return ui_now; }};
    mv_ui::BackgroundExecutor pool{1, "form-test"};
    mv_ui::App app;
    mv_ui::HeadlessDriver driver{app, {1240, 840}};
    std::shared_ptr<mv_ui::ScriptedDialog> dialog = std::make_shared<mv_ui::ScriptedDialog>();
    std::shared_ptr<mv_ui::OpenDialog> dialog_override;  // in place of the scripted one
    std::filesystem::path dir;
    FakeRuntime* runtime = nullptr;
    std::optional<mv_runtime::Runtime> live;
    // Empty until open() fills it; r() dereferences it without a check.
    std::optional<mv_ui::View<Root>> root;
    ShownForm shown;
    float width = 860;
    int repaints = 0;
    int forms_drawn = 0;
    SteadyTime steady_now{std::chrono::hours(1)};

private:
    // Depth first, so a parent is found before its children and an earlier sibling before a later
    // one. Unnamed elements add nothing to the path: "page" in an unnamed box under "root" is
    // "root/page". An element with an index is never the match itself, but its name still becomes
    // part of the paths below it.
    static bool search(const mv_ui::Element& e, std::string_view id, const std::string& above, std::string& out) {
        std::string here = above;
        const mv_ui::ElementId& own = e.element_id();
        if (!own.name.empty()) {
            here = above.empty() ? std::string(own.name) : above + "/" + std::string(own.name);
            if (own.name == id && !own.index) {
                out = here;
                return true;
            }
        }
        for (const mv_ui::Element* c = e.first_child(); c; c = c->next_sibling())
            if (search(*c, id, here, out)) return true;
        return false;
    }
};

}  // namespace mv_gui::testing
