/*
 * Draws a small settings page from a temporary configuration file, so tests can type, click and
 * then compare the file, the store and the shown text. `open` loads the file, makes the runtime,
 * hands both to the root view, and then gives the root a controller on the test's clock. The
 * driver follows, then the services and keys that need its dispatcher, and last one frame. Each
 * later frame runs `render`, which settles an unfocused edit before it reads values from the
 * store. The helpers at the end read the last drawn tree or the live store, so most checks need a
 * frame after an input.
 */
#pragma once

// A root view over a real `mirava.toml` in a temporary folder and the
// scripted runtime of the controller's tests, drawn by the headless driver
// with the window's keys: a number field for consumers.vrchat.port with the
// refusal line under it, a text field for consumers.vrchat.address and the
// rate's steppers. `show_fields` = false stands for another page.

#include <stdlib.h>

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
#include "mv_gui/shell_handlers.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/text_field.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/error.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"
#include "mirava_testing/support.hpp"
#include "page_support.hpp"

namespace mv_gui::testing {

// The address is left out, so its field starts with an empty value and the "Not set" text, while
// the port and the rate have values to show.
inline constexpr std::string_view kFieldsConfig = R"(# the window's fixture
[providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
port = 9000  # where VRChat listens
rate_hz = 60.0
)";

using mirava_testing::read_file;

inline const mv_runtime::KeyPath kPortKey = {"consumers", "vrchat", "port"};
inline const mv_runtime::KeyPath kAddressKey = {"consumers", "vrchat", "address"};
inline const mv_runtime::KeyPath kRateKey = {"consumers", "vrchat", "rate_hz"};

// Members are destroyed in reverse order: the driver goes before the view, the view before the
// live runtime, and the app last of all. Keep that order when adding members, since the driver is
// built on the app and the root's control may be built on `live`.
class PagesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirava-pages-XXXXXX").string();
        // mkdtemp replaces the X's inside `pattern` itself, so the folder's name is known only
        // after the call, and `dir` is set from it then.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // With a real runtime the root's control is built on `*live`, so the root is let go before
        // that runtime stops.
        root.reset();
        if (live) std::move(*live).stop();
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // teardown.
        std::filesystem::remove_all(dir, ec);
    }

    // With `real`, the modules of the file run in a real runtime.
    void open(std::string_view text = kFieldsConfig, bool real = false) {
        const auto path = dir / "mirava.toml";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto store = mv_runtime::ConfigStore::load(path, {});
        ASSERT_TRUE(store.ok()) << mv_base::format_error_chain(store.error());
        std::unique_ptr<RuntimeControl> control;
        // A fatal assertion inside the helper returns only from the helper; this wrapper makes
        // `open` stop too instead of going on with a null control.
        ASSERT_NO_FATAL_FAILURE(make_runtime_control(*store, real, live, runtime, control));
        root = app.new_view<Root>(std::move(control), store.release_value(), [this] { ++repaints; });
        // The file watch looks once a second: on a clock the tests move.
        auto watched = mv_runtime::ConfigStore::load(path, {});
        ASSERT_TRUE(watched.ok());
        root->get().controller = Controller(watched.release_value(), [this] { return steady_now; });
        driver.emplace(app, mv_ui::Size{640, 400});
        app.set_global(WindowServices{nullptr, nullptr, &driver->dispatcher(), {}});
        ASSERT_NO_FATAL_FAILURE(install_test_keys(app, driver->dispatcher()));
        const mv_ui::WeakView<Root> weak = root->downgrade();
        driver->set_root([this, weak](mv_ui::FrameContext& cx) -> mv_ui::Element& { return render(cx, weak); });
        driver->frame();
    }

    mv_ui::Element& render(mv_ui::FrameContext& cx, const mv_ui::WeakView<Root>& weak) {
        Root& r = root->get();
        r.frame_number = cx.frame_number();
        // This runs before the fields are built, so a value it commits is already in the store
        // when `shown` reads it for the same frame.
        commit_unfocused_text_edit(r, &driver->dispatcher(), cx.frame_number());
        auto& e = mv_ui::div().id("root").key_context("Mirava").track_focus(r.focus).flex_col().w_full().h_full();
        on_root_actions(e, weak);
        if (!show_fields) return e;
        auto shown = [&](const mv_runtime::KeyPath& key) -> std::string {
            const auto value = current_setting_value(r, key);
            if (!value) return {};
            if (const auto* n = value->as_integer()) return std::to_string(*n);
            if (const auto* s = value->as_string()) return *s;
            return {};
        };
        // The steppers are handed finished values, 59.0 and 61.0 around the file's 60.0, not
        // differences. A test that wants a second step has to set `step_down` or `step_up` itself.
        std::vector<mv_ui::AnyElement> steppers = {
            number_stepper(r, weak, "dec-consumers.vrchat.rate_hz", kMinusGlyph, kRateKey, "rate",
                           mv_formats::TomlValue(step_down)),
            number_stepper(r, weak, "inc-consumers.vrchat.rate_hz", kPlusGlyph, kRateKey, "rate",
                           mv_formats::TomlValue(step_up)),
        };
        e.child(mv_ui::div().id("row-port").flex_row().w(mv_ui::px(300)).child(text_input(
                    r, "consumers.vrchat.port", shown(kPortKey), "", port_target(), TextLook::Number, {}, cx, weak)))
            .child(mv_ui::div().id("row-address").flex_row().w(mv_ui::px(300)).child(text_input(
                    r, "consumers.vrchat.address", shown(kAddressKey), "Not set",
                    {TextEditTarget::Setting{kAddressKey, "Address", mv_core::SettingKind::Text{}}}, TextLook::Plain,
                    {}, cx, weak)))
            .child(mv_ui::div().id("row-rate").flex_row().w(mv_ui::px(300)).children(steppers));
        // Only a refusal that belongs to the port is drawn; one for another key stays in
        // `pending_text` without a line here.
        if (r.pending_text && r.pending_text->key == "consumers.vrchat.port")
            e.child(mv_ui::div().id("pending").child(r.pending_text->message));
        return e;
    }

    static EditTarget port_target() {
        return {TextEditTarget::Setting{kPortKey, "Port", mv_core::SettingKind::Integer{1, 65535}}};
    }

    Root& r() { return root->get(); }
    mv_ui::HeadlessDriver& d() { return *driver; }
    std::string file() { return read_file(dir / "mirava.toml"); }
    std::string status_text() { return r().controller.status() ? r().controller.status()->text : ""; }
    const mv_formats::TomlValue* value(const mv_runtime::KeyPath& key_path) { return r().controller.store().get(key_path); }
    std::string pending_shown() {
        auto found = d().find("root/pending");
        if (!found) return {};
        std::string out;
        for (const mv_ui::Element* c = found->element->first_child(); c; c = c->next_sibling())
            out += std::string(c->text());
        return out;
    }
    void type(std::string_view text) { d().inject(mv_ui::TextInput{std::string(text)}); }
    // The text the field shows now.
    std::string field_text(std::string_view id) {
        // The buffer is looked up under "tf:" plus the field's id, so this gives the text being
        // typed even when it is not committed. Before any text state exists the answer is empty.
        auto* states = app.global<mv_ui::TextStateStore>();
        if (!states) return {};
        return states->use(app, std::string("tf:") + std::string(id), "", d().frame_number())->buffer.text();
    }

    mv_ui::App app;
    std::filesystem::path dir;
    // Borrowed from the control the root owns; it stays null when `open` is asked for a real
    // runtime.
    FakeRuntime* runtime = nullptr;
    std::optional<mv_runtime::Runtime> live;
    std::optional<mv_ui::View<Root>> root;
    std::optional<mv_ui::HeadlessDriver> driver;
    int repaints = 0;
    SteadyTime steady_now{std::chrono::hours(1)};
    bool show_fields = true;
    double step_down = 59.0, step_up = 61.0;
};

}  // namespace mv_gui::testing
