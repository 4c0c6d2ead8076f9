#pragma once

// The UDP side of a headset session: the receive thread ("mvruntime-recv")
// reads the provider's socket, keeps the session's datagrams from the
// headset's address, reassembles camera frames, turns eye and face values
// into samples and measures the clock offset from Pongs; the decode thread
// ("mvruntime-decode") decodes the newest complete camera frame into the
// camera watch the lip engine reads. Both publish what they see in one
// `LinkStats` for the session driver. The driver starts them once the
// headset has confirmed its streams and stops them when the session ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_base/thread.hpp"
#include "mv_core/image.hpp"
#include "mv_core/module.hpp"
#include "mv_link/frames.hpp"
#include "mv_link/wire.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/engines/decode_camera_frame.hpp"
#include "mv_providers/mvruntime/eyes.hpp"

namespace mv_providers::mvruntime {

// Microseconds since the process first read this clock (monotonic). Every
// microsecond time on the PC side of MV Link is a reading of it.
uint64_t link_now_us();
// The monotonic time point of a `link_now_us` reading.
std::chrono::steady_clock::time_point link_time_point(uint64_t us);

inline constexpr size_t kReceiveBufferBytes = 2048;
inline constexpr uint8_t kFaceFrameChannel = 1;
inline constexpr mv_link::ReassemblerLimits kStreamReassemblerLimits{
    .max_age_us = 50'000, .max_latency_us = 100'000, .max_frame_bytes = 8'388'608, .max_partials = 4};

struct ClockEstimate {
    uint64_t best_rtt_us = 0;
    int64_t offset_us = 0;  // the headset's clock minus ours
    uint64_t measured_at_us = 0;
    bool operator==(const ClockEstimate&) const = default;
};

struct LastHeader {
    uint64_t sequence = 0;
    uint64_t timestamp_us = 0;
    uint32_t session_id = 0;
    uint8_t flags = 0;
    uint8_t channel = 0;
    mv_link::PacketKind kind = mv_link::PacketKind::from_byte(0);
};

// One session's figures; read and written only under `SharedLinkStats::lock`.
struct LinkStats {
    std::optional<ClockEstimate> clock;
    std::optional<uint64_t> last_rtt_us;
    std::optional<double> srtt_us;
    uint64_t offset_slack_us_per_s = 100;
    std::optional<uint64_t> highest_sequence;
    std::optional<uint64_t> base_sequence;
    uint64_t datagrams_since_report = 0;
    uint64_t datagrams_total = 0;
    std::optional<float> latency_ms;
    LastHeader last_header;
    std::optional<std::chrono::steady_clock::time_point> last_datagram_at;
    uint64_t last_eye_us = 0;
    uint64_t last_tracked_us = 0;
    bool eye_tracked = false;
    mv_link::ReassemblyCounters reassembly;
    uint64_t bytes_since_report = 0;
    uint64_t frames_decoded_since_report = 0;
    uint64_t eye_params_since_report = 0;
    uint64_t face_params_since_report = 0;
    uint64_t frames_replaced = 0;
    uint64_t decode_failures = 0;
    uint64_t last_frame_us = 0;
    uint64_t last_face_us = 0;
    // Datagrams from the headset longer than the receive buffer, dropped.
    uint64_t oversize_datagrams = 0;
};

struct SharedLinkStats {
    std::mutex lock;
    LinkStats stats;

    LinkStats snapshot() {
        std::lock_guard guard(lock);
        return stats;
    }
};

// Takes one `Pong` received at `now_us`: the round trip and its smoothed
// value, and the clock offset of the shortest round trip, which a longer one
// replaces only as the estimate ages (by `offset_slack_us_per_s` per whole
// second). A Pong whose times do not add up changes nothing.
void apply_pong(LinkStats& stats, const mv_link::sub::Pong& pong, uint64_t now_us);

struct MailboxEntry {
    mv_link::ReassembledFrame frame;
    std::optional<uint64_t> capture_us;  // on our clock, once the offset is known
};

// One slot from the receive thread to the decode thread: a newer frame
// replaces one that waits, so decoding always works on the newest.
class FrameMailbox {
public:
    // Returns the entry it displaced, if any; wakes a waiting `take`.
    std::optional<MailboxEntry> put(MailboxEntry entry);
    // The waiting entry, waiting for one at most `wait`.
    std::optional<MailboxEntry> take(std::chrono::milliseconds wait);
    // Ends a `take` that waits, for a stop.
    void wake();

private:
    void bump();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::optional<MailboxEntry> m_slot;
    std::atomic<uint32_t> m_wake_count{0};
};

// Frame buffers going back from the decode thread to the receive thread's
// reassembler, so steady streaming reuses them. Two lists swapped back and
// forth keep their capacity, so handing a buffer back never allocates.
class BufferReturn {
public:
    BufferReturn();
    // False once the receive side has closed: the caller frees the buffer.
    bool give(std::vector<uint8_t>& buffer);
    // Moves every waiting buffer into `out` (which should be empty).
    void take_all(std::vector<std::vector<uint8_t>>& out);
    // The receive side has ended: waiting buffers are freed, later ones refused.
    void close();

private:
    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_waiting;
    bool m_closed = false;
};

struct ReceiveConfig {
    uint32_t session_id = 0;
    // Only datagrams from this address are taken; its port is not compared.
    mv_platform::SocketEndpoint headset;
    mv_core::CapabilitySet capabilities;  // samples only for these
    EyeSettings eyes;
};

// What the receive thread does with each datagram, apart from the socket:
// owns the reassembler, the value list and the eye processor.
class DatagramHandler {
public:
    DatagramHandler(ReceiveConfig config, std::shared_ptr<SharedLinkStats> stats, std::shared_ptr<FrameMailbox> mailbox,
                    mv_core::ProviderContext context);

