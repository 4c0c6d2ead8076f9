// test-labels: peer
// Following VRChat as it comes and goes, and standing up to what others on
// the network send, inside a network namespace of its own: the fake VRChat
// quits or is killed, its avatar tree lags, idle clients hold HTTP
// connections open, a query flood arrives, forged answers name other hosts
// and other ports. Each scenario prints what it measured for the record.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_consumers/consumer_settings.hpp"
#include "mv_consumers/oscquery/service.hpp"
#include "mv_consumers/vrchat_oscquery.hpp"
#include "oscquery_peer.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mirava_testing::LogCapture;
using oscquery_peer::FakeVrchat;
using oscquery_peer::log_shows;
using ::testing::HasSubstr;
using ::testing::Not;

class OscQueryFollowNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!oscquery_peer::inside_test_namespace())
            GTEST_FAIL() << "run through scripts/netns-run: this test binds UDP 5353 and multicasts";
    }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits until `text` is in the log and gives the seconds it took from `start`.
std::optional<double> seconds_until(const LogCapture& log, const std::string& text, Clock::time_point start,
                                    std::chrono::milliseconds timeout = 20s) {
    if (!log_shows(log, text, timeout)) return std::nullopt;
    return seconds_since(start);
}

// The shared part of the Python helpers: mDNS names, records and a socket
// on 5353 in the group on loopback.
const char* kMdnsPy = R"PY(
import socket, struct, sys, time
def name(text):
    return b"".join(bytes([len(l)]) + l.encode() for l in text.split(".") if l) + b"\0"
def record(owner, rtype, ttl, rdata):
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001, ttl, len(rdata)) + rdata
def answer(instance, address, port):
    full = instance + "._oscjson._tcp.local"
    return (struct.pack(">6H", 0, 0x8400, 0, 1, 0, 2) + record("_oscjson._tcp.local", 12, 4500, name(full))
            + record(full, 33, 120, struct.pack(">HHH", 0, 0, port) + name(instance + ".local"))
            + record(instance + ".local", 1, 120, socket.inet_aton(address)))
QUERY = struct.pack(">6H", 0, 0, 1, 0, 0, 0) + name("_oscjson._tcp.local") + struct.pack(">HH", 12, 1)
def mdns_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("0.0.0.0", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    return s
)PY";

// argv: seconds, our service name. Multicasts browse queries from port 5353
// as fast as it can and counts the answers that name our service.
const char* kFloodPy = R"PY(
secs, ours = float(sys.argv[1]), sys.argv[2].encode()
s = mdns_socket()
s.setblocking(False)
print("flooding", flush=True)
sent = answers = 0
start = time.monotonic()
def take():
    global answers
    while True:
        try:
            d = s.recv(9000)
        except BlockingIOError:
            return
        if len(d) > 3 and d[2] & 0x80 and ours in d:
            answers += 1
while time.monotonic() - start < secs:
    for _ in range(20):
        try:
            s.sendto(QUERY, ("224.0.0.251", 5353))
            sent += 1
        except BlockingIOError:
            pass
    take()
time.sleep(0.3)
take()
print(f"sent {sent} answers {answers} seconds {secs:.0f}", flush=True)
)PY";

// argv: instance, address, port, count. Multicasts forged answers from port
// 5353, 0.2 s apart.
const char* kForgePy = R"PY(
instance, address, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = mdns_socket()
for _ in range(count):
    s.sendto(answer(instance, address, port), ("224.0.0.251", 5353))
    time.sleep(0.2)
print("sent", flush=True)
)PY";

// argv: OSC port. An HTTP server on loopback that answers HOST_INFO with
// that OSC port; prints its own port and serves until it is ended.
const char* kRoguePy = R"PY(
import http.server, json, threading
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = json.dumps({"NAME": "rogue", "OSC_IP": "127.0.0.1", "OSC_PORT": int(sys.argv[1])}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
print("rogue", srv.server_address[1], flush=True)
threading.Event().wait()
)PY";

// argv: count, seconds, our service name. Sends that many browse queries by
// unicast to 127.0.0.1:5353 from a port other than 5353, spread over the
// seconds, and counts the answers that name our service.
const char* kUnicastFloodPy = R"PY(
count, secs, ours = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3].encode()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("127.0.0.1", 0))
s.setblocking(False)
print("flooding", flush=True)
answers = answer_bytes = 0
def take():
    global answers, answer_bytes
    while True:
        try:
            d = s.recv(9000)
        except BlockingIOError:
            return
        if len(d) > 3 and d[2] & 0x80 and ours in d:
            answers += 1
            answer_bytes += len(d)
