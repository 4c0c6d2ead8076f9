// The setting fields: number display and neighbours, the dropdown rows, and
// each control's write through the real store (switch, steppers, Clear,
// Browse… with a scripted dialog, the pairing code that is sent and never
// stored).

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "form_fixture.hpp"
#include "mv_gui/setting_fields.hpp"

namespace mv_gui::testing {

using namespace mv_runtime;
namespace {

using mv_core::SettingKind;
using mv_formats::TomlValue;

// Tests the settings form at two levels. The plain tests call the number and dropdown helpers
// directly with rows of input and expected output, without opening a form. The fixture tests open
// a form on a config text, find controls by ids built from the dotted key path, and click or type
// as a user would. They then compare several views of the result: the stored value, the file text,
// the status line and the undo entries. frames() runs between steps so that the next lookup sees
// the redrawn form, and a stored value is checked for null before it is read.
TEST(gui_form_numbers, IntegerShownValueSteppersAndNeighbours) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    // Each row gives the range, the stored value and what the form should make of it. Neighbours
    // stop at the range ends: 10 in 0..10 gives 9 and 10. A value that is not an integer, such as
    // 2.5 or the text "7", is shown as the minimum, so 3..10 gives 3, 3 and 4. The rows at the
    // int64_t limits need the end check to come before the addition or subtraction, which would
    // otherwise overflow.
    const struct {
        SettingKind::Integer kind;
        TomlValue value;
        int64_t shown, lower, upper;
        // Depends on the range and not on the value: 0..1000 has steppers and 1..65535 has none.
        // For lo..hi the width itself does not fit in int64_t, so a plain max - min would overflow
        // there.
        bool steppers;
    } cases[] = {
        {{1, 65535}, TomlValue(9000), 9000, 8999, 9001, false},
        {{0, 1000}, TomlValue(5), 5, 4, 6, true},
        {{0, 10}, TomlValue(10), 10, 9, 10, true},
        {{0, 10}, TomlValue(0), 0, 0, 1, true},
        {{3, 10}, TomlValue(2.5), 3, 3, 4, true},
        {{3, 10}, TomlValue("7"), 3, 3, 4, true},
        {{lo, hi}, TomlValue(lo), lo, lo, lo + 1, false},
        {{hi - 2, hi}, TomlValue(hi), hi, hi - 1, hi, true},
        {{lo, lo + 5}, TomlValue(lo), lo, lo, lo + 1, true},
    };
    for (const auto& c : cases) {
        const IntegerNeighbours n = integer_neighbours(c.kind, c.value);
        SCOPED_TRACE(fmt::format("{}..{} shown {}", c.kind.min, c.kind.max, c.shown));
        EXPECT_EQ(n.shown, c.shown);
        EXPECT_EQ(n.lower, c.lower);
        EXPECT_EQ(n.upper, c.upper);
        EXPECT_EQ(n.steppers, c.steppers);
    }
}

TEST(gui_form_numbers, FloatDecimalsTextAndNeighboursAreExactMultiples) {
    // The decimals follow the step: 0.25 needs two, while 1 and 10 need none. A third has no
    // finite decimal form and gets one. Zero and NaN are not usable steps and give 0.
    EXPECT_EQ(float_decimals(1), 0);
    EXPECT_EQ(float_decimals(0.5), 1);
    EXPECT_EQ(float_decimals(0.1), 1);
    EXPECT_EQ(float_decimals(0.05), 2);
    EXPECT_EQ(float_decimals(0.01), 2);
    EXPECT_EQ(float_decimals(0.25), 2);
    EXPECT_EQ(float_decimals(10), 0);
    EXPECT_EQ(float_decimals(1.0 / 3.0), 1);
    EXPECT_EQ(float_decimals(0), 0);
    EXPECT_EQ(float_decimals(std::nan("")), 0);

    const struct {
        // The three numbers are minimum, maximum and step. Neighbours are counted from the nearest
        // multiple of the step and not from the raw value: 0.333 with step 0.1 shows "0.3" and
        // moves to 0.2 or 0.4, not to 0.233 or 0.433. Text such as "x" falls back to the minimum.
        // NaN is shown as "nan", and both neighbours are then the minimum, so a step leads back
        // into the range.
        SettingKind::Float kind;
        TomlValue value;
        const char* text;
        double lower, upper;
    } cases[] = {
        {{0, 1, 0.01}, TomlValue(0.5), "0.50", 0.49, 0.51},
        {{0, 1, 0.1}, TomlValue(0.333), "0.3", 0.2, 0.4},
        {{0, 10, 0.5}, TomlValue(1), "1.0", 0.5, 1.5},
        {{0, 1, 0.1}, TomlValue(0.2), "0.2", 0.1, 0.3},
        {{0, 1, 0.1}, TomlValue(0.7), "0.7", 0.6, 0.8},
        {{0, 1, 0.1}, TomlValue(1.0), "1.0", 0.9, 1.0},
        {{0, 1, 0.1}, TomlValue(0.0), "0.0", 0.0, 0.1},
        {{1, 240, 1}, TomlValue(60.0), "60", 59, 61},
        {{0, 2, 0.25}, TomlValue(0.5), "0.50", 0.25, 0.75},
        {{0.5, 2, 0.1}, TomlValue("x"), "0.5", 0.5, 0.6},
        {{0, 1, 0.1}, TomlValue(std::nan("")), "nan", 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const FloatNeighbours n = float_neighbours(c.kind, c.value);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(n.text, c.text);
        // Exactly the double that reads back from the short decimal: no
        // 0.30000000000000004 reaches the file.
        EXPECT_EQ(n.lower, c.lower);
        // The comparison is exact on purpose. For 0.2 with step 0.1 a plain addition gives
        // 0.30000000000000004, which differs from the literal 0.3 and would fail here.
        EXPECT_EQ(n.upper, c.upper);
    }
}

TEST(gui_form_numbers, ChoiceRowsPatternsAndTitles) {
    // The empty string is an ordinary option here with its own label, so it must not be treated as
    // a missing value.
    const SettingKind::Choice kind{{{"", "The default"}, {"cpu", "CPU"}, {"gpu", "GPU"}}};
    EXPECT_EQ(choice_shown_text(kind, "gpu"), "GPU");
    EXPECT_EQ(choice_shown_text(kind, ""), "The default");
    EXPECT_EQ(choice_shown_text(kind, "tpu"), "tpu");
    // A stored value outside the options adds no row and selects none. The closed dropdown still
    // shows it as its raw text.
    const auto rows = choice_rows(kind, "tpu");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].current || rows[1].current || rows[2].current);
    EXPECT_TRUE(choice_rows(kind, "cpu")[1].current);

