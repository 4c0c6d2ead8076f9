#pragma once

// What listens on the runtime's handshake port: a plain TCP connection that
// speaks just enough of ZMTP 3.0 to read the peer's greeting and its READY
// command, then closes.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/cancel.hpp"
#include "mv_platform/tcp_stream.hpp"
#include "omnicept/messages.hpp"

namespace omnicept {

struct ProbeReport {
    std::string address;      // "tcp://host:port"
    bool connected = false;   // one of the host's addresses took a TCP connection
    bool greeting = false;    // the peer answered with a valid ZMTP 3 greeting
    std::string mechanism;    // from the greeting; empty without one
    std::string socket_type;  // the READY's Socket-Type; empty when none was read

    friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

inline constexpr size_t kGreetingSize = 64;
inline constexpr size_t kMaxCommandSize = 4096;

// The greeting of a client with the NULL mechanism, ZMTP 3.0.
extern const std::array<uint8_t, kGreetingSize> kNullGreeting;

// The mechanism a peer's greeting names, or nothing when the bytes are not a
// ZMTP 3 (or later) greeting of exactly 64 bytes.
std::optional<std::string> greeting_mechanism(ByteView greeting);

// The Socket-Type of a command body: nothing when the body is not a READY
// command, the empty text when the READY has no such property. A later
// Socket-Type replaces an earlier one; the list ends where a property would
// run past the body.
std::optional<std::string> ready_socket_type(ByteView body);

// How many size bytes follow a frame's flags byte: 8 with the long-size flag, else 1.
inline size_t frame_size_length(uint8_t flags) { return (flags & 0x02) ? 8 : 1; }
// The big-endian size that follows the flags (1 or 8 bytes).
uint64_t frame_size(ByteView size_bytes);

// Runs the probe within about `total` (each connect attempt has its own
// bound). Never fails: the report says how far it got. The connection is
// closed before the return. A cancelled `stop` ends the reads early.
ProbeReport probe_runtime(std::string_view host, uint16_t port, std::chrono::nanoseconds total,
                          const mv_base::CancelToken* stop = nullptr);

// The time each of `count` addresses gets to connect: total / count, never
// under 200 ms.
std::chrono::milliseconds per_address_timeout(std::chrono::nanoseconds total, size_t count);

// At most n bytes, read until n have arrived, the deadline passes, the peer
// closes, a read fails or `stop` fires.
Bytes read_up_to(mv_platform::TcpStream& stream, size_t n, std::chrono::steady_clock::time_point deadline,
                 const mv_base::CancelToken* stop = nullptr);

// The one-line report.
std::string describe_probe(const ProbeReport& report);

}  // namespace omnicept
