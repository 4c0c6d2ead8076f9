/*
 * Runs one connection to a headset from TCP connect to teardown. mvruntime_session opens the
 * control connection and drives SessionDriver: start once, pass until it reports the end, then
 * finish. Each pass feeds control records and datagram times into the LinkSession, and act carries
 * out the events that come back. Once streams are configured, receiver threads fill shared
 * counters under a lock, and the pass turns them into reports and statuses. An error from start or
 * pass skips finish and leaves cleanup to the destructors.
 */
#include "mv_providers/mvruntime/session.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_link/protocol.hpp"
#include "mv_platform/tcp_stream.hpp"
#include "mv_providers/babble/frame.hpp"
#include "mv_providers/mvruntime/report.hpp"
#include "mv_providers/mvruntime/streams.hpp"

namespace mv_providers::mvruntime {

using mv_base::Error;
using mv_base::Result;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_link::ConfiguredStream;
using mv_link::SessionState;
using mv_link::StreamRequest;
using mv_platform::SocketEndpoint;
namespace ev = mv_link::session_event;
namespace log = mv_base::log;

// Frames are requested only with a lip engine; expression parameters do not need one. With source
// Auto, a lip engine and both capabilities served and switched on, the result is eyes, face and
// face_params, and on_streams_configured later drops the frames if both face streams are accepted.
// The list can be empty.
std::vector<StreamRequest> build_stream_requests(const MvruntimeProvider& p, CapabilitySet served,
                                                 bool has_lip_engine) {
    std::vector<StreamRequest> out;
    if (served.contains(TrackingCapability::Eye) && p.eyes) out.push_back({.name = "eyes", .channel = 2, .codec = {}, .quality = 0, .region = {}, .max_fps = 0});
    const bool lips = served.contains(TrackingCapability::Lip) && p.face;
    if (lips && has_lip_engine && p.source != FaceSource::Params) {
        const bool babble = p.lip_engine && p.lip_engine->kind == LipEngineKind::Babble;
        out.push_back({.name = "face",
                       .channel = 1,
                       .codec = "jpeg",
                       .quality = p.quality,
                       .region = babble ? "left" : "stereo",
                       .max_fps = p.max_fps});
    }
    if (lips && p.source != FaceSource::Frames)
        out.push_back(
            {.name = "face_params", .channel = 3, .codec = {}, .quality = 0, .region = {}, .max_fps = p.max_fps});
    return out;
}

// Size and rate appear only when all three are known: a face stream of 640 by 480 at 30 reads
// "face 640×480 @30", one without them just "face".
std::vector<std::string> describe_streams(const std::vector<ConfiguredStream>& streams) {
    std::vector<std::string> out;
    out.reserve(streams.size());
    for (const ConfiguredStream& s : streams) {
        if (s.width && s.height && s.fps)
            out.push_back(fmt::format("{} {}\u00d7{} @{}", s.name, *s.width, *s.height, *s.fps));
        else
            out.push_back(s.name);
    }
    return out;
}

// Text received from the headset goes through here before it reaches a log or a status, with one
// common length limit.
std::string headset_text(std::string_view text) { return mv_base::log_text(text, kHeadsetTextLimit); }

std::string pairing_code_hint(bool window, std::string_view instance, bool headset_named,
                              std::string_view headset_host) {
    if (window) return "in mirava";
    std::string hint = "by starting mirava again with";
    // A code on the command line comes before any prompt, and pass() sends such a code only when
    // the user named the headset, so the address has to be given along with it.
    if (!headset_named) hint += fmt::format(" --set providers.{}.address={}", instance, headset_host);
    hint += fmt::format(" --set providers.{}.pair_code=NNNNNN", instance);
    return hint;
}

std::string pairing_prompt(std::string_view name, std::string_view sid) {
    return fmt::format("pairing: enter the code shown by \"{}\" (serial {})", headset_text(name),
                       sid.empty() ? std::string("unknown") : headset_text(sid));
}

namespace {

std::string joined_headset_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty()) out += ", ";
        out += headset_text(t);
    }
    return out;
}

// Matching is exact, so an unknown or differently cased level such as "WARN" is logged as Info.
log::Level headset_log_level(std::string_view level) {
    if (level == "error") return log::Level::Error;
    if (level == "warn") return log::Level::Warn;
    if (level == "debug") return log::Level::Debug;
    if (level == "trace") return log::Level::Trace;
    return log::Level::Info;
}

}  // namespace

