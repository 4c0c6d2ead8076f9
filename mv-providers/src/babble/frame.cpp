/*
 * Links to a Steam Frame headset through the JSON messages of BFR Link and turns the Babble values
 * streamed to the same UDP socket into eye and lip samples. Datagrams that begin with a brace go
 * to BfrLinkState, which answers beacons and pings and keeps the link; the others pass a
 * SenderLock and are read as values. After each receive, with or without a datagram,
 * bfr_next_state() works out the tracking state from the times of the last data, link and ping,
 * and a change of state sends statuses. Cancelling ends the loop after a bye to the known peers.
 */
#include "mv_providers/babble/frame.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_base/log_text.hpp"
#include "mv_base/log.hpp"
#include "mv_base/siphash.hpp"
#include "mv_base/text.hpp"
#include "mv_base/utf8.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_platform/random.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/babble/baballonia.hpp"
#include "mv_providers/arrival_status.hpp"
#include "mv_providers/babble/osc_values.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"
#include "mv_providers/udp_listener.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using mv_platform::SocketEndpoint;

namespace {

constexpr std::string_view kTarget = "mv_providers::babble::frame";
// Larger than the biggest UDP payload over IPv4, 65,507 bytes.
constexpr size_t kBufferSize = 65536;
constexpr std::string_view kLostReason = "lost the headset (asleep, off the network, or a firewall?)";
// Serves the NoData state and, through ArrivalStatus, a stream that falls silent while the state
// is still Tracking.
constexpr std::string_view kNoDataReason =
    "linked to the headset, but no tracking data (is tracking on in its SteamVR settings?)";

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char c : s) {
        // The test against 0x20 needs the unsigned value: where char is signed, bytes from 0x80 up
        // are negative and would be escaped as control characters. As it is, they are copied
        // unchanged and UTF-8 text survives.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) out += fmt::format("\\u{:04x}", u);
                else out.push_back(c);
        }
    }
    out.push_back('"');
}

// Null for a missing key and for a value that is not a string alike. The string belongs to the
// object, so the pointer must not outlive it.
const std::string* string_member(const JsonValue& object, std::string_view key) {
    const JsonValue* v = object.find(key);
    return v ? v->as_string() : nullptr;
}

}  // namespace

// Orders by family, then address bytes, then port. Only the four bytes an IPv4 address uses are
// compared, so the rest of the array cannot make equal addresses differ. As the port counts, one
// headset seen on two ports is two peers.
bool EndpointOrder::operator()(const SocketEndpoint& a, const SocketEndpoint& b) const {
    if (a.family != b.family) return a.family == SocketEndpoint::Family::V4;
    const size_t n = a.family == SocketEndpoint::Family::V4 ? 4 : 16;
    const int c = std::memcmp(a.address.data(), b.address.data(), n);
    if (c != 0) return c < 0;
    return a.port < b.port;
}

// Writes the value without spaces, members in their stored order, and calls itself for nested
// arrays and objects. handle_control() uses it to send a ping's seq back.
void append_json(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: out += "null"; break;
        case JsonKind::Bool: out += *value.as_bool() ? "true" : "false"; break;
        case JsonKind::Unsigned: out += fmt::format("{}", *value.as_unsigned()); break;
        case JsonKind::Signed: out += fmt::format("{}", *value.as_signed()); break;
        case JsonKind::Float: {
            // Shortest text that reads back to the same double; a float that
            // prints as an integer keeps a fraction so it stays a float.
            std::string text = fmt::format("{}", *value.as_float());
            // For example 3 becomes 3.0, while 0.5 and 1e+20 already hold a dot or an exponent and
            // are left alone.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            out += text;
            break;
        }
        case JsonKind::String: append_json_string(out, *value.as_string()); break;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const JsonValue& item : *value.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, item);
            }
            out.push_back(']');
            break;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const JsonMember& m : *value.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, m.key);
                out.push_back(':');
                append_json(out, m.value);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string bfr_pc_name(const PcNameSources& sources) { return pc_display_name(sources); }

