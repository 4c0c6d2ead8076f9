#pragma once

// Running outside programs (oscdump, oscsend, …) beside a test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mirava_testing {

// A child program found on the PATH, with its standard output on a pipe and
// its standard error discarded; stopped when dropped.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_out = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // A process group of its own, so that whatever it starts (the bus
        // daemon dbus-run-session leaves behind when it is killed, a peer a
        // shell forked) ends with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), environ) != 0) m_pid = -1;
        m_group = m_pid;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Also after wait(): the program may have ended before what it started.
        if (m_group > 0) ::kill(-m_group, SIGTERM);
        if (m_out >= 0) ::close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits for the child to end; returns its exit status.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The next whole line of output, or nothing when none comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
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

private:
    pid_t m_pid = -1;
    pid_t m_group = -1;
    int m_out = -1;
    std::string m_buffer;
};

// A UDP socket on 127.0.0.1, bound at once to a port of the kernel's
// choosing, to send datagrams to a receiver under test.
class LoopbackSender {
public:
    LoopbackSender() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in self = loopback(0);
        (void)::bind(m_fd, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    }
    ~LoopbackSender() { ::close(m_fd); }
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;

    void send(uint16_t port, std::span<const uint8_t> bytes) const {
        const sockaddr_in to = loopback(port);
        (void)::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The port it sends from.
    uint16_t port() const {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length);
        return ntohs(self.sin_port);
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    int m_fd;
};

// How long a receiver that keeps its first sender waits for it before it
// takes another, in the tests that run oscsend: each oscsend sends from a
// socket of its own, so each is another sender.
inline constexpr std::chrono::milliseconds kOscsendSilence{20};

// Runs liblo's oscsend once to 127.0.0.1:`port`, after the previous one has
// been silent a little longer than kOscsendSilence.
inline void oscsend_after_silence(uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {"oscsend", "127.0.0.1", std::to_string(port)});
    std::this_thread::sleep_for(kOscsendSilence + std::chrono::milliseconds(10));
    Child child(std::move(args));
    if (child.started()) child.wait();
}

// An oscdump line after its time-tag column.
inline std::string without_time(const std::string& line) {
    const auto blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

}  // namespace mirava_testing
