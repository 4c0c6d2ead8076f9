#pragma once

// The OSCQuery service: one thread that advertises the program over mDNS,
// answers mDNS questions, browses for VRChat's OSCQuery service, serves our
// OSCQuery documents, takes VRChat's avatar changes over OSC and publishes
// the VRChat instance in use as an `OscQueryTarget`.
//
// The thread owns every socket. The only thing shared with other threads is
// the target cell, which the consumer reads by comparing versions.
//
// The handle owns the thread: dropping it cancels the service's token and
// joins the thread, so a service never outlives the run that started it and
// a failed run leaves no sockets and no second advertised name behind.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_base/siphash.hpp"
#include "mv_base/thread.hpp"
#include "mv_base/watch.hpp"
#include "mv_consumers/avatar_config.hpp"
#include "mv_consumers/layout.hpp"
#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/http.hpp"
#include "mv_consumers/oscquery/mdns.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_formats/osc_decode.hpp"
#include "mv_platform/wake_event.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_platform/wait_ready.hpp"

namespace mv_consumers::oscquery {

using Instant = std::chrono::steady_clock::time_point;

// The longest wait between passes when no timer is due sooner. Stopping
// through the handle wakes the loop at once; a token cancelled some other
// way is noticed within this.
inline constexpr std::chrono::seconds kLongestWait{1};
inline constexpr std::chrono::seconds kBrowseWithoutTarget{2};
inline constexpr std::chrono::seconds kBrowseWithTarget{15};
inline constexpr std::chrono::seconds kAnnouncementGap{1};
inline constexpr uint8_t kAnnouncementsAtStart = 3;
inline constexpr std::chrono::seconds kLivenessProbeGap{5};
inline constexpr std::chrono::seconds kInterfaceRefreshPeriod{30};
inline constexpr std::chrono::milliseconds kReadAfterAvatarChange{300};
inline constexpr std::chrono::milliseconds kReadAfterHostInfo{500};
inline constexpr uint8_t kAvatarReadAttempts = 3;
// How often the followed VRChat is asked for HOST_INFO: a VRChat that ends
// without a goodbye (a crash, a kill) is noticed within this plus a GET.
inline constexpr std::chrono::seconds kFollowCheckGap{3};
// An avatar whose tree still reports the old id after the quick attempts is
// read again after 1 s, then each gap half as long again, up to 30 s.
inline constexpr std::chrono::milliseconds kAvatarLagFirstGap{1000};
inline constexpr std::chrono::milliseconds kAvatarLagMaxGap{30000};
// Unicast mDNS replies: one per reply and destination address in this time,
// and at most kMaxUnicastReplies in it altogether.
inline constexpr std::chrono::seconds kUnicastReplyGap{1};
inline constexpr size_t kMaxUnicastReplies = 32;
// Open OSCQuery HTTP connections; one more drops the oldest idle one.
inline constexpr size_t kMaxHttpConnections = 16;
// Datagrams taken from the mDNS sockets, and from the OSC socket, in one
// pass: a flood on one cannot keep the loop from the others.
inline constexpr size_t kMaxDatagramsPerDrain = 64;
// A record is multicast on an interface at most once in this time.
inline constexpr std::chrono::seconds kMulticastRecordGap{1};
// How long after our own browse query a copy of it is recognised as ours.
inline constexpr std::chrono::milliseconds kOwnQueryEchoWindow{250};
// Lines from the network that can repeat (avatar changes, moves, services
// that cannot be reached): at most
// this many in a window, then held back and counted.
inline constexpr uint32_t kLinesPerWindow = 5;
inline constexpr std::chrono::seconds kLineWindow{10};
inline constexpr uint16_t kDefaultVrchatOscPort = 9000;
inline constexpr size_t kDatagramBufferBytes = 9000;
inline constexpr uint8_t kMulticastTtl = 255;
inline constexpr std::string_view kServiceNamePrefix = "mirava-";
inline constexpr std::string_view kServiceNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr const char* kServiceThreadName = "vrchat-oscquery";

// The VRChat instance that the service uses.
struct OscQueryTarget {
    std::string instance;  // mDNS instance name of VRChat's OSCQuery service
    std::string name;      // HOST_INFO's NAME, else the instance name
    std::optional<std::string> avatar_id;
    std::optional<AvatarConfig> avatar_config;
    SocketAddress http_address;  // where VRChat's OSCQuery HTTP answered
    SocketAddress osc_address;   // where VRChat receives OSC
    std::shared_ptr<const AvatarLayout> layout;  // shared by every copy
    bool native_full_face_tracking = false;
};

// The published target: none while no VRChat is followed.
using OscQueryTargetWatch = mv_base::Watch<std::optional<OscQueryTarget>>;

struct MdnsSender {
    Ipv4Address address;  // 0.0.0.0 for the fallback sender
    mv_platform::UdpSocket socket;
    uint16_t port = 0;    // the port it is bound to: the source of what it sends
    // When each of our replies was last multicast from this sender.
    std::vector<std::pair<MdnsReplyKey, Instant>> multicast_at{};
};

using InterfaceLister = std::function<mv_base::Result<std::vector<mv_platform::InterfaceAddress>>()>;

struct MdnsSockets {
    std::optional<mv_platform::UdpSocket> shared_socket;  // 0.0.0.0:5353: all mDNS traffic in, unicast replies out
    std::vector<MdnsSender> senders;
    // Sources whose mDNS answers are believed; starts with 127.0.0.1 and only grows.
    std::vector<Ipv4Address> own_addresses{Ipv4Address{{127, 0, 0, 1}}};
    // The usable interfaces of the last listing, with their netmasks: which
    // sources are on our links for unicast replies.
    std::vector<mv_platform::Ipv4InterfaceAddress> interfaces;
    Instant next_refresh{};
    InterfaceLister list_interfaces = mv_platform::list_interface_addresses;
};

struct PendingAvatarRead {
    std::optional<std::string> expected_avatar_id;
    Instant due{};
    uint8_t attempts = kAvatarReadAttempts;
    // Zero during the quick attempts; afterwards the gap that led to this read.
    std::chrono::milliseconds lag_gap{0};
    // Only whether the avatar changed: "/avatar/change" first, and the rest
    // only when it names another avatar than the one read last.
    bool check_only = false;
    // Who sent the "/avatar/change" that asked for this read, if one did.
    std::optional<SocketAddress> announced_by{};
};

// When a request for our HOST_INFO wants the avatar read: a pending read is
// brought forward to `now` + kReadAfterHostInfo, never pushed back, and keeps
// what it expects; without one, a check of the avatar is due then.
void schedule_read_for_host_info(std::optional<PendingAvatarRead>& pending, Instant now);
// An "/avatar/change" for `id` from `sender`: a read expecting it, replacing
// whatever was pending.
void schedule_read_for_avatar_change(std::optional<PendingAvatarRead>& pending, std::string id,
                                     const std::optional<SocketAddress>& sender, Instant now);

// One OSCQuery HTTP client: its request as it arrives, then the reply as it
// leaves, all without blocking; closed at its deadline whatever its state.
struct HttpConnection {
    TcpStream stream;
    Instant deadline{};
    HttpRequestAssembler request{};
    std::string reply{};  // head and body once the request is read
    size_t sent = 0;
};

// Lines that outside traffic can repeat at will: up to kLinesPerWindow per
// kLineWindow, the rest held back and counted in the next line logged.
class LineLimit {
public:
    // Whether a line may be logged at `now`; when it may, `held_back` is the
    // number of lines held back since the last one logged.
    bool allow(Instant now, uint64_t& held_back);

private:
    std::optional<Instant> m_window_start;
    uint32_t m_in_window = 0;
    uint64_t m_held_back = 0;
};

// A copy of our own browse query may come back from the sender that sent it.
struct OwnQueryEcho {
    uint16_t port = 0;
    Instant until{};
};

// When the loop browses and announces.
struct MdnsSchedule {
    Instant next_query{};
    Instant next_announcement{};
    uint8_t announcements_left = kAnnouncementsAtStart;