    EXPECT_EQ(extension_patterns({"onnx"}), "*.onnx");
    EXPECT_EQ(extension_patterns({"onnx", "bin"}), "*.onnx *.bin");
    EXPECT_EQ(extension_patterns({}), "");
    // A trailing "from" is dropped before "source" is added, and repeated ones go too, so "Lips
    // from from" becomes "Lips source".
    EXPECT_EQ(provider_dropdown_title("Eye tracking from"), "Eye tracking source");
    EXPECT_EQ(provider_dropdown_title("Lips from from"), "Lips source");
    EXPECT_EQ(provider_dropdown_title("Owner"), "Owner source");
}

class gui_form_fields : public FormFixture {
protected:
    std::string row_texts(const KeyPath& key) {
        std::string dotted;
        for (const auto& piece : key) dotted += (dotted.empty() ? "" : ".") + piece;
        return texts_of("row-" + dotted);
    }
    // Builds the rows from the effective config held by the controller, the one the form works
    // with, and not from the file text.
    std::vector<MenuChoice> rows_for(std::string_view capability, TomlValue value) {
        const Config* config = std::get_if<Config>(&r().controller.effective_config(*r().runtime));
        EXPECT_TRUE(config);
        return provider_instance_rows(r().runtime->registry(), *config, capability, value);
    }
};

// Flattens the rows into one string so that order, labels, hints and selection can be compared at
// once. A selected row reads "*value=label(hint) ", with a blank after each row, including the
// last.
std::string describe(const std::vector<MenuChoice>& rows) {
    std::string out;
    for (const MenuChoice& row : rows)
        out += fmt::format("{}{}={}({}) ", row.current ? "*" : "", row.value, row.label, row.hint);
    return out;
}