    // `datagram` holds the bytes kept of a datagram of `size` bytes (more
    // when it did not fit the receive buffer) from `from`, received at `now_us`.
    void handle(std::span<const uint8_t> datagram, size_t size, const mv_platform::SocketEndpoint& from,
                uint64_t now_us);
    // A receive that brought nothing: partial frames that stopped coming are
    // given up.
    void quiet(uint64_t now_us);
    void recycle(std::vector<uint8_t> buffer) { m_reassembler.recycle(std::move(buffer)); }

    const mv_link::Reassembler& reassembler() const { return m_reassembler; }

private:
    void copy_counters();
    void on_frame_fragment(const mv_link::FrameHeader& header, const mv_link::sub::FrameFrag& frag, uint64_t now_us,
                           std::unique_lock<std::mutex>& stats_lock);
    void on_params(const mv_link::FrameHeader& header, const mv_link::sub::Params& params, uint64_t now_us,
                   std::unique_lock<std::mutex>& stats_lock);

    ReceiveConfig m_config;
    std::shared_ptr<SharedLinkStats> m_stats;
    std::shared_ptr<FrameMailbox> m_mailbox;
    mv_core::ProviderContext m_context;
    mv_link::Reassembler m_reassembler{kStreamReassemblerLimits};
    std::vector<float> m_values;
    EyeProcessor m_eyes;
};

// What the two threads share, made by `StreamThreads::start`.
struct StreamShared {
    std::shared_ptr<SharedLinkStats> stats = std::make_shared<SharedLinkStats>();
    std::shared_ptr<FrameMailbox> mailbox = std::make_shared<FrameMailbox>();
    std::shared_ptr<BufferReturn> returned = std::make_shared<BufferReturn>();
};

// The receive thread's body: runs until `stop` is cancelled. `socket` has a
// receive time-out of 100 ms.
void mvruntime_receive(mv_platform::UdpSocket socket, ReceiveConfig config, StreamShared shared,
                       mv_core::ProviderContext context, mv_base::CancelToken stop);

// The decode thread's body: runs until `stop` is cancelled. `face_size` is
// the face stream's size, needed only for raw frames.
void mvruntime_decode_loop(StreamShared shared, mv_core::GrayFrameWatch frames, std::optional<FrameSize> face_size,
                           mv_base::CancelToken stop);

struct StreamSetup {
    // A second handle to the provider's socket; its receive time-out is set
    // to 100 ms.
    mv_platform::UdpSocket socket;
    ReceiveConfig receive;
    mv_core::ProviderContext context;
    mv_core::GrayFrameWatch frames{std::nullopt};
    std::optional<FrameSize> face_size;
};

// Both threads of one session; stopped and joined by `stop` or when dropped.
class StreamThreads {
public:
    // Fails with "socket timeout", "spawn receive thread" or "spawn decode
    // thread" (a receive thread already running is then stopped and joined).
    static mv_base::Result<StreamThreads> start(StreamSetup setup);

    StreamThreads(StreamThreads&&) noexcept = default;
    StreamThreads& operator=(StreamThreads&&) noexcept;
    ~StreamThreads();

    const std::shared_ptr<SharedLinkStats>& stats() const { return m_shared.stats; }
    // Cancels both threads and joins them; each ends within about 100 ms.
    void stop();

private:
    StreamThreads() = default;

    StreamShared m_shared;
    mv_base::CancelToken m_stop;
    mv_base::Thread m_receive;
    mv_base::Thread m_decode;
};

}  // namespace mv_providers::mvruntime
