#include "mv_app/app.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mv_app/args.hpp"
#include "mv_runtime/config_store.hpp"
#include "mv_core/data_dir.hpp"
#include "mv_runtime/frame_dump.hpp"
#include "mv_app/printing.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_runtime/runtime.hpp"
#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_base/thread.hpp"
#include "mv_platform/console.hpp"
#include "mv_platform/ctrlc.hpp"
#include "mv_platform/signals.hpp"
#include "mv_platform/timer.hpp"
#include "mv_providers/mvruntime/session.hpp"
#include "sranipal_convert/convert.hpp"

namespace mv_app {

using namespace mv_runtime;

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mirava";
// The start-up summary waits until each module has run this long, or has
// failed, so that a start that fails at once (a port held, a device missing)
// is listed as retrying rather than as running; never longer than the wait.
constexpr std::chrono::milliseconds kStartGrace{300};
constexpr std::chrono::milliseconds kSummaryWait{2000};

// The fatal error is printed on standard error ("Error: …"); the log gets it
// too only when it goes to the log file, so a terminal shows it once.
bool g_log_to_file = false;

// Every line the program prints may quote the file, a peer or an argument
// (an instance name, an error): each is escaped (mv_base::log_text) on its
// way to the terminal, as log records are.
std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_lines(out, text);
    return out;
}

// Standard output may be a closed pipe (`mirava … | head -1`); what the user
// asked to see is written best effort and never ends the run.
void out(std::string_view raw) {
    const std::string text = terminal_safe(raw);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) std::clearerr(stdout);
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

// The text of a one-shot command (help, listing, printed configuration) is
// all that the command gives: when it cannot be written (a full disk, a
// closed pipe) the command has failed.
Result<void> print_result(std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (written && std::fflush(stdout) == 0) return {};
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return Error::from_errno(error).context("writing to standard output");
}

template <class... A>
void outln(fmt::format_string<A...> f, A&&... args) {
    std::string line = fmt::format(f, std::forward<A>(args)...);
    line += '\n';
    out(line);
}

// A module thread that would not stop (a lip model still loading, a driver
// call) was let go of; the exit handlers would free what it still uses. The
// process then ends here, its output flushed, without running them, and
// without waiting: the error is the last thing the user sees.
int exit_with(int code) {
    if (threads_left_running() == 0) return code;
    log::debug(kTarget, "ending with {} thread(s) still running", threads_left_running());
    std::fflush(nullptr);
    std::_Exit(code);
}

Result<void> extract_lip_model(const Args& args) {
    const std::filesystem::path& output = *args.extract_lip_model;
    const std::filesystem::path install = MV_TRY(sranipal_convert::convert_sranipal_model(args.sranipal_dir, output));
    const std::string written = path_text(output);
    outln("Converted the lip model from {}", path_text(install));
    outln("Wrote {}", written);
    outln("Use it with:  mirava --sranipal {}   or   mirava --omnicept-lip {}", written, written);
    return {};
}

void print_module_lines(const Runtime& runtime) {
    outln("mirava: {}", runtime.owners());
    for (const auto& [key, state] : runtime.supervisor().settled_module_states(kStartGrace, kSummaryWait))
        outln("  {}: {}", key, summary_text(state));
}

void warn_about_empty_sides(const Config& config) {
    // An enabled provider that failed its check had its problem said
    // already; "none configured" would send the user looking elsewhere.
    const bool any_enabled_provider = std::any_of(config.providers.begin(), config.providers.end(),
                                                  [](const auto& entry) { return entry.second.enabled; });
    if (!any_usable_instance(config.providers) && !any_enabled_provider)
        log::warn(kTarget,
                  "no providers configured: add one with --omnicept, --sranipal <model>, --varjo, --livelink, "
                  "--baballonia, --babble-frame, --mvruntime or --steamlink-eyes, in the settings window "
                  "(--settings) or under [providers] in mirava.toml; --demo runs a synthetic one");
    if (!any_usable_instance(config.consumers))
        log::warn(kTarget, "no consumers enabled; tracking runs but goes nowhere (try --console)");
}

void run_headless(Runtime& runtime, ConfigStore& store) {
    outln("running; Ctrl+C to stop (edits to {} apply as you save them)", path_text(store.path));
    const CancelToken stop = runtime.supervisor().stop_token();
    while (!wait_or_cancel(stop, std::chrono::seconds(1))) {
        auto polled = store.poll();
        if (!polled.ok()) {
            log::warn(kTarget, "config: {}", polled.error());
            continue;
        }
        if (polled.value() != PollOutcome::Reloaded) continue;
        auto config = store.current_config(*runtime.registry());
        if (!config.ok()) {
            log::warn(kTarget, "config reloaded but not applied: {}", config.error());
            continue;
        }
        auto report = runtime.apply(config.release_value());
        if (!report.ok()) {
            log::warn(kTarget, "config reloaded but not applied: {}", report.error());
            continue;
        }
        store.mark_applied();
        outln("config reloaded: {}", report->summary());
    }
}

}  // namespace

