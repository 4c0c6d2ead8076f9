#include "mv_consumers/vrchat.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "mv_consumers/consumer_settings.hpp"
#include "mv_base/log.hpp"
#include "send_loop.hpp"
#include "raw_address.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "mv_consumers::vrchat";

std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

using detail::RawAddress;
using detail::to_raw;

}  // namespace

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        inet_ntop(AF_INET, bytes.data(), text, sizeof text);
        return fmt::format("{}:{}", text, port);
    }
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The address parser reads up to a NUL, so "127.0.0.1\0junk" would pass.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    SocketAddress a;
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        a.family = SocketAddress::Family::V6;
        if (inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        a.family = SocketAddress::Family::V4;
        if (inet_pton(AF_INET, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    }
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    a.port = *port;
    return a;
}

std::chrono::nanoseconds send_interval(float rate_hz) {
    float r = std::isnan(rate_hz) ? 100.0f : std::clamp(rate_hz, 1.0f, 1000.0f);
    const float seconds = 1.0f / r;
    return std::chrono::nanoseconds(std::llround(static_cast<double>(seconds) * 1e9));
}

float sends_per_second(std::chrono::nanoseconds interval) {
    const float seconds = static_cast<float>(static_cast<double>(interval.count()) / 1e9);
    return 1.0f / seconds;
}

Result<UdpSocket> UdpSocket::create(SocketAddress::Family family) {
    const int domain = family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
    const int fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    UdpSocket socket(fd);
    // Any local address, a port the system picks.
    SocketAddress any;
    any.family = family;
    const RawAddress raw = to_raw(any);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0)
        return Error::from_errno(errno);
    return socket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<void> UdpSocket::send_to(std::span<const uint8_t> bytes, const SocketAddress& target) const {
    const RawAddress raw = to_raw(target);
    for (;;) {
        const ssize_t n = ::sendto(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&raw.storage), raw.length);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
    }
}

Result<OscOutput> OscOutput::create(OscSender sender, SocketAddress target) {
    auto socket = MV_TRY(UdpSocket::create(target.family));
    return OscOutput(std::move(sender), target, std::move(socket));
}

void OscOutput::set_sender(OscSender sender) {
    m_sender = std::move(sender);
    m_layout.reset();
    m_slots.clear();
}

Result<void> OscOutput::send_frame(const TrackingSnapshot& snapshot, OscFrameKind kind) {
    const bool eye_on = snapshot.eye_status.is_usable();
    const bool lip_on = snapshot.lip_status.is_usable();
    // Held as long as the sender: the writer's slots point into its texts.
    if (!m_layout) m_layout = m_sender.frame_layout();
    OscBundleWriter writer(m_packets, m_slots, kind);
    encode_frame(m_layout, snapshot, eye_on, lip_on, m_sender.native_eye, writer);
    for (const auto& packet : writer.finish()) {
        // Only a single message too long for a datagram makes a packet this
        // big; no receiver is promised more than 1200 bytes.
        if (packet.size() > kOscMaxPacket) {
            ++m_oversize_skipped;
            continue;
        }
        MV_TRY_CONTEXT(m_socket.send_to(packet, m_target), "send OSC");
        ++m_datagrams_sent;
    }
    return {};
}

Result<void> VrchatConsumer::apply_settings(const TomlTable& table) {
    const VrchatSettings settings = MV_TRY(VrchatSettings::from_toml(table));
    m_sender = MV_TRY(build_sender(settings));
    m_rate_hz = settings.rate_hz;
    return {};
}

Result<void> VrchatConsumer::run(ConsumerContext context) {
    log::info(kTarget, "vrchat: sending to {}", m_target);
    OscOutput output = MV_TRY_CONTEXT(OscOutput::create(m_sender, m_target), "bind OSC socket");

    // A fixed address: the output exists from the start and never moves.
    class FixedTarget final : public detail::SendLoopTarget {
    public:
        FixedTarget(VrchatConsumer& consumer, OscOutput& output) : m_consumer(consumer), m_output(output) {}
        Result<float> apply_settings(const TomlTable& table) override {
            MV_TRY(m_consumer.apply_settings(table));
            m_output.set_sender(m_consumer.m_sender);
            return m_consumer.m_rate_hz;
        }
        Result<OscOutput*> output(bool&) override { return &m_output; }

    private:
        VrchatConsumer& m_consumer;
        OscOutput& m_output;
    };
    FixedTarget target(*this, output);
    return detail::run_send_loop(name(), context, m_rate_hz, m_timing, target);
}

}  // namespace mv_consumers
