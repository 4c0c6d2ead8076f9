// test-labels: unit peer
// The program as a user meets it: the real binary in a temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(MIRAVA_BINARY_DIR) + "/mirava";

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

constexpr std::string_view kNoOscQuery = "consumers.vrchat_oscquery.enabled=false";

class Process {
public:
    explicit Process(std::vector<std::string> args) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        // A running program would start the OSCQuery consumer of the default
        // configuration, which multicasts on the machine's network: these
        // tests run outside a network namespace, so it stays off.
        if (std::find(args.begin(), args.end(), "--no-ui") != args.end())
            args.insert(args.end(), {"--set", std::string(kNoOscQuery)});
        args.insert(args.begin(), kBinary);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Process() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // Reads until `needle` shows up on standard output, or the time runs out.
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds limit = 10s) {
        return wait_for(m_out, m_stdout, needle, limit);
    }
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit = 10s) {
        return wait_for(m_err, m_stderr, needle, limit);
    }
    // Reads until `needle` has shown up `times` times on standard output.
    bool wait_for_stdout_count(const std::string& needle, size_t times, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count(m_stdout, needle) < times) {
            if (std::chrono::steady_clock::now() >= end) return false;
            drain(m_err, m_stderr);
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) drain(m_out, m_stdout);
        }
        return true;
    }
    void signal(int sig) { ::kill(m_pid, sig); }
    // The exit code, or -1 when the process did not end in time.
    int wait_exit(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                drain(m_out, m_stdout);
                drain(m_err, m_stderr);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            drain(m_out, m_stdout);
            drain(m_err, m_stderr);
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }

private:
    static void drain(int fd, std::string& into) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            into.append(buf, static_cast<size_t>(n));
        }
    }
    bool wait_for(int fd, std::string& into, const std::string& needle, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (into.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) into.append(buf, static_cast<size_t>(n));
                else if (n == 0) std::this_thread::sleep_for(10ms);
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_exited = false;
    std::string m_stdout;
    std::string m_stderr;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                fmt::format("mirava-startup-{}-{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        ::setenv("MIRAVA_LOG", "info", 1);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path config() const { return m_dir / "mirava.toml"; }
    void write_config(const std::string& text, int seconds_ahead) {
        // Whole at once, as an editor saves, so that the running program never
        // reads a half-written file; with a distinct modification time, so
        // that its once-a-second check sees it.
        const fs::path next = m_dir / "next.toml";
        std::ofstream(next) << text;
        fs::last_write_time(next, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_ahead));
        fs::rename(next, config());
    }

    fs::path m_dir;
};

TEST_F(Startup, HeadlessDemoPrintsItsLinesAndStopsOnSigint) {
    Process p({"--no-ui", "--demo", "--config", config().string()});
    ASSERT_TRUE(p.wait_for_stdout("running; Ctrl+C to stop (edits to " + config().string() +
                                  " apply as you save them)\n"))
        << p.out() << p.err();
    EXPECT_NE(p.out().find("config: " + config().string() + " (not found: using defaults; saving creates it)\n"),
              std::string::npos);
    EXPECT_NE(p.out().find("mirava: eye from demo, lip from demo\n"), std::string::npos);
    EXPECT_NE(p.out().find("  provider:demo: "), std::string::npos);
    EXPECT_NE(p.out().find("  consumer:vrchat: off: disabled\n"), std::string::npos);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(3s), 0);
    EXPECT_NE(p.out().find("stopping…\n"), std::string::npos) << p.out();
}

// A module whose start fails (its port held by another program) is listed
// as retrying in the start-up summary, with the error, never as running.
TEST_F(Startup, TheSummaryListsAStartThatKeepsFailingAsRetrying) {
    // The port is held by a socket of our own from the start.
    const mirava_testing::BoundUdpPort held;
    ASSERT_TRUE(held.ok());
    const int port = held.port();
    Process p({"--no-ui", "--livelink", "--set", fmt::format("providers.livelink.port={}", port), "--config",
               config().string()});
    ASSERT_TRUE(p.wait_for_stdout("running; Ctrl+C to stop")) << p.out() << p.err();
    EXPECT_NE(p.out().find("  provider:livelink: retrying in 1s: "), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("  provider:livelink: running"), std::string::npos) << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(3s), 0);
}

