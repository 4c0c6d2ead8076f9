// The lip-model section of the headset runtime's `lip` setting: what it
// shows for each engine table, the SRanipal lookup's cache, and the panel's
// three actions run to their end (a real conversion of a synthetic install
// on the pool while frames keep being drawn, the folder dialog, "Use it").

#include <stdlib.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "form_fixture.hpp"
#include "mv_gui/lip_model_section.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/titles.hpp"
#include "support/tvm_fixture.hpp"

namespace mv_gui::testing {
namespace {

using namespace std::chrono_literals;

// Runs the lip-model section inside the whole form, with the search for an SRanipal install
// replaced through the shared sranipal_finder() so that what is installed on the PC does not
// matter. A test opens a config that differs in its `lip` line, reads the section's text, may
// press one of the panel's buttons, and checks the model path in the store and the file. Two tests
// put the real finder back and steer it with SRANIPAL_DIR. The finder and that variable belong to
// the whole process, so both are restored or cleared. The lookup is cached, so the surroundings
// must be ready before open(), or the cache reset afterwards.
constexpr std::string_view kLipSection = "lip-providers.frame.lip";

// The argument is the whole `lip` line and not just its value. An empty one leaves the key out.
std::string headset_config(std::string_view lip) {
    return fmt::format(R"([providers.frame]
type = "mvruntime"
{}
)",
                       lip);
}

// The finder answers from `install` (nothing when empty) and counts calls.
struct FakeFinder {
    // The old finder is copied in the initialiser, before the body replaces it, and the destructor
    // puts it back. The lambda holds `this`, so the object must stay where it is while it is
    // installed.
    FakeFinder() : saved(sranipal_finder()) {
        sranipal_finder().find_install = [this]() -> mv_base::Result<std::filesystem::path> {
            ++calls;
            if (install.empty()) return mv_base::Error::format("no SRanipal install found. Looked in: nowhere");
            return install;
        };
    }
    ~FakeFinder() { sranipal_finder() = saved; }
    SranipalFinder saved;
    std::filesystem::path install;
    int calls = 0;
};

class gui_form_lip : public FormFixture {
protected:
    std::string section() { return texts_of(kLipSection); }
    FakeFinder finder;
};

TEST(gui_form_lip_panel, StatesGoByPrecedence) {
    SranipalLookup both{std::filesystem::path("/opt/sr"), {}, std::filesystem::path("/m.onnx")};
    SranipalLookup install_only{std::filesystem::path("/opt/sr"), {}, std::nullopt};
    // The same lookup gives two states, depending only on the converting flag. A converted model
    // then wins over an install, so `both` is ConvertedPresent and `install_only` is InstallFound.
    EXPECT_EQ(panel_state(true, both), PanelState::Converting);
    EXPECT_EQ(panel_state(false, both), PanelState::ConvertedPresent);
    EXPECT_EQ(panel_state(false, install_only), PanelState::InstallFound);
    EXPECT_EQ(panel_state(false, SranipalLookup{}), PanelState::NotFound);
}

TEST_F(gui_form_lip, TheLookupIsReusedForFiveSecondsAndAClockGoingBackCountsAsNoTime) {
    open(headset_config(""));
    // Opening the form can already run a lookup, so the cache and the count are cleared to start
    // from a known state.
    r().lip_model.sranipal_lookup.reset();
    finder.calls = 0;
    const mv_ui::Instant t0 = std::chrono::seconds(500);
    sranipal_lookup(r().lip_model, r().controller, t0);
    EXPECT_EQ(finder.calls, 1);
    // Exactly five seconds still counts as fresh. The call at five seconds and one nanosecond
    // below is the first to search again.
    sranipal_lookup(r().lip_model, r().controller, t0 + 5s);
    EXPECT_EQ(finder.calls, 1);
    sranipal_lookup(r().lip_model, r().controller, t0 - 30s);
    EXPECT_EQ(finder.calls, 1);
    // Changed just before the entry expires, so the new path can only come from the second search.
    finder.install = dir / "found";
    sranipal_lookup(r().lip_model, r().controller, t0 + 5s + 1ns);
    EXPECT_EQ(finder.calls, 2);
    ASSERT_TRUE(r().lip_model.sranipal_lookup);
    EXPECT_EQ(r().lip_model.sranipal_lookup->install, dir / "found");
    EXPECT_EQ(r().lip_model.sranipal_lookup->looked_up_at, t0 + 5s + 1ns);
}

TEST_F(gui_form_lip, WhatTheSectionShowsForEachEngineTable) {
    std::filesystem::create_directories(dir / "folder");
    // The content is no real model. The section only needs a regular file at the path to say that
    // it is in place.
    std::ofstream(dir / "model.onnx") << "x";
    // Texts are joined with "|", so "Model|" looks for a text that ends there and not for the word
    // inside a sentence. A "|" in the middle checks that two texts follow each other. The folder
    // row shows that a directory does not count as a model file.
    struct Case {
        std::string lip;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string missing = (dir / "missing.onnx").string();
    const std::string folder = (dir / "folder").string();
    const std::string file = (dir / "model.onnx").string();
    const Case cases[] = {
        {"lip = { type = \"\" }", {"Lip engine"}, {"No engine", "in place", "Get the lip model", "Model|"}},
        {"lip = { type = \"nope\" }", {"No engine 'nope' in this build"}, {"Get the lip model", "Model|"}},
        {"lip = { type = \"babble\" }", {}, {"doesn't exist", "Get the lip model", "in place"}},
        {fmt::format("lip = {{ type = \"babble\", model = '{}' }}", missing),
         {"That model file doesn't exist. Check the path, or browse to the file."}, {"Get the lip model"}},
        {"lip = { type = \"sranipal_net\" }",
         {"Get the lip model", "SRanipal wasn't found on this PC.", "Choose SRanipal folder\u2026"},
         {"That model file doesn't exist|"}},
        {fmt::format("lip = {{ type = \"sranipal_net\", model = '{}' }}", folder),
         {"That model file doesn't exist|SRanipal wasn't found"}, {"in place"}},
        {fmt::format("lip = {{ type = \"sranipal_net\", model = '{}' }}", file), {"The model file is in place."},
         {"Get the lip model", "wasn't found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lip);
        // Drops the previous form so that the next case starts from its own config.
        root.reset();
        open(headset_config(c.lip));
        const std::string shown = section();
        // Without this, a section that was not drawn would satisfy each `absent` check.
        ASSERT_NE(shown, "<none>");
        for (const std::string& text : c.present) EXPECT_NE(shown.find(text), std::string::npos) << shown;
        for (const std::string& text : c.absent) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in " << shown;
    }
}

TEST_F(gui_form_lip, TheBorderTurnsRedOnceAModelPathIsSet) {
    open(headset_config("lip = { type = \"sranipal_net\" }"));
    auto panel = driver.find(path_of("sranipal-panel"));
    ASSERT_TRUE(panel);
    // Copied by value, because the form that owns this panel is dropped before the comparison.
    const mv_ui::Rgba neutral = panel->style->border_colors.top;
    root.reset();
    open(headset_config(fmt::format("lip = {{ type = \"sranipal_net\", model = '{}' }}", (dir / "gone.onnx").string())));
    panel = driver.find(path_of("sranipal-panel"));
    ASSERT_TRUE(panel);
    // The path is set but the file does not exist. The red channel is matched to the error colour,
    // and the alpha only has to differ from the neutral border.
    EXPECT_EQ(panel->style->border_colors.top.r, mv_ui::rgba(240, 86, 91, 0.4f).r);
    EXPECT_NE(panel->style->border_colors.top.a, neutral.a);
}

TEST_F(gui_form_lip, ConvertAndUseConvertsOnThePoolAndCanBeUndone) {
    const auto install = dir / "SRanipal";
    sranipal_testing::write_install(install, sranipal_testing::make_lip_fixture(3, 8));
    // The conversion looks for the install itself, as the panel's search does.
    sranipal_finder() = finder.saved;
    ::setenv("SRANIPAL_DIR", install.c_str(), 1);
    // Opened after SRANIPAL_DIR is set, because drawing the section looks for the install. The
    // variable stays set until the conversion ends, since that searches again.
    open(headset_config("lip = { type = \"sranipal_net\" }"));
    const std::string before = file();
    EXPECT_NE(section().find(fmt::format("SRanipal is installed at {}. mirava can convert its lip model",
                                         install.string())),
              std::string::npos)
        << section();

    ASSERT_TRUE(click_id("model-convert"));
    // Checked before another frame is drawn, so the click itself must set the flag.
    EXPECT_TRUE(r().lip_model.converting);
    driver.frame();
    EXPECT_NE(section().find("Converting\u2026"), std::string::npos) << section();
    // The count has to grow while the conversion runs, which shows that the form is still being
    // drawn and not blocked by the work.
    const int drawn = forms_drawn;
    ASSERT_TRUE(run_until([&] { return !r().lip_model.converting; }));
    ::unsetenv("SRANIPAL_DIR");
    EXPECT_GT(forms_drawn, drawn);
    EXPECT_FALSE(r().lip_model.model_message) << *r().lip_model.model_message;
    frames();

    const auto model = dir / "models" / "sranipal_lip.onnx";
    EXPECT_TRUE(std::filesystem::is_regular_file(model));
    const auto* written = value({"providers", "frame", "lip", "model"});
    ASSERT_TRUE(written && written->as_string());
    EXPECT_EQ(*written->as_string(), model.string());
    EXPECT_NE(file().find(model.string()), std::string::npos);
    EXPECT_EQ(status_text(), "Converted the SRanipal lip model");
    EXPECT_NE(section().find("The model file is in place."), std::string::npos) << section();

    // Undo removes the model setting and must bring the file text back exactly.
    update([](Root& view, auto& cx) { undo_action(view, cx); });
    frames();
    EXPECT_EQ(value({"providers", "frame", "lip", "model"}), nullptr);
    EXPECT_EQ(file(), before);
}

TEST_F(gui_form_lip, AnEmptyFolderShowsTheConverterFirstLineCapitalised) {
    std::filesystem::create_directories(dir / "empty");
    open(headset_config("lip = { type = \"sranipal_net\" }"));
    dialog->push(mv_ui::Picked{false, {dir / "empty"}});
    ASSERT_TRUE(click_id("model-folder"));
    ASSERT_TRUE(run_until([&] { return r().lip_model.model_message.has_value(); }));
    frames();
    const auto requests = dialog->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prompt, "Choose the SRanipal folder");
    EXPECT_TRUE(requests[0].folders);
    EXPECT_FALSE(requests[0].multiple);
    const std::string message = *r().lip_model.model_message;
    // Equal to its own capitalised form, so the message already starts with a capital. The next
    // check makes sure that only one line of the converter's error was kept.
    EXPECT_EQ(message, capitalize_first(message));
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_NE(section().find(message), std::string::npos) << section();
    EXPECT_EQ(value({"providers", "frame", "lip", "model"}), nullptr);

    // A cancelled dialog changes nothing.
    const std::string before = file();
    ASSERT_TRUE(click_id("model-folder"));
    // Counts the request from the first half too. The short run after it gives a conversion
    // started by mistake time to show.
    ASSERT_TRUE(run_until([&] { return dialog->requests().size() == 2; }));
    run_until([] { return false; }, 20);
    EXPECT_FALSE(r().lip_model.converting);
    EXPECT_EQ(file(), before);
}

TEST_F(gui_form_lip, UseItWritesTheConvertedModel) {
    open(headset_config("lip = { type = \"sranipal_net\" }"));
    const auto model = dir / "models" / "sranipal_lip.onnx";
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model) << "onnx";
    // The form was opened before the model file existed, and that lookup would be reused for five
    // seconds. Dropping it makes the next frames find the file. The fake finder has no install, so
    // a converted model is enough on its own.
    r().lip_model.sranipal_lookup.reset();
    frames();
    EXPECT_NE(section().find(fmt::format("A converted model is already on this PC, at {}.", model.string())),
              std::string::npos)
        << section();
    ASSERT_TRUE(click_id("model-use"));
    frames();
    const auto* written = value({"providers", "frame", "lip", "model"});
    ASSERT_TRUE(written && written->as_string());
    EXPECT_EQ(*written->as_string(), model.string());
    EXPECT_EQ(status_text(), "Chose the lip model");
    EXPECT_NE(section().find("The model file is in place."), std::string::npos);
}

TEST_F(gui_form_lip, TheRealFinderReadsSranipalDir) {
    const auto install = dir / "SRanipal";
    sranipal_testing::write_install(install, sranipal_testing::make_lip_fixture(1, 8));
    // Swapped back before open(), so the first draw already uses the real finder. The text is then
    // on the form, and the variable can be cleared before it is read.
    sranipal_finder() = finder.saved;
    ::setenv("SRANIPAL_DIR", install.c_str(), 1);
    open(headset_config("lip = { type = \"sranipal_net\" }"));
    ::unsetenv("SRANIPAL_DIR");
    EXPECT_NE(section().find(fmt::format("SRanipal is installed at {}.", install.string())), std::string::npos)
        << section();
}

}  // namespace
}  // namespace mv_gui::testing
