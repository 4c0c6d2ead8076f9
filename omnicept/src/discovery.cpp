/*
 * Finds out what listens on a TCP port by speaking the opening of ZeroMQ's wire protocol by hand.
 * probe_runtime connects, exchanges greetings and reads the peer's first command, and it returns
 * the ProbeReport as soon as a step fails, so the fields that are set show how far it got. The
 * parsing helpers work on plain byte views and don't touch the socket. describe_probe turns the
 * report into a sentence for the user.
 */
#include "omnicept/discovery.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"
#include "mv_platform/name_lookup.hpp"
#include "omnicept/connection.hpp"

namespace omnicept {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 256;
// The command name as it is on the wire, with its length, 5, in front.
constexpr std::string_view kReady = "\x05READY";
constexpr std::string_view kSocketType = "Socket-Type";
// With a stop token, reads wake this often to look at it.
constexpr std::chrono::milliseconds kStopCheck{50};

std::string text_of(ByteView bytes) {
    return mv_base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The view must hold at least four bytes; there is no check here.
uint32_t read_u32be(ByteView b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// Builds a ZMTP 3.0 greeting: the signature from FF to 7F, version 3.0, and the mechanism name
// padded with zeros. The bytes not set here stay zero.
constexpr std::array<uint8_t, kGreetingSize> make_null_greeting() {
    std::array<uint8_t, kGreetingSize> g{};
    g[0] = 0xFF;
    g[9] = 0x7F;
    g[10] = 3;
    g[11] = 0;
    g[12] = 'N';
    g[13] = 'U';
    g[14] = 'L';
    g[15] = 'L';
    return g;
}

}  // namespace

const std::array<uint8_t, kGreetingSize> kNullGreeting = make_null_greeting();

// Requires the full greeting, both ends of the signature and major version 3 or later. The
// mechanism is a 20-byte field from byte 12 on, padded with zeros.
std::optional<std::string> greeting_mechanism(ByteView greeting) {
    if (greeting.size() != kGreetingSize || greeting[0] != 0xFF || !(greeting[9] & 0x01) || greeting[10] < 3)
        return std::nullopt;
    const ByteView field = greeting.subspan(12, 20);
    // If the name fills all 20 bytes there is no zero, and `end` is then the end of the field.
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return text_of(field.first(static_cast<size_t>(end - field.begin())));
}

// Walks the properties after the command name: a length byte, the name, a four-byte length and the
// value. No result means that this isn't READY; an empty string means that no Socket-Type was
// found before the end or before a property that doesn't fit. If the name is repeated, the last
// one counts.
std::optional<std::string> ready_socket_type(ByteView body) {
    if (body.size() < kReady.size() || !std::equal(kReady.begin(), kReady.end(), body.begin())) return std::nullopt;
    std::string socket_type;
    size_t at = kReady.size();
    while (at < body.size()) {
        const size_t name_length = body[at];
        // Compared against what is left, so nothing can wrap.
        if (name_length + 4 > body.size() - at - 1) break;
        const ByteView name = body.subspan(at + 1, name_length);
        // For Socket-Type as the first property, `at` is 6 and the name has 11 bytes, so the value
        // starts at 6 + 1 + 11 + 4 = 22.
        const size_t value_at = at + 1 + name_length + 4;
        const uint32_t value_length = read_u32be(body.subspan(value_at - 4, 4));
        if (value_length > body.size() - value_at) break;
        if (std::equal(name.begin(), name.end(), kSocketType.begin(), kSocketType.end()))
            socket_type = text_of(body.subspan(value_at, value_length));
        at = value_at + value_length;
    }
    return socket_type;
}

// Big-endian for any length up to eight bytes: 01 00 gives 256.
uint64_t frame_size(ByteView size_bytes) {
    uint64_t n = 0;
    for (uint8_t b : size_bytes) n = n << 8 | b;
    return n;
}

// One second for two addresses gives 500 ms each; for ten it would be 100 ms, so the floor of 200
// ms applies and the connects together may exceed the total.
std::chrono::milliseconds per_address_timeout(std::chrono::nanoseconds total, size_t count) {
    constexpr std::chrono::milliseconds kFloor{200};
    if (count == 0) return kFloor;
    const auto share = std::chrono::duration_cast<std::chrono::milliseconds>(total / static_cast<int64_t>(count));
    return std::max(share, kFloor);
}

// May return fewer than n bytes, after cancellation, the deadline, a read error or the peer's
// close. Callers have to compare the size.
Bytes read_up_to(mv_platform::TcpStream& stream, size_t n, Clock::time_point deadline,
                 const mv_base::CancelToken* stop) {
    Bytes out;
    uint8_t buf[kReadChunk];
    while (out.size() < n) {
        if (stop && stop->is_cancelled()) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Rounded up, so 0.4 ms becomes 1 ms and not 0, which socket receive timeouts commonly
        // take as no limit.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (stop) wait = std::min(wait, kStopCheck);
        if (!stream.set_receive_timeout(wait)) break;
        // Asks for no more than is still missing, so the bytes of the next field stay in the
        // stream for the next call.
        auto got = stream.read_some(std::span<uint8_t>(buf, std::min(kReadChunk, n - out.size())));
        if (!got) {
            // A slice that ended only to look at the stop token goes round again.
            const int code = got.error().os_code();
            if (stop && (code == EAGAIN || code == EWOULDBLOCK)) continue;
            break;
        }
        if (*got == 0) break;
        out.insert(out.end(), buf, buf + *got);
    }
    return out;
}

ProbeReport probe_runtime(std::string_view host, uint16_t port, std::chrono::nanoseconds total,
                          const mv_base::CancelToken* stop) {
    ProbeReport report;
    report.address = fmt::format("tcp://{}:{}", host, port);
    // Limits the reads; the connects have their own limit per address. A negative total counts as
    // zero.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::max(total, std::chrono::nanoseconds::zero()));

    auto addresses = mv_platform::lookup_host(host, port);
    if (!addresses) return report;
    const auto each = per_address_timeout(total, addresses->size());
    std::optional<mv_platform::TcpStream> stream;
    for (const auto& address : *addresses) {
        if (stop && stop->is_cancelled()) return report;
        auto connected = mv_platform::TcpStream::connect(address, each);
        if (connected) {
            stream.emplace(std::move(*connected));
            break;
        }
    }
    if (!stream) return report;
    report.connected = true;
    (void)stream->set_no_delay();

    // The stream closes itself on every return below.
    if (!stream->write_all(kNullGreeting)) return report;
    const Bytes greeting = read_up_to(*stream, kGreetingSize, deadline, stop);
    auto mechanism = greeting_mechanism(greeting);
    if (!mechanism) return report;
    report.greeting = true;
    report.mechanism = std::move(*mechanism);
    // Another mechanism has its own exchange before READY, so the probe stops with the name
    // recorded.
    if (report.mechanism != "NULL") return report;

    const Bytes flags = read_up_to(*stream, 1, deadline, stop);
    if (flags.empty()) return report;
    // A flag in this byte says whether the frame's length is short or long, which decides how many
    // bytes to read next.
    const size_t size_length = frame_size_length(flags[0]);
    const Bytes size_bytes = read_up_to(*stream, size_length, deadline, stop);
    if (size_bytes.size() != size_length) return report;
    const uint64_t size = frame_size(size_bytes);
    // Checked before the body is read and the size narrowed to size_t, so a huge announced length
    // costs nothing.
    if (size > kMaxCommandSize) return report;
    const Bytes body = read_up_to(*stream, static_cast<size_t>(size), deadline, stop);
    if (body.empty() || body.size() != size) return report;
    if (auto socket_type = ready_socket_type(body)) report.socket_type = std::move(*socket_type);
    return report;
}

// Goes from the furthest stage reached to the earliest, since a report with a greeting is also a
// connected one.
std::string describe_probe(const ProbeReport& report) {
    // The peer's texts reach logs and error messages.
    ProbeReport r = report;
    r.mechanism = without_control_characters(r.mechanism);
    r.socket_type = without_control_characters(r.socket_type);
    if (r.greeting && r.mechanism == "NULL") {
        if (r.socket_type.empty()) return fmt::format("Found the Omnicept runtime at {}.", r.address);
        return fmt::format("Found the Omnicept runtime at {} (ZeroMQ {} socket).", r.address, r.socket_type);
    }
    if (r.greeting)
        return fmt::format("The runtime at {} wants ZeroMQ {} security, which this SDK doesn't support.", r.address,
                           r.mechanism);
    if (r.connected)
        return fmt::format(
            "Something accepts connections at {}, but it didn't answer like a ZeroMQ runtime. Check that the port "
            "belongs to HP's runtime.",
            r.address);
    return fmt::format("Nothing accepts connections at {}.", r.address);
}

}  // namespace omnicept
