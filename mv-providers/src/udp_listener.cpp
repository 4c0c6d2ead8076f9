/*
 * Runs the receive side of a UDP provider: binds the socket, loops over datagrams, passes them to
 * a DatagramReader and reports statuses until the stop token is cancelled. SenderLock makes the
 * loop follow one sender at a time; another is read only after the holder has been silent for
 * longer than the time-out. The `receiving` flag separates the waiting and streaming states, and
 * the log lines, the silence check and the reader's callbacks all hang on its changes.
 */
#include "mv_providers/udp_listener.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mv_base/duration.hpp"
#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_providers/arrival_status.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_core;
using Clock = std::chrono::steady_clock;

// Decides without changing the holder; only accepted() does that, once the reader has taken the
// datagram. With a silence of 2 s, a second sender is ignored 1.5 s after the holder's last
// datagram and read after 2.1 s.
SenderLock::Verdict SenderLock::check(const mv_platform::SocketEndpoint& from, Instant now) {
    if (!m_holder || *m_holder == from) return Verdict::Read;
    // A `now` earlier than the last arrival counts as no quiet time instead of a negative one.
    const auto quiet = now > m_last ? now - m_last : Instant::duration::zero();
    if (quiet > m_silence) return Verdict::Read;
    if (std::find(m_warned.begin(), m_warned.end(), from) != m_warned.end()) return Verdict::Ignore;
    // The list is bounded, so once it is full further strangers are ignored without a log line.
    if (m_warned.size() >= kMaxWarned) return Verdict::Ignore;
    m_warned.push_back(from);
    return Verdict::IgnoreFirst;
}

void SenderLock::accepted(const mv_platform::SocketEndpoint& from, Instant now) {
    if (m_holder != from) {
        m_holder = from;
        // Under a new holder, each ignored sender is worth one warning again, including the old
        // holder.
        m_warned.clear();
    }
    m_last = now;
}

Result<void> receive_datagrams(mv_platform::UdpSocket& socket, const ListenerTexts& texts,
                               const ListenerTiming& timing, DatagramReader& reader,
                               const ProviderContext& context) {
    MV_TRY_CONTEXT(socket.set_receive_timeout(timing.receive_timeout), "socket timeout");
    // A stop ends the receive at once rather than after its time-out.
    MV_TRY_CONTEXT(socket.wake_on_cancel(context.stop_token), "socket wake-up");
    // Allocated once and reused, so the reader must take what it needs from the span before the
    // next receive.
    std::vector<uint8_t> buffer(reader.buffer_size());
    bool receiving = false;
    ArrivalStatus statuses(context.capabilities, timing.silence_timeout, std::string(texts.silence_reason));
    SenderLock lock(timing.silence_timeout);

    // After a receive: each capability's status, and the silence line once
    // the whole stream went quiet.
    const auto silence_check = [&](Clock::time_point now) {
        statuses.check(now).send(context);
        if (statuses.stream_alive(now)) return;
        log::warn(texts.log_target, fmt::runtime(texts.silence_line), format_duration(timing.silence_timeout));
        receiving = false;
    };

    for (;;) {
        if (context.stop_token.is_cancelled()) return {};
        auto received = socket.receive_from(buffer);
        if (!received.ok()) return std::move(received).error().context(std::string(texts.receive_context));
        const auto& datagram = received.value();
        // Nothing, or a datagram of another sender: as far as the stream goes,
        // nothing came.
        const auto nothing_came = [&](Clock::time_point now) {
            // Two separate tests on purpose: silence_check may clear `receiving`, and the reader
            // must not then be told that the stream goes on.
            if (receiving) silence_check(now);
            if (receiving) reader.still_receiving(context);
        };
        if (!datagram) {
            nothing_came(Clock::now());
            continue;
        }
        const auto now = Clock::now();
        const SenderLock::Verdict verdict = lock.check(datagram->from, now);
        if (verdict != SenderLock::Verdict::Read) {
            if (verdict == SenderLock::Verdict::IgnoreFirst)
                log::warn(texts.log_target, fmt::runtime(texts.ignoring_line), datagram->from.to_string(),
                          lock.holder()->to_string());
            nothing_came(now);
            continue;
        }
        // A refused datagram neither takes the lock nor renews it, so a stranger's unusable
        // packets cannot displace the holder.
        if (!reader.read(std::span<const uint8_t>(buffer.data(), datagram->kept), datagram->size, datagram->from))
            continue;
        // Another sender takes over only after the one before fell silent: that
        // silence is reported first, so the new one is greeted like any return.
        if (lock.holder() && *lock.holder() != datagram->from) nothing_came(now);
        // Must follow the comparison above, which needs the previous holder.
        lock.accepted(datagram->from, now);
        if (!receiving) log::info(texts.log_target, fmt::runtime(texts.receiving_line), datagram->from.to_string());
        statuses.arrived(reader.carried(), now).send(context);
        // The arrival status goes out first, then receiving_began lets the reader reset its state,
        // and only then is the first sample delivered.
        if (!receiving) {
            receiving = true;
            reader.receiving_began(context);
        }
        reader.deliver(context);
        reader.still_receiving(context);
    }
}

Result<void> run_udp_receiver(const mv_platform::SocketEndpoint& listen, std::string_view bind_context,
                              const ProviderContext& context,
                              const std::function<Result<void>(mv_platform::UdpSocket&)>& receive) {
    // With nothing to provide, no port is taken; the call just waits for the stop.
    if (context.capabilities == CapabilitySet::none()) {
        mv_base::idle_until_cancelled(context.stop_token);
        return {};
    }
    context.send_status_all(ModuleStatus::starting());

    // "::" is every address, so a sender on IPv4 (a phone) is heard too.
    auto bound = mv_platform::UdpSocket::bind(listen, mv_platform::UdpSocket::Ipv6Any::AlsoIpv4);
    if (!bound.ok()) {
        Error error = std::move(bound).error().context(fmt::format(fmt::runtime(bind_context), listen.to_string()));
        context.send_status_all(ModuleStatus::lost(format_error_chain(error)));
        return error;
    }
    mv_platform::UdpSocket socket = std::move(bound).value();
    auto result = receive(socket);
    // A cancelled run returns success, so an ordinary stop does not report the module as lost.
    if (!result.ok()) context.send_status_all(ModuleStatus::lost(format_error_chain(result.error())));
    return result;
}

Result<void> run_udp_listener(const mv_platform::SocketEndpoint& listen, const ListenerTexts& texts,
                              const ListenerTiming& timing, DatagramReader& reader, const ProviderContext& context) {
    return run_udp_receiver(listen, texts.bind_context, context, [&](mv_platform::UdpSocket& socket) {
        // Called once the bind has succeeded and before the first receive, so the reader can
        // announce the address or prepare the socket.
        reader.bound(socket, listen);
        return receive_datagrams(socket, texts, timing, reader, context);
    });
}

}  // namespace mv_providers