SessionDriver::SessionDriver(ProbeState& state, mv_platform::UdpSocket& udp, SocketEndpoint headset, ControlIo io)
    : m_state(state), m_udp(udp), m_headset(headset), m_io(std::move(io)) {}

// Must succeed before the first pass(), which dereferences m_session unchecked. The requests are
// kept because on_streams_configured derives a reduced set from them.
Result<void> SessionDriver::start(std::string pc_name, mv_link::RandomSource random) {
    m_requests = build_stream_requests(m_state.settings, m_state.capabilities, m_state.has_lip_engine);
    m_session.emplace(mv_link::LinkSession::create(std::move(pc_name), m_state.pairing.pc_id,
                                                   m_state.pairing.headsets, m_requests, std::move(random)));
    const auto now = Clock::now();
    MV_TRY(m_session->start(now));
    m_last_report_at = now;
    m_next_report_at = now + kReportPeriod;
    return {};
}

// One turn of the loop: take in the user's code and the control records, check time-outs, carry
// out the resulting events, then report. Returns true once the session is over; errors come only
// from act().
Result<bool> SessionDriver::pass() {
    mv_link::LinkSession& session = *m_session;
    // Cancelling does not leave the loop here: the session is told to say goodbye, and its events
    // still go through act() below.
    if (m_state.context.stop_token.is_cancelled()) session.bye(std::string(kStopReason));
    refresh_pair_code(m_state);
    if (session.state() == SessionState::AwaitingCode && m_state.pair_code) {
        // A code goes only to the headset whose prompt the user answered;
        // whoever else reached this state gets its own prompt instead. A code
        // given before any prompt (on the command line, say) can only be for
        // the headset at the address the user set; searching anywhere, the
        // first to answer could be anyone.
        const PairingPeer here{.sid = m_headset_sid, .name = m_headset_name, .address = m_headset};
        const bool for_here = m_state.pair_code_for ? m_state.pair_code_for->same_headset(here)
                                                    : m_state.settings.headset_named();
        if (for_here) {
            std::string code = std::move(*m_state.pair_code);
            // Moving out of an optional leaves it engaged, so without the reset an emptied code
            // would still count as waiting. Each code is thus submitted once, and another try
            // needs a newer settings version.
            m_state.pair_code.reset();
            m_state.pair_code_for.reset();
            log::info(kLogTarget, "mvruntime: sending the pairing code to \"{}\" (serial {}) at {}",
                      headset_text(m_headset_name), headset_text(m_headset_sid), m_headset.to_string());
            session.submit_code(std::move(code));
        } else if (!m_unbound_code_noted) {
            // One note per prompt: NeedPairingCode clears the flag again.
            m_unbound_code_noted = true;
            log::info(kLogTarget,
                      "mvruntime: the pairing code waiting was typed before \"{}\" (serial {}) at {} asked for one; "
                      "not sent to it",
                      headset_text(m_headset_name), headset_text(m_headset_sid), m_headset.to_string());
        }
    }
    if (session.state() != SessionState::Ended) {
        // Only the first read of a pass waits: once something came, the pass
        // takes what else is already there and answers it without sitting
        // out the time-out. Nor does it wait while the session has something
        // to say (the hello of a new session, a code just typed): the headset
        // answers nothing before it hears it.
        const bool may_wait = !session.has_events();
        // The limit keeps a steady run of records from holding up the time-outs and reports below.
        for (int i = 0; i < kMaxRecordsPerPass; ++i) {
            auto got = m_io.read(i == 0 && may_wait);
            if (auto* record = std::get_if<mv_link::ControlRecord>(&got)) {
                if (auto* message = std::get_if<mv_link::ToPc>(record)) session.handle(std::move(*message), Clock::now());
                continue;
            }
            if (auto* error = std::get_if<mv_link::ControlError>(&got)) {
                log::debug(kLogTarget, "mvruntime: control connection: {}", error->text());
                session.closed();
            }
            break;
        }
    }
    if (m_receiver) {
        std::optional<Clock::time_point> at;
        uint32_t datagram_session = 0;
        {
            std::lock_guard guard(m_receiver->stats->lock);
            LinkStats& s = m_receiver->stats->stats;
            // Taking the time out leaves it empty, so a pass without new datagrams does not count
            // as fresh contact.
            at = std::exchange(s.last_datagram_at, std::nullopt);
            datagram_session = s.last_header.session_id;
        }
        // Datagrams show that the headset is alive while the control connection is quiet, but only
        // those with this session's id count.
        if (at && session.session_id() && *session.session_id() == datagram_session) session.set_last_message_at(*at);
    }
    session.poll_timeouts(Clock::now());
    // An error from one action ends the pass at once, and the events after it are not carried out.
    for (mv_link::SessionEvent& event : session.take_events()) MV_TRY(act(std::move(event)));
    // An end reason alone is enough to stop: a failed control write sets one while the session's
    // own state may not be Ended.
    if (session.state() == SessionState::Ended || m_end_reason) return true;
    if (m_receiver && m_streaming_started) {
        const auto now = Clock::now();
        if (now >= m_next_report_at) link_report(now);
        update_stream_statuses();
    }
    return false;
}

