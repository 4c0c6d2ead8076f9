/*
 * Turns the argument list into an Args value, a request for help or the first error, in one pass
 * from left to right. Most module options are shorthands: they become the same "key=value" text
 * that --set takes, appended to one list, so the configuration code sees a single kind of override
 * and order settles conflicts. The other options set plain fields, which the caller acts on after
 * the walk. Nothing here reads a file or checks that a path or key exists.
 */
#include "mv_app/args.hpp"

#include "mv_formats/toml_write.hpp"
#include "mv_base/utf8.hpp"

namespace mv_app {

// The default output as this system writes paths.
#ifdef _WIN32
#define MIRAVA_DEFAULT_LIP_MODEL "models\\sranipal_lip.onnx"
#else
// A macro rather than a constant because the help text joins it to the string literals around it.
// parse_args builds the same default path by itself, so the two must change together.
#define MIRAVA_DEFAULT_LIP_MODEL "models/sranipal_lip.onnx"
#endif

// Text alone: the chain in parse_args decides what is accepted, so a new option needs an entry in
// both. mirava-shot prints this below its own help.
const std::string_view kHelpText =
    "mirava: eye + lip tracking to VRChat (Unified Expressions over OSC)\n"
    "\n"
    "--config <file>        TOML config (default: mirava.toml next to the exe, else in the\n"
    "                        current folder; Apply in the settings window saves to the same file)\n"
    "--set <key=value>      override one key for this run, e.g. --set consumers.vrchat.port=9000\n"
    "--demo                 synthetic eyes + lips instead of the configured providers\n"
    "--no-ui                headless: no status window, status and log in the terminal\n"
    "--settings             open the status window with the settings window already open\n"
    "--tray                 start with no window, as an icon in the notification area (click it to open)\n"
    "--dump-frames <dir>    save the frame the lip engine sees as DIR/frame-NNNNN.pgm, once a second\n"
    "--console              print tracking status and the active shapes once a second\n"
    "                        (--set consumers.console.enabled=true)\n"
    "--no-vrchat            disable both VRChat consumers (vrchat and vrchat_oscquery)\n"
    "--gpu                  run the lip engines on the GPU (--set engines.backend=gpu)\n"
    "--omnicept             enable the HP Omnicept provider (eyes)\n"
    "--omnicept-lip <model> enable it with lip tracking from its camera through this model\n"
    "--sranipal <model>     enable the VIVE tracker provider with this converted lip model\n"
    "--varjo                enable the Varjo provider (eyes; needs Varjo Base running)\n"
    "--livelink             enable the iPhone / iPad Live Link Face provider (eyes and face, port 11111)\n"
    "--baballonia           enable the Project Babble provider (the Baballonia app's OSC, port 8888)\n"
    "--babble-frame         enable the Steam Frame provider (Babble Frame Runtime over BFR Link, port 6767)\n"
    "--mvruntime [model]    enable the Steam Frame provider for mvruntime over MV Link (the Frame's eyes,\n"
    "                        and the VIVE tracker on the headset through this lip model, if given)\n"
    "--steamlink-eyes       enable the Steam Frame eyes from SteamVR's Steam Link OSC (port 9015; needs a\n"
    "                        Steam Link session with eye tracking sharing on)\n"
    "--extract-lip-model [out]  convert the lip model of the SRanipal install on this PC to ONNX\n"
    "                        (default: " MIRAVA_DEFAULT_LIP_MODEL ") and exit\n"
    "--sranipal-dir <dir>   where SRanipal is installed, when --extract-lip-model doesn't find it\n"
    "--print-config         print the effective configuration, with help, and exit\n"
    "--print-defaults       print every provider and consumer with its default settings, and exit\n"
    "--list-modules         list every provider, consumer and engine in this build, and exit\n"
    "-h, --help\n"
    "\n"
    "Modules are configured as [providers.<name>] and [consumers.<name>]; `type` picks the\n"
    "module (default: the name). Fusion picks one owner per capability ([fusion] eye/lip).\n";

namespace {

// The model as a TOML string that reads back byte for byte. TOML holds only
// UTF-8, so any other path is refused rather than altered.
mv_base::Result<std::string> model_override(std::string_view key, std::string_view option,
                                            const std::string& model) {
    // validate_utf8 gives a true value when the text is bad, so this branch is the failure. The
    // message shows a lossy copy because the raw bytes cannot be printed as UTF-8.
    if (mv_base::validate_utf8(model))
        return mv_base::Error::format("the model path given to {} is not valid UTF-8: '{}'", option,
                                      mv_base::utf8_lossy(model));
    // Written as a TOML string so that backslashes and quotes in a path survive, and a file named
    // 1234 stays text instead of turning into a number.
    return std::string(key) + "=" + mv_formats::toml_string_text(model);
}

// Searching backwards from position 0 can match only at the start. A string shorter than the
// prefix, the empty one included, gives false.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// An error or a help request returns at once and drops what was gathered so far: "--demo --help"
// gives ShowHelp, while "--bogus --help" gives the error.
mv_base::Result<ParsedArgs> parse_args(std::span<const std::string> args) {
    Args out;
    // Shared by the loop and the lambdas: whoever takes a value moves it onto that value, and the
    // loop's ++i steps past it.
    size_t i = 0;
    const auto next_exists = [&] { return i + 1 < args.size(); };
    // Takes the next argument whatever it looks like: "--config --demo" makes "--demo" the path.
    // Only the end of the list is an error.
    const auto value = [&](std::string_view option) -> mv_base::Result<std::string> {
        if (!next_exists()) return mv_base::Error::format("{} needs a value", option);
        return args[++i];
    };
    // Switches on the instance named like the kind, as in "providers.varjo.enabled=true";
    // instances of that kind under other names are not touched.
    const auto enable = [&](std::string_view kind) {
        out.overrides.push_back(fmt::format("providers.{}.enabled=true", kind));
    };

    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return ParsedArgs(ShowHelp{});
        if (a == "--config") {
            out.config_path = MV_TRY(value(a));
        } else if (a == "--set") {
            out.overrides.push_back(MV_TRY(value(a)));
        } else if (a == "--demo") {
            out.demo = true;
        } else if (a == "--no-ui") {
            // The last of --no-ui, --ui and --settings decides: "--no-ui --settings" opens the
            // window, while "--settings --no-ui" runs headless with open_settings still set.
            out.ui = false;
        } else if (a == "--ui") {
            out.ui = true;
        } else if (a == "--settings") {
            out.ui = true;
            out.open_settings = true;
        } else if (a == "--tray") {
            // Leaves `ui` alone, so "--no-ui --tray" stays headless.
            out.start_in_tray = true;
        } else if (a == "--dump-frames") {
            out.dump_frames = MV_TRY(value(a));
        } else if (a == "--console") {
            out.overrides.push_back("consumers.console.enabled=true");
        } else if (a == "--no-vrchat") {
            // One override per consumer, so a later --set can switch either of them back on by
            // itself.
            out.overrides.push_back("consumers.vrchat.enabled=false");
            out.overrides.push_back("consumers.vrchat_oscquery.enabled=false");
        } else if (a == "--gpu") {
            out.overrides.push_back("engines.backend=gpu");
        } else if (a == "--omnicept") {
            enable("omnicept");
        } else if (a == "--omnicept-lip" || a == "--sranipal") {
            // `a` refers to the option's own element, not to position `i`, so it still names the
            // option after value() has moved on. The comparison below and the error text rely on
            // that.
            const std::string model = MV_TRY(value(a));
            const std::string_view kind = a == "--sranipal" ? "sranipal" : "omnicept";
            enable(kind);
            // For "--sranipal m.onnx" the list gains providers.sranipal.enabled=true and then
            // providers.sranipal.lip.model with the quoted path.
            out.overrides.push_back(MV_TRY(model_override(fmt::format("providers.{}.lip.model", kind), a, model)));
        } else if (a == "--varjo") {
            enable("varjo");
        } else if (a == "--livelink") {
            enable("livelink");
        } else if (a == "--baballonia") {
            enable("baballonia");
        } else if (a == "--babble-frame") {
            enable("babble_frame");
        } else if (a == "--mvruntime") {
            enable("mvruntime");
            // The model is optional, so anything starting with a dash is left for the next round:
            // "--mvruntime --demo" sets no model and turns the demo on. A model whose name begins
            // with a dash can be given as "./-name".
            if (next_exists() && !starts_with(args[i + 1], "-")) {
                const std::string& model = args[++i];
                out.overrides.push_back(MV_TRY(model_override("providers.mvruntime.lip.model", a, model)));
            }
        } else if (a == "--steamlink-eyes") {
            enable("steamlink_eyes");
        } else if (a == "--extract-lip-model") {
            // Here only a leading "--" marks the next argument as another option, so "-out.onnx"
            // is taken as the output path. Having a value at all is what tells run_program to
            // convert and exit.
            if (next_exists() && !starts_with(args[i + 1], "--"))
                out.extract_lip_model = args[++i];
            else
                out.extract_lip_model = std::filesystem::path("models") / "sranipal_lip.onnx";
        } else if (a == "--sranipal-dir") {
            out.sranipal_dir = MV_TRY(value(a));
        } else if (a == "--print-config") {
            // This flag and the two below are only recorded. When several are given, run_program
            // answers --list-modules first, then --print-defaults, then --print-config.
            out.print_config = true;
        } else if (a == "--print-defaults") {
            out.print_defaults = true;
        } else if (a == "--list-modules") {
            out.list_modules = true;
        } else {
            // Stray words and empty arguments end up here too, as there are no positional
            // arguments. The text may hold any bytes, hence the lossy copy.
            return mv_base::Error::format("unknown argument '{}' (see --help)", mv_base::utf8_lossy(a));
        }
    }
    // With no arguments at all this returns the defaults: the window on and no overrides.
    return ParsedArgs(std::move(out));
}

}  // namespace mv_app
