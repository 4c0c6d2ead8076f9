#pragma once

// Helpers of the OSCQuery service tests that run in a network namespace: the
// fake VRChat driven over its standard input, and waiting for log lines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirava_testing/support.hpp"

extern char** environ;

namespace oscquery_peer {

using namespace std::chrono_literals;

// Refuses to run outside the namespace that scripts/netns-run makes: these
// tests bind UDP 5353 and multicast.
inline bool inside_test_namespace() { return std::getenv("MIRAVA_NETNS") != nullptr; }

// Whether `text` appears in the log within `timeout`.
inline bool log_shows(const mirava_testing::LogCapture& log, const std::string& text,
                      std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log.text().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A program with its standard input and output on pipes (standard error is
// passed through, so a failing peer explains itself in the test output).
class Peer {
public:
    explicit Peer(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Peer() {
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            // Closing its input ends the fake; a stuck one is killed.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        if (m_out >= 0) ::close(m_out);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return m_pid > 0; }

    // Sends a signal (SIGTERM: the fake says goodbye and ends; SIGKILL: it
    // vanishes without one).
    void signal(int number) const {
        if (m_pid > 0) ::kill(m_pid, number);
    }

    void send(const std::string& line) {
        const std::string l = line + "\n";
        (void)!::write(m_in, l.data(), l.size());
    }

    // The next output line that starts with `prefix`; earlier lines are skipped.
    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto nl = m_buffer.find('\n'); nl != std::string::npos; nl = m_buffer.find('\n')) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (l.rfind(prefix, 0) == 0) return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

    // Sends a command and waits for its "ok".
    bool command(const std::string& line) {
        send(line);
        return line_starting("ok " + line.substr(0, line.find(' '))).has_value();
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// The fake VRChat; `ready()` reads its name and ports.
struct FakeVrchat {
    explicit FakeVrchat(const std::string& name = "")
        : peer([&] {
              std::vector<std::string> argv{"/usr/bin/python3", MIRAVA_TEST_DATA "/fake_vrchat.py", "--fixtures",
                                            MIRAVA_TEST_DATA "/fake_vrchat"};
              if (!name.empty()) {
                  argv.push_back("--name");
                  argv.push_back(name);
              }
              return argv;
          }()) {}

    bool ready() {
        const auto line = peer.line_starting("ready ");
        if (!line) return false;
        std::istringstream in(line->substr(6));
        return static_cast<bool>(in >> name >> http_port >> osc_port);
    }

    Peer peer;
    std::string name;
    int http_port = 0;
    int osc_port = 0;
};

}  // namespace oscquery_peer