// Cancelled gives false, and an end before streaming gives true as an ordinary result. An end
// after streaming is an error, even when the reason is a plain close.
Result<SessionResult> SessionDriver::finish() {
    if (m_receiver) {
        m_receiver->threads.stop();
        m_receiver.reset();
    }
    const std::string reason = m_end_reason.value_or("closed");
    const mv_base::CancelToken& stop = m_state.context.stop_token;
    if (stop.is_cancelled()) return SessionResult{false};
    if (!m_streaming_started) {
        // After a busy answer the result is held back for a pause, which cancelling cuts short.
        if (m_was_busy) (void)mv_base::wait_or_cancel(stop, kBusyPause);
        else log::info(kLogTarget, "mvruntime: session ended before streaming: {}", reason);
        return SessionResult{true};
    }
    return Error::message("lost the headset: " + reason);
}

// A failed save is only logged, and the pairing stays in m_state for later sessions. The flag
// chooses the wording and whether a success is logged.
void SessionDriver::save_pairing(bool warn_to_pair_again) {
    const auto& path = m_state.settings.pairing_file;
    auto saved = m_state.pairing.save(path);
    if (saved) {
        if (warn_to_pair_again) log::info(kLogTarget, "mvruntime: pairing saved to {}", mv_base::path_text(path));
    } else if (warn_to_pair_again) {
        log::warn(kLogTarget, "mvruntime: {} (you'll have to pair again next time)", saved.error());
    } else {
        log::warn(kLogTarget, "mvruntime: {}", saved.error());
    }
}