TEST_F(Startup, TermAndHupStopTheRunToo) {
    for (int sig : {SIGTERM, SIGHUP}) {
        Process p({"--no-ui", "--demo", "--config", config().string()});
        ASSERT_TRUE(p.wait_for_stdout("running;")) << p.err();
        p.signal(sig);
        EXPECT_EQ(p.wait_exit(3s), 0) << sig;
        EXPECT_NE(p.out().find("stopping…\n"), std::string::npos);
    }
}

TEST_F(Startup, SavedEditsAreAppliedAndInvalidOnesAreRefused) {
    write_config("[fusion]\nstale_ms = 500\n", -10);
    Process p({"--no-ui", "--demo", "--config", config().string()});
    ASSERT_TRUE(p.wait_for_stdout("running;")) << p.err();
    EXPECT_NE(p.out().find("config: " + config().string() + "\n"), std::string::npos);

    write_config("[fusion]\nstale_ms = 250\n", 5);
    ASSERT_TRUE(p.wait_for_stdout("config reloaded: live: fusion\n", 5s)) << p.out() << p.err();

    write_config("[fusion]\nstale_ms = 5\n", 10);
    ASSERT_TRUE(p.wait_for_stderr("config reloaded but not applied: ", 5s)) << p.out() << p.err();
    write_config("not = [valid", 15);
    ASSERT_TRUE(p.wait_for_stderr("TOML parse error at line 1", 5s)) << p.err();
    std::this_thread::sleep_for(1500ms);
    // One reload line: the refused edits changed nothing, and the demo still runs.
    const std::string& out = p.out();
    EXPECT_EQ(out.find("config reloaded:"), out.rfind("config reloaded:"));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(3s), 0);
}

// "No providers configured" is for a file without any: a provider that is
// there but failed its check has its problem said instead, once.
TEST_F(Startup, NoProvidersIsSaidOnlyWhenThereAreNone) {
    const struct {
        const char* text;
        bool says_none;
        const char* problem;
    } cases[] = {
        {"", true, nullptr},
        {"[providers.bab]\ntype = 'baballonia'\nport = 0\n", false, "config: providers.bab.port: 0 is outside"},
        {"[providers.bab]\ntype = 'baballonia'\nenabled = false\n", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_config(c.text, -10);
        Process p({"--no-ui", "--config", config().string()});
        ASSERT_TRUE(p.wait_for_stdout("running;")) << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait_exit(3s), 0);
        EXPECT_EQ(p.err().find("no providers configured") != std::string::npos, c.says_none) << p.err();
        if (c.problem) {
            EXPECT_NE(p.err().find(c.problem), std::string::npos) << p.err();
        }
    }
}

// The console consumer's status line comes once a second: a few more of
// them let several of the program's once-a-second checks of the file pass
// without a fixed sleep.
bool wait_for_more_status_lines(Process& p, size_t more) {
    const std::string line = "eye: active | lip: active";
    return p.wait_for_stdout_count(line, count(p.out(), line) + more);
}

TEST_F(Startup, ABrokenOrDeletedFileWhileRunningWarnsOnceAndKeepsTheModules) {
    write_config("[consumers.console]\nenabled = true\n", -10);
    Process p({"--no-ui", "--demo", "--config", config().string()});
    ASSERT_TRUE(p.wait_for_stdout("eye: active | lip: active", 10s)) << p.out() << p.err();

    write_config("[consumers.console]\nenabled = true\nbroken = [\n", 5);
    ASSERT_TRUE(p.wait_for_stderr("TOML parse error at line 3", 5s)) << p.err();
    ASSERT_TRUE(wait_for_more_status_lines(p, 3)) << p.out();
    EXPECT_EQ(count(p.err(), "TOML parse error"), 1u) << p.err();

    std::filesystem::remove(config());
    ASSERT_TRUE(p.wait_for_stderr("config: " + config().string() +
                                      " was deleted; the settings in force stay until it is back\n",
                                  5s))
        << p.err();
    ASSERT_TRUE(wait_for_more_status_lines(p, 3)) << p.out();
    EXPECT_EQ(count(p.err(), " was deleted; "), 1u) << p.err();
    EXPECT_EQ(p.out().find("config reloaded"), std::string::npos) << p.out();

    // Written again: read and applied as any change.
    write_config("[consumers.console]\nenabled = true\n[fusion]\nstale_ms = 250\n", 10);
    EXPECT_TRUE(p.wait_for_stdout("config reloaded: live: fusion\n", 5s)) << p.out() << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(3s), 0);
}

