/*
 * Receives the headset's UDP datagrams on one thread and decodes its camera frames on another. A
 * DatagramHandler filters each datagram, updates the statistics, sends eye and lip samples
 * straight on and reassembles frame fragments. Finished frames pass through FrameMailbox, a single
 * slot where a newer frame replaces an unread one, to the decode thread, which publishes the
 * picture and hands the byte buffer back through BufferReturn. Both threads write the statistics,
 * under one lock. StreamThreads starts the two and joins them on stop.
 */
#include "mv_providers/mvruntime/stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"
#include "mv_providers/mvruntime/probe_state.hpp"

namespace mv_providers::mvruntime {

using mv_base::Error;
using mv_base::Result;
using mv_core::CapabilitySet;
using mv_core::LipSample;
using mv_core::ProviderContext;
using mv_core::TrackingCapability;
using mv_link::FrameHeader;
using mv_link::PacketKind;
using mv_platform::SocketEndpoint;

namespace {

constexpr std::string_view kReceiveThread = "mvruntime-recv";
constexpr std::string_view kDecodeThread = "mvruntime-decode";
constexpr auto kReceiveTimeout = std::chrono::milliseconds(100);
constexpr auto kDecodeWait = std::chrono::milliseconds(100);
constexpr auto kErrorPause = std::chrono::milliseconds(100);

// The zero point of link time, fixed by whichever call comes first and shared by all threads; C++
// guarantees that a local static is initialised once.
std::chrono::steady_clock::time_point link_start() {
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

__extension__ typedef __int128 Wide;

// Used to thin out warnings: logging at counts 1, 2, 4, 8 and so on gives 10 lines for 1000
// failures.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Tests by division, because the product itself would already have wrapped. The check for zero
// keeps the division defined.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// Leaves the port out of the comparison, and compares only the bytes that the family uses: 4 for
// IPv4, 16 for IPv6.
bool same_address(const SocketEndpoint& a, const SocketEndpoint& b) {
    if (a.family != b.family) return false;
    const size_t n = a.family == SocketEndpoint::Family::V4 ? 4 : 16;
    return std::memcmp(a.address.data(), b.address.data(), n) == 0;
}

// Runs a thread body so that nothing escapes it before the caller's last
// step (the receive thread must close the return queue whatever happens).
template <class Body>
void run_named(std::string_view name, Body&& body) {
    try {
        body();
    } catch (...) {
        mv_base::log::log_escaped_exception(name, std::current_exception());
    }
    mv_base::log::debug(kLogTarget, "mvruntime: thread {} ended", name);
}

}  // namespace

uint64_t link_now_us() {
    // Fetched before the clock is read. On the very first call the start is set right here, and a
    // time taken earlier would give a negative difference, huge once cast to unsigned.
    const auto start = link_start();
    const auto since = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::chrono::steady_clock::time_point link_time_point(uint64_t us) {
    return link_start() + std::chrono::microseconds(static_cast<int64_t>(std::min<uint64_t>(us, INT64_MAX / 1000)));
}

// Takes round trip and clock offset from four times: t1 and now on this PC's clock, t2 and t3 on
// the headset's. With t1 = 1000, t2 = 5100, t3 = 5150 and now = 1250, 250 us passed and the
// headset held the ping for 50, so the round trip is 200 and the offset (5100 + 5150 - 1000 -
// 1250) / 2 = 4000. Offset means headset minus PC. Times that run backwards are dropped before any
// subtraction can wrap. The caller holds the statistics lock.
void apply_pong(LinkStats& stats, const mv_link::sub::Pong& pong, uint64_t now_us) {
    if (now_us < pong.t1_us || pong.t3_us < pong.t2_us) return;
    const uint64_t elapsed = now_us - pong.t1_us;
    const uint64_t held = pong.t3_us - pong.t2_us;
    if (elapsed < held) return;
    const uint64_t rtt = elapsed - held;
    // Exact in 128 bits: the four times are the peer's and may be anything.
    const Wide sum = static_cast<Wide>(pong.t2_us) + pong.t3_us - pong.t1_us - now_us;
    const Wide half = sum / 2;
    const int64_t offset = half > INT64_MAX   ? INT64_MAX
                           : half < INT64_MIN ? INT64_MIN
                                              : static_cast<int64_t>(half);
    stats.last_rtt_us = rtt;
    // A running mean that gives the new value one eighth: 200 followed by 280 becomes 210. The
    // first value is taken as it is.
    stats.srtt_us = stats.srtt_us ? 0.875 * *stats.srtt_us + 0.125 * static_cast<double>(rtt)
                                  : static_cast<double>(rtt);
    if (stats.clock) {
        // A short round trip gives the better offset, so a slower one replaces the estimate only
        // as that ages and the clocks may have drifted. With a best of 200 us and a slack of 50 us
        // per second, after 4.9 s (counted as 4) up to 400 us is accepted. The accepted value then
        // becomes the new best, even if it is larger.
        const uint64_t age_s =
            (now_us > stats.clock->measured_at_us ? now_us - stats.clock->measured_at_us : 0) / 1'000'000;
        const uint64_t allowed =
            saturating_add(stats.clock->best_rtt_us, saturating_mul(age_s, stats.offset_slack_us_per_s));
        if (allowed < rtt) return;
    }
    stats.clock = ClockEstimate{rtt, offset, now_us};
}

// --- Mailbox and buffer return -------------------------------------------------

std::optional<MailboxEntry> FrameMailbox::put(MailboxEntry entry) {
    std::optional<MailboxEntry> displaced;
    {
        std::lock_guard guard(m_lock);
        // The unread frame goes back to the caller, which counts it and recycles its buffer. Only
        // the latest frame is kept, so a slow decoder skips frames instead of falling behind.
        displaced = std::exchange(m_slot, std::move(entry));
    }
    bump();
    return displaced;
}

std::optional<MailboxEntry> FrameMailbox::take(std::chrono::milliseconds wait) {
    std::unique_lock guard(m_lock);
    if (!m_slot) {
        const uint32_t seen = m_wake_count.load();
        // Waits for the count to change, not for a frame, so that wake can end the wait with the
        // slot still empty. The result may therefore be empty before the time is up, and callers
        // must simply try again.
        m_wake.wait_for(guard, wait, [&] { return m_wake_count.load() != seen; });
    }
    return std::exchange(m_slot, std::nullopt);
}

void FrameMailbox::wake() { bump(); }

void FrameMailbox::bump() {
    m_wake_count.fetch_add(1);
    // Passing through the lock orders the count before a waiter's check, so
    // the notification cannot fall between its check and its wait.
    { std::lock_guard guard(m_lock); }
    m_wake.notify_one();
}

BufferReturn::BufferReturn() { m_waiting.reserve(16); }

// The buffer is moved from only on true. On false it still belongs to the caller.
bool BufferReturn::give(std::vector<uint8_t>& buffer) {
    std::lock_guard guard(m_lock);
    if (m_closed) return false;
    m_waiting.push_back(std::move(buffer));
    return true;
}

// Swaps instead of copying, so both vectors keep their capacity and no allocation is needed under
// the lock. Pass an empty vector: whatever out holds lands in the waiting list.
void BufferReturn::take_all(std::vector<std::vector<uint8_t>>& out) {
    std::lock_guard guard(m_lock);
    if (m_waiting.empty()) return;
    std::swap(out, m_waiting);
}

void BufferReturn::close() {
    // Declared before the guard, so it is destroyed after it: the buffers are freed once the lock
    // is released.
    std::vector<std::vector<uint8_t>> dropped;
    std::lock_guard guard(m_lock);
    m_closed = true;
    dropped.swap(m_waiting);
}

// --- One datagram ---------------------------------------------------------------

DatagramHandler::DatagramHandler(ReceiveConfig config, std::shared_ptr<SharedLinkStats> stats,
                                 std::shared_ptr<FrameMailbox> mailbox, ProviderContext context)
    : m_config(std::move(config)),
      m_stats(std::move(stats)),
      m_mailbox(std::move(mailbox)),
      m_context(std::move(context)) {
    m_values.reserve(96);
}

// The reassembler is worked without the lock; others see only this copy of its counters.
void DatagramHandler::copy_counters() {
    std::lock_guard guard(m_stats->lock);
    m_stats->stats.reassembly = m_reassembler.counters();
}

// Called when a receive times out, so that fragments of unfinished frames also expire while no
// traffic arrives to push them out.
void DatagramHandler::quiet(uint64_t now_us) {
    m_reassembler.expire(now_us);
    copy_counters();
}

void DatagramHandler::handle(std::span<const uint8_t> datagram, size_t size, const SocketEndpoint& from,
                             uint64_t now_us) {
    // The session id travels in the clear: only the headset's own address
    // may feed the session.
    if (!same_address(from, m_config.headset)) return;
    // size is the datagram's full length and the span holds what fitted in the buffer. A cut-off
    // datagram can't be decoded, so it is counted and dropped.
    if (size > datagram.size()) {
        uint64_t count;
        {
            std::lock_guard guard(m_stats->lock);
            count = ++m_stats->stats.oversize_datagrams;
        }
        if (is_power_of_two(count))
            mv_base::log::warn(kLogTarget, "mvruntime: dropped a datagram of {} bytes, over {} ({} so far)", size,
                               kReceiveBufferBytes, count);
        return;
    }
    const auto decoded = mv_link::decode_frame_header(datagram);
    const auto* header = std::get_if<FrameHeader>(&decoded);
    // Foreign sessions and unreadable headers leave before the statistics, so they count neither
    // as traffic nor as a sign of life.
    if (!header || header->session_id != m_config.session_id) return;

    // The lock is handed on by reference: the frame and params handlers release it themselves
    // before slow work, after which s must not be touched. Pong needs no such work and runs under
    // it.
    std::unique_lock stats_lock(m_stats->lock);
    LinkStats& s = m_stats->stats;
    ++s.datagrams_since_report;
    ++s.datagrams_total;
    if (!s.highest_sequence || header->sequence > *s.highest_sequence) {
        // One below the first number seen, so that highest minus base is the count of datagrams
        // expected. A first number of 100 sets 99, and at 109 that makes 10. Late arrivals never
        // lower the highest.
        if (!s.base_sequence) s.base_sequence = header->sequence - 1;
        s.highest_sequence = header->sequence;
    }
    s.bytes_since_report += datagram.size();
    s.last_header = {header->sequence, header->timestamp_us, header->session_id, header->flags, header->channel,
                     header->kind};
    s.last_datagram_at = link_time_point(now_us);

    switch (header->kind.byte()) {
    case PacketKind::FrameFrag:
        if (const auto* frag = std::get_if<mv_link::sub::FrameFrag>(&header->sub))
            on_frame_fragment(*header, *frag, now_us, stats_lock);
        break;
    case PacketKind::Params:
        if (const auto* params = std::get_if<mv_link::sub::Params>(&header->sub))
            on_params(*header, *params, now_us, stats_lock);
        break;
    case PacketKind::Pong:
        if (const auto* pong = std::get_if<mv_link::sub::Pong>(&header->sub)) apply_pong(s, *pong, now_us);
        break;
    default:
        break;
    }
}

void DatagramHandler::on_frame_fragment(const FrameHeader& header, const mv_link::sub::FrameFrag& frag,
                                        uint64_t now_us, std::unique_lock<std::mutex>& stats_lock) {
    if (header.channel != kFaceFrameChannel) return;
    // Copied while the lock is still held, because reassembly runs without it and the decode
    // thread should not have to wait for that.
    std::optional<int64_t> offset;
    if (m_stats->stats.clock) offset = m_stats->stats.clock->offset_us;
    stats_lock.unlock();

    auto frame = m_reassembler.reassemble_frame(header, frag, now_us, offset);
    std::optional<MailboxEntry> displaced;
    if (frame) {
        MailboxEntry entry{std::move(*frame), std::nullopt};
        // Brings the headset's capture time to this PC's clock: 10000 with an offset of 4000 gives
        // 6000. A negative offset works too, as unsigned arithmetic wraps: -4000 gives 14000.
        // Without an offset yet, capture_us stays empty and no latency is worked out.
        if (offset) entry.capture_us = entry.frame.timestamp_us - static_cast<uint64_t>(*offset);
        displaced = m_mailbox->put(std::move(entry));
    }
    {
        std::lock_guard guard(m_stats->lock);
        if (displaced) ++m_stats->stats.frames_replaced;
        m_stats->stats.reassembly = m_reassembler.counters();
    }
    if (displaced) m_reassembler.recycle(std::move(displaced->frame.data));
}

void DatagramHandler::on_params(const FrameHeader& header, const mv_link::sub::Params& params, uint64_t now_us,
                                std::unique_lock<std::mutex>& stats_lock) {
    // The sender's count is trusted only as far as the payload reaches: 10 bytes hold 2 whole
    // values, whatever value_count says.
    const size_t n = std::min<size_t>(header.payload.size() / 4, params.value_count);
    LinkStats& s = m_stats->stats;
    if (params.schema == 1) {
        ++s.face_params_since_report;
        s.last_face_us = now_us;
        stats_lock.unlock();
        // Tested after the statistics, so arriving face data is counted even when lip samples
        // aren't wanted.
        if (!m_config.capabilities.contains(TrackingCapability::Lip)) return;
        LipSample sample;
        const size_t count = std::min(n, mv_core::kExpressionCount);
        for (size_t i = 0; i < count; ++i) {
            float v;
            // Copied because the payload need not be aligned for a float. NaN and infinity become
            // 0, and expressions beyond the ones sent keep the sample's initial value.
            std::memcpy(&v, header.payload.data() + 4 * i, 4);
            sample.expressions[i] = std::isfinite(v) ? v : 0.0f;
        }
        m_context.send_lip_sample(sample);
        return;
    }
    // Eye values are all or nothing: a short packet is dropped uncounted, and surplus values are
    // ignored.
    if (params.schema != 2 || n < EyeParams::kValueCount) return;
    m_values.resize(EyeParams::kValueCount);
    std::memcpy(m_values.data(), header.payload.data(), 4 * EyeParams::kValueCount);
    const EyeParams eye = EyeParams::from_values(m_values);
    ++s.eye_params_since_report;
    s.last_eye_us = now_us;
    s.eye_tracked = eye.tracked;
    if (eye.tracked) s.last_tracked_us = now_us;
    stats_lock.unlock();
    if (!m_config.capabilities.contains(TrackingCapability::Eye)) return;
    m_context.send_eye_sample(m_eyes.step(eye, m_config.eyes, now_us));
}

// --- The threads ----------------------------------------------------------------

void mvruntime_receive(mv_platform::UdpSocket socket, ReceiveConfig config, StreamShared shared,
                       ProviderContext context, mv_base::CancelToken stop) {
    run_named(kReceiveThread, [&] {
        DatagramHandler handler(std::move(config), shared.stats, shared.mailbox, std::move(context));
        std::vector<uint8_t> buffer(kReceiveBufferBytes);
        std::vector<std::vector<uint8_t>> returned;
        returned.reserve(16);
        while (!stop.is_cancelled()) {
            shared.returned->take_all(returned);
            // Takes back the buffers the decode thread has finished with, for the reassembler to
            // fill again. The list is cleared afterwards, as take_all needs it empty.
            for (auto& b : returned) handler.recycle(std::move(b));
            returned.clear();

            auto received = socket.receive_from(buffer);
            if (!received) {
                mv_base::log::warn(kLogTarget, "mvruntime: receive: {}", received.error());
                // Keeps a lasting socket error from turning the loop into a busy spin.
                stop.wait_for(kErrorPause);
                continue;
            }
            const uint64_t now = link_now_us();
            // A result without a datagram is the receive timeout, which also brings the loop back
            // to its check of stop.
            if (!received.value()) {
                handler.quiet(now);
                continue;
            }
            const auto& d = *received.value();
            handler.handle(std::span<const uint8_t>(buffer.data(), d.kept), d.size, d.from, now);
        }
    });
    // Buffers the decode thread still gives back are freed there.
    shared.returned->close();
}

void mvruntime_decode_loop(StreamShared shared, mv_core::GrayFrameWatch frames, std::optional<FrameSize> face_size,
                           mv_base::CancelToken stop) {
    run_named(kDecodeThread, [&] {
        JpegDecompressor decompressor;
        // The frame decoded into: the one the watch held before, so a steady
        // stream reuses two pixel buffers instead of allocating per frame.
        std::optional<mv_core::GrayFrame> spare;
        while (!stop.is_cancelled()) {
            auto entry = shared.mailbox->take(kDecodeWait);
            if (!entry) continue;
            if (!spare) spare.emplace();
            auto decoded = decode_camera_frame_into(decompressor, entry->frame.data, entry->frame.codec, face_size,
                                                    *spare);
            // Given back whether or not decoding worked, since the compressed bytes are no longer
            // needed.
            if (!shared.returned->give(entry->frame.data)) entry->frame.data = {};
            const uint64_t now = link_now_us();
            if (!decoded) {
                uint64_t failures;
                {
                    std::lock_guard guard(shared.stats->lock);
                    failures = ++shared.stats->stats.decode_failures;
                }
                if (is_power_of_two(failures))
                    mv_base::log::warn(kLogTarget, "mvruntime: frame {} ({} so far): {}", entry->frame.frame_id,
                                       failures, decoded.error());
                // The failed frame isn't published, and spare stays in place for the next one.
                continue;
            }
            spare = frames.exchange(std::move(spare));
            std::lock_guard guard(shared.stats->lock);
            LinkStats& s = shared.stats->stats;
            ++s.frames_decoded_since_report;
            s.last_frame_us = now;
            if (entry->capture_us) {
                // now was read after decoding, so the latency covers capture to finished picture.
                // The difference is taken as signed and floored at 0, because the offset is an
                // estimate and can place the capture slightly in the future.
                const int64_t age_us = static_cast<int64_t>(now - *entry->capture_us);
                const float age_ms = static_cast<float>(std::max<int64_t>(age_us, 0)) / 1000.0f;
                // The new value weighs one tenth: 20 ms followed by 30 ms gives 21 ms.
                s.latency_ms = s.latency_ms ? 0.1f * age_ms + 0.9f * *s.latency_ms : age_ms;
            }
        }
    });
}

Result<StreamThreads> StreamThreads::start(StreamSetup setup) {
    // Set before the thread starts: without a timeout, a silent headset would leave it blocked in
    // receive and stop would hang in join.
    MV_TRY_CONTEXT(setup.socket.set_receive_timeout(kReceiveTimeout), "socket timeout");
    StreamThreads threads;
    threads.m_receive = MV_TRY_CONTEXT(
        mv_base::spawn_thread(
            std::string(kReceiveThread),
            [socket = std::move(setup.socket), receive = std::move(setup.receive), shared = threads.m_shared,
             context = std::move(setup.context)](const mv_base::CancelToken& stop) mutable {
                mvruntime_receive(std::move(socket), std::move(receive), std::move(shared), std::move(context), stop);
            },
            threads.m_stop),
        "spawn receive thread");
    // A failure here drops `threads`, which stops and joins the receive thread.
    threads.m_decode = MV_TRY_CONTEXT(
        mv_base::spawn_thread(
            std::string(kDecodeThread),
            [shared = threads.m_shared, frames = std::move(setup.frames),
             face_size = setup.face_size](const mv_base::CancelToken& stop) mutable {
                mvruntime_decode_loop(std::move(shared), std::move(frames), face_size, stop);
            },
            threads.m_stop),
        "spawn decode thread");
    return threads;
}

StreamThreads& StreamThreads::operator=(StreamThreads&& other) noexcept {
    if (this != &other) {
        // The threads already running here are joined before their token and handles are
        // overwritten.
        stop();
        m_shared = std::move(other.m_shared);
        m_stop = std::move(other.m_stop);
        m_receive = std::move(other.m_receive);
        m_decode = std::move(other.m_decode);
    }
    return *this;
}

StreamThreads::~StreamThreads() { stop(); }

void StreamThreads::stop() {
    // Nothing to stop once stopped, or in a moved-from object.
    if (!m_receive.joinable() && !m_decode.joinable()) return;
    // Cancel comes before wake. Woken first, the decode thread could find stop not yet set and go
    // back to waiting.
    m_stop.cancel();
    // Spares the decode thread the rest of its wait; the receive thread notices the stop at its
    // next timeout, within about 100 ms.
    if (m_shared.mailbox) m_shared.mailbox->wake();
    if (m_receive.joinable()) m_receive.join();
    if (m_decode.joinable()) m_decode.join();
}

}  // namespace mv_providers::mvruntime