TEST_F(gui_form_fields, ProviderRowsListInstancesThatCanFeedTheCapability) {
    open(R"([providers.demo]
type = "demo"

[providers.other]
type = "demo"
enabled = false

[providers.frame]
type = "mvruntime"
)");
    // The two fixed rows come before the instances. The instance demo, whose name equals its type,
    // is labelled "Demo" with an empty hint, while frame keeps its own name as label and has its
    // type described in the hint.
    EXPECT_EQ(describe(rows_for("eye", TomlValue("auto"))),
              "*auto=Automatic(The best enabled one) none=None(Don't use it from any provider) "
              "demo=Demo() frame=frame(Steam Frame (mvruntime)) ");
    // A disabled instance is not listed: the stored name gets its own row.
    EXPECT_EQ(describe(rows_for("eye", TomlValue("other"))).find("*other=other(not configured)") != std::string::npos,
              true)
        << describe(rows_for("eye", TomlValue("other")));
    // No filter lists every instance; a number counts as auto.
    const std::string unfiltered = describe(rows_for("", TomlValue(int64_t{3})));
    EXPECT_NE(unfiltered.find("*auto="), std::string::npos) << unfiltered;
    EXPECT_NE(unfiltered.find("other=other"), std::string::npos) << unfiltered;
    // An absent value comes as empty text: an empty selected row.
    EXPECT_NE(describe(rows_for("eye", TomlValue(""))).find("*=(not configured)"), std::string::npos);
}

// A stepper clicked while its box holds typed text: the step is the one
// change; the typed text is given up, not committed after it.
TEST_F(gui_form_fields, AStepperOnABoxBeingTypedIntoWritesOnlyTheStep) {
    open();
    shown.key_path = {"consumers", "vrchat"};
    frames();
    ASSERT_TRUE(click_id("tfw:consumers.vrchat.rate_hz"));
    frames();
    // Selects the old text so that "30" replaces it and is not added to it.
    driver.press_key("ctrl-a");
    type("30");
    frames();
    // Makes sure the edit is still open when "+" is clicked. Without this the test could pass on a
    // box that had already committed.
    ASSERT_TRUE(r().text_edit);
    ASSERT_TRUE(click_id("inc-consumers.vrchat.rate_hz"));
    frames();
    driver.dispatcher().focus(r().focus);  // focus moves on: nothing typed is left to commit
    frames();
    ASSERT_TRUE(value({"consumers", "vrchat", "rate_hz"}));
    // The result tells the outcomes apart: 61 is one step from the 60 in force, 31 would be a step
    // from the typed text, and 30 would be the typed text committed.
    EXPECT_EQ(*value({"consumers", "vrchat", "rate_hz"})->as_float(), 61.0);
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_NE(file().find("rate_hz = 61"), std::string::npos) << file();
}

TEST_F(gui_form_fields, SwitchStepperAndClearWriteThroughTheStore) {
    open();
    shown.key_path = {"consumers", "vrchat"};
    frames();
    // A float stepper writes the neighbour, once.
    ASSERT_TRUE(click_id("inc-consumers.vrchat.rate_hz"));
    frames();
    ASSERT_TRUE(value({"consumers", "vrchat", "rate_hz"}));
    EXPECT_EQ(*value({"consumers", "vrchat", "rate_hz"})->as_float(), 61.0);
    EXPECT_EQ(status_text(), "Changed max send rate (Hz)");
    EXPECT_NE(file().find("rate_hz = 61"), std::string::npos) << file();

    shown.key_path = {"providers", "frame"};
    frames();
    // The form shows the kind's default while the file has no value.
    const Config* config = std::get_if<Config>(&r().controller.effective_config(*r().runtime));
    ASSERT_TRUE(config);
    // The switch's starting state is read from the effective config and not written into the test,
    // so the checks below hold whichever way the default goes.
    const auto* shown_eyes = mv_formats::toml_table_get(config->providers.at("frame").settings, "eyes");
    ASSERT_TRUE(shown_eyes && shown_eyes->as_bool());
    const bool eyes = *shown_eyes->as_bool();
    ASSERT_TRUE(click_id("sw-providers.frame.eyes"));
    frames();
    ASSERT_TRUE(value({"providers", "frame", "eyes"}));
    EXPECT_EQ(*value({"providers", "frame", "eyes"})->as_bool(), !eyes);
    EXPECT_EQ(status_text(), eyes ? "Turned eyes off" : "Turned eyes on");
    // The press on "+" gave the rate's box no focus, so leaving that page
    // committed nothing over the stepped value.
    EXPECT_EQ(*value({"consumers", "vrchat", "rate_hz"})->as_float(), 61.0);
    // One entry for the stepper and one for the switch. A third would mean that changing the page
    // had written something.
    EXPECT_EQ(r().controller.undo_entries().size(), 2u);
}

