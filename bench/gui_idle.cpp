// The window's cost: the real program under Xvfb, its CPU time over fixed
// ten-second windows read from /proc/<pid>/stat (every thread) and
// /proc/<pid>/task/<tid>/stat (the UI thread, and Mesa's rasteriser threads
// "llvmpipe-*"), for the Live page with the demo provider with the window
// active and inactive (`xdotool` moves the keyboard focus to the window or
// to the screen's root), the Sources page, an open window with no provider
// at all, and a run hidden to the notification area (a private session bus
// with the stand-in tray host). The anchor is `mirava --no-ui --demo`,
// measured first in the same run: the same pipeline with no window.
//
// Run it pinned to two cores, as the figures are quoted:
//   taskset -c 0,1 build-rel/bench/bench-gui_idle
// Each case runs three windows and reports the median, the least and the
// most; `x_headless` is the median over the anchor's median. The machine's
// load (its one-minute average and the share of all its cores busy over the
// windows) is printed beside each case, as other work on it moves the
// figures. `MIRAVA_BENCH_BINARY` measures another build of mirava.
//
// Targets: the Live page active with the demo under 15 % of a core (process);
// under 1 % for the Sources page, the open window with nothing configured and
// the hidden run; hidden, the UI thread does not wake for refresh ticks
// (`ui_wakeups_per_s`, its context switches, stays near 0).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_display.hpp"
#include "mirava_testing/peers.hpp"

namespace {

using namespace std::chrono_literals;
using mirava_testing::Child;

std::string mirava_binary() {
    const char* other = std::getenv("MIRAVA_BENCH_BINARY");
    return other && *other ? std::string(other) : std::string(MIRAVA_BINARY_DIR) + "/mirava";
}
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

// The CPU of the threads whose name starts with `prefix`.
double threads_cpu(pid_t pid, std::string_view prefix) {
    double total = 0;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with(prefix)) continue;
        if (auto cpu = stat_cpu((task.path() / "stat").string())) total += *cpu;
    }
    return total;
}

// All cores' busy and total time from /proc/stat, in clock ticks.
std::pair<double, double> machine_ticks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double busy = 0, total = 0;
    for (int i = 0; i < 8; ++i) {
        double v = 0;
        if (!(in >> v)) break;
        total += v;
        if (i != 3 && i != 4) busy += v;  // idle and iowait
    }
    return {busy, total};
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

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

// How many cores this process may run on (taskset's pinning).
int allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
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
    bool window = true;  // false: the headless anchor
};

constexpr int kRounds = 3;
constexpr auto kWindow = std::chrono::seconds(10);

// The anchor's median process CPU, once measured.
std::optional<double> g_headless_pct;

struct Spread {
    double min, median, max;
};

Spread spread(std::array<double, kRounds> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[kRounds / 2], v.back()};
}

void run_case(benchmark::State& state, const Case& c) {
    if (c.window && !display().ok) {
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

    std::vector<std::string> argv{mirava_binary(), "--config", (dir / "mirava.toml").string(), "--set",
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
    std::array<double, kRounds> ui{}, all{}, raster{}, wakeups{}, busy{};
    double load = 0;
    const double seconds = std::chrono::duration<double>(kWindow).count();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto ui0 = thread_cpu(pid, pid);
            const auto all0 = process_cpu(pid);
            const auto woke0 = thread_switches(pid, pid);
            const double raster0 = threads_cpu(pid, "llvmpipe");
            const auto machine0 = machine_ticks();
            std::this_thread::sleep_for(kWindow);
            const auto ui1 = thread_cpu(pid, pid);
            const auto all1 = process_cpu(pid);
            const auto woke1 = thread_switches(pid, pid);
            const double raster1 = threads_cpu(pid, "llvmpipe");
            const auto machine1 = machine_ticks();
            if (!ui0 || !ui1 || !all0 || !all1 || !woke0 || !woke1) {
                state.SkipWithError("mirava went away");
                return;
            }
            ui[round] = (*ui1 - *ui0) / seconds * 100.0;
            all[round] = (*all1 - *all0) / seconds * 100.0;
            raster[round] = (raster1 - raster0) / seconds * 100.0;
            wakeups[round] = (*woke1 - *woke0) / seconds;
            const double ticks = machine1.second - machine0.second;
            busy[round] = ticks > 0 ? (machine1.first - machine0.first) / ticks * 100.0 : 0;
            load = std::max(load, load_average());
        }
    }
    const Spread process = spread(all);
    state.counters["process_pct_of_core"] = process.median;
    state.counters["process_pct_min"] = process.min;
    state.counters["process_pct_max"] = process.max;
    state.counters["ui_thread_pct_of_core"] = spread(ui).median;
    state.counters["raster_pct_of_core"] = spread(raster).median;
    state.counters["ui_wakeups_per_s"] = spread(wakeups).median;
    state.counters["machine_busy_pct"] = spread(busy).median;
    state.counters["load1"] = load;
    if (!c.window) g_headless_pct = process.median;
    else if (g_headless_pct && *g_headless_pct > 0)
        state.counters["x_headless"] = process.median / *g_headless_pct;
    state.SetLabel("cores allowed: " + std::to_string(allowed_cores()));
    ::kill(pid, SIGINT);
    mirava.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

constexpr const char* kDemo = "";
constexpr const char* kNoProvider = "[providers]\n";

void BM_HeadlessDemoAnchor(benchmark::State& state) {
    run_case(state, {kDemo, {"--no-ui", "--demo"}, false, Focus::AsStarted, false});
}
void BM_LivePageActive(benchmark::State& state) { run_case(state, {kDemo, {"--demo"}, false, Focus::Window}); }
void BM_LivePageInactive(benchmark::State& state) {
    run_case(state, {kDemo, {"--demo"}, false, Focus::Elsewhere});
}
void BM_SourcesPageOpen(benchmark::State& state) { run_case(state, {kDemo, {"--demo", "--settings"}, false}); }
void BM_NothingConfiguredOpen(benchmark::State& state) { run_case(state, {kNoProvider, {}, false}); }
void BM_HiddenToTheTray(benchmark::State& state) { run_case(state, {kDemo, {"--demo", "--tray"}, true}); }

BENCHMARK(BM_HeadlessDemoAnchor)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LivePageActive)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LivePageInactive)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SourcesPageOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NothingConfiguredOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HiddenToTheTray)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