// Carries out one event. Only configuring the streams can return an error; a failed write sets
// m_end_reason instead, which pass() checks after the whole batch. The first reason is kept,
// except that silence replaces it.
Result<void> SessionDriver::act(mv_link::SessionEvent event) {
    StatusMemory& memory = m_state.status;
    const mv_core::ProviderContext& context = m_state.context;
    if (auto* e = std::get_if<ev::Send>(&event)) {
        if (auto failed = m_io.write(e->message)) {
            log::debug(kLogTarget, "mvruntime: control write: {}", failed->text());
            if (!m_end_reason) m_end_reason = "control connection: " + failed->text();
        }
    } else if (auto* e = std::get_if<ev::HeadsetInfo>(&event)) {
        m_offered.clear();
        for (const auto& c : e->hello.capabilities) m_offered.push_back(c.name);
        // Serial and name are kept for the prompt, the logs and the check on who gets a code; the
        // offers later tell a refused stream from an absent one.
        m_headset_sid = e->hello.sid;
        m_headset_name = e->hello.name;
        log::info(kLogTarget, "mvruntime: \"{}\" mvruntime {} offers [{}]", headset_text(e->hello.name),
                  headset_text(e->hello.version), joined_headset_texts(m_offered));
    } else if (std::holds_alternative<ev::Busy>(event)) {
        report_status_both(memory, context, ModuleStatus::degraded(std::string(kBusyReason)));
        m_was_busy = true;
    } else if (std::holds_alternative<ev::NeedPairingCode>(event)) {
        // From now on refresh_pair_code ties a newly typed code to this headset, and pass() sends
        // it only to the same one.
        m_state.prompt = PairingPeer{.sid = m_headset_sid, .name = m_headset_name, .address = m_headset};
        m_unbound_code_noted = false;
        // The relaxed load is enough, because the flag only chooses the wording of the hint and no
        // other data is read on the strength of it.
        log::info(kLogTarget,
                  "mvruntime: not paired yet: enter the 6-digit code that \"{}\" (serial {}) at {} shows (its console / "
                  "log) {}",
                  headset_text(m_headset_name), headset_text(m_headset_sid), m_headset.to_string(),
                  pairing_code_hint(window_takes_pairing_code.load(std::memory_order_relaxed),
                                    mv_base::log_text(m_state.context.instance_id), m_state.settings.headset_named(),
                                    m_headset.host_text()));
        report_status_both(memory, context, ModuleStatus::degraded(pairing_prompt(m_headset_name, m_headset_sid)));
    } else if (auto* e = std::get_if<ev::Paired>(&event)) {
        log::info(kLogTarget, "mvruntime: paired with \"{}\"", headset_text(e->headset.name));
        m_state.prompt.reset();
        auto& list = m_state.pairing.headsets;
        // Old entries with this serial go first; erasing after the push would remove the new
        // pairing too. The headset is moved last because the log and the comparison read it.
        std::erase_if(list, [&](const PairedHeadset& h) { return h.sid == e->headset.sid; });
        list.push_back(std::move(e->headset));
        save_pairing(true);
        report_status_both(memory, context, ModuleStatus::starting());
    } else if (auto* e = std::get_if<ev::PairingFailed>(&event)) {
        const std::string reason = headset_text(e->reason);
        log::warn(kLogTarget, "mvruntime: pairing refused: {}", reason);
        // The prompt stays set, so the next code typed is tied to the same headset.
        report_status_both(memory, context,
                           ModuleStatus::degraded(fmt::format("pairing: {}; enter the code shown by \"{}\" (serial {})",
                                                              reason, headset_text(m_headset_name),
                                                              headset_text(m_headset_sid))));
    } else if (auto* e = std::get_if<ev::AuthFailed>(&event)) {
        // The peer's word alone does not erase a pairing: whoever answered may
        // not be the headset that holds the token. The entry stays until a new
        // pairing with that headset replaces it or the user removes it.
        log::warn(kLogTarget, "mvruntime: \"{}\" (serial {}) at {} refused the stored pairing ({}); pair again",
                  headset_text(m_headset_name), headset_text(m_headset_sid), m_headset.to_string(),
                  headset_text(e->reason));
    } else if (auto* e = std::get_if<ev::Authenticated>(&event)) {
        log::debug(kLogTarget, "mvruntime: authenticated, session {:08x}", e->session_id);
        report_status_both(memory, context, ModuleStatus::starting());
    } else if (auto* e = std::get_if<ev::StreamsConfigured>(&event)) {
        return on_streams_configured(std::move(*e));
    } else if (auto* e = std::get_if<ev::Status>(&event)) {
        std::string json;
        append_json(json, mv_formats::JsonValue(e->members));
        // A repeat of the last status is neither logged nor read; identical text holds the same
        // tracker value, so nothing is missed.
        if (m_last_headset_status && *m_last_headset_status == json) return {};
        log::info(kLogTarget, "mvruntime: headset status {}", headset_text(json));
        for (const auto& member : e->members) {
            // The last of a repeated key decides, as the reader keeps it.
            if (member.key != "tracker") continue;
            // A status without a text value for tracker leaves the earlier finding in place.
            if (const std::string* tracker = member.value.as_string()) m_tracker_missing = *tracker == "no device";
        }
        m_last_headset_status = std::move(json);
    } else if (auto* e = std::get_if<ev::Log>(&event)) {
        log::log(kLogTarget, headset_log_level(e->level), "mvruntime headset: {}", headset_text(e->msg));
    } else if (auto* e = std::get_if<ev::Closed>(&event)) {
        if (!m_end_reason) m_end_reason = headset_text(e->reason);
    } else if (std::holds_alternative<ev::TimedOut>(event)) {
        m_end_reason = std::string(kSilentReason);
    } else if (std::holds_alternative<ev::Finished>(event)) {
        if (!m_end_reason) m_end_reason = "closed";
    }
    return {};
}