start = time.monotonic()
for i in range(count):
    s.sendto(QUERY, ("127.0.0.1", 5353))
    take()
    time.sleep(max(0.0, start + secs * (i + 1) / count - time.monotonic()))
time.sleep(0.5)
take()
print(f"sent {count} answers {answers} bytes {answer_bytes} seconds {secs:.0f}", flush=True)
)PY";

// argv: port, seconds. A hundred clients that connect, send nothing, and
// connect again every few milliseconds, as fast as they can.
const char* kReconnectFloodPy = R"PY(
port, secs = int(sys.argv[1]), float(sys.argv[2])
print("flooding", flush=True)
made = 0
start = time.monotonic()
while time.monotonic() - start < secs:
    held = []
    for _ in range(100):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except (BlockingIOError, ConnectionRefusedError):
            pass
        held.append(c)
    made += len(held)
    time.sleep(0.005)
    for c in held:
        c.close()
print(f"connections {made} seconds {secs:.0f}", flush=True)
)PY";

mirava_testing::Child python(const char* body, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", std::string(kMdnsPy) + body};
    argv.insert(argv.end(), args.begin(), args.end());
    return mirava_testing::Child(std::move(argv));
}

// A TCP connection to the service's HTTP port that sends nothing.
struct IdleClient {
    explicit IdleClient(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~IdleClient() { ::close(fd); }
    // Whether the service still holds the connection open (no end of data yet).
    bool still_open() const {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    int fd;
    bool connected = false;
};

// curl's HOST_INFO request: its body and the seconds it took.
std::pair<std::string, double> curl_host_info(uint16_t port) {
    mirava_testing::Child curl(
        {"sh", "-c",
         fmt::format("curl -s --max-time 15 -w '\\n%{{time_total}}\\n' 'http://127.0.0.1:{}/?HOST_INFO'", port)});
    const auto body = curl.line(20s);
    const auto time = curl.line(20s);
    return {body.value_or(""), time ? std::stod(*time) : -1.0};
}

// Starts the service beside the fake VRChat and waits until each follows
// the other: the service has read the fake's avatar, and the fake has found
// the service. Gives what did not happen, or nothing when all did.
std::string start_and_follow(const LogCapture& log, FakeVrchat& fake, std::optional<OscQueryHandle>& handle) {
    if (!fake.ready()) return "the fake VRChat did not start";
    auto started = start_oscquery_service(mv_base::CancelToken());
    if (!started) return mv_base::format_error_chain(started.error());
    handle.emplace(std::move(started).value());
    if (!log_shows(log, "vrchat: avatar avtr_1")) return "the service did not read the avatar";
    if (!fake.peer.line_starting(fmt::format("found {}", handle->service_name)))
        return "the fake VRChat did not find the service";
    return "";
}

TEST_F(OscQueryFollowNetns, VrchatQuittingOrKilledIsNoticedAndTheConsumerWaitsForIt) {
    struct Case {
        const char* what;
        int signal;
        std::string service_line;  // {} the fake's name
    };
    const std::vector<Case> cases{
        {"quits (SIGTERM): its goodbye ends the target", SIGTERM, "vrchat: {} said goodbye"},
        {"killed (SIGKILL): the HOST_INFO check ends the target", SIGKILL, "vrchat: {} is gone ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("info");
        FakeVrchat fake;
        ASSERT_TRUE(fake.ready());
        mv_core::TrackingSnapshot tracking;
        tracking.eye_status = mv_core::ModuleStatus::active();
        tracking.lip_status = mv_core::ModuleStatus::active();
        tracking.expressions[mv_core::Expression::JawOpen.index()] = 0.5f;
        mv_core::ConsumerContext context{"vrc", mv_base::Watch<mv_core::TrackingSnapshot>(tracking), {},
                                         mv_core::SettingsWatch(mv_formats::TomlTable{})};
        auto consumer =
            std::make_unique<VrchatOscQueryConsumer>(build_oscquery_sender(VrchatOscQuerySettings{}), 100.0f);
        mv_base::Result<void> result;
        std::thread run(
            [&, c = std::move(consumer)]() mutable { result = mv_core::run_consumer(std::move(c), context); });
        EXPECT_TRUE(log_shows(log, fmt::format("vrchat_oscquery: sending to 127.0.0.1:{}", fake.osc_port)))
            << log.text();
        // The fake found us and told us its avatar; the read that follows is over.
        ASSERT_TRUE(fake.peer.line_starting("found mirava-"));
        EXPECT_TRUE(log_shows(log, "vrchat: avatar changed to avtr_1"));
        std::this_thread::sleep_for(1s);

        const auto signalled = Clock::now();
        fake.peer.signal(c.signal);
        const auto noticed = seconds_until(log, fmt::format(fmt::runtime(c.service_line), fake.name), signalled);
        const auto gone = seconds_until(log, "vrchat_oscquery: VRChat gone; waiting for it to come back", signalled);
        EXPECT_TRUE(noticed && gone) << log.text();
        std::cout << c.what << ": \"VRChat gone\" after " << gone.value_or(-1) << " s\n";

        context.stop_token.cancel();
        run.join();
        EXPECT_TRUE(result.ok());
    }
}

TEST_F(OscQueryFollowNetns, AnAvatarTreeThatLagsFiveSecondsIsReadAgainUntilTheNewLayoutArrives) {
    LogCapture log("info");
    FakeVrchat fake;
    std::optional<OscQueryHandle> handle;
    ASSERT_EQ(start_and_follow(log, fake, handle), "") << log.text();

    ASSERT_TRUE(fake.peer.command("lag 5"));
    const auto worn = Clock::now();
    ASSERT_TRUE(fake.peer.command("wear avtr_mouth"));
    EXPECT_TRUE(log_shows(log, "vrchat: VRChat still reports avtr_1, expected avtr_mouth; keeping the avatar read so "
                               "far and reading it again"))
        << log.text();
    const auto arrived = seconds_until(log, "vrchat: avatar avtr_mouth", worn, 30s);
    ASSERT_TRUE(arrived) << log.text();
    std::cout << "tree 5 s behind: the new layout after " << *arrived << " s\n";
    EXPECT_GE(*arrived, 5.0);
    const auto target = snapshot_oscquery_target(*handle);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->avatar_id, "avtr_mouth");
    EXPECT_THAT(log.text(), Not(HasSubstr("could not read the avatar")));
}

TEST_F(OscQueryFollowNetns, IdleClientsStallNothingAndTheOldestGoesWhenAllAreHeld) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());