// A path that is no regular file ends the run at once with the path and the
// reason: nothing blocks on a FIFO or reads a device without end.
TEST_F(Startup, AConfigurationThatIsNoFileEndsTheRunAtOnce) {
    const fs::path fifo = m_dir / "f.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(m_dir / "loop.toml", m_dir / "loop.toml");
    const std::pair<std::string, std::string> cases[] = {
        {fifo.string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {(m_dir / "loop.toml").string(), "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& [path, reason] : cases) {
        for (const char* mode : {"--print-config", "--no-ui"}) {
            Process p({mode, "--config", path});
            EXPECT_EQ(p.wait_exit(), 1) << path;
            EXPECT_EQ(p.err().rfind("Error: reading " + path + "\n\nCaused by:\n    " + reason + "\n", 0), 0u)
                << p.err();
        }
    }
}

TEST_F(Startup, OneShotOutputThatCannotBeWrittenFails) {
    write_config("", -10);
    for (const char* option : {"--print-config", "--print-defaults", "--list-modules", "--help"}) {
        const fs::path err = m_dir / "err.txt";
        const std::string cmd =
            fmt::format("'{}' {} --config '{}' >/dev/full 2>'{}'", kBinary, option, config().string(), err.string());
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << option;
        EXPECT_EQ(mirava_testing::read_file(err).rfind(
                      "Error: writing to standard output\n\nCaused by:\n    No space left on device (os error 28)\n", 0),
                  0u)
            << option << ": " << mirava_testing::read_file(err);
    }
}

TEST_F(Startup, DefaultsPrintEvenWhenTheFileIsBroken) {
    write_config("a = [\n", -10);
    Process p({"--print-defaults", "--config", config().string()});
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(p.out().rfind("# mirava: effective configuration (defaults, file and --set combined)\n", 0), 0u);
    EXPECT_NE(p.out().find("[providers.steamlink_eyes]\n"), std::string::npos);
}

// Mistakes a newcomer makes on the first run: each is said once, in one
// place, with what to do. `ends` is false for a run that goes on (stopped
// with Ctrl+C once it runs).
TEST_F(Startup, EachFirstRunMistakeIsSaidOnceWithWhatToDo) {
    const std::string port = std::to_string(mirava_testing::unused_udp_port());
    const std::string path = config().string();
    const struct Row {
        const char* what;
        std::string file;  // none when empty
        std::vector<std::string> args;
        std::vector<std::pair<const char*, const char*>> env;  // a null value unsets
        bool ends;
        std::string said;   // found exactly once on standard error
        std::string never;  // not on standard error
        std::string hint = {};  // found exactly once too
    } rows[] = {
        {"a flag typo", "", {"--livelnk"}, {}, true, "Error: unknown argument '--livelnk' (see --help)\n", "ERROR"},
        {"--set without =", "", {"--no-ui", "--set", "providers.livelink.enabled", "--config", path}, {}, true,
         "Error: --set expects key=value, got 'providers.livelink.enabled'\n", "ERROR"},
        {"an unknown section", "[foo]\n", {"--no-ui", "--config", path}, {}, true,
         "Error: checking " + path +
             "\n\nCaused by:\n    foo: unknown section (expected fusion, engines, providers, consumers or "
             "adjustments)\n",
         "WARN"},
        {"a TOML syntax error", "a = [\n", {"--no-ui", "--config", path}, {}, true, "TOML parse error", "ERROR"},
        {"two providers on one port", "",
         {"--no-ui", "--livelink", "--steamlink-eyes", "--set", "providers.livelink.port=" + port, "--set",
          "providers.steamlink_eyes.port=" + port, "--set", "providers.steamlink_eyes.address=0.0.0.0", "--config",
          path},
         {}, false,
         "WARN mirava: config: providers.livelink.port: 0.0.0.0:" + port +
             " is taken by providers.steamlink_eyes too; give one of them another port\n",
         "Address already in use"},
        {"an unknown colour style", "", {"--no-ui", "--demo", "--config", path}, {{"MIRAVA_LOG_STYLE", "yes"}},
         false, "ignoring MIRAVA_LOG_STYLE='yes': not always, never or auto; colour stays automatic\n", ""},
        {"the debug log on Linux", "", {"--no-ui", "--demo", "--config", path}, {{"MIRAVA_LOG", "debug"}}, false,
         "DEBUG mirava::timing: timer resolution: 1 ms\n", "SetProcessInformation"},
        {"a window run without a display", "",
         {"--livelink", "--set", "providers.livelink.address=127.0.0.1", "--set", "providers.livelink.port=" + port,
          "--set", std::string(kNoOscQuery), "--config", path},
         {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"XDG_RUNTIME_DIR", nullptr}}, true,
         "opening the window: no display", "XDG_RUNTIME_DIR", "; to run without a window, start mirava with --no-ui\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(config());
        if (!row.file.empty()) write_config(row.file, -10);
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& [name, value] : row.env) {
            const char* was = std::getenv(name);
            saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        Process p(row.args);
        for (const auto& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (row.ends) {
            EXPECT_EQ(p.wait_exit(), 1);
        } else {
            ASSERT_TRUE(p.wait_for_stdout("running;")) << p.out() << p.err();
            p.signal(SIGINT);
            EXPECT_EQ(p.wait_exit(3s), 0);
        }
        EXPECT_EQ(count(p.err(), row.said), 1u) << p.err();
        if (!row.hint.empty()) {
            EXPECT_EQ(count(p.err(), row.hint), 1u) << p.err();
        }
        if (row.ends) {
            EXPECT_EQ(count(p.err(), "Error: "), 1u) << p.err();
        }
        if (!row.never.empty()) {
            EXPECT_EQ(p.err().find(row.never), std::string::npos) << p.err();
        }
        // Every line is ours: the error report or a log record, nothing a
        // library printed on its own.
        std::istringstream lines(p.err());
        for (std::string line; std::getline(lines, line);) {
            const bool record = line.size() > 24 && line[4] == '-' && line[10] == 'T';
            const bool report = line.rfind("Error: ", 0) == 0 || line.empty() || line == "Caused by:" ||
                                line.rfind("    ", 0) == 0;
            EXPECT_TRUE(record || report) << line;
        }
    }
}

TEST_F(Startup, UnknownArgumentIsAnErrorWithExitCodeOne) {
    Process p({"--x"});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.err(), "Error: unknown argument '--x' (see --help)\n");
    EXPECT_EQ(p.out(), "");
}

TEST_F(Startup, PrintConfigListsProblemsOnStderrAndSucceeds) {
    write_config("fusions = 1\n[fusion]\ntick_hz = 0\n", -10);
    Process p({"--print-config", "--config", config().string()});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out().rfind("# mirava: effective configuration (defaults, file and --set combined)\n", 0), 0u);
    EXPECT_EQ(p.err(),
              "error: fusions: unknown section (expected fusion, engines, providers, consumers or adjustments)\n"
              "error: fusion.tick_hz: 0 is outside 1..=1000\n");
}

TEST_F(Startup, ABrokenFileEndsTheRunWithTheParsingReport) {
    write_config("a = [\n", -10);
    Process p({"--no-ui", "--config", config().string()});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.err().rfind("Error: parsing " + config().string() + "\n\nCaused by:\n    TOML parse error at line ", 0),
              0u)
        << p.err();
}