// Can run again within a session, as it may itself ask for a new configuration. The receiver and
// the start time are set up only the first time, so a later answer neither restarts the threads
// nor gives silent streams a fresh grace period.
Result<void> SessionDriver::on_streams_configured(ev::StreamsConfigured event) {
    for (const ConfiguredStream& s : event.streams)
        if (s.error)
            log::warn(kLogTarget, "mvruntime: the headset refused stream '{}': {}", headset_text(s.name),
                      headset_text(*s.error));
    m_configured = std::move(event.streams);
    log::info(kLogTarget, "mvruntime: live, streaming [{}]", joined_headset_texts(describe_streams(m_configured)));
    if (!m_receiver) MV_TRY(start_stream_receiver(event.session_id));
    // A datagram can be lost without notice, so the greeting goes out three times, each with its
    // own sequence number once encoded. It needs the receiver created just above, which owns the
    // sending socket.
    for (int i = 0; i < 3; ++i) send_frame(mv_link::PacketKind::HelloUdp, mv_link::sub::None{}, link_now_us());
    if (!m_streaming_started) m_stream_start_us = link_now_us();
    const auto accepted = [&](std::string_view name) {
        return std::any_of(m_configured.begin(), m_configured.end(),
                           [&](const ConfiguredStream& s) { return s.name == name && !s.error; });
    };
    // Only Auto gives up frames like this. An answer without accepted frames no longer meets the
    // condition, so the request is not repeated.
    if (m_state.settings.source == FaceSource::Auto && accepted("face") && accepted("face_params")) {
        log::info(kLogTarget, "mvruntime: the headset computes expressions itself; not asking for frames");
        m_session->configure(requests_without_face_frames(m_requests, m_configured));
    }
    // Turns on reports and statuses in pass(), and makes a later end count as a lost headset in
    // finish().
    m_streaming_started = true;
    return {};
}

// The receiver is stored last, so a failure on the way leaves m_receiver empty.
Result<void> SessionDriver::start_stream_receiver(uint32_t session_id) {
    std::optional<FrameSize> face_size;
    for (const ConfiguredStream& s : m_configured) {
        if (s.name != "face") continue;
        // Only the first face entry is looked at, and a size with one side missing counts as
        // unknown.
        if (s.width && s.height) face_size = FrameSize{*s.width, *s.height};
        break;
    }
    StreamSetup setup{
        .socket = MV_TRY_CONTEXT(m_udp.try_clone(), "UDP socket"),
        .receive = ReceiveConfig{.session_id = session_id,
                                 .headset = m_headset,
                                 .capabilities = m_state.capabilities,
                                 .eyes = eye_settings(m_state.settings)},
        .context = m_state.context,
        .frames = m_state.frames,
        .face_size = face_size,
    };
    StreamThreads threads = MV_TRY(StreamThreads::start(std::move(setup)));
    // On failure `threads` stops and joins both threads as it goes.
    mv_platform::UdpSocket send_socket = MV_TRY_CONTEXT(m_udp.try_clone(), "UDP socket");
    std::vector<uint8_t> buffer;
    buffer.reserve(mv_link::kMaxFrameBytes);
    // Fetched before threads is moved from below.
    auto stats = threads.stats();
    m_receiver.emplace(StreamReceiver{.threads = std::move(threads),
                                      .frame_buffer = std::move(buffer),
                                      .sequence = 0,
                                      .session_id = session_id,
                                      .headset = m_headset,
                                      .stats = std::move(stats),
                                      .send_socket = std::move(send_socket)});
    return {};
}

// Needs m_receiver. Sends a frame without payload on channel 0; one that fails to encode is
// dropped without using up a sequence number, so it leaves no gap.
void SessionDriver::send_frame(mv_link::PacketKind kind, const mv_link::SubHeader& sub, uint64_t timestamp_us) {
    StreamReceiver& r = *m_receiver;
    const mv_link::FrameHeaderFields fields{.sequence = r.sequence,
                                            .timestamp_us = timestamp_us,
                                            .session_id = r.session_id,
                                            .flags = 0,
                                            .channel = 0,
                                            .kind = kind};
    const auto encoded = mv_link::encode_link_frame(fields, sub, {}, r.frame_buffer);
    const size_t* length = std::get_if<size_t>(&encoded);
    if (!length) return;
    ++r.sequence;
    send_to_headset(r.headset, r.send_socket, std::span<const uint8_t>(r.frame_buffer.data(), *length));
}