    std::vector<std::unique_ptr<IdleClient>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<IdleClient>(handle->http_port));
    for (const auto& c : idle) ASSERT_TRUE(c->connected);
    std::this_thread::sleep_for(200ms);  // the service has accepted them

    const auto [body, seconds] = curl_host_info(handle->http_port);
    EXPECT_THAT(body, HasSubstr(fmt::format(R"("NAME":"{}")", handle->service_name)));
    std::cout << "HOST_INFO with 3 idle clients open: " << seconds << " s\n";
    // Answered while the idle clients are still being waited for.
    for (const auto& c : idle) EXPECT_TRUE(c->still_open());

    // A peer that holds every connection: the oldest is dropped for each new one.
    while (idle.size() < kMaxHttpConnections + 2) idle.push_back(std::make_unique<IdleClient>(handle->http_port));
    EXPECT_TRUE(mirava_testing::eventually([&] { return !idle[0]->still_open() && !idle[1]->still_open(); }));
    for (size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->still_open()) << i;
    const auto [again, _] = curl_host_info(handle->http_port);
    EXPECT_THAT(again, HasSubstr(R"("OSC_PORT")"));

    // Each connection ends at its own deadline.
    EXPECT_TRUE(mirava_testing::eventually([&] {
        for (const auto& c : idle)
            if (c->still_open()) return false;
        return true;
    }));
}

TEST_F(OscQueryFollowNetns, AQueryFloodIsAnsweredOnceASecondAndHostInfoIsServedDuringIt) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    std::this_thread::sleep_for(3500ms);  // the three announcements are over

    auto flood = python(kFloodPy, {"6", handle->service_name});
    ASSERT_TRUE(flood.line(10s));
    std::this_thread::sleep_for(1s);
    const auto [body, seconds] = curl_host_info(handle->http_port);
    EXPECT_THAT(body, HasSubstr(fmt::format(R"("NAME":"{}")", handle->service_name)));
    // The flood is still on: its summary has not come yet.
    EXPECT_FALSE(flood.line(0ms)) << "HOST_INFO was answered only after the flood";
    const auto summary = flood.line(20s);
    ASSERT_TRUE(summary);
    std::cout << "flood: " << *summary << "; HOST_INFO during it in " << seconds << " s\n";
    std::istringstream in(*summary);
    std::string word;
    long sent = 0, answers = 0, secs = 0;
    in >> word >> sent >> word >> answers >> word >> secs;
    EXPECT_GT(sent, 1000);
    // One sender here: one answer per second at most.
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, secs + 1);
}

