#pragma once

// UDP ports for tests on a shared machine. A port found free and closed again
// (bind to 0, read, close, let someone else bind) can be taken in between by
// any socket the kernel numbers itself: every unbound sender gets such a port.
// So: a test that receives binds its own socket and reads the port back; a
// program that must bind a port itself (the one under test, or oscdump) gets
// one outside the range the kernel numbers from, and a peer that loses it
// anyway is started again.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mirava_testing/peers.hpp"

namespace mirava_testing {

// A UDP socket bound to 127.0.0.1 on a port the kernel chose, held for as long
// as the value lives.
class BoundUdpPort {
public:
    BoundUdpPort() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = ntohs(a.sin_port);
    }
    ~BoundUdpPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    BoundUdpPort(const BoundUdpPort&) = delete;
    BoundUdpPort& operator=(const BoundUdpPort&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A port that is free on 127.0.0.1 now, below the range the kernel numbers
// sockets from (net.ipv4.ip_local_port_range), so that no socket numbered by
// the kernel can take it before the program binds it; only a program binding
// that very port can. 0 when none is found.
inline uint16_t unused_udp_port() {
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const unsigned top = low > 1024 ? low - 1 : 1024;
    const unsigned bottom = top > 10000 ? top - 8191 : 1024;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> in_range(bottom, top);
    for (int tries = 0; tries < 64; ++tries) {
        const auto port = static_cast<uint16_t>(in_range(pick));
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

namespace detail {

// Whether process `pid` holds a UDP socket bound to `port` (any address).
inline bool holds_udp_port(pid_t pid, uint16_t port) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            char target[64] = {};
            const std::string link = fd_dir + "/" + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            unsigned long inode = 0;
            if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(std::to_string(inode));
        }
        ::closedir(dir);
    }
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            char local[64] = {};
            unsigned long inode = 0;
            if (std::sscanf(line.c_str(), " %*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2) continue;
            const std::string text = local;
            const auto colon = text.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(text.substr(colon + 1), nullptr, 16) == port && inodes.count(std::to_string(inode)))
                return true;
        }
    }
    return false;
}

}  // namespace detail

// Starts oscdump (line-buffered) in `dump` on a port it is seen to hold, and
// returns that port; 0 when oscdump is missing or never got a port. A port
// taken before oscdump binds it makes oscdump exit: it is then started again
// on another.
inline uint16_t start_oscdump(std::optional<Child>& dump) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint16_t port = unused_udp_port();
        if (port == 0) return 0;
        dump.emplace(std::vector<std::string>{"oscdump", "-L", std::to_string(port)});
        if (!dump->started()) return 0;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (detail::holds_udp_port(dump->pid(), port)) return port;
            // Ended (it lost the port)? Asked without reaping it: the Child reaps.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(dump->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == dump->pid())
                break;
            std::this_thread::sleep_for(10ms);
        }
        dump.reset();
    }
    return 0;
}

}  // namespace mirava_testing