    // Whether a browse query is due now; when it is, the next one is set by
    // the browse period of the target state.
    bool take_query(Instant now, bool has_target);
    // Whether an announcement is due now; counts it when it is.
    bool take_announcement(Instant now);
    // After an accepted answer naming VRChat: at least one more announcement.
    void announce_again() { announcements_left = std::max<uint8_t>(announcements_left, 1); }
};

using ServiceClock = std::function<Instant()>;
// A GET of a VRChat document, `oscquery_get` unless a test replaces it.
using OscQueryGetter =
    std::function<mv_base::Result<std::optional<std::string>>(const SocketAddress&, std::string_view path)>;

struct OscQueryService;
// What the loop does with the outcome of some HTTP work, on its own thread.
using LoopStep = std::function<void(OscQueryService&)>;
// Work that waits on VRChat's HTTP (probes, avatar reads). It touches nothing
// of the service: it gets the GET to use and gives back the step to apply.
using VrchatWork = std::function<LoopStep(const OscQueryGetter&)>;

// Runs VRChat work, one piece at a time, on a thread of its own, so that a
// VRChat that accepts and never answers holds no mDNS or HTTP reply of ours.
// Each GET ends at its own deadline (kHttpTimeout); the finished step waits
// for the loop, which the worker wakes through `ready_fd`.
class VrchatWorker {
public:
    static mv_base::Result<std::unique_ptr<VrchatWorker>> start();
    ~VrchatWorker();
    VrchatWorker(const VrchatWorker&) = delete;
    VrchatWorker& operator=(const VrchatWorker&) = delete;