TEST_F(gui_form_fields, BrowseWritesTheChosenPathWholeAndACancelWritesNothing) {
    open(R"([providers.frame]
type = "mvruntime"
lip = { type = "babble" }
)");
    const std::string browse = "browse-providers.frame.lip.model";
    const std::filesystem::path chosen = dir / "my models" / "lip model.onnx";
    // The answer is queued before the click that asks for it. It holds two paths although one file
    // is wanted, and the first is the one written, blanks included.
    dialog->push(mv_ui::Picked{false, {chosen, dir / "second.onnx"}});
    ASSERT_TRUE(click_id(browse)) << path_of(browse);
    // The answer does not arrive within the click, so the test keeps running the form until the
    // value appears.
    ASSERT_TRUE(run_until([&] { return value({"providers", "frame", "lip", "model"}) != nullptr; }));
    EXPECT_EQ(*value({"providers", "frame", "lip", "model"})->as_string(), chosen.string());
    EXPECT_EQ(status_text(), "Changed model");
    const auto requests = dialog->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prompt, "Choose Model");
    EXPECT_FALSE(requests[0].folders);
    EXPECT_FALSE(requests[0].multiple);

    const std::string before = file();
    const size_t undo = r().controller.undo_entries().size();
    // Three answers that must leave the file alone: a cancel, a dialog error and a path with the
    // byte 0xff, which cannot occur in UTF-8.
    dialog->push(mv_ui::Picked::cancel());
    dialog->push(mv_base::Error::format("the portal went away"));
    dialog->push(mv_ui::Picked{false, {std::filesystem::path("/tmp/bad\xff.onnx")}});
    for (int i = 0; i < 3; ++i) {
        frames();
        ASSERT_TRUE(click_id(browse));
        // One request was already made above, so the rounds wait for totals of 2, 3 and 4.
        ASSERT_TRUE(run_until([&] { return dialog->requests().size() == size_t(2 + i); }));
        // The condition is never true, so this runs to its limit and gives a wrong late write time
        // to show up.
        run_until([] { return false; }, 5);
    }
    EXPECT_EQ(file(), before);
    EXPECT_EQ(r().controller.undo_entries().size(), undo);
    // The path that is not UTF-8 is named, shown lossily, as an error.
    ASSERT_TRUE(r().controller.status());
    EXPECT_TRUE(r().controller.status()->error);
    EXPECT_NE(status_text().find("/tmp/bad\xEF\xBF\xBD.onnx"), std::string::npos) << status_text();
}