bool any_usable_instance(const std::map<std::string, InstanceConfig>& instances) {
    for (const auto& [name, inst] : instances)
        if (inst.enabled && inst.known && inst.problems.empty()) return true;
    return false;
}

Result<void> run_program(bool& has_console, std::span<const std::string> arg_list, const WindowRun& run_window) {
    ParsedArgs parsed = MV_TRY(parse_args(arg_list));
    if (std::holds_alternative<ShowHelp>(parsed)) return print_result(kHelpText);
    const Args args = std::get<Args>(std::move(parsed));
    if (!has_console && !args.ui) has_console = mv_platform::alloc_console();

    if (args.extract_lip_model) return extract_lip_model(args);

    const std::shared_ptr<const ModuleRegistry> registry = build_module_registry();
    if (args.list_modules) return print_result(render_module_list(*registry));

    const std::filesystem::path config_path = resolve_config_path(args.config_path);
    g_log_to_file = log::init(log::settings_from_env(has_console, config_path)) == log::Output::File;
    const mv_platform::TimerResolutionGuard timer = mv_platform::raise_timer_resolution();
    mv_core::set_data_dir(config_path.has_parent_path() ? std::optional(config_path.parent_path()) : std::nullopt);

    // The defaults do not depend on the file, so a broken file must not keep
    // the user from seeing them.
    if (args.print_defaults)
        return print_result(render_effective_config(Config::parse(print_defaults_table(*registry), *registry), *registry));

    ConfigStore store = MV_TRY(ConfigStore::load(config_path, RunOverrides{args.overrides, args.demo}));
    const TomlTable values = MV_TRY(apply_overrides(store.overrides, store.current));
    Config config = Config::parse(values, *registry);

    if (args.print_config) {
        MV_TRY(print_result(render_effective_config(config, *registry)));
        for (const ConfigProblem* p : config.entry_refs()) fmt::print(stderr, "error: {}\n", *p);
        return {};
    }

    if (store.existed) outln("config: {}", path_text(config_path));
    else outln("config: {} (not found: using defaults; saving creates it)", path_text(config_path));
    // A problem of the whole configuration ends the run: said once, as the
    // error, with the file it is in. Those of one instance or rule only keep
    // that one from running, so they are warnings.
    if (!config.problems.empty()) {
        std::string problems;
        for (const ConfigProblem& p : config.problems) problems += fmt::format("{}{}", problems.empty() ? "" : "\n", p);
        return Error::message(std::move(problems)).context(fmt::format("checking {}", path_text(config_path)));
    }
    for (const ConfigProblem* p : config.entry_refs()) log::warn(kTarget, "config: {}", *p);

    const bool dump = args.dump_frames.has_value();
    // Headless, nobody can type a pairing code into a prompt: the headset
    // provider then says how to give it on the command line.
    mv_providers::mvruntime::window_takes_pairing_code.store(args.ui && run_window, std::memory_order_relaxed);
    Runtime runtime = MV_TRY(Runtime::start(registry, std::move(config), args.ui || dump));
    store.mark_applied();
    print_module_lines(runtime);
    warn_about_empty_sides(runtime.config());

    // A failure from here on ends the process with the modules still
    // starting (a lip model may be loading for seconds): the runtime is let
    // go of as it is, and `run_main` ends the process without waiting for it.
    const auto abandon = [&runtime](Error error) -> Result<void> {
        std::move(runtime).abandon();
        return error;
    };
    std::optional<FrameDumper> dumper;
    if (dump) {
        auto spawned = FrameDumper::spawn(*args.dump_frames, runtime.supervisor().camera_preview(),
                                          runtime.supervisor().stop_token());
        if (!spawned.ok()) return abandon(spawned.release_error());
        dumper = spawned.release_value();
    }
    auto handler = with_static_context(
        mv_platform::install_ctrlc_handler([stop = runtime.supervisor().stop_token()] { stop.cancel(); }),
        "Ctrl+C handler");
    if (!handler.ok()) return abandon(handler.release_error());

    if (args.ui && run_window) {
        outln("running; close the window or Ctrl+C to stop");
        return run_window(std::move(runtime), std::move(store),
                          WindowStart{args.open_settings, args.start_in_tray, dump});
    }
    run_headless(runtime, store);
    outln("stopping…");
    std::move(runtime).stop();
    return {};
}

int run_main(int argc, char** argv, const WindowRun& run_window) {
    mv_platform::ignore_sigpipe();
    bool has_console = mv_platform::attach_console();
    mv_platform::fill_closed_std_handles();
    const std::vector<std::string> arg_list(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    auto result = run_program(has_console, arg_list, run_window);
    if (result.ok()) return exit_with(0);
    const std::string report = "Error: " + terminal_safe(format_error_report(result.error())) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    if (g_log_to_file) log::error(kTarget, "{}", result.error());
    return exit_with(1);
}

}  // namespace mv_app