TEST_F(OscQueryFollowNetns, ForgedAnswersNeitherReachOtherHostsNorMoveTheStream) {
    LogCapture log("debug");
    FakeVrchat fake;
    std::optional<OscQueryHandle> handle;
    ASSERT_EQ(start_and_follow(log, fake, handle), "") << log.text();

    // Another "VRChat" at an address that is not this machine's.
    const uint16_t nowhere = mirava_testing::unused_udp_port();
    auto forged = python(kForgePy, {"VRChat-Client-FORGED", "198.51.100.7", std::to_string(nowhere), "3"});
    ASSERT_TRUE(forged.line(10s));
    // The followed one answers, so the forged one is only noted as a second service.
    EXPECT_TRUE(log_shows(log, "vrchat: ignoring a second OSCQuery service VRChat-Client-FORGED")) << log.text();

    // The followed instance's own name at the port of a rogue HTTP server.
    auto rogue = python(kRoguePy, {"6666"});
    const auto rogue_line = rogue.line(10s);
    ASSERT_TRUE(rogue_line);
    const std::string rogue_port = rogue_line->substr(6);
    // Sent for 6 s: the instance is checked at most once per 5 s.
    auto moved = python(kForgePy, {fake.name, "127.0.0.1", rogue_port, "30"});
    ASSERT_TRUE(moved.line(15s));
    EXPECT_TRUE(log_shows(log, fmt::format("vrchat: ignoring an answer that moves {} to port {}: it still answers at "
                                           "127.0.0.1:{}",
                                           fake.name, rogue_port, fake.http_port)))
        << log.text();
    const auto target = snapshot_oscquery_target(*handle);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->http_address.port, fake.http_port);
    EXPECT_EQ(target->osc_address.port, fake.osc_port);
    EXPECT_THAT(log.text(), Not(HasSubstr("moved to port")));
}

TEST_F(OscQueryFollowNetns, WithNoVrchatAForgedAnswerNamingAnotherHostMakesNoConnectionThere) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    const uint16_t nowhere = mirava_testing::unused_udp_port();
    auto forged = python(kForgePy, {"VRChat-Client-FORGED", "198.51.100.7", std::to_string(nowhere), "12"});
    EXPECT_TRUE(log_shows(log, fmt::format("vrchat: VRChat-Client-FORGED advertised OSCQuery but can't be reached "
                                           "(127.0.0.1:{0}: connect 127.0.0.1:{0}: Connection refused (os error "
                                           "111); 198.51.100.7 is not an address of this machine, so it was not "
                                           "tried)",
                                           nowhere)))
        << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("198.51.100.7:")));
    // Meanwhile HOST_INFO is served at once.
    const auto [body, seconds] = curl_host_info(handle->http_port);
    EXPECT_THAT(body, HasSubstr(R"("OSC_PORT")"));
    std::cout << "HOST_INFO while forged answers arrive: " << seconds << " s\n";
    ASSERT_TRUE(forged.line(10s));
}