    // Hands over the work; only while none is under way.
    void submit(VrchatWork work, OscQueryGetter get);
    // The step of the finished work, once; clears the wake-up.
    std::optional<LoopStep> take_finished();
    int ready_fd() const;

private:
    struct Shared;
    VrchatWorker(std::shared_ptr<Shared> shared, mv_base::Thread thread);
    std::shared_ptr<Shared> m_shared;
    mv_base::Thread m_thread;
};

// Everything the service thread owns.
struct OscQueryService {
    OscQueryTargetWatch target;
    std::string service_name;
    MdnsSockets sockets;
    std::optional<TcpListener> http_listener;
    std::optional<mv_platform::UdpSocket> osc_socket;
    std::vector<MdnsService> services;  // _oscjson._tcp (HTTP port), then _osc._udp (OSC port)
    std::optional<OscQueryTarget> current;
    std::optional<PendingAvatarRead> pending_read;
    Instant next_probe{};
    Instant next_check{};  // the next HOST_INFO check of `current`
    std::deque<HttpConnection> http_connections;  // oldest first
    std::vector<uint8_t> own_query;  // our browse query, built once
    std::vector<OwnQueryEcho> own_query_echoes;
    LineLimit avatar_change_lines;
    LineLimit move_lines;
    LineLimit unreachable_lines;
    LineLimit connection_lines;
    LineLimit bad_request_lines;
    LineLimit wait_failure_lines;
    LineLimit ignored_change_lines;
    // The service last reported as unreachable (instance, port): said once
    // until it is reached or another one is reported.
    std::optional<std::pair<std::string, uint16_t>> unreachable_reported;
    // Recent unicast mDNS replies: (reply, destination address, when).
    struct UnicastReply {
        MdnsReplyKey key;
        Ipv4Address to;
        Instant at;
    };
    std::vector<UnicastReply> unicast_replies;
    // Counted up whenever `current` is replaced or dropped: the outcome of
    // work started for an earlier target is dropped.
    uint64_t target_generation = 0;
    // The last "/avatar/change" (sender, id), and the sender seen to speak
    // for the followed VRChat (a read found the avatar it announced).
    std::optional<std::pair<SocketAddress, std::string>> last_change;
    std::optional<SocketAddress> followed_sender;
    std::string logged_layout;  // the layout line logged last for `current`
    // Null: work runs at once on the loop's thread (the tests' fake GETs).
    std::unique_ptr<VrchatWorker> worker;
    bool work_under_way = false;
    MdnsSchedule schedule;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kDatagramBufferBytes);
    // Scratch of each pass: the mDNS sockets to read, the descriptors to wait on.
    std::vector<mv_platform::UdpSocket*> mdns_sockets;
    std::vector<mv_platform::WatchedFd> watched;

