/*
 * Converts socket endpoints between text, the SocketEndpoint value and the system's address
 * structures, and waits on descriptors with a deadline. Parsing accepts numeric addresses only and
 * never asks a resolver. Address bytes stay in network order throughout, so they are copied as
 * they are, while the port is kept in host order and swapped in to_raw() and from_raw().
 */
#include "mv_platform/socket_endpoint.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "socket_raw.hpp"

namespace mv_platform {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
    // Five digits are enough for 65535 and keep the number far from overflowing: "99999" still
    // fits and is refused below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    // Digits only, so signs and spaces are refused; from_chars then cannot fail, and its result
    // needs no check.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Writes the family into `out` even when the text is refused, so after a false `out` is not to be
// used.
bool parse_family(int af, std::string_view text, SocketEndpoint& out) {
    // The system's parser reads up to a NUL, so "127.0.0.1\0junk" would pass.
    if (text.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a terminating NUL, which a view does not promise.
    const std::string c_text(text);
    out.family = af == AF_INET ? SocketEndpoint::Family::V4 : SocketEndpoint::Family::V6;
    return ::inet_pton(af, c_text.c_str(), out.address.data()) == 1;
}

}  // namespace

// The family is not set, so this relies on V4 being the default; from_raw() does too.
SocketEndpoint SocketEndpoint::v4(std::array<uint8_t, 4> octets, uint16_t port) {
    SocketEndpoint e;
    std::copy(octets.begin(), octets.end(), e.address.begin());
    e.port = port;
    return e;
}

SocketEndpoint SocketEndpoint::v6(const std::array<uint8_t, 16>& bytes, uint16_t port) {
    SocketEndpoint e;
    e.family = Family::V6;
    e.address = bytes;
    e.port = port;
    return e;
}

SocketEndpoint SocketEndpoint::any(Family family, uint16_t port) {
    SocketEndpoint e;
    e.family = family;
    e.port = port;
    return e;
}

std::string SocketEndpoint::host_text() const {
    // Large enough for either family, and zeroed so that a failed conversion gives an empty
    // string.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    return text;
}

std::string SocketEndpoint::to_string() const {
    if (family == Family::V4) return fmt::format("{}:{}", host_text(), port);
    // The brackets keep the address's own colons apart from the port's: [::1]:80.
    return fmt::format("[{}]:{}", host_text(), port);
}

std::optional<SocketEndpoint> parse_socket_endpoint(std::string_view text) {
    SocketEndpoint a;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:80" the match is at 4, so the address is the 3 characters from 1 and the port
        // starts at 6.
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        if (!parse_family(AF_INET6, text.substr(1, close - 1), a)) return std::nullopt;
        port_text = text.substr(close + 2);
    } else {
        // The first colon ends the host. A bare "::1:80" therefore has an empty host and is
        // refused: IPv6 needs its brackets here.
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        if (!parse_family(AF_INET, text.substr(0, colon), a)) return std::nullopt;
        port_text = text.substr(colon + 1);
    }
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    a.port = *port;
    return a;
}

std::optional<SocketEndpoint> parse_ip_literal(std::string_view text, uint16_t port) {
    SocketEndpoint a;
    a.port = port;
    if (parse_family(AF_INET, text, a)) return a;
    // The failed IPv4 try has already written to `a`, so the second one starts from a fresh value.
    a = SocketEndpoint{};
    a.port = port;
    if (parse_family(AF_INET6, text, a)) return a;
    return std::nullopt;
}

namespace detail {

RawAddress to_raw(const SocketEndpoint& e) {
    RawAddress raw;
    if (e.family == SocketEndpoint::Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(e.port);
        std::memcpy(&in.sin_addr, e.address.data(), 4);
        // Built as its own type and then copied as bytes, which avoids writing to the storage
        // through a pointer of another type.
        std::memcpy(&raw.storage, &in, sizeof in);
        // The exact size for the family, not that of the whole storage; connect and bind are given
        // this length.
        raw.length = sizeof in;
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(e.port);
        std::memcpy(&in6.sin6_addr, e.address.data(), 16);
        std::memcpy(&raw.storage, &in6, sizeof in6);
        raw.length = sizeof in6;
    }
    return raw;
}

// A family other than the two gives a default endpoint, not an error.
SocketEndpoint from_raw(const sockaddr_storage& storage) {
    SocketEndpoint e;
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        e.family = SocketEndpoint::Family::V6;
        std::memcpy(e.address.data(), &in6.sin6_addr, 16);
        e.port = ntohs(in6.sin6_port);
    } else if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        std::memcpy(e.address.data(), &in.sin_addr, 4);
        e.port = ntohs(in.sin_port);
    }
    return e;
}

mv_base::Result<void> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and a time-out before
        // the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int wait = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        // poll also counts an error or hang-up as ready; the caller's next call on the socket
        // brings out which.
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return mv_base::Error::from_errno(errno);
        // Only a look without waiting may time out. A longer wait that ends empty goes round once
        // more, which also covers waits cut to INT_MAX.
        if (n == 0 && wait == 0) return mv_base::Error::from_errno(ETIMEDOUT);
    }
}

}  // namespace detail

}  // namespace mv_platform
