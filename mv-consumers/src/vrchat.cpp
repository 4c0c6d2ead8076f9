/*
 * Turns tracking snapshots into OSC datagrams for one fixed UDP address. The run opens the output
 * and lends it to the shared send loop through a small adapter, which also passes on new settings.
 * For each frame the output encodes into packets and sends them one by one. The frame layout is
 * built on first use and dropped, together with the slots, when the sender is replaced.
 */
#include "mv_consumers/vrchat.hpp"

#include <algorithm>
#include <cmath>

#include "mv_consumers/consumer_settings.hpp"
#include "mv_base/log.hpp"
#include "send_loop.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "mv_consumers::vrchat";

}  // namespace

std::chrono::nanoseconds send_interval(float rate_hz) {
    // NaN is tested first because std::clamp would hand it back unchanged. A rate of 0 becomes 1
    // Hz, an interval of one second; 5000 becomes 1000 Hz, an interval of one millisecond.
    float r = std::isnan(rate_hz) ? 100.0f : std::clamp(rate_hz, 1.0f, 1000.0f);
    const float seconds = 1.0f / r;
    return std::chrono::nanoseconds(std::llround(static_cast<double>(seconds) * 1e9));
}

float sends_per_second(std::chrono::nanoseconds interval) {
    const float seconds = static_cast<float>(static_cast<double>(interval.count()) / 1e9);
    return 1.0f / seconds;
}

Result<OscOutput> OscOutput::create(OscSender sender, SocketAddress target) {
    auto socket = MV_TRY(mv_platform::UdpSocket::open(target.family));
    return OscOutput(std::move(sender), target, std::move(socket));
}

void OscOutput::set_sender(OscSender sender) {
    m_sender = std::move(sender);
    m_layout.reset();
    m_slots.clear();
}

Result<void> OscOutput::send_frame(const TrackingSnapshot& snapshot, OscFrameKind kind) {
    const bool eye_on = snapshot.is_on(TrackingCapability::Eye);
    const bool lip_on = snapshot.is_on(TrackingCapability::Lip);
    // Held as long as the sender: the writer's slots point into its texts.
    if (!m_layout) m_layout = m_sender.frame_layout();
    OscBundleWriter writer(m_packets, m_slots, kind);
    encode_frame(m_layout, snapshot, eye_on, lip_on, m_sender.native_eye, writer);
    for (const auto& packet : writer.finish()) {
        // Only a single message too long for a datagram makes a packet this
        // big; no receiver is promised more than 1200 bytes.
        if (packet.size() > kOscMaxPacket) {
            // Counted and passed over, so the remaining packets of the frame still go out.
            ++m_oversize_skipped;
            continue;
        }
        // A failed send returns from here: the rest of the frame stays unsent and the failed
        // packet uncounted.
        MV_TRY_CONTEXT(m_socket.send_to(packet, m_target), "send OSC");
        ++m_datagrams_sent;
    }
    return {};
}

Result<void> VrchatConsumer::apply_settings(const TomlTable& table) {
    const VrchatSettings settings = MV_TRY(VrchatSettings::from_toml(table));
    // Both steps that can fail come before the first assignment, so a refused table leaves the old
    // sender and rate in place.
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
            // The consumer goes first: on failure the output is not touched, on success it gets
            // the sender just built.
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