// A provider whose lip model is a FIFO sits inside ONNX Runtime's model load
// until someone writes to it: a module thread that cannot stop. A start that
// fails then (a frame folder that cannot be made) must show the error and
// exit with 1, neither waiting on that thread nor tearing the process down
// under it when it wakes up during the exit.
TEST_F(Startup, AStartThatFailsWhileAModuleIsBusyShowsOnlyTheError) {
    write_config("", -10);
    const fs::path model = m_dir / "lip.onnx";
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    std::ofstream(m_dir / "file") << "x";
    const fs::path frames = m_dir / "file" / "frames";
    Process p({"--no-ui", "--sranipal", model.string(), "--dump-frames", frames.string(), "--config",
               config().string()});
    ASSERT_TRUE(p.wait_for_stderr("Error: ")) << p.err();
    // Wake the loading thread while the process ends.
    const int fd = ::open(model.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "not a model", 11);
        ::close(fd);
    }
    EXPECT_EQ(p.wait_exit(), 1) << p.err();
    // The error comes last, once, and nothing waited on the busy thread.
    const std::string report =
        "Error: creating " + frames.string() + "\n\nCaused by:\n    Not a directory (os error 20)\n";
    const size_t at = p.err().find("Error: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(p.err().substr(at), report) << p.err();
    EXPECT_EQ(p.err().find("didn't stop"), std::string::npos) << p.err();
}