// Makes the id as 16 hex digits: a keyed hash of the time and the process id, under a key drawn
// for this call. create() calls it once per link state, so each run of the provider announces
// itself with a newly made id.
std::string bfr_make_mid() {
    std::array<uint8_t, 16> key_bytes{};
    if (!mv_platform::fill_random(key_bytes).ok()) {
        // Without the system's random source the key still differs per call:
        // the monotonic clock and a counter stand in for it.
        static std::atomic<uint64_t> counter{0};
        const uint64_t a = static_cast<uint64_t>(BfrClock::now().time_since_epoch().count());
        const uint64_t b = counter.fetch_add(1) ^ 0x9e3779b97f4a7c15ULL;
        std::memcpy(key_bytes.data(), &a, 8);
        std::memcpy(key_bytes.data() + 8, &b, 8);
    }
    SipKey key;
    // Builds each half from its last byte down, so the first byte ends up lowest whatever the
    // machine's byte order: bytes 01 02 followed by zeros give 0x0201.
    for (int i = 7; i >= 0; --i) key.k0 = key.k0 << 8 | key_bytes[static_cast<size_t>(i)];
    for (int i = 15; i >= 8; --i) key.k1 = key.k1 << 8 | key_bytes[static_cast<size_t>(i)];

    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A system clock set before 1970 gives a negative count, which is taken as 0.
    const uint64_t time = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    std::array<uint8_t, 20> message{};  // 128-bit time, then the pid, little-endian
    // The time fills bytes 0 to 7. Bytes 8 to 15 stay zero as the upper half of the 128-bit time,
    // and the pid takes bytes 16 to 19.
    for (size_t i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(time >> (8 * i));
    for (size_t i = 0; i < 4; ++i) message[16 + i] = static_cast<uint8_t>(pid >> (8 * i));
    return fmt::format("{:016x}", siphash13(key, message));
}

// Lets through just a JSON object whose proto is "bfr-link", whose v is the unsigned number 1 and
// whose type is a string. The kinds of refusal are not told apart; the receive loop drops such a
// datagram without a reply or a log line.
std::optional<JsonValue> read_bfr_control(std::span<const uint8_t> datagram) {
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
    if (!parsed.ok()) return std::nullopt;
    JsonValue value = std::move(parsed).value();
    if (!value.as_object()) return std::nullopt;
    const std::string* proto = string_member(value, "proto");
    if (!proto || *proto != "bfr-link") return std::nullopt;
    const JsonValue* v = value.find("v");
    const uint64_t* version = v ? v->as_unsigned() : nullptr;
    if (!version || *version != 1) return std::nullopt;
    if (!string_member(value, "type")) return std::nullopt;
    return value;
}

BfrLinkState BfrLinkState::create(bool eye, bool face) {
    return BfrLinkState(bfr_make_mid(), bfr_pc_name(PcNameSources::system()), eye, face);
}

BfrLinkState::BfrLinkState(std::string mid, std::string pc_name, bool eye, bool face)
    : m_mid(std::move(mid)), m_pc_name(std::move(pc_name)), m_eye(eye), m_face(face) {}

// Leaves the JSON object open. The caller appends further members, each with its leading comma,
// and the closing brace.
void BfrLinkState::append_common(std::string& out, std::string_view type) const {
    out += R"({"proto":"bfr-link","v":1,"type":)";
    append_json_string(out, type);
    out += ",\"mid\":";
    append_json_string(out, m_mid);
    out += ",\"name\":";
    append_json_string(out, m_pc_name);
    out += R"(,"version":"0.1.0")";
}

std::string BfrLinkState::message(std::string_view type) const {
    std::string out;
    append_common(out, type);
    out.push_back('}');
    return out;
}

// A link whose pings have stopped is no longer fresh but stays in m_linked until another ping
// replaces it, so the bye still goes to that headset.
bool BfrLinkState::fresh(BfrClock::time_point now) const {
    return m_linked && now - m_linked->last_ping < kBfrFresh;
}

bool BfrLinkState::headset_quiet(BfrClock::time_point now) const { return !fresh(now); }

// Once kBfrMaxPeers addresses are held, new ones are not kept, which bounds the set however many
// senders turn up in a long run.
void BfrLinkState::remember(const SocketEndpoint& from) {
    if (m_peers.size() < kBfrMaxPeers) m_peers.insert(from);
}

// The linked headset is added separately because remember() may have had no room for it; the set
// removes the duplicate when it had.
std::vector<SocketEndpoint> BfrLinkState::bye_targets() const {
    std::set<SocketEndpoint, EndpointOrder> all = m_peers;
    if (m_linked) all.insert(m_linked->from);
    return {all.begin(), all.end()};
}

// A beacon is answered with an offer and a ping with a pong; other types give an empty result and
// no reply. Only a ping makes a link, and the first headset keeps it: while its pings are fresh,
// another sid cannot take over. linked_name is set just when a link is made, which the receive
// loop uses to log it and note the time.
BfrHandled BfrLinkState::handle_control(const JsonValue& message, const SocketEndpoint& from,
                                        BfrClock::time_point now) {
    BfrHandled handled;
    const std::string* type = string_member(message, "type");
    if (!type) return handled;
    const std::string* sid_member = string_member(message, "sid");
    // Headsets that send no sid compare equal here, so they are taken for one and the same.
    const std::string sid = sid_member ? *sid_member : std::string();

    // Must come last in a reply, since it also closes the object that append_common() opened.
    const auto flags = [&](std::string& out) {
        out += m_eye ? ",\"eye\":true" : ",\"eye\":false";
        out += m_face ? ",\"face\":true" : ",\"face\":false";
        out += ",\"restart\":false}";
    };

    if (*type == "beacon") {
        remember(from);
        // The linked headset itself is never told busy, and the others no longer are once its last
        // ping is kBfrFresh old.
        const bool busy = fresh(now) && m_linked->sid != sid;
        std::string out;
        append_common(out, "offer");
        out += busy ? ",\"busy\":true" : ",\"busy\":false";
        flags(out);
        handled.reply = std::move(out);
        return handled;
    }
    if (*type == "ping") {
        remember(from);
        const std::string* name_member = string_member(message, "name");
        std::string name = name_member ? *name_member : std::string("headset");
        if (fresh(now)) {
            // A ping with another sid changes nothing in the link but still gets its pong. The
            // linked headset's stored address stays that of the ping that made the link; an
            // address it moves to is known through remember().
            if (m_linked->sid == sid) {
                m_linked->name = std::move(name);
                m_linked->last_ping = now;
            }
        } else {
            // Copied before name is moved into the link. The same headset coming back after a
            // quiet spell passes here too and counts as newly linked.
            handled.linked_name = name;
            m_linked = LinkedHeadset{sid, std::move(name), now, from};
        }
        std::string out;
        append_common(out, "pong");
        out += ",\"seq\":";
        // The seq goes back as the JSON value it came as, whatever its kind; 0 stands in when the
        // ping has none.
        if (const JsonValue* seq = message.find("seq")) append_json(out, *seq);
        else out.push_back('0');
        // data_count is raised by the receive loop for each datagram that yielded values, so
        // control messages and ignored senders do not count.
        out += fmt::format(",\"rx\":{}", data_count);
        flags(out);
        handled.reply = std::move(out);
        return handled;
    }
    return handled;
}

// Works from its arguments alone. Recent data is tested first, so a stream keeps Tracking even
// when pings are late or there is no link at all. With a timeout of 1000 ms, data at 5.0 s and a
// link at 5.6 s, the state at 6.2 s stays as it was, as the link is 0.6 s old; from 6.6 s on it is
// NoData.
BfrTrackingState bfr_next_state(BfrTrackingState current, const BfrStateInputs& in) {
    if (in.last_data && in.now - *in.last_data < in.timeout) return BfrTrackingState::Tracking;
    // A headset that was never found cannot be lost, so Searching stays Searching and causes no
    // warning or status.
    if (in.headset_quiet)
        return current == BfrTrackingState::Searching ? BfrTrackingState::Searching : BfrTrackingState::Lost;
    // The wait runs from the later of the last data and the link, so a headset that links again
    // gets a full timeout to start its stream.
    std::optional<BfrClock::time_point> since = in.last_data;
    if (in.linked_at && (!since || *in.linked_at > *since)) since = in.linked_at;
    const auto elapsed = since ? in.now - *since : BfrClock::duration::zero();
    if (elapsed < in.timeout) return current;
    return BfrTrackingState::NoData;
}

// Lists where queries go: the broadcast address of each IPv4 network of this PC, then the general
// broadcast. If the interfaces cannot be read, the general one is left.
std::vector<SocketEndpoint> bfr_discovery_addresses(
    const SocketEndpoint& listen, const Result<std::vector<mv_platform::InterfaceAddress>>& interfaces) {
    // When listening on loopback, the query goes to that one address and stays on this PC.
    if (listen.family == SocketEndpoint::Family::V4 && listen.address[0] == 127) return {listen};
    std::vector<SocketEndpoint> list;
    if (interfaces.ok()) {
        for (const auto& entry : interfaces.value()) {
            const auto* v4 = std::get_if<mv_platform::Ipv4InterfaceAddress>(&entry.address);
            if (!v4 || v4->address.is_loopback()) continue;
            // The broadcast address of the network; a /32 (point-to-point)
            // network has none of its own.
            const uint32_t mask = v4->netmask.value();
            if (mask == 0xffffffffu) continue;
            const auto broadcast = mv_platform::Ipv4Address::from_value(v4->address.value() | ~mask);
            list.push_back(SocketEndpoint::v4(broadcast.octets, listen.port));
        }
    }
    list.push_back(SocketEndpoint::v4({255, 255, 255, 255}, listen.port));
    // Removes repeats that stand next to each other, such as those of two adapters listed in a row
    // on one network.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

namespace {

// One pass of the loop checks for cancelling, queries if no headset is linked, takes at most one
// datagram, then updates the state. Returns success when cancelled and an error when receiving
// fails.
Result<void> bfr_receive(mv_platform::UdpSocket& socket, const BabbleFrameRun& run,
                         const std::vector<SocketEndpoint>& discovery, const ProviderContext& context) {
    // Bounds the wait in receive_from(), so that cancelling, queries and timeouts are acted on
    // about every 100 ms even when nothing arrives.
    MV_TRY_CONTEXT(socket.set_receive_timeout(std::chrono::milliseconds(100)), "socket timeout");
    (void)socket.set_broadcast(true);  // without it only the broadcast queries fail

    const bool want_eye = context.capabilities.contains(TrackingCapability::Eye);
    const bool want_lip = context.capabilities.contains(TrackingCapability::Lip);
    BfrLinkState link = BfrLinkState::create(want_eye, want_lip);
    // Not cleared between datagrams, so a sample also holds values that came earlier.
    BabbleOscValues values;
    std::vector<uint8_t> buffer(kBufferSize);
    BfrTrackingState state = BfrTrackingState::Searching;
    // Already due, so the first query goes out on the first pass.
    BfrClock::time_point next_query = run.now();
    std::optional<BfrClock::time_point> last_data;
    std::optional<BfrClock::time_point> linked_at;
    // While tracking, each capability's status follows its own values: a
    // mouth-only headset never turns the eyes Active.
    ArrivalStatus arrivals(context.capabilities, run.timeout, std::string(kNoDataReason));
    // Data is judged by its sender alone and not by the link, so a stream is read even if no ping
    // came before it.
    SenderLock lock(run.timeout);
    // A Degraded status makes a capability's values count, so once values
    // have come, one whose values never came keeps its status when the
    // stream stops (a mouth-only headset going quiet leaves the eyes alone).
    // Before any values, both say why nothing comes.
    bool waiting_degraded = false;  // Degraded went to capabilities whose values never came
    const auto send_degraded = [&](std::string_view reason) {
        const bool any = arrivals.has_arrived(TrackingCapability::Eye) || arrivals.has_arrived(TrackingCapability::Lip);
        for (TrackingCapability c : kAllCapabilities)
            if (context.capabilities.contains(c) && (!any || arrivals.has_arrived(c)))
                context.send_status(c, ModuleStatus::degraded(std::string(reason)));
        // These statuses did not go through ArrivalStatus, so its record of what was reported no
        // longer holds.
        arrivals.forget_reported();
        waiting_degraded = !any;
    };

    // A failed send is ignored and does not end the run; queries are repeated anyway while no
    // headset is linked.
    const auto send = [&](std::string_view text, const SocketEndpoint& to) {
        (void)socket.send_to(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to);
    };

    for (;;) {
        if (context.stop_token.is_cancelled()) {
            const std::string bye = link.message("bye");
            for (const SocketEndpoint& peer : link.bye_targets()) send(bye, peer);
            return {};
        }
        const auto now = run.now();
        // next_query stands still while a headset is linked, so if the interval has passed by the
        // time it goes quiet, searching resumes at once.
        if (link.headset_quiet(now) && now >= next_query) {
            const std::string query = link.message("query");
            for (const SocketEndpoint& to : discovery) send(query, to);
            next_query = now + kBfrQueryEvery;
        }

        auto received = socket.receive_from(buffer);
        if (!received.ok()) return std::move(received).error().context("receive from the headset");
        // A success without a datagram means the wait ran out; the state below is still brought up
        // to date.
        if (const auto& datagram = received.value()) {
            // Read again because receive_from() may have blocked since now was taken.
            const auto t = run.now();
            const std::span<const uint8_t> bytes(buffer.data(), datagram->kept);
            // A datagram cut short by the buffer is not what was sent.
            if (datagram->truncated()) {
            } else if (!bytes.empty() && bytes[0] == '{') {
                // An OSC packet starts with a slash or a hash sign, so a leading brace tells the
                // two kinds apart. Text that is not a valid control message is dropped here and
                // not tried as values.
                if (auto message = read_bfr_control(bytes)) {
                    BfrHandled handled = link.handle_control(*message, datagram->from, t);
                    if (handled.reply) send(*handled.reply, datagram->from);
                    if (handled.linked_name) {
                        // The name was sent by the headset, so it goes through log_text() before
                        // it reaches the log.
                        log::info(kTarget, "babble_frame: linked to \"{}\" via {}", mv_base::log_text(*handled.linked_name),
                                  datagram->from.to_string());
                        // Restarts the wait for data in bfr_next_state().
                        linked_at = t;
                    }
                }
            } else if (const SenderLock::Verdict verdict = lock.check(datagram->from, t);
                       verdict != SenderLock::Verdict::Read) {
                // Other refused datagrams are dropped without a line, so a second sender does not
                // fill the log.
                if (verdict == SenderLock::Verdict::IgnoreFirst)
                    log::warn(kTarget, "babble_frame: ignoring {}; receiving from {}", datagram->from.to_string(),
                              lock.holder()->to_string());
            } else if (babble_read_datagram(values, bytes) > 0) {
                // The lock hears of a sender after values were read from its datagram, so a stray
                // packet does not count as a stream.
                lock.accepted(datagram->from, t);
                ++link.data_count;
                // Called in every state to keep the arrival times right. Changes found outside
                // Tracking are dropped here; the switch to Tracking below makes ArrivalStatus
                // report them afresh.
                const StatusChanges changes = arrivals.arrived(values.take_fresh(), t);
                if (state == BfrTrackingState::Tracking) changes.send(context);
                const bool eye = want_eye && babble_has_eye_values(values);
                const bool lip = want_lip && babble_has_face_values(values);
                // The first samples go out before the state below turns to Tracking, so they
                // precede the Active status.
                if (eye && lip) context.send_eye_and_lip(babble_eye_sample(values), babble_lip_sample(values));
                else if (eye) context.send_eye_sample(babble_eye_sample(values));
                else if (lip) context.send_lip_sample(babble_lip_sample(values));
                last_data = t;
            }
        }

        const auto at = run.now();
        const BfrTrackingState next = bfr_next_state(
            state, {.now = at, .last_data = last_data, .linked_at = linked_at, .headset_quiet = link.headset_quiet(at),
                    .timeout = run.timeout});
        if (next == state) {
            // One capability can fall silent while the other keeps the state at Tracking, which
            // this check notices.
            if (state == BfrTrackingState::Tracking) arrivals.check(at).send(context);
            continue;
        }
        state = next;
        switch (state) {
            case BfrTrackingState::Tracking:
                // Those still without values wait again rather than count.
                if (waiting_degraded)
                    for (TrackingCapability c : kAllCapabilities)
                        if (context.capabilities.contains(c) && !arrivals.has_arrived(c))
                            context.send_status(c, ModuleStatus::starting());
                waiting_degraded = false;
                // Makes check() report each capability that has arrived, which replaces the
                // Degraded sent by send_degraded().
                arrivals.forget_reported();
                arrivals.check(at).send(context);
                break;
            case BfrTrackingState::NoData:
                // The status carries the reason; the headset is there, so no
                // warning, unlike when it goes quiet.
                send_degraded(kNoDataReason);
                break;
            case BfrTrackingState::Lost:
                log::warn(kTarget, "babble_frame: the headset went quiet");
                send_degraded(kLostReason);
                break;
            // bfr_next_state() gives Searching just when the state already is Searching, so a
            // change never leads here.
            case BfrTrackingState::Searching: break;
        }
    }
}

}  // namespace

// The interfaces are read once per run, when the socket is ready. A network joined later is
// reached by the general broadcast alone until the provider is started again.
Result<void> babble_frame_run(const BabbleFrameRun& run, const ProviderContext& context) {
    const auto receive = [&](mv_platform::UdpSocket& socket) {
        log::info(kTarget, "babble_frame: waiting for a Steam Frame (BFR Link on UDP {}; allow it through the firewall)",
                  run.listen.port);
        const auto discovery = bfr_discovery_addresses(run.listen, run.interfaces());
        return bfr_receive(socket, run, discovery, context);
    };
    return run_udp_receiver(run.listen, "listen on {} (is another face-tracking app's Babble receiver using it?)",
                            context, receive);
}

Result<BabbleFrameSettings> BabbleFrameSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "BabbleFrameSettings", kBabbleFields<BabbleFrameSettings>, kSettingsWording);
}

