// The window's cost while the user looks elsewhere: the real program under
// Xvfb, its UI thread's CPU time over ten seconds read from
// /proc/<pid>/task/<pid>/stat, for the Live page with the demo provider with
// the window active and inactive (`xdotool` moves the keyboard focus to the
// window or to the screen's root), the Sources page, an open window with no
// provider at all, and a run hidden to the notification area (a private
// session bus with the stand-in tray host).
//
// Targets: under 1 % of a core for the Sources page, the open window with
// nothing configured and the hidden run; hidden, the UI thread does not wake
// for refresh ticks (`ui_wakeups_per_s`, its context switches, stays near 0).
// The Live page active is reported beside bench/gui_frame's cost of a frame.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_display.hpp"
#include "mirava_testing/peers.hpp"

namespace {

using namespace std::chrono_literals;
using mirava_testing::Child;

const std::string kMirava = std::string(MIRAVA_BINARY_DIR) + "/mirava";
const std::string kTrayHost = std::string(MIRAVA_SOURCE_DIR) + "/mv-platform/tests/fake_tray_host.py";


// An Xvfb of our own, so the figures never depend on a desktop.
BenchDisplay& display() {
    static BenchDisplay d("1600x1000x24", false);
    return d;
}

// utime + stime from a /proc stat file, in seconds.
std::optional<double> stat_cpu(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::optional<double> thread_cpu(pid_t pid, pid_t tid) {
    return stat_cpu("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// Every thread of the process.
std::optional<double> process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// Voluntary and involuntary context switches of one thread: how often it slept
// and woke again.
std::optional<double> thread_switches(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    double total = 0;
    int found = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
            total += std::stod(line.substr(line.find(':') + 1));
            ++found;
        }
    }
    if (found != 2) return std::nullopt;
    return total;
}

// The first line a shell command prints, or nothing.
std::optional<std::string> command_line(const std::string& command) {
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    char buffer[256] = {};
    const bool got = std::fgets(buffer, sizeof buffer, out) != nullptr;
    ::pclose(out);
    if (!got) return std::nullopt;
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

enum class Focus { AsStarted, Window, Elsewhere };

// Gives the keyboard focus to mirava's window, or to the root window so that
// mirava's is inactive. False when the window cannot be found.
bool set_focus(Focus focus) {
    if (focus == Focus::AsStarted) return true;
    const auto window = command_line("xdotool search --limit 1 --class '^mirava$' 2>/dev/null");
    if (!window) return false;
    std::string target = *window;
    if (focus == Focus::Elsewhere) {
        auto root = command_line("xwininfo -root 2>/dev/null | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
        if (!root) return false;
        target = std::to_string(std::stoul(*root, nullptr, 16));
    }
    return std::system(("xdotool windowfocus " + target + " 2>/dev/null").c_str()) == 0;
}

struct Case {
    const char* config;
    std::vector<std::string> args;
    bool tray;
    Focus focus = Focus::AsStarted;
};

void run_case(benchmark::State& state, const Case& c) {
    if (!display().ok) {
        state.SkipWithError("no Xvfb");
        return;
    }
    char pattern[] = "/tmp/mirava-gui-idle-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "mirava.toml") << c.config;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    std::unique_ptr<Child> bus, host;
    if (c.tray) {
        bus = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        auto address = bus->line(10s);
        if (!address) {
            state.SkipWithError("no session bus");
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        host = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", kTrayHost, "--no-clicks", "--no-restart"});
        if (!host->line(10s)) {
            state.SkipWithError("the tray host did not start");
            return;
        }
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    std::vector<std::string> argv{kMirava, "--config", (dir / "mirava.toml").string(), "--set",
                                  "consumers.vrchat_oscquery.enabled=false"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child mirava(argv);
    bool running = false;
    for (int i = 0; i < 20 && !running; ++i) {
        auto line = mirava.line(10s);
        if (!line) break;
        running = line->starts_with("running;");
    }
    if (!running) {
        state.SkipWithError("mirava did not start");
        return;
    }
    std::this_thread::sleep_for(3s);  // the window is up and its first frames drawn
    if (!set_focus(c.focus)) {
        state.SkipWithError("the window's focus could not be set (xdotool, xwininfo)");
        ::kill(mirava.pid(), SIGINT);
        mirava.wait();
        return;
    }
    std::this_thread::sleep_for(1s);
    const pid_t pid = mirava.pid();
    double ui = 0, all = 0, wakeups = 0;
    for (auto _ : state) {
        const auto ui0 = thread_cpu(pid, pid);
        const auto all0 = process_cpu(pid);
        const auto woke0 = thread_switches(pid, pid);
        std::this_thread::sleep_for(10s);
        const auto ui1 = thread_cpu(pid, pid);
        const auto all1 = process_cpu(pid);
        const auto woke1 = thread_switches(pid, pid);
        if (!ui0 || !ui1 || !all0 || !all1 || !woke0 || !woke1) {
            state.SkipWithError("mirava went away");
            return;
        }
        ui += *ui1 - *ui0;
        all += *all1 - *all0;
        wakeups += *woke1 - *woke0;
    }
    const double seconds = 10.0 * double(state.iterations());
    state.counters["ui_thread_pct_of_core"] = ui / seconds * 100.0;
    state.counters["ui_wakeups_per_s"] = wakeups / seconds;
    state.counters["process_pct_of_core"] = all / seconds * 100.0;
    ::kill(pid, SIGINT);
    mirava.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

constexpr const char* kDemo = "";
constexpr const char* kNoProvider = "[providers]\n";

void BM_LivePageActive(benchmark::State& state) { run_case(state, {kDemo, {"--demo"}, false, Focus::Window}); }
void BM_LivePageInactive(benchmark::State& state) {
    run_case(state, {kDemo, {"--demo"}, false, Focus::Elsewhere});
}
void BM_SourcesPageOpen(benchmark::State& state) { run_case(state, {kDemo, {"--demo", "--settings"}, false}); }
void BM_NothingConfiguredOpen(benchmark::State& state) { run_case(state, {kNoProvider, {}, false}); }
void BM_HiddenToTheTray(benchmark::State& state) { run_case(state, {kDemo, {"--demo", "--tray"}, true}); }

BENCHMARK(BM_LivePageActive)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LivePageInactive)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SourcesPageOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NothingConfiguredOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HiddenToTheTray)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
