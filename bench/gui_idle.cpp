// The window's cost while the user looks elsewhere: the real program under
// Xvfb, its UI thread's CPU time over ten seconds read from
// /proc/<pid>/task/<pid>/stat, for the Live page with the demo provider, the
// Sources page, an open window with no provider at all, and a run hidden to
// the notification area (a private session bus with the stand-in tray host).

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

#include "mirava_testing/peers.hpp"

namespace {

using namespace std::chrono_literals;
using mirava_testing::Child;

const std::string kMirava = std::string(MIRAVA_BINARY_DIR) + "/mirava";
const std::string kTrayHost = std::string(MIRAVA_SOURCE_DIR) + "/mv-platform/tests/fake_tray_host.py";

// An Xvfb of our own, so the figures never depend on a desktop.
struct Display {
    std::unique_ptr<Child> xvfb;
    bool ok = false;
    Display() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        xvfb = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        auto n = xvfb->line(20s);
        if (!n) return;
        ::setenv("DISPLAY", (":" + *n).c_str(), 1);
        ok = true;
    }
};

Display& display() {
    static Display d;
    return d;
}

// utime + stime of one thread, in seconds.
std::optional<double> thread_cpu(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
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

struct Case {
    const char* config;
    std::vector<std::string> args;
    bool tray;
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
    const pid_t pid = mirava.pid();
    double ui = 0;
    for (auto _ : state) {
        const auto ui0 = thread_cpu(pid, pid);
        std::this_thread::sleep_for(10s);
        const auto ui1 = thread_cpu(pid, pid);
        if (!ui0 || !ui1) {
            state.SkipWithError("mirava went away");
            return;
        }
        ui += *ui1 - *ui0;
    }
    state.counters["ui_thread_pct_of_core"] = ui / 10.0 / double(state.iterations()) * 100.0;
    ::kill(pid, SIGINT);
    mirava.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

constexpr const char* kDemo = "";
constexpr const char* kNoProvider = "[providers]\n";

void BM_LivePageOpen(benchmark::State& state) { run_case(state, {kDemo, {"--demo"}, false}); }
void BM_SourcesPageOpen(benchmark::State& state) { run_case(state, {kDemo, {"--demo", "--settings"}, false}); }
void BM_NothingConfiguredOpen(benchmark::State& state) { run_case(state, {kNoProvider, {}, false}); }
void BM_HiddenToTheTray(benchmark::State& state) { run_case(state, {kDemo, {"--demo", "--tray"}, true}); }

BENCHMARK(BM_LivePageOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SourcesPageOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NothingConfiguredOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HiddenToTheTray)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
