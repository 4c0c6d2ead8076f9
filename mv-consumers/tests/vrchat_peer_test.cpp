// test-labels: peer tsan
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_consumers/vrchat.hpp"

extern char** environ;

namespace mv_consumers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// oscdump with its standard output on a pipe; stopped when dropped.
class Oscdump {
public:
    explicit Oscdump(uint16_t port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_out = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string name = "oscdump", line_buffered = "-L", port_text = std::to_string(port);
        char* argv[] = {name.data(), line_buffered.data(), port_text.data(), nullptr};
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Oscdump() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }

    bool started() const { return m_pid > 0; }

    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
    int m_out = -1;
    std::string m_buffer;
};

// oscdump's line without its leading time-tag column.
std::string without_time(const std::string& line) {
    const auto blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

mv_core::TrackingSnapshot tracking() {
    mv_core::TrackingSnapshot s;
    s.eye_status = mv_core::ModuleStatus::active();
    s.lip_status = mv_core::ModuleStatus::active();
    s.expressions[mv_core::Expression::JawOpen.index()] = 0.5f;
    return s;
}

TEST(VrchatPeer, OscdumpReceivesTheConsumersFrames) {
    const uint16_t port = free_udp_port();
    Oscdump dump(port);
    ASSERT_TRUE(dump.started()) << "oscdump (liblo-tools) is needed";
    const auto target = parse_socket_address(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(target);

    mv_core::ConsumerContext context{"vrchat", mv_core::Watch<mv_core::TrackingSnapshot>(tracking()), {},
                                     mv_core::SettingsWatch(mv_core::TomlTable{})};
    // Full frames every 100 ms, so frames sent before oscdump listens are
    // followed by more soon.
    VrchatTiming timing;
    timing.full_period = 100ms;
    std::thread run([&] {
        auto r = mv_core::run_consumer(std::make_unique<VrchatConsumer>(OscSender{}, *target, 100.0f, timing),
                                       context);
        EXPECT_TRUE(r.ok());
    });

    std::vector<std::string> lines;
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline && lines.size() < 400)
        if (auto l = dump.line(100ms)) lines.push_back(without_time(*l));
    context.stop_token.cancel();
    run.join();

    ASSERT_FALSE(lines.empty()) << "oscdump printed nothing";
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/JawOpen f 0.500000"));
    EXPECT_THAT(lines, Contains("/avatar/parameters/FT/v2/EyeTrackingActive T #T"));
    EXPECT_THAT(lines, Contains(HasSubstr("/tracking/eye/LeftRightPitchYaw ffff ")));
    for (const auto& l : lines)
        EXPECT_TRUE(l.starts_with("/avatar/parameters/FT/v2/") || l.starts_with("/tracking/eye/")) << l;
}

}  // namespace
}  // namespace mv_consumers