Result<TomlTable> BabbleFrameSettings::to_toml() const {
    return write_settings(*this, kBabbleFields<BabbleFrameSettings>);
}

// The decoded eyes and face settings end up in run.eye and run.face, which build() turns into the
// capability set; the receive loop goes by the context's capabilities.
Result<BabbleFrameRun> babble_frame_run_from_settings(const TomlTable& settings) {
    const BabbleFrameSettings s = MV_TRY(BabbleFrameSettings::from_toml(TomlValue(settings)));
    BabbleFrameRun run;
    run.listen = MV_TRY(listen_endpoint_from_settings(s.address, s.port));
    run.timeout = timeout_from_setting(s.timeout_ms);
    run.eye = s.eyes;
    run.face = s.face;
    return run;
}

// The port 6767 is written out in the description, a setup step and the Port field, and these
// texts do not follow a change of the setting's default.
ModuleDescriptor BabbleFrameKind::describe() {
    auto d = new_module_descriptor<BabbleFrameSettings>(SectionKind::Provider, "babble_frame",
                                                        "Steam Frame (Babble Frame Runtime)");
    d.description =
        "Eyes and face from the Babble Frame Runtime on a Steam Frame: the headset finds this PC over BFR Link and "
        "streams its tracking here, as it does to other face-tracking apps. Allow UDP 6767 through the firewall.";
    d.device = "Steam Frame";
    d.device_note = "Eyes built in. Face with a tracker plugged into the headset.";
    d.summary = "Eyes and face, worked out on the headset by the Babble Frame Runtime.";
    d.option_label = "A Babble face tracker plugged into the headset";
    d.sort_weight = 5;
    return std::move(d)
        .with_setup_steps({
            "Install the Babble Frame Runtime on the headset and start it.",
            "Allow UDP port 6767 through this PC's firewall.",
            "Keep the headset and this PC on the same network.",
        })
        .with_fields({
            field_spec("eyes", "Eyes", "Take eye tracking (openness, widen, dilation, gaze) from the headset.",
                       SettingKind::Bool{}, Restart::Yes, Advanced::No),
            field_spec("face", "Face", "Take face tracking from the Babble tracker plugged into the headset.",
                       SettingKind::Bool{}, Restart::Yes, Advanced::No),
            field_spec("port", "Port", "The BFR Link port (6767; the headset only looks there).",
                       SettingKind::Integer{1, 65535}, Restart::Yes, Advanced::Yes),
            field_spec("address", "Listen address",
                       "0.0.0.0 listens on every network, which the headset needs to find this PC.",
                       SettingKind::Text{}, Restart::Yes, Advanced::Yes),
            field_spec("timeout_ms", "Timeout (ms)", "Linked, but no tracking for this long reads as degraded.",
                       SettingKind::Integer{100, 60000}, Restart::Yes, Advanced::Yes),
        });
}

// The rules are those of Baballonia: an address that passes the check, and eyes and face not both
// off.
SettingIssues BabbleFrameKind::validate(const TomlTable& settings, const TomlTable&) {
    return validate_babble_settings(settings);
}

CapabilitySet BabbleFrameKind::capabilities(const TomlTable& settings) {
    return babble_settings_capabilities(settings);
}

// Settings that do not decode, or an address that gives no endpoint, are returned as an error
// before a provider is made.
Result<std::unique_ptr<Provider>> BabbleFrameKind::build(const TomlTable& settings, const TomlTable&) {
    BabbleFrameRun run = MV_TRY(babble_frame_run_from_settings(settings));
    const CapabilitySet capabilities = babble_capabilities(run.eye, run.face);
    return make_run_function_provider("babble_frame", capabilities, std::move(run), babble_frame_run);
}

}  // namespace mv_providers