// Text from the file is shown escaped wherever it reaches the terminal: in
// the warnings, the refused start, a parse error's excerpt, the summary of
// the modules and the log lines that name an instance.
TEST_F(Startup, AnEscapeWrittenInTheFileNeverReachesTheTerminalRaw) {
    const std::string cases[] = {
        "[fusion]\neye = \"\\u001b[2Jpwn\"\n",
        "[providers.\"\\u001b[2J\"]\ntype = \"demo\"\n",
        "a = \"x\x1b[2Jpwn\"\n",
    };
    for (const std::string& text : cases) {
        write_config(text, -10);
        for (const char* mode : {"--no-ui", "--print-config"}) {
            Process p({mode, "--config", config().string()});
            // A start that is not refused runs until stopped.
            for (int i = 0; i < 100 && p.wait_exit(100ms) == -1; ++i) {
                if (p.out().find("running;") == std::string::npos) continue;
                p.signal(SIGINT);
                EXPECT_EQ(p.wait_exit(), 0);
                break;
            }
            EXPECT_EQ(p.err().find('\x1b'), std::string::npos) << mode << ": " << p.err();
            EXPECT_EQ(p.out().find('\x1b'), std::string::npos) << mode << ": " << p.out();
            if (std::string_view(mode) == "--no-ui") {
                EXPECT_NE((p.out() + p.err()).find("\\x1b[2J"), std::string::npos) << p.out() << p.err();
            }
        }
    }
}

TEST_F(Startup, WithoutAConsoleTheLogGoesToAFileNextToTheConfig) {
    write_config("", -10);
    // Both standard streams closed, or both on the null device (a launcher,
    // `… >/dev/null 2>&1 &`): no console, so records go to mirava.log, and
    // the log file must not take over descriptor 1 or 2: the start-up lines
    // and the console consumer's lines go nowhere, not into the log.
    // A background job of a non-interactive shell starts with SIGINT ignored
    // until mirava installs its handler, so a slow start-up would lose a
    // single early signal: it is repeated until the program has gone.
    for (const char* streams : {">&- 2>&-", ">/dev/null 2>&1"}) {
        SCOPED_TRACE(streams);
        fs::remove(m_dir / "mirava.log");
        const std::string cmd = fmt::format(
            "'{}' --no-ui --demo --console --set {} --config '{}' {} & pid=$!; "
            "( sleep 1.5; for i in $(seq 60); do kill -INT $pid 2>/dev/null || exit 0; sleep 0.5; done ) & "
            "wait $pid",
            kBinary, kNoOscQuery, config().string(), streams);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream log(m_dir / "mirava.log");
        const std::string text((std::istreambuf_iterator<char>(log)), {});
        EXPECT_NE(text.find("config applied"), std::string::npos) << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // A record starts with its date: 2026-12-17T06:15:41.187
            EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == 'T' && line[19] == '.') << line;
        }
    }
}