// Rates use the time really passed since the last report, not the nominal period. The next report
// is due a full period from now, so a late pass does not cause a burst.
void SessionDriver::link_report(Clock::time_point now) {
    const float dt = std::max(std::chrono::duration<float>(now - m_last_report_at).count(), 0.001f);
    m_next_report_at = now + kReportPeriod;
    const uint64_t t1 = link_now_us();
    send_frame(mv_link::PacketKind::Ping, mv_link::sub::Ping{.t1_us = t1, .t2_us = 0, .t3_us = 0}, t1);
    IntervalFigures figures;
    {
        std::lock_guard guard(m_receiver->stats->lock);
        // Only the copy and reset happen under the lock, so the receiver threads do not wait while
        // the report is built.
        figures = take_interval(m_receiver->stats->stats);
    }
    LinkReport report =
        build_link_report(figures, dt, has_stream(m_configured, "face"), has_stream(m_configured, "eyes"));
    // The stats go to the session only while it is Streaming; the local metrics are published
    // either way.
    if (m_session->state() == SessionState::Streaming) m_session->push_send(report.stats);
    send_link_metrics(m_state.context, std::move(report.metrics));
    m_last_report_at = now;
}

// Runs on each streaming pass; report_status drops repeats, so only changes go out.
void SessionDriver::update_stream_statuses() {
    const uint64_t now_us = link_now_us();
    StreamTimes times;
    {
        std::lock_guard guard(m_receiver->stats->lock);
        const LinkStats& s = m_receiver->stats->stats;
        // These values are given by position and must follow the field order of StreamTimes.
        times = {s.last_eye_us, s.last_tracked_us, s.eye_tracked, s.last_frame_us, s.last_face_us};
    }
    const StreamView view{.configured = m_configured,
                          .offered = m_offered,
                          .tracker_missing = m_tracker_missing,
                          .stream_start_us = m_stream_start_us,
                          .has_lip_engine = m_state.has_lip_engine,
                          .source_params = m_state.settings.source == FaceSource::Params,
                          .timeout = m_state.settings.timeout};
    if (m_state.capabilities.contains(TrackingCapability::Eye))
        report_status(m_state.status, m_state.context, TrackingCapability::Eye, eye_status(view, times, now_us));
    if (m_state.capabilities.contains(TrackingCapability::Lip)) {
        // Index 1 must match the numeric value of Lip, the slot report_status writes.
        auto face = face_status(view, times, now_us, m_state.status.last[1]);
        if (face) report_status(m_state.status, m_state.context, TrackingCapability::Lip, std::move(*face));
    }
}

// The given endpoint stays in use for datagrams, while a copy with tcp_port serves the control
// connection. A failed connect is an ordinary result, true, and not an error.
Result<SessionResult> mvruntime_session(ProbeState& state, mv_platform::UdpSocket& udp, const SocketEndpoint& headset,
                                        uint16_t tcp_port, const PcNameSources& names) {
    SocketEndpoint control = headset;
    control.port = tcp_port;
    auto connected = mv_platform::TcpStream::connect(control, kConnectTimeout);
    if (!connected) {
        log::warn(kLogTarget, "mvruntime: connect to {}: {}", control.to_string(), connected.error());
        return SessionResult{true};
    }
    mv_platform::TcpStream tcp = connected.release_value();
    (void)tcp.set_no_delay();
    // Without a time-out a quiet headset could block the waiting read in pass(), and a cancel or a
    // silent link would go unnoticed.
    MV_TRY_CONTEXT(tcp.set_receive_timeout(kControlReadTimeout), "TCP timeout");
    // The lambdas refer to tcp and this buffer, so both have to be declared before the driver and
    // outlive it.
    std::vector<uint8_t> read_buffer;
    ControlIo io{
        .read = [&tcp, &read_buffer](bool wait) { return mv_link::read_control_record(tcp, read_buffer, wait); },
        .write = [&tcp](const mv_link::ToHeadset& message) { return mv_link::write_control_record(tcp, message); },
    };
    SessionDriver driver(state, udp, headset, std::move(io));
    MV_TRY(driver.start(pc_display_name(names)));
    for (;;) {
        const bool over = MV_TRY(driver.pass());
        if (over) break;
    }
    return driver.finish();
}

}  // namespace mv_providers::mvruntime
