// mirava-shot: a test aid that opens mirava's window on mirava's own options,
// runs script steps in it and saves screenshots. Built beside mirava, never
// installed.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mv_app/args.hpp"
#include "mv_runtime/config.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_gui/page_fixtures.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/script.hpp"
#include "mv_gui/script_runner.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_core/module.hpp"
#include "mv_ui/application.hpp"

namespace {

using namespace mv_app;
using namespace mv_runtime;
using namespace mv_gui;
using mv_base::Error;
using mv_base::Result;

constexpr std::string_view kShotHelp =
    "mirava-shot: a test aid, not a part of mirava. It opens mirava's window with mirava's own options, runs\n"
    "the steps given in it, in order, and saves screenshots; it ends after the last step.\n"
    "\n"
    "usage: mirava-shot [mirava's options] [--page <key>] [steps and --out <png>, in order]\n"
    "\n"
    "--page <key>           the page shown first: live, adjustments, section:fusion, provider:<name>,\n"
    "                        add:provider, add:consumer:<kind> …\n"
    "--fixture <name>       a view of its own instead of the window's pages: fields (a consumer's text\n"
    "                        fields, steppers, a choice and a tooltip box), idle (the same, no tooltip),\n"
    "                        rules (one card per adjustment rule), form (the first provider's settings\n"
    "                        form) or form-sources (fusion, engines)\n"
    "--press <id>           a left press and release on the element with that id (\"menu:fusion.eye\")\n"
    "--click <id>           the same\n"
    "--hover <id>           the pointer onto the element\n"
    "--drag \"<id> <x,y> <x,y>\"  a left drag inside the element, points as fractions of its box\n"
    "--type <id>=<text>     click the element, then type the text; --type <text> types into the focus\n"
    "--key <keystroke>      enter, escape, tab, ctrl-z, shift-tab …\n"
    "--wheel \"<id> <notches>\"  wheel notches over the element (positive scrolls down)\n"
    "--wait <ms>            let the window run\n"
    "--script <file>        the steps of a file, one a line or separated by \";\" (wait, press, click, hover,\n"
    "                        drag, key, type, wheel, shot <png>, quit)\n"
    "--out <png>            a screenshot, once nothing animates\n"
    "\n"
    "mirava's options:\n";

// The command line after split_args: the tool's own options on one side, everything meant for
// parse_args on the other. Verb options, --out and --script all feed the one `steps` list, so
// their order relative to each other is kept.
struct ShotArgs {
    // Arguments split_args did not recognise, in their original order. An option and its value
    // arrive as two entries, as in "--config" and "a.toml"; parse_args pairs them up again and
    // reports the unknown ones.
    std::vector<std::string> mirava;
    std::optional<std::string> page;
    std::optional<std::string> fixture;
    std::vector<ScriptStep> steps;
    bool help = false;
};

// Opened in binary so the bytes arrive without newline translation. An empty file is not an error
// and gives an empty string.
Result<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::format("cannot read the script {}", path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One pass over argv, starting after the program path. Help is only noted and the walk goes on, so
// a bad step after --help is still reported as an error instead of the help text being printed.
Result<ShotArgs> split_args(int argc, char** argv) {
    ShotArgs out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument as the value of `a` and moves `i` onto it, so the loop's own ++i
        // then steps past it. Call it once per option, since a second call would take another
        // argument.
        const auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return Error::format("{} needs a value", a);
            return std::string(argv[++i]);
        };
        static constexpr std::string_view kVerbs[] = {"press", "click", "hover", "drag", "type", "key", "wheel", "wait"};
        bool step = false;
        for (std::string_view verb : kVerbs) {
            // The whole option must match: "--press" is the 5 letters of "press" plus 2 dashes,
            // while "--pressed" falls through to parse_args.
            if (a.size() == verb.size() + 2 && a.starts_with("--") && a.substr(2) == verb) {
                const std::string v = MV_TRY(value());
                // Rebuilt as a line of script text: "--press menu:fusion.eye" becomes "press
                // menu:fusion.eye", and parse_script_step checks the value.
                out.steps.push_back(MV_TRY(parse_script_step(fmt::format("{} {}", verb, v))));
                step = true;
            }
        }
        // The flag is needed because a continue inside the verb loop would only move on to the
        // next verb, and the option would then also reach the chain below.
        if (step) continue;
        if (a == "--out") {
            // Built directly rather than through the step parser, so the path is kept exactly as
            // given, spaces and semicolons included.
            ScriptStep shot_step;
            shot_step.kind = ScriptStep::Kind::Shot;
            shot_step.target = MV_TRY(value());
            out.steps.push_back(std::move(shot_step));
        } else if (a == "--page") {
            out.page = MV_TRY(value());
        } else if (a == "--fixture") {
            out.fixture = MV_TRY(value());
        } else if (a == "--script") {
            const std::string path = MV_TRY(value());
            // A parse error gets the script's path as context; a read error already names it.
            auto steps = MV_TRY_CONTEXT(parse_script(MV_TRY(read_text_file(path))), path);
            // Inserted where --script stands: with "--press a --script s --press b" the steps of s
            // run between the two presses.
            out.steps.insert(out.steps.end(), steps.begin(), steps.end());
        } else if (a == "-h" || a == "--help") {
            out.help = true;
        } else {
            out.mirava.emplace_back(a);
        }
    }
    return out;
}