    int wake_fd = -1;  // readable once the handle stops the service; owned by the handle

    ServiceClock now = [] { return std::chrono::steady_clock::now(); };
    OscQueryGetter get = [](const SocketAddress& address, std::string_view path) {
        return oscquery_get(address, path);
    };
};

// What start-up gives the consumer. Owns the service thread.
class OscQueryHandle {
public:
    OscQueryHandle(OscQueryTargetWatch target, std::string service_name, uint16_t http_port, uint16_t osc_port,
                   mv_base::CancelToken token, mv_base::Thread thread,
                   std::optional<mv_platform::WakeEvent> wake = std::nullopt)
        : target(std::move(target)),
          service_name(std::move(service_name)),
          http_port(http_port),
          osc_port(osc_port),
          m_token(std::move(token)),
          m_thread(std::move(thread)),
          m_wake(std::move(wake)) {}
    OscQueryHandle(OscQueryHandle&&) noexcept = default;
    OscQueryHandle& operator=(OscQueryHandle&& other) noexcept;
    OscQueryHandle(const OscQueryHandle&) = delete;
    OscQueryHandle& operator=(const OscQueryHandle&) = delete;
    ~OscQueryHandle() { stop(); }

    // Cancels the service, wakes its wait and waits for its thread, which
    // closes every socket. Takes at most a GET under way on the worker.
    void stop();
    bool running() const { return m_thread.joinable(); }

    OscQueryTargetWatch target;
    std::string service_name;
    uint16_t http_port = 0;
    uint16_t osc_port = 0;

private:
    mv_base::CancelToken m_token;
    mv_base::Thread m_thread;
    std::optional<mv_platform::WakeEvent> m_wake;  // the service thread waits on it
};

// Opens the sockets, names the service, logs "vrchat: OSCQuery as …" and
// starts the "vrchat-oscquery" thread. On failure everything opened is closed.
mv_base::Result<OscQueryHandle> start_oscquery_service(mv_base::CancelToken token);

std::optional<OscQueryTarget> snapshot_oscquery_target(const OscQueryHandle& handle);
void publish_oscquery_target(OscQueryService& service, std::optional<OscQueryTarget> value);

// "mirava-" and six characters of [a-z0-9] taken from the hash, six bits each.
std::string service_name_from_hash(uint64_t hash);
// The hash under a random key of the wall-clock nanoseconds and the process id.
uint64_t service_name_hash(mv_base::SipKey key, std::chrono::system_clock::time_point now, uint32_t pid);

// The shared mDNS socket: 0.0.0.0:5353 with address reuse, in the group on
// the default interface, loop on, non-blocking.
mv_base::Result<mv_platform::UdpSocket> open_shared_mdns_socket();
// A sender on 0.0.0.0 at a system port, for machines without a usable interface.
mv_base::Result<void> add_fallback_sender(MdnsSockets& sockets);
// At most once per 30 s: one multicast sender per usable interface address.
void refresh_mdns_interfaces(MdnsSockets& sockets, Instant now);
// Multicast from every sender without a destination, else unicast from the
// shared socket. Failures are logged at debug.
void send_mdns(const MdnsSockets& sockets, std::span<const uint8_t> message,
               const std::optional<SocketAddress>& destination = std::nullopt);
// Multicast from one sender.
void send_mdns_on(const MdnsSender& sender, std::span<const uint8_t> message);