TEST_F(Startup, OneShotListingNeedsNoConfigAndWritesNoLog) {
    Process p({"--list-modules", "--config", config().string()});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.out().find("provider demo: Demo\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir / "mirava.log"));
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(Startup, ExtractingTheLipModelConvertsBeforeLoggingAndConfiguration) {
    const fs::path install = m_dir / "SRanipal";
    ASSERT_EQ(std::system(fmt::format("'{}/make_sranipal_fixture' '{}' >/dev/null", MIRAVA_BINARY_DIR,
                                      install.string()).c_str()),
              0);
    ::setenv("SRANIPAL_DIR", install.c_str(), 1);
    const fs::path out = m_dir / "out" / "models" / "lip.onnx";
    Process p({"--extract-lip-model", out.string(), "--config", config().string()});
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(p.out(), fmt::format("Converted the lip model from {0}\nWrote {1}\n"
                                   "Use it with:  mirava --sranipal {1}   or   mirava --omnicept-lip {1}\n",
                                   install.string(), out.string()));
    EXPECT_GT(fs::file_size(out), 1000u);
    EXPECT_FALSE(fs::exists(m_dir / "mirava.log"));
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(Startup, ExtractingWithoutAnInstallListsWhereItLooked) {
    fs::create_directories(m_dir / "home");
    ::unsetenv("SRANIPAL_DIR");
    ::unsetenv("WINEPREFIX");
    ::setenv("HOME", (m_dir / "home").c_str(), 1);
    Process p({"--extract-lip-model", (m_dir / "lip.onnx").string()});
    EXPECT_EQ(p.wait_exit(), 1);
    const std::string wine = (m_dir / "home" / ".wine" / "drive_c").string();
    EXPECT_NE(p.err().find("Error: no SRanipal install found. Looked in:\n  " + wine +
                           "/Program Files/VIVE/SRanipal\n  " + wine + "/Program Files (x86)/VIVE/SRanipal\n  " +
                           wine + "/Program Files/HTC/SRanipal\n  /opt/vive/sranipal\nGive its folder"),
              std::string::npos)
        << p.err();

    Process named({"--extract-lip-model", (m_dir / "lip.onnx").string(), "--sranipal-dir", (m_dir / "home").string()});
    EXPECT_EQ(named.wait_exit(), 1);
    EXPECT_NE(named.err().find("Error: " + (m_dir / "home").string() +
                               " has no model/LPrediction/lip_opencl.params, so it isn't an SRanipal install folder"),
              std::string::npos)
        << named.err();
    EXPECT_FALSE(fs::exists(m_dir / "lip.onnx"));
}

TEST_F(Startup, DemoReachesOscdumpAndTheConsole) {
    if (std::system("command -v oscdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscdump (liblo-tools) missing";
    std::optional<mirava_testing::Child> dump;
    const int port = mirava_testing::start_oscdump(dump);
    ASSERT_TRUE(port);
    write_config(fmt::format("[consumers.vrchat]\nenabled = true\nhost = \"127.0.0.1\"\nport = {}\n", port), -10);
    std::this_thread::sleep_for(300ms);
    Process p({"--no-ui", "--demo", "--console", "--config", config().string()});
    EXPECT_TRUE(p.wait_for_stdout("eye: active | lip: active", 5s)) << p.out() << p.err();

    bool jaw = false;
    for (auto line = dump->line(5s); line && !jaw; line = dump->line(5s))
        jaw = mirava_testing::without_time(*line).rfind("/avatar/parameters/FT/v2/JawOpen f ", 0) == 0;
    EXPECT_TRUE(jaw);

    // A live edit of the send rate is applied without a restart and logged.
    write_config(fmt::format("[consumers.vrchat]\nenabled = true\nhost = \"127.0.0.1\"\nport = {}\nrate_hz = 30.0\n", port), 5);
    EXPECT_TRUE(p.wait_for_stdout("config reloaded: live: consumer:vrchat", 5s)) << p.out() << p.err();
    EXPECT_TRUE(p.wait_for_stderr("sending up to 30 times a second", 5s)) << p.err();

    // A host name is refused: the instance gets the problem and stops.
    write_config(fmt::format("[consumers.vrchat]\nenabled = true\nhost = \"localhost\"\nport = {}\n", port), 10);
    EXPECT_TRUE(p.wait_for_stdout("config reloaded: stop: consumer:vrchat\n", 5s)) << p.out() << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(3s), 0);
}

TEST_F(Startup, AClosedStdoutNeitherKillsNorHangsTheProgram) {
    // The reader goes away after one byte; the program must still be alive
    // two seconds later and stop cleanly on Ctrl+C.
    const std::string script = fmt::format(
        "'{}' --no-ui --demo --console --set {} --config '{}' 2>/dev/null > >(head -c 1 >/dev/null) & pid=$!; "
        "sleep 2; kill -0 $pid || exit 10; kill -INT $pid; wait $pid",
        kBinary, kNoOscQuery, config().string());
    const fs::path file = m_dir / "closed_stdout.sh";
    std::ofstream(file) << script << "\n";
    const int status = std::system(("bash '" + file.string() + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