// Checks the arguments, page and fixture first, so a misspelt name ends the run before the
// configuration is loaded or a module started. Then come the store, the runtime and the window, in
// that order, as each is built from the one before.
Result<void> run(int argc, char** argv) {
    ShotArgs shot = MV_TRY(split_args(argc, argv));
    if (shot.help) {
        std::fputs(std::string(kShotHelp).c_str(), stdout);
        std::fputs(std::string(kHelpText).c_str(), stdout);
        return {};
    }
    ParsedArgs parsed = MV_TRY(parse_args(shot.mirava));
    if (std::holds_alternative<ShowHelp>(parsed)) {
        std::fputs(std::string(kShotHelp).c_str(), stdout);
        std::fputs(std::string(kHelpText).c_str(), stdout);
        return {};
    }
    const Args args = std::get<Args>(std::move(parsed));
    std::optional<Selection> first_page;
    if (shot.page) {
        // An explicit --page wins over --settings, which merely picks the fusion page when no page
        // was named.
        first_page = selection_from_page_key(*shot.page);
        if (!first_page) return Error::format("--page: no page '{}'", *shot.page);
    } else if (args.open_settings) {
        first_page = Selection::section_page("fusion");
    }

    std::optional<PageFixture> fixture;
    if (shot.fixture) {
        fixture = page_fixture_named(*shot.fixture);
        if (!fixture) return Error::format("--fixture: no fixture '{}' (fields, idle, rules, form, form-sources)", *shot.fixture);
    }

    const auto registry = build_module_registry();
    const std::filesystem::path config_path = resolve_config_path(args.config_path);
    mv_base::log::init(mv_base::log::settings_from_env(false, config_path));
    // The overrides and --demo go into the store, so current_config below already includes them.
    ConfigStore store = MV_TRY(ConfigStore::load(config_path, RunOverrides{args.overrides, args.demo}));
    Config config = MV_TRY(store.current_config(*registry));
    Runtime runtime = MV_TRY(Runtime::start(registry, std::move(config), true));
    // Only after the start has succeeded does the store count its configuration as applied.
    store.mark_applied();

    // Declared outside the block so that the script's result outlives the window. The block ends
    // the application, view and window before the runtime is stopped, because the view works on
    // that runtime.
    Result<void> outcome;
    {
        mv_ui::Application app;
        MV_TRY(app.start());
        MV_TRY(install_key_bindings(app.app()));
        // No dispatcher exists until a window is open, so it starts as null and is filled in
        // below, after open_window.
        app.app().set_global(WindowServices{&app.ui_executor(), &app.background(), nullptr, [&app] { app.quit(); }});
        RootStart start{false, std::nullopt, mv_ui::Instant{}, [&app] { app.app().request_repaint(); }};
        // The store moves into the view and must not be used here afterwards. The runtime stays
        // with this function, which stops it at the end.
        auto view = app.app().new_view<Root>(app.app(), std::make_unique<LiveRuntime>(runtime), std::move(store),
                                             std::move(start));
        if (first_page) view->selection = *first_page;

        SdlRootWindow surface(app);
        mv_ui::WindowOptions options;
        options.scale = 1;
        const auto weak = view.downgrade();
        // The window keeps this callback for later frames and it captures by reference, so the
        // fixture, view, weak handle and surface must all stay in scope while the window is open.
        auto handle = MV_TRY(app.open_window(options, [&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
            if (fixture) return render_page_fixture(*fixture, view.get(), weak, surface.dispatcher(), cx);
            return render_root(view.get(), weak, surface, cx);
        }));
        // The surface had to exist before the window, since the render callback uses it, so it
        // learns its window only now.
        surface.attach(handle);
        if (auto* services = app.app().global<WindowServices>()) services->dispatcher = &app.window(handle)->dispatcher();
        // Started once the dispatcher is in place and the surface is attached.
        app.app().update(view, [](Root& root, mv_ui::Context<Root>& cx) { start_refresh(root, cx); });

        ScriptRunner runner(app, handle);
        // The result is stored, not returned at once, so a failed step still goes through the
        // shutdown below.
        outcome = runner.run(shot.steps);
        // A quit step in the script may already have begun quitting.
        if (!app.quitting()) app.quit();
        // Drops the view's LiveRuntime, which was made from `runtime`, before stop() consumes that
        // runtime.
        view->runtime.reset();
    }
    std::move(runtime).stop();
    return outcome;
}

}  // namespace

// Exits with 0 when the whole run succeeded or help was printed; otherwise the error chain goes to
// standard error and the code is 1.
int main(int argc, char** argv) {
    auto result = run(argc, argv);
    if (result.ok()) return 0;
    std::fprintf(stderr, "mirava-shot: %s\n", mv_base::format_error_chain(result.error()).c_str());
    return 1;
}
