#pragma once

// One MV Link session with a headset the probe loop found: the control
// connection, the `LinkSession` it feeds, what the driver does with each of
// the session's events (pairing store, statuses, log lines), the UDP side
// once the headset has configured its streams, and the once-a-second link
// report. Runs on the provider's thread, paced by the 20 ms receive time-out
// of the control connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_link/control.hpp"
#include "mv_link/session.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/mvruntime/probe_state.hpp"
#include "mv_providers/mvruntime/stream.hpp"
#include "mv_providers/pc_name.hpp"

namespace mv_providers::mvruntime {

inline constexpr std::string_view kBusyReason = "headset busy with another PC";
inline constexpr std::string_view kStopReason = "mirava stopped";
inline constexpr std::string_view kSilentReason = "no answer from the headset for 3 s";
inline constexpr auto kConnectTimeout = std::chrono::seconds(2);
inline constexpr auto kControlReadTimeout = std::chrono::milliseconds(20);
inline constexpr auto kBusyPause = std::chrono::seconds(2);
inline constexpr auto kReportPeriod = std::chrono::seconds(1);
// Records read in one pass before the driver acts on them and looks at the
// stop token again, however fast the headset sends.
inline constexpr int kMaxRecordsPerPass = 64;
// Headset texts in log lines and statuses are cut to this many bytes.
inline constexpr size_t kHeadsetTextLimit = 1024;

// The streams to ask for, in this order: "eyes" on channel 2, "face" camera
// frames on channel 1 (JPEG, "left" for the Babble engine, else "stereo"),
// "face_params" on channel 3; each only where the served capabilities and
// the settings call for it.
std::vector<mv_link::StreamRequest> build_stream_requests(const MvruntimeProvider& provider,
                                                          mv_core::CapabilitySet served, bool has_lip_engine);

// "face 400×400 @60" for a stream with width, height and rate, else its name.
std::vector<std::string> describe_streams(const std::vector<mv_link::ConfiguredStream>& streams);

// A text the headset chose, made safe for one log line or status: cut at
// 1,024 bytes (never inside a UTF-8 sequence), control characters escaped.
std::string headset_text(std::string_view text);

// Whether a window is there to take a pairing code (set by the program when
// it opens one); without it the log line that asks for the code says how to
// give it on the command line.
inline std::atomic<bool> window_takes_pairing_code{false};

// Where the user gives the code the headset at `headset_host` shows: "in
// mirava" with a window; otherwise the --set options for the next run of
// instance `instance`, naming the headset's address too unless the settings
// already do (a code given up front goes only to a named headset).
std::string pairing_code_hint(bool window, std::string_view instance, bool headset_named,
                              std::string_view headset_host);

// The pairing prompt's status for one headset, naming it and its serial (the
// identifier of its hello) so the user can tell which headset asks:
// `pairing: enter the code shown by "Frame" (serial hs-1)`.
std::string pairing_prompt(std::string_view name, std::string_view sid);

// How the driver talks over the control connection; a socket in the
// provider, a script in tests. `read(true)` waits up to the connection's
// receive time-out; `read(false)` takes only what has already arrived.
struct ControlIo {
    std::function<std::variant<mv_link::ControlRecord, mv_link::NoRecord, mv_link::ControlError>(bool wait)> read;
    std::function<std::optional<mv_link::ControlError>(const mv_link::ToHeadset&)> write;
};

// The running UDP side of one session.
struct StreamReceiver {
    StreamThreads threads;
    std::vector<uint8_t> frame_buffer;
    uint64_t sequence = 0;
    uint32_t session_id = 0;
    mv_platform::SocketEndpoint headset;
    std::shared_ptr<SharedLinkStats> stats;
    mv_platform::UdpSocket send_socket;
};

struct SessionResult {
    bool probe_again = false;
};

class SessionDriver {
public:
    using Clock = std::chrono::steady_clock;

    // `udp` is the provider's socket; the UDP side takes handles of it.
    SessionDriver(ProbeState& state, mv_platform::UdpSocket& udp, mv_platform::SocketEndpoint headset, ControlIo io);

    // Creates and starts the `LinkSession` (which queues the hello).
    mv_base::Result<void> start(std::string pc_name, mv_link::RandomSource random = {});
    // One pass of the loop; true once the session is over. An error ends the
    // driver at once (the UDP side failed to start).
    mv_base::Result<bool> pass();
    // Stops the UDP side and gives the session's result.
    mv_base::Result<SessionResult> finish();

    // What the driver does with one event of the session.
    mv_base::Result<void> act(mv_link::SessionEvent event);

    mv_link::LinkSession& session() { return *m_session; }
    const std::optional<std::string>& end_reason() const { return m_end_reason; }
    const std::vector<mv_link::ConfiguredStream>& configured_streams() const { return m_configured; }
    const std::vector<std::string>& offered_streams() const { return m_offered; }
    const std::vector<mv_link::StreamRequest>& requests() const { return m_requests; }
    bool tracker_missing() const { return m_tracker_missing; }
    bool streaming_started() const { return m_streaming_started; }
    const std::optional<StreamReceiver>& receiver() const { return m_receiver; }

    // The once-a-second report and the statuses of a streaming pass.
    void link_report(Clock::time_point now);
    void update_stream_statuses();

private:
    mv_base::Result<void> on_streams_configured(mv_link::session_event::StreamsConfigured event);
    mv_base::Result<void> start_stream_receiver(uint32_t session_id);
    void send_frame(mv_link::PacketKind kind, const mv_link::SubHeader& sub, uint64_t timestamp_us);
    void save_pairing(bool warn_to_pair_again);

    ProbeState& m_state;
    mv_platform::UdpSocket& m_udp;
    mv_platform::SocketEndpoint m_headset;
    ControlIo m_io;
    std::vector<mv_link::StreamRequest> m_requests;
    std::optional<mv_link::LinkSession> m_session;
    std::optional<std::string> m_end_reason;
    std::vector<std::string> m_offered;
    std::string m_headset_sid;
    std::string m_headset_name;
    bool m_unbound_code_noted = false;
    std::vector<mv_link::ConfiguredStream> m_configured;
    std::optional<std::string> m_last_headset_status;  // compact JSON
    bool m_tracker_missing = false;
    bool m_was_busy = false;
    bool m_streaming_started = false;
    uint64_t m_stream_start_us = 0;
    Clock::time_point m_next_report_at;
    Clock::time_point m_last_report_at;
    std::optional<StreamReceiver> m_receiver;
};

// Connects to the headset's control port and runs one session until it
// ends. Success with `probe_again` true: search again (never connected,
// ended before streaming); false: the provider was stopped. An error ends
// the provider's run.
mv_base::Result<SessionResult> mvruntime_session(ProbeState& state, mv_platform::UdpSocket& udp,
                                                 const mv_platform::SocketEndpoint& headset, uint16_t tcp_port,
                                                 const PcNameSources& names = PcNameSources::system());

}  // namespace mv_providers::mvruntime
