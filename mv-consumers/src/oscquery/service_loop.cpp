/*
 * Runs the service on one thread, in passes: each sends what is due, applies finished work, drains
 * the sockets, serves HTTP and then waits for a descriptor or a timer. mDNS answers lead to a
 * probe of the advertised service, and a probe that gets an answer makes it the current target;
 * OSC avatar changes and HOST_INFO requests schedule a read of the avatar. Blocking HTTP lookups
 * go to a worker, one at a time, and come back as a step that is run on the loop thread, so the
 * service state needs no lock. Each target change raises target_generation, by which a returning
 * step sees that it was meant for an earlier target.
 */
#include <algorithm>
#include <cerrno>

#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/service.hpp"

namespace mv_consumers::oscquery {

namespace log = mv_base::log;
using mv_base::log_text;
using mv_formats::OscPacket;

namespace {

constexpr std::string_view kTarget = "mv_consumers::oscquery";
const Ipv4Address kLoopback{{127, 0, 0, 1}};

// Walks bundles depth first, so ids come out in the order the packet holds them. A message counts
// when its address matches exactly and its first argument is a string; further arguments are
// ignored.
void collect_avatar_changes(const OscPacket& packet, std::vector<std::string>& out) {
    if (packet.is_message()) {
        const auto& message = packet.message();
        if (message.address != "/avatar/change" || message.args.empty()) return;
        if (const auto* id = std::get_if<std::string>(&message.args.front().value)) out.push_back(*id);
        return;
    }
    // The decoder bounds the nesting, so this recursion is bounded too.
    for (const auto& element : packet.bundle().content) collect_avatar_changes(element, out);
}

// Reads the first four address bytes without looking at the family, so the caller must know it has
// an IPv4 address; ipv4_source checks that first.
Ipv4Address ipv4_of(const SocketAddress& address) {
    return {{address.address[0], address.address[1], address.address[2], address.address[3]}};
}

std::optional<Ipv4Address> ipv4_source(const SocketAddress& address) {
    if (address.family != SocketAddress::Family::V4) return std::nullopt;
    return ipv4_of(address);
}

void drain_mdns(OscQueryService& service) {
    // Reused from pass to pass: an idle pass allocates nothing.
    auto& sockets = service.mdns_sockets;
    sockets.clear();
    sockets.push_back(service.sockets.shared_socket ? &*service.sockets.shared_socket : nullptr);
    for (auto& s : service.sockets.senders) sockets.push_back(&s.socket);
    // The cap keeps a flood on these sockets from holding up HTTP, OSC and the timers. Datagrams
    // left over stay queued and end the next wait at once. Truncated ones count towards the cap
    // too.
    for (size_t taken = 0; taken < kMaxDatagramsPerDrain; ++taken) {
        const auto d = next_mdns_datagram(sockets, service.buffer);
        if (!d) return;
        if (d->truncated) continue;
        // The span points into the buffer that the next receive, here or in drain_osc, overwrites,
        // so a handler must copy what it wants to keep.
        handle_mdns_datagram(service, std::span(service.buffer).first(d->length), d->source);
    }
}

void drain_osc(OscQueryService& service) {
    if (!service.osc_socket) return;
    for (size_t taken = 0; taken < kMaxDatagramsPerDrain; ++taken) {
        const auto received = service.osc_socket->try_receive_from(service.buffer);
        // An error and an empty queue both end the drain; the next pass tries the socket again.
        if (!received || !*received) return;
        // A datagram longer than the buffer is cut; dropped like one that does not decode.
        if ((*received)->truncated()) continue;
        handle_osc_datagram(service, std::span(service.buffer).first((*received)->kept), (*received)->from);
    }
}

// A peer that resets or shuts the connection is treated as having finished sending, so a request
// that arrived before that is still parsed.
bool ends_request_like_end_of_data(int code) { return code == ECONNRESET || code == EPIPE || code == ESHUTDOWN; }

// Someone asking for our HOST_INFO may be VRChat having just started. With no target the next
// browse is made due now; with one, an early check of the avatar is scheduled instead.
void request_answered(OscQueryService& service, const OscQueryAnswer& answer) {
    if (!answer.host_info) return;
    log::debug(kTarget, "vrchat: OSCQuery host info requested");
    if (!service.current)
        service.schedule.next_query = service.now();
    else
        schedule_read_for_host_info(service.pending_read, service.now());
}

// Decides which connection make_room may close first. One with a reply has had its request parsed,
// so it counts whatever the parser still holds.
bool has_request_line(const HttpConnection& c) { return c.request.has_line() || !c.reply.empty(); }


// A client can make these as fast as it connects: limited like other lines
// from outside.
void log_bad_request(OscQueryService& service, const mv_base::Error& error) {
    uint64_t held_back = 0;
    if (service.bad_request_lines.allow(service.now(), held_back))
        log::debug(kTarget, "vrchat: bad OSCQuery request: {}{}", error,
                   held_back ? fmt::format(" ({} more not logged)", held_back) : std::string());
}

// Moves one connection on without blocking; false once it is finished
// (answered, failed or given up on) and is to be closed.
bool advance_connection(OscQueryService& service, HttpConnection& c) {
    // An empty reply marks the reading phase and a filled one the writing phase; wait_for_sockets
    // uses the same test to choose between waiting for input and for room to write.
    if (c.reply.empty()) {
        uint8_t chunk[kRequestReceiveBytes];
        bool ended = false;
        while (c.request.wants_more()) {
            auto n = c.stream.try_read_some(chunk);
            if (!n) {
                if (ends_request_like_end_of_data(n.error().os_code())) {
                    ended = true;
                    break;
                }
                log_bad_request(service, n.error());
                return false;
            }
            if (!*n) break;  // nothing more yet
            if (**n == 0) {
                ended = true;
                break;
            }
            c.request.add(std::string_view(reinterpret_cast<const char*>(chunk), **n));
        }
        // Nothing more has arrived for now, so the connection stays open for a later pass. If the
        // peer ended its side instead, finish() judges what did arrive.
        if (c.request.wants_more() && !ended) return true;
        auto request = c.request.finish();
        if (!request) {
            log_bad_request(service, request.error());
            return false;
        }
        // Index 1 is the OSC service in the list built at start-up; its port is what HOST_INFO
        // tells the client to send to.
        const OscQueryAnswer answer = answer_oscquery_request(
            request->target, build_host_info(service.service_name, service.services.at(1).port));
        c.reply = http_response_head(answer.status, answer.reason, answer.body.size());
        c.reply += answer.body;
        request_answered(service, answer);
    }
    // Partial writes resume where they stopped: if 200 of 500 bytes are taken, sent becomes 200
    // and the next round starts at byte 200. A write of 0 means the socket has no room now, so the
    // connection waits for another pass.
    while (c.sent < c.reply.size()) {
        const auto n = c.stream.try_write_some(
            std::span(reinterpret_cast<const uint8_t*>(c.reply.data()) + c.sent, c.reply.size() - c.sent));
        if (!n) return false;  // the peer went; it asks again if it still wants the answer
        if (*n == 0) return true;
        c.sent += *n;
    }
    // The reply is out in full, and the connection is closed after this one answer.
    return false;
}

// How long the loop may wait before a timer of its own falls due.
std::chrono::milliseconds time_to_next_timer(const OscQueryService& service) {
    // Starts from the longest wait allowed and moves it earlier for each timer that applies, so
    // the result is the nearest of them.
    Instant next = service.now() + kLongestWait;
    const auto sooner = [&](Instant at) { next = std::min(next, at); };
    sooner(service.schedule.next_query);
    // Once no announcements are left the old time lies in the past and would cut each wait to its
    // minimum.
    if (service.schedule.announcements_left > 0) sooner(service.schedule.next_announcement);
    sooner(service.sockets.next_refresh);
    // While work is under way these wait for it; its end wakes the loop.
    if (!service.work_under_way) {
        if (service.pending_read) sooner(service.pending_read->due);
        if (service.current) sooner(service.next_check);
    }
    for (const auto& c : service.http_connections) sooner(c.deadline);
    // Rounded up so the loop does not wake just before the timer: 0.4 ms left becomes 1 ms, where
    // rounding down would give 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - service.now());
    // A timer already due is run by the next pass; the wait never spins.
    return std::max(left, std::chrono::milliseconds(1));
}

// The wait between passes: until a socket has something, a timer is due or
// the handle stops the service.
void wait_for_sockets(OscQueryService& service, const mv_base::CancelToken& token) {
    auto& watched = service.watched;
    // Rebuilt before each wait, because senders and connections come and go between passes.
    watched.clear();
    const auto add = [&](int fd, bool write) {
        if (fd >= 0) watched.push_back(mv_platform::WatchedFd{fd, write});
    };
    add(service.wake_fd, false);
    if (service.sockets.shared_socket) add(service.sockets.shared_socket->fd(), false);
    for (const auto& s : service.sockets.senders) add(s.socket.fd(), false);
    if (service.http_listener) add(service.http_listener->fd(), false);
    if (service.osc_socket) add(service.osc_socket->fd(), false);
    // A connection is watched for writing only while it has a reply to send; an idle socket is
    // nearly always writable and would end the wait at once.
    for (const auto& c : service.http_connections) add(c.stream.fd(), !c.reply.empty());
    // Becomes ready when the worker finishes, so its step does not have to wait for a timer.
    if (service.worker) add(service.worker->ready_fd(), false);
    const auto timeout = time_to_next_timer(service);
    const auto waited = mv_platform::wait_ready(watched, timeout);
    // Interrupted, the wait is only shorter. Failed, it waited for nothing:
    // sleeping out the timeout keeps a failure that repeats from spinning.
    if (waited || waited.error().os_code() == EINTR) return;
    uint64_t held_back = 0;
    if (service.wait_failure_lines.allow(service.now(), held_back))
        log::warn(kTarget, "vrchat: waiting for the OSCQuery sockets: {}{}", waited.error(),
                  held_back ? fmt::format(" ({} more not logged)", held_back) : std::string());
    (void)token.wait_for(timeout);
}

// An echo has to match in three ways: it comes from an address of this machine, its bytes equal
// our query, and its source port is that of a sender that sent it recently. A match does not use
// up the entry, so copies received on several sockets within the window are all recognised.
bool own_query_echo(OscQueryService& service, std::span<const uint8_t> datagram, const SocketAddress& source,
                    Instant now) {
    auto& echoes = service.own_query_echoes;
    std::erase_if(echoes, [&](const OwnQueryEcho& e) { return now >= e.until; });
    if (echoes.empty()) return false;
    const auto source_v4 = ipv4_source(source);
    if (!source_v4 || !is_local_address(service.sockets, *source_v4)) return false;
    if (!std::equal(datagram.begin(), datagram.end(), service.own_query.begin(), service.own_query.end()))
        return false;
    return std::any_of(echoes.begin(), echoes.end(), [&](const OwnQueryEcho& e) { return e.port == source.port; });
}

// Finds the time this sender last multicast the reply, adding an entry if there is none.
// Instant::min() stands for "not yet sent". The reference points into a vector that a later call
// for the same sender may grow, so use it before calling again.
Instant& multicast_time(MdnsSender& sender, const MdnsReplyKey& key) {
    for (auto& [k, at] : sender.multicast_at)
        if (k == key) return at;
    sender.multicast_at.emplace_back(key, Instant::min());
    return sender.multicast_at.back().second;
}

// Each reply from each sender, except where that sender multicast it less
// than a second ago.
void multicast_replies(OscQueryService& service, std::span<const MdnsReplyKey> keys, Instant now) {
    for (const auto& key : keys) {
        // Built when the first sender needs it and shared by the rest; if all of them sent it
        // recently, it is not built at all.
        std::optional<std::vector<uint8_t>> reply;
        for (auto& sender : service.sockets.senders) {
            Instant& last = multicast_time(sender, key);
            // The test for Instant::min() must come first: subtracting that value from now would
            // overflow.
            if (last != Instant::min() && now - last < kMulticastRecordGap) continue;
            if (!reply) reply = build_mdns_reply(key, service.services);
            send_mdns_on(sender, *reply);
            last = now;
        }
    }
}

// One unicast reply per reply and destination in a second, and only so many
// in a second altogether: queries from the LAN cannot draw a reply each.
bool unicast_reply_allowed(OscQueryService& service, const MdnsReplyKey& key, const Ipv4Address& to, Instant now) {
    auto& recent = service.unicast_replies;
    // Pruning first keeps the list to replies within the gap, so its size is the number sent
    // lately. A refused query is not recorded, so repeated asking does not push back the time at
    // which the next reply is allowed.
    std::erase_if(recent, [&](const OscQueryService::UnicastReply& r) { return now - r.at >= kUnicastReplyGap; });
    if (recent.size() >= kMaxUnicastReplies) return false;
    for (const auto& r : recent)
        if (r.key == key && r.to == to) return false;
    recent.push_back({key, to, now});
    return true;
}

// Counts an announcement as a multicast of each service's own reply, so a query arriving right
// after it does not draw the same records again. Bit i of the key stands for service i: two
// services give 1 and 2, and 64 is as far as the mask reaches.
void note_announcement(OscQueryService& service, Instant now) {
    for (auto& sender : service.sockets.senders)
        for (size_t i = 0; i < service.services.size() && i < 64; ++i)
            multicast_time(sender, MdnsReplyKey{false, uint64_t{1} << i}) = now;
}

}  // namespace

bool MdnsSchedule::take_query(Instant now, bool has_target) {
    if (now < next_query) return false;
    // Counted from now and not from the time it was due, so a late pass sends one query and does
    // not catch up on missed ones.
    next_query = now + (has_target ? std::chrono::nanoseconds(kBrowseWithTarget)
                                   : std::chrono::nanoseconds(kBrowseWithoutTarget));
    return true;
}

bool MdnsSchedule::take_announcement(Instant now) {
    // Each call that succeeds uses up one announcement. With two left, one goes out now and the
    // other a gap later, after which this stays false until the count is raised again.
    if (announcements_left == 0 || now < next_announcement) return false;
    next_announcement = now + kAnnouncementGap;
    --announcements_left;
    return true;
}

std::vector<std::string> avatar_change_ids(const OscPacket& packet) {
    std::vector<std::string> ids;
    collect_avatar_changes(packet, ids);
    return ids;
}

// A read already waiting keeps its expected avatar id and can only move earlier: one due in 5 s
// with a check due in 2 s runs in 2 s. With none waiting, a read marked check_only is created.
void schedule_read_for_host_info(std::optional<PendingAvatarRead>& pending, Instant now) {
    const Instant due = now + kReadAfterHostInfo;
    if (pending) {
        pending->due = std::min(pending->due, due);
        return;
    }
    PendingAvatarRead check;
    check.due = due;
    check.check_only = true;
    pending = std::move(check);
}

// Replaces a waiting read altogether, as its avatar is out of date once another change is
// announced. Each change also restarts the delay, so a quick series leads to one read, for the
// last id.
void schedule_read_for_avatar_change(std::optional<PendingAvatarRead>& pending, std::string id,
                                     const std::optional<SocketAddress>& sender, Instant now) {
    PendingAvatarRead read;
    read.expected_avatar_id = std::move(id);
    read.due = now + kReadAfterAvatarChange;
    read.announced_by = sender;
    pending = std::move(read);
}

void handle_osc_datagram(OscQueryService& service, std::span<const uint8_t> datagram,
                         const std::optional<SocketAddress>& sender) {
    const auto decoded = mv_formats::decode_osc_packet(datagram);
    if (!decoded) return;
    for (auto& id : avatar_change_ids(decoded.value().packet)) {
        uint64_t held_back = 0;
        // Limits the log line only; the change is acted on either way.
        if (service.avatar_change_lines.allow(service.now(), held_back)) {
            if (held_back)
                log::info(kTarget, "vrchat: avatar changed to {} ({} more changes not logged)", log_text(id),
                          held_back);
            else
                log::info(kTarget, "vrchat: avatar changed to {}", log_text(id));
        }
        // Must come before the next line, which moves the id away.
        if (sender) service.last_change.emplace(*sender, id);
        schedule_read_for_avatar_change(service.pending_read, std::move(id), sender, service.now());
    }
}

void handle_mdns_datagram(OscQueryService& service, std::span<const uint8_t> datagram, const SocketAddress& source) {
    const auto message = parse_dns_message(datagram);
    if (!message) return;
    const auto source_v4 = ipv4_source(source);
    const Instant now = service.now();

    if (!message->is_response) {
        // Our own browse query, looped back: answering it would multiply our
        // answers by the number of senders.
        if (own_query_echo(service, datagram, source, now)) return;
        const auto keys = mdns_reply_keys(*message, service.services);
        // The query asks for nothing this service offers.
        if (keys.empty()) return;
        // By the mDNS rules a query from port 5353 comes from a full mDNS participant, which hears
        // multicast replies. Another source port marks a simple resolver that expects its answer
        // sent back to that port, and that reply is subject to the address check and the limits
        // below.
        if (source.port == kMdnsPort) {
            multicast_replies(service, keys, now);
        } else if (source_v4 && mdns_unicast_reply_allowed(*source_v4, service.sockets.own_addresses,
                                                            service.sockets.interfaces)) {
            for (const auto& key : keys)
                if (unicast_reply_allowed(service, key, *source_v4, now))
                    send_mdns(service.sockets, build_mdns_reply(key, service.services), source);
        }
        return;
    }

    const auto& own = service.sockets.own_addresses;
    // Answers count only from addresses that have had a sender here, because the service looked
    // for runs on this machine. This also drops sources that are not IPv4.
    if (!source_v4 || std::find(own.begin(), own.end(), *source_v4) == own.end()) return;
    // Goodbyes are looked at before discovery, and a matching one ends the handling, so the same
    // message cannot bring back the service it withdraws.
    if (service.current) {
        const auto withdrawn = withdrawn_oscjson_instances(*message);
        if (std::find(withdrawn.begin(), withdrawn.end(), service.current->instance) != withdrawn.end()) {
            log::info(kTarget, "vrchat: {} said goodbye", log_text(service.current->instance));
            end_target(service, now);
            return;
        }
    }
    const auto found = find_vrchat_service(*message);
    if (!found) return;
    handle_discovered_service(service, *found, now);
    // Reached for each VRChat answer taken, including one that names the service already followed.
    service.schedule.announce_again();
}

void end_target(OscQueryService& service, Instant now) {
    service.current.reset();
    service.pending_read.reset();
    // Makes steps still on their way from the worker stale: they compare the generation they
    // captured with this one and return.
    ++service.target_generation;
    service.followed_sender.reset();
    service.logged_layout.clear();
    publish_oscquery_target(service, std::nullopt);
    // Browses again at once, without sitting out the longer interval used while a target was
    // known.
    service.schedule.next_query = now;
}

// The work does the blocking lookup and returns the step that touches the service. Without a
// worker both run right here before returning, so a caller must not go on using references into
// service.current after this call.
void start_vrchat_work(OscQueryService& service, VrchatWork work) {
    if (!service.worker) {
        work(service.get)(service);
        return;
    }
    service.work_under_way = true;
    service.worker->submit(std::move(work), service.get);
}

void take_finished_work(OscQueryService& service) {
    if (!service.worker || !service.work_under_way) return;
    auto step = service.worker->take_finished();
    if (!step) return;
    // Cleared before the step runs, because the step may start new work, as when a liveness check
    // leads to a probe; clearing it afterwards would wipe out that work's flag.
    service.work_under_way = false;
    (*step)(service);
}

void check_followed_service(OscQueryService& service, Instant now) {
    if (!service.current || now < service.next_check || service.work_under_way) return;
    // Set when the check starts, so a slow answer does not bring the next check forward.
    service.next_check = now + kFollowCheckGap;
    const uint64_t generation = service.target_generation;
    // The address is copied into the closure, since the loop thread may replace service.current
    // while the worker is waiting.
    start_vrchat_work(service, [address = service.current->http_address, generation](const OscQueryGetter& get) {
        auto alive = std::make_shared<mv_base::Result<std::optional<std::string>>>(get(address, "/?HOST_INFO"));
        return LoopStep([alive, generation](OscQueryService& s) {
            // A successful lookup counts as alive even if it has no body. The target is ended only
            // if it is still the one that was asked.
            if (*alive || s.target_generation != generation || !s.current) return;
            log::info(kTarget, "vrchat: {} is gone ({})", log_text(s.current->instance), alive->error());
            end_target(s, s.now());
        });
    });
}

// Accepts loopback, an address that has had a sender, or one on the current interface list. The
// last covers an interface whose sender could not be opened.
bool is_local_address(const MdnsSockets& sockets, const Ipv4Address& address) {
    if (address.is_loopback()) return true;
    const auto& own = sockets.own_addresses;
    if (std::find(own.begin(), own.end(), address) != own.end()) return true;
    return std::any_of(sockets.interfaces.begin(), sockets.interfaces.end(),
                       [&](const mv_platform::Ipv4InterfaceAddress& i) { return i.address == address; });
}

namespace {

void advance_open_connections(OscQueryService& service) {
    const Instant now = service.now();
    std::erase_if(service.http_connections, [&](HttpConnection& c) {
        // The connection is moved on before its deadline is looked at, so a request that can be
        // completed in this pass is still answered when time has just run out. Returning true
        // erases the connection.
        if (!advance_connection(service, c)) return true;
        if (now < c.deadline) return false;
        log_bad_request(service, mv_base::Error::from_errno(ETIMEDOUT));
        return true;
    });
}

// Room for one more connection: first every open one is moved on, so a
// request that has arrived is answered; then the oldest that has not yet
// sent its request line goes (or the oldest of all, when every one has).
void make_room(OscQueryService& service) {
    auto& open = service.http_connections;
    advance_open_connections(service);
    if (open.size() < kMaxHttpConnections) return;
    // New connections are appended and erasing keeps the order, so the first match is the oldest.
    // The vector is full here, so begin() is a valid fallback.
    auto victim = std::find_if(open.begin(), open.end(), [](const HttpConnection& c) { return !has_request_line(c); });
    if (victim == open.end()) victim = open.begin();
    uint64_t held_back = 0;
    if (service.connection_lines.allow(service.now(), held_back))
        log::debug(kTarget, "vrchat: {} OSCQuery connections open; closing the oldest idle one{}", open.size(),
                   held_back ? fmt::format(" ({} more not logged)", held_back) : std::string());
    open.erase(victim);
}

}  // namespace

void serve_http_connections(OscQueryService& service) {
    if (!service.http_listener) return;
    auto& open = service.http_connections;
    // Each pass accepts at most a full set: a connect flood cannot hold the loop.
    for (size_t accepted_now = 0; accepted_now < kMaxHttpConnections; ++accepted_now) {
        auto accepted = service.http_listener->accept();
        if (!accepted || !*accepted) break;
        if (open.size() >= kMaxHttpConnections) make_room(service);
        // The deadline is fixed at accept and not extended by later data, so a client that sends a
        // byte at a time cannot hold its place.
        open.push_back(HttpConnection{std::move(**accepted), service.now() + kHttpTimeout});
    }
    // Takes in the connections just accepted, whose request may already be waiting.
    advance_open_connections(service);
}

// With no target the service is probed straight away. Otherwise take a target A on port 9001: an
// answer for A on 9001 changes nothing, while one for A on 9002, or for another instance B, first
// asks the old address whether it still answers. Only if it does not is the new service probed.
void handle_discovered_service(OscQueryService& service, const DiscoveredService& found, Instant now) {
    // One piece of work at a time: the answer comes again with the next browse.
    if (service.work_under_way) return;
    if (!service.current) {
        probe_service(service, found);
        return;
    }
    const OscQueryTarget& current = *service.current;
    const bool same_instance = found.name == current.instance;
    if (same_instance && found.port == current.http_address.port) return;
    if (now < service.next_probe) return;
    // Spaces out these liveness checks, so a stream of differing answers does not turn into a
    // stream of HTTP requests.
    service.next_probe = now + kLivenessProbeGap;
    const uint64_t generation = service.target_generation;
    start_vrchat_work(service, [address = current.http_address, found, same_instance,
                                generation](const OscQueryGetter& get) {
        auto alive = std::make_shared<mv_base::Result<std::optional<std::string>>>(get(address, "/?HOST_INFO"));
        return LoopStep([alive, found, same_instance, generation](OscQueryService& s) {
            if (s.target_generation != generation || !s.current) return;
            // Looked up afresh on the loop thread; a reference taken when the work was started
            // could be dangling by now.
            const OscQueryTarget& current = *s.current;
            if (same_instance) {
                // Anyone on this machine can answer in VRChat's name: while the
                // instance still answers where it is, the answer did not come from it.
                if (*alive) {
                    uint64_t held_back = 0;
                    if (s.move_lines.allow(s.now(), held_back))
                        log::info(kTarget,
                                  "vrchat: ignoring an answer that moves {} to port {}: it still answers at {}",
                                  log_text(found.name), found.port, current.http_address);
                    return;
                }
                log::info(kTarget, "vrchat: {} moved to port {}", log_text(found.name), found.port);
                // The old target stays in place until the probe succeeds. If the probe fails,
                // check_followed_service is what ends it.
                probe_service(s, found);
                return;
            }
            if (!*alive) {
                log::info(kTarget, "vrchat: {} is gone; switching to {}", log_text(current.instance),
                          log_text(found.name));
                probe_service(s, found);
                return;
            }
            log::debug(kTarget, "vrchat: ignoring a second OSCQuery service {} while {} is in use",
                       log_text(found.name), log_text(current.instance));
        });
    });
}

namespace {

// What a probe found: where HOST_INFO answered and its body, or the last failure.
struct ProbeOutcome {
    std::optional<SocketAddress> http_address;
    std::optional<std::string> body;
    std::string last_failure;
};

void report_unreachable(OscQueryService& service, const DiscoveredService& found, bool elsewhere,
                        const std::string& last_failure) {
    // Once for each service that cannot be reached, until it is reached or
    // another one is reported: every browse brings its answer again.
    std::pair<std::string, uint16_t> episode{found.name, found.port};
    if (service.unreachable_reported == episode) return;
    // Recorded before the line limit is asked, so an episode whose line was held back also counts
    // as reported and is not tried again at the next browse.
    service.unreachable_reported = std::move(episode);
    uint64_t held_back = 0;
    if (!service.unreachable_lines.allow(service.now(), held_back)) return;
    const std::string more = held_back ? fmt::format(" ({} more not logged)", held_back) : std::string();
    if (elsewhere)
        log::warn(kTarget,
                  "vrchat: {} advertised OSCQuery but can't be reached ({}; {} is not an address of this "
                  "machine, so it was not tried){}",
                  log_text(found.name), last_failure, found.address.to_string(), more);
    else
        log::warn(kTarget, "vrchat: {} advertised OSCQuery but can't be reached ({}){}", log_text(found.name),
                  last_failure, more);
}

// The probe must have an http_address. Without a body the host info is empty, and name, OSC
// address and OSC port all fall back to assumed values, which the log line lists.
void adopt_probed_service(OscQueryService& service, const DiscoveredService& found, const ProbeOutcome& probe) {
    const SocketAddress& http_address = *probe.http_address;
    const RemoteHostInfo info = probe.body ? read_host_info(*probe.body) : RemoteHostInfo{};
    const Ipv4Address answered = ipv4_of(http_address);
    std::vector<std::string_view> assumed;
    if (!info.name) assumed.push_back("name");

    // The address that answered is the default; it stays in use when HOST_INFO gives none, gives
    // the wildcard, or gives one that is refused below.
    Ipv4Address osc_ip = answered;
    if (!info.osc_ip) {
        assumed.push_back("OSC address");
    } else {
        const Ipv4Address announced{*info.osc_ip};
        // Only a loopback address or the host that answered may receive our
        // stream: otherwise any local process could aim it at any address.
        if (announced.is_unspecified()) {
            // The wildcard means "where I answered".
        } else if (announced.is_loopback() || announced == answered) {
            osc_ip = announced;
        } else {
            log::warn(kTarget,
                      "vrchat: ignoring OSC_IP {} from {}: it is neither a loopback address nor the address "
                      "that answered",
                      announced.to_string(), http_address);
        }
    }
    if (!info.osc_port) assumed.push_back("OSC port");

    OscQueryTarget target;
    target.instance = found.name;
    target.name = info.name ? *info.name : found.name;
    target.http_address = http_address;
    // For example, a service that answered on loopback and names neither address nor port gets
    // loopback with the default VRChat port.
    target.osc_address = SocketAddress::v4(osc_ip.octets, info.osc_port.value_or(kDefaultVrchatOscPort));

    if (assumed.empty())
        log::info(kTarget, "vrchat: found {} at {} (OSC in on {})", log_text(target.name), target.http_address,
                  target.osc_address);
    else
        log::info(kTarget, "vrchat: found {} at {} (OSC in on {}; its HOST_INFO has no {}, so that is assumed)",
                  log_text(target.name), target.http_address, target.osc_address, fmt::join(assumed, ", "));

    service.current = std::move(target);
    // Raised for a new target as well as for a lost one, so checks begun against the previous
    // target cannot end this one. The fields reset below belonged to that target too.
    ++service.target_generation;
    service.followed_sender.reset();
    service.logged_layout.clear();
    service.unreachable_reported.reset();
    service.next_check = service.now() + kFollowCheckGap;
    read_avatar_over_oscquery(service, std::nullopt, kAvatarReadAttempts);
}

}  // namespace

void probe_service(OscQueryService& service, const DiscoveredService& found) {
    // VRChat runs on this machine: an answer naming another host's address
    // (anyone on the network can send one) makes no connection there.
    std::vector<SocketAddress> candidates{SocketAddress::v4(kLoopback.octets, found.port)};
    const bool elsewhere = !is_local_address(service.sockets, found.address);
    if (!found.address.is_loopback() && !elsewhere)
        candidates.push_back(SocketAddress::v4(found.address.octets, found.port));

    const uint64_t generation = service.target_generation;
    start_vrchat_work(service, [candidates, found, elsewhere, generation](const OscQueryGetter& get) {
        auto probe = std::make_shared<ProbeOutcome>();
        for (const auto& candidate : candidates) {
            // The first candidate to answer ends the search, with or without a body. When all
            // fail, the failure reported is that of the last one tried.
            auto got = get(candidate, "/?HOST_INFO");
            if (!got) {
                probe->last_failure = fmt::format("{}: {}", candidate, got.error());
                continue;
            }
            probe->http_address = candidate;
            probe->body = got.release_value();
            break;
        }
        return LoopStep([probe, found, elsewhere, generation](OscQueryService& s) {
            // A goodbye came while probing: the target it was to replace is gone.
            if (s.target_generation != generation) return;
            if (!probe->http_address) {
                report_unreachable(s, found, elsewhere, probe->last_failure);
                return;
            }
            adopt_probed_service(s, found, *probe);
        });
    });
}

void run_service_pass(OscQueryService& service) {
    const Instant now = service.now();
    // Comes first so that the query and announcement below go out on the interfaces present now.
    refresh_mdns_interfaces(service.sockets, now);
    if (service.schedule.take_query(now, service.current.has_value())) {
        // Built once and kept, because own_query_echo recognises our looped-back queries by
        // comparing them with these bytes.
        if (service.own_query.empty()) service.own_query = build_mdns_query(kOscJsonServiceType);
        send_mdns(service.sockets, service.own_query);
        // Noted before drain_mdns runs further down, so an echo that is already queued is
        // recognised in this same pass.
        for (const auto& sender : service.sockets.senders)
            service.own_query_echoes.push_back(OwnQueryEcho{sender.port, now + kOwnQueryEchoWindow});
    }
    if (service.schedule.take_announcement(now)) {
        send_mdns(service.sockets, build_mdns_response(service.services));
        note_announcement(service, now);
    }

    // Applied before the sockets are read, so datagrams meet the up-to-date target, and an answer
    // found in this pass can start new work.
    take_finished_work(service);
    drain_mdns(service);
    serve_http_connections(service);
    drain_osc(service);
    check_followed_service(service, now);

    // A read that falls due during other work stays pending and is looked at again in the pass
    // after that work ends.
    if (service.pending_read && now >= service.pending_read->due && !service.work_under_way) {
        PendingAvatarRead read = std::move(*service.pending_read);
        // Emptied before the read starts, so a follow-up read scheduled from within it would not
        // be wiped out.
        service.pending_read.reset();
        read_avatar_over_oscquery(service, std::move(read));
    }
}

void oscquery_service_loop(OscQueryService& service, const mv_base::CancelToken& token) {
    while (!token.is_cancelled()) {
        run_service_pass(service);
        // Checked again because the token may be cancelled during the pass; without this the loop
        // would enter one more wait before noticing.
        if (token.is_cancelled()) return;
        wait_for_sockets(service, token);
    }
}

}  // namespace mv_consumers::oscquery