// The avatar ids that "/avatar/change" messages of the packet carry, in order.
std::vector<std::string> avatar_change_ids(const mv_formats::OscPacket& packet);

// --- the loop -----------------------------------------------------------------

// One pass: refresh, browse, announce, drain mDNS, HTTP and OSC, run a due
// avatar read. Never fails.
void run_service_pass(OscQueryService& service);
// Passes until the token is cancelled, each after a wait that ends when a
// socket has something, the next timer is due (at most kLongestWait) or the
// handle stops the service.
void oscquery_service_loop(OscQueryService& service, const mv_base::CancelToken& token);

// Drops the current target: publishes the empty value and browses at once.
void end_target(OscQueryService& service, Instant now);
// Runs the work on the worker (the loop applies its step when it is done),
// or at once without one. Only one piece at a time: callers check
// `work_under_way` first.
void start_vrchat_work(OscQueryService& service, VrchatWork work);
// Applies the step of finished work, if any.
void take_finished_work(OscQueryService& service);
// At most every kFollowCheckGap, when no other work is under way: asks the
// current target for HOST_INFO and ends it when that fails to reach VRChat.
void check_followed_service(OscQueryService& service, Instant now);
// Accepts waiting connections (at most kMaxHttpConnections open: one more
// first moves the open ones on, so requests that have come in are answered,
// then drops the oldest that has not sent its request line) and moves each
// open one on as far as it goes without blocking; closes those whose
// deadline passed.
void serve_http_connections(OscQueryService& service);
// Whether `address` is loopback or one of this machine's own addresses.
bool is_local_address(const MdnsSockets& sockets, const Ipv4Address& address);

// One received mDNS datagram from `source`.
void handle_mdns_datagram(OscQueryService& service, std::span<const uint8_t> datagram, const SocketAddress& source);
// One received OSC datagram.
void handle_osc_datagram(OscQueryService& service, std::span<const uint8_t> datagram,
                         const std::optional<SocketAddress>& sender = std::nullopt);
// Decides what an accepted answer naming VRChat means for the target in use.
// Dropped while other work is under way: browsing brings it again.
void handle_discovered_service(OscQueryService& service, const DiscoveredService& found, Instant now);
// Reaches the service over HTTP and makes it the current target. The GETs
// are work (`start_vrchat_work`); what they found is applied when it is done,
// unless the target changed meanwhile.
void probe_service(OscQueryService& service, const DiscoveredService& found);
// Reads the current target's avatar and publishes the target. A failed read
// is tried again 0.5 s later while attempts remain; the last failure drops the
// target when VRChat could not be reached. Otherwise (VRChat answers but still
// reports another avatar, or changes it while being read) the target is kept
// as it was and the read is scheduled again with a growing gap (`lag_gap` is
// the one that led here, zero after the quick attempts) until it matches.
// A change announced by a sender that was never seen to speak for the
// followed VRChat (another VRChat on the machine) is read with its quick
// attempts only, then ignored.
void read_avatar_over_oscquery(OscQueryService& service, PendingAvatarRead read);
void read_avatar_over_oscquery(OscQueryService& service, std::optional<std::string> expected_avatar_id,
                               uint8_t attempts, std::chrono::milliseconds lag_gap = {});

inline constexpr std::chrono::milliseconds kAvatarReadRetryGap{500};

// The avatar VRChat wears now: "/avatar/change"'s first VALUE when it is a
// non-empty string. Only a failure to reach VRChat is an error.
mv_base::Result<std::optional<std::string>> read_current_avatar_id(const OscQueryGetter& get,
                                                                   const SocketAddress& http_address);

// The leaves under a parameters node whose TYPE starts with f, i, T or F and
// whose path lies under "/avatar/parameters/", by name. The walk keeps its
// own stack, so a deep peer tree cannot exhaust the thread's.
AvatarConfig collect_avatar_parameters(const OscQueryNode& parameters);

}  // namespace mv_consumers::oscquery