TEST_F(gui_form_fields, AFakeZenityFirstOnThePathAnswersBrowse) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    {
        // The script reads its output and exit code from two files, so the second half of the test
        // can change the answer without touching the script. The inner block closes the stream
        // before the script is run, because Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream script(bin / "zenity");
        script << "#!/bin/sh\ncat '" << (dir / "answer").string() << "'\nexit $(cat '" << (dir / "code").string()
               << "')\n";
    }
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    const std::filesystem::path chosen = dir / "with blank" / "my model.onnx";
    // The line ends in a newline, as zenity's own output does, and the stored path must come back
    // without it.
    std::ofstream(dir / "answer") << chosen.string() << "\n";
    std::ofstream(dir / "code") << "0";
    // Kept so that PATH can be restored. The fake's directory is put in front and the rest stays,
    // because the script still needs cat.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    dialog_override = std::make_shared<mv_ui::ZenityDialog>();

    open(R"([providers.frame]
type = "mvruntime"
lip = { type = "babble" }
)");
    ASSERT_TRUE(click_id("browse-providers.frame.lip.model"));
    const bool written = run_until([&] { return value({"providers", "frame", "lip", "model"}) != nullptr; });
    ASSERT_TRUE(written) << status_text();
    EXPECT_EQ(*value({"providers", "frame", "lip", "model"})->as_string(), chosen.string());

    // Exit 1 is zenity's cancel: nothing is written.
    std::ofstream(dir / "answer", std::ios::trunc) << (dir / "other.onnx").string() << "\n";
    std::ofstream(dir / "code", std::ios::trunc) << "1";
    // The answer file now names other.onnx, so a dialog that looked at the output and ignored the
    // exit code would change the file.
    const std::string before = file();
    frames();
    ASSERT_TRUE(click_id("browse-providers.frame.lip.model"));
    run_until([] { return false; }, 100);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(*value({"providers", "frame", "lip", "model"})->as_string(), chosen.string());
}

TEST_F(gui_form_fields, APairingCodeIsSentAndNeverStored) {
    open();
    frames();
    ASSERT_TRUE(click_id("adv-providers.frame"));
    frames();
    const std::string box = path_of("tfw:providers.frame.pair_code");
    ASSERT_NE(box, "<none>");
    EXPECT_NE(texts_of("row-providers.frame.pair_code").find("000000"), std::string::npos)
        << texts_of("row-providers.frame.pair_code");
    EXPECT_FALSE(has(path_of("clear-providers.frame.pair_code")));

    ASSERT_TRUE(driver.click(box));
    frames();
    // The blank is typed on purpose: it is accepted and removed, and the running instance ends up
    // with "123456".
    type("123 456");
    frames();
    ASSERT_TRUE(driver.press_key("enter"));
    frames();
    EXPECT_EQ(status_text(), "Pairing code sent to frame");
    EXPECT_EQ(file().find("pair_code"), std::string::npos) << file();
    // Searching for the digits as well as the key catches a code stored under some other name.
    EXPECT_EQ(file().find("123456"), std::string::npos) << file();
    EXPECT_EQ(value({"providers", "frame", "pair_code"}), nullptr);
    EXPECT_TRUE(r().controller.undo_entries().empty());
    EXPECT_FALSE(r().pending_text);
    // The running instance has it, for this run only.
    const auto& running = runtime->config().providers.at("frame").settings;
    ASSERT_TRUE(mv_formats::toml_table_get(running, "pair_code"));
    EXPECT_EQ(*mv_formats::toml_table_get(running, "pair_code")->as_string(), "123456");
    // The row's badge masks it.
    const std::string badge = path_of("ov-providers.frame.pair_code");
    EXPECT_EQ(texts_under(badge), "Overridden");

    // A wrong count is refused with a message and nothing is sent.
    ASSERT_TRUE(driver.click(box));
    frames();
    // Five digits, one too few. The status still holds the "sent" message from before, so the new
    // text proves that this entry was handled.
    type("12345");
    ASSERT_TRUE(driver.press_key("enter"));
    frames();
    EXPECT_EQ(status_text(), "The pairing code has 6 digits");
}

TEST_F(gui_form_fields, TheAddFlowLeavesRunOnlySettingsOut) {
    open();
    const mv_core::ModuleDescriptor* d = r().runtime->registry().descriptor(mv_core::SectionKind::Provider, "mvruntime");
    ASSERT_TRUE(d);
    const FormLayout adding = sort_form_fields(d->fields, {}, true);
    for (const auto* f : adding.advanced) EXPECT_NE(f->key, "pair_code");
    // The same fields sorted for an existing instance do list pair_code. Without this half, the
    // loop above would also pass if the field had gone from the descriptor.
    const FormLayout instance = sort_form_fields(d->fields, {}, false);
    bool listed = false;
    for (const auto* f : instance.advanced) listed = listed || f->key == "pair_code";
    EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace mv_gui::testing