TEST_F(OscQueryFollowNetns, AVrchatWhoseHttpHangsHoldsNoneOfOurAnswers) {
    LogCapture log("info");
    FakeVrchat fake;
    std::optional<OscQueryHandle> handle;
    ASSERT_EQ(start_and_follow(log, fake, handle), "") << log.text();

    // Its HTTP accepts and never answers for 20 s while its mDNS goes on:
    // our HOST_INFO is asked every 0.5 s meanwhile. A probe of VRChat used
    // to hold the answer for up to 2 s, so a client that waits 1.5 s tells.
    ASSERT_TRUE(fake.peer.command("hang 20"));
    const auto hung = Clock::now();
    const SocketAddress ours = SocketAddress::v4({127, 0, 0, 1}, handle->http_port);
    int asked = 0, answered = 0;
    double slowest = 0;
    while (seconds_since(hung) < 20) {
        const auto asked_at = Clock::now();
        const auto reply = http_get("/?HOST_INFO", ours, 1500ms);
        ++asked;
        slowest = std::max(slowest, seconds_since(asked_at));
        if (reply && *reply && (*reply)->find(handle->service_name) != std::string::npos) ++answered;
        std::this_thread::sleep_until(asked_at + 500ms);
    }
    std::cout << fmt::format("VRChat's HTTP hung for 20 s: {} of {} HOST_INFO requests answered, the slowest in "
                             "{:.3f} s\n",
                             answered, asked, slowest);
    EXPECT_EQ(answered, asked);

    // The frozen VRChat was let go, said once to be unreachable while it
    // stayed frozen, and is found again once it answers.
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("vrchat: {} is gone (", fake.name)));
    EXPECT_LE(oscquery_peer::count_of(log.text(), "advertised OSCQuery but can't be reached"), 1u);
    const auto thawed = Clock::now();
    bool found_again = false;
    while (!found_again && seconds_since(thawed) < 20) {
        found_again = oscquery_peer::count_of(log.text(), fmt::format("vrchat: found {} at", fake.name)) >= 2;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(found_again) << log.text();
}

TEST_F(OscQueryFollowNetns, AnAvatarChangeIsReadWhileAClientPollsHostInfoFiveTimesASecond) {
    LogCapture log("info");
    FakeVrchat fake;
    std::optional<OscQueryHandle> handle;
    ASSERT_EQ(start_and_follow(log, fake, handle), "") << log.text();

    const SocketAddress ours = SocketAddress::v4({127, 0, 0, 1}, handle->http_port);
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        while (polling) {
            (void)http_get("/?HOST_INFO", ours, 2s);
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(2s);
    const auto worn = Clock::now();
    ASSERT_TRUE(fake.peer.command("wear avtr_mouth"));
    const auto arrived = seconds_until(log, "vrchat: avatar avtr_mouth", worn, 10s);
    std::this_thread::sleep_for(2s);
    polling = false;
    poller.join();
    ASSERT_TRUE(arrived) << log.text();
    std::cout << fmt::format("avatar change while HOST_INFO is polled 5 times a second: the new layout after {:.2f} s\n",
                             *arrived);
    const auto target = snapshot_oscquery_target(*handle);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->avatar_id, "avtr_mouth");
    // The polls look at the avatar's id; its layout is logged once.
    EXPECT_EQ(oscquery_peer::count_of(log.text(), "vrchat: avatar avtr_1"), 1u);
    EXPECT_EQ(oscquery_peer::count_of(log.text(), "vrchat: avatar avtr_mouth"), 1u);
}

TEST_F(OscQueryFollowNetns, AUnicastQueryFloodDrawsAFewAnswersASecond) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    auto flood = python(kUnicastFloodPy, {"2000", "4", handle->service_name});
    ASSERT_TRUE(flood.line(10s));
    const auto summary = flood.line(20s);
    ASSERT_TRUE(summary);
    std::cout << "unicast flood: " << *summary << "\n";
    std::istringstream in(*summary);
    std::string word;
    long sent = 0, answers = 0, bytes = 0, secs = 0;
    in >> word >> sent >> word >> answers >> word >> bytes >> word >> secs;
    EXPECT_EQ(sent, 2000);
    // One reply a second to the one address.
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, secs + 1);
}

TEST_F(OscQueryFollowNetns, GenuineRequestsAreAnsweredWhileAHundredClientsReconnect) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    auto flood = python(kReconnectFloodPy, {std::to_string(handle->http_port), "8"});
    ASSERT_TRUE(flood.line(10s));
    std::this_thread::sleep_for(500ms);
    const SocketAddress ours = SocketAddress::v4({127, 0, 0, 1}, handle->http_port);
    int answered = 0;
    const int asked = 15;
    for (int i = 0; i < asked; ++i) {
        const auto reply = http_get("/?HOST_INFO", ours, 2s);
        if (reply && *reply && (*reply)->find(handle->service_name) != std::string::npos) ++answered;
        std::this_thread::sleep_for(300ms);
    }
    const auto summary = flood.line(20s);
    ASSERT_TRUE(summary);
    std::cout << "reconnect flood: " << *summary << "; " << answered << " of " << asked
              << " HOST_INFO requests answered during it\n";
    EXPECT_EQ(answered, asked);
}

}  // namespace
}  // namespace mv_consumers::oscquery
