// test-labels: peer tsan
// The OSCQuery service on real sockets, inside a network namespace of its own
// (loopback only, so the fallback sender carries the multicast), against
// python3-zeroconf, curl, oscsend and the fake VRChat.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mv_consumers/oscquery/service.hpp"
#include "oscquery_peer.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using mirava_testing::LogCapture;
using oscquery_peer::count_of;
using oscquery_peer::FakeVrchat;
using oscquery_peer::log_shows;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp guards every test of this suite: when it records a fatal failure, GoogleTest skips the
// test body, so outside the namespace no service is started and port 5353 is never bound.
class OscQueryServiceNetns : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure rather than a skip, so that a run outside the namespace shows up as red
        // instead of passing without having tested anything.
        if (!oscquery_peer::inside_test_namespace())
            GTEST_FAIL() << "run through scripts/netns-run: this test binds UDP 5353 and multicasts";
    }
};

// Browses both service types and prints "NAME PORT" for every service that
// resolves, until both services of the instance named by argv[1] showed (or
// 15 s pass).
const char* kBrowse = R"PY(
import sys, threading
from zeroconf import IPVersion, ServiceBrowser, Zeroconf
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
ours = {f"{sys.argv[1]}._oscjson._tcp.local.", f"{sys.argv[1]}._osc._udp.local."}
seen = set()
done = threading.Event()
class Listener:
    def add_service(self, zc, type_, name):
        if name in seen: return
        info = zc.get_service_info(type_, name, timeout=3000)
        if info is None: return
        seen.add(name)
        print(name, info.port, flush=True)
        if ours <= seen: done.set()
    update_service = add_service
    def remove_service(self, zc, type_, name): pass
ServiceBrowser(zc, ["_oscjson._tcp.local.", "_osc._udp.local."], Listener())
done.wait(15)
zc.close()
print("end", flush=True)
)PY";

// Counts the entries of /proc/self/fd. The iterator's own directory descriptor is among them, so
// the number is only good for comparing with another call, where the same extra one cancels out.
size_t open_fds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Searches the names of this process's threads. The comparison is a prefix match because the
// kernel ends the text in "comm" with a newline, which an exact comparison would trip over.
bool service_thread_alive() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (mirava_testing::read_file(task.path() / "comm").rfind(kServiceThreadName, 0) == 0) return true;
    return false;
}

// A socket on 0.0.0.0:5353 without SO_REUSEADDR, or -1 when the port is in use.
int bind_5353_exclusively() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    // Any bind error is reported as -1. The socket is closed before returning, so a refused
    // attempt does not disturb the descriptor counts that the port test compares.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it; while it is open, the service cannot
    // start.
    return fd;
}

TEST_F(OscQueryServiceNetns, AdvertisesItselfAndServesHostInfo) {
    LogCapture log("info");
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    const std::regex name_shape("mirava-[a-z0-9]{6}");
    EXPECT_TRUE(std::regex_match(handle->service_name, name_shape)) << handle->service_name;
    // The log is read once, without waiting: the line with the name and both ports has to be there
    // by the time start_oscquery_service returns.
    EXPECT_THAT(log.text(),
                HasSubstr(fmt::format("vrchat: OSCQuery as {}: http://127.0.0.1:{}/, OSC in on 127.0.0.1:{}",
                                      handle->service_name, handle->http_port, handle->osc_port)));
    // Loopback only: the fallback sender, no interface sender.
    EXPECT_THAT(log.text(), Not(HasSubstr("vrchat: mDNS on")));

    mirava_testing::Child browse({"/usr/bin/python3", "-c", kBrowse, handle->service_name});
    std::vector<std::string> lines;
    // The script stops waiting after 15 s and then prints "end", so 30 s per line leaves it room
    // to finish by itself. Lines printed before "end" are kept even when only one of the two
    // services resolved, which makes a failure show what was seen.
    while (auto line = browse.line(30s)) {
        if (*line == "end") break;
        lines.push_back(*line);
    }
    // Contains is used because the order in which the two services resolve is not fixed. Name and
    // port are matched as one string, so a right name with the other service's port fails.
    EXPECT_THAT(lines, ::testing::Contains(fmt::format("{}._oscjson._tcp.local. {}", handle->service_name,
                                                       handle->http_port)));
    EXPECT_THAT(lines, ::testing::Contains(fmt::format("{}._osc._udp.local. {}", handle->service_name,
                                                       handle->osc_port)));

    // The body ends without a newline; echo adds one so that it reads as a line.
    mirava_testing::Child curl({"sh", "-c",
                                fmt::format("curl -s --max-time 5 'http://127.0.0.1:{}/?HOST_INFO'; echo",
                                            handle->http_port)});
    const auto host_info = curl.line(10s);
    ASSERT_TRUE(host_info);
    // The whole body is compared as text, which also pins the order of the keys and the absence of
    // spaces. Doubled braces are fmt's escape for a single brace.
    EXPECT_EQ(*host_info, fmt::format(R"({{"NAME":"{}","OSC_IP":"127.0.0.1","OSC_PORT":{},"OSC_TRANSPORT":"UDP",)"
                                      R"("EXTENSIONS":{{"ACCESS":true,"CLIPMODE":false,"RANGE":true,"TYPE":true,)"
                                      R"("VALUE":true}}}})",
                                      handle->service_name, handle->osc_port));
}

// Follows one VRChat through discovery, avatar changes over OSC and a change of HTTP port. The
// fake has to be ready before the service starts, since its name and ports are needed for the
// expected lines.
TEST_F(OscQueryServiceNetns, FindsTheFakeVrchatAndFollowsItsChanges) {
    LogCapture log("info");
    FakeVrchat fake;
    ASSERT_TRUE(fake.ready());
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());

    ASSERT_TRUE(log_shows(log, fmt::format("vrchat: found {} at 127.0.0.1:{} (OSC in on 127.0.0.1:{})", fake.name,
                                           fake.http_port, fake.osc_port)))
        << log.text();
    // The found line and the published target are separate events, so the line alone does not mean
    // that a snapshot has a value. A version above 0 does mean that something was published.
    ASSERT_TRUE(mirava_testing::eventually([&] { return handle->target.version() > 0; }));
    const auto target = snapshot_oscquery_target(*handle);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->instance, fake.name);
    EXPECT_EQ(target->osc_address.to_string(), fmt::format("127.0.0.1:{}", fake.osc_port));
    // The avatar was read before the target was published.
    EXPECT_EQ(target->avatar_id, "avtr_1");
    ASSERT_TRUE(target->avatar_config);
    EXPECT_EQ(target->avatar_config->parameters.size(), 2u);
    EXPECT_TRUE(target->layout);

    // Like VRChat, the fake finds our service and tells it the avatar.
    ASSERT_TRUE(fake.peer.line_starting(fmt::format("found {} {}", handle->service_name, handle->osc_port)));
    EXPECT_TRUE(log_shows(log, "vrchat: avatar changed to avtr_1"));
    // command() returns once the fake has acknowledged, which says nothing yet about the service
    // having received the message; that is why the log is polled afterwards.
    ASSERT_TRUE(fake.peer.command("wear avtr_3"));
    EXPECT_TRUE(log_shows(log, "vrchat: avatar changed to avtr_3"));

    mirava_testing::Child oscsend(
        {"oscsend", "127.0.0.1", std::to_string(handle->osc_port), "/avatar/change", "s", "avtr_2"});
    // Exit status 0 shows only that oscsend sent its datagram. UDP gives no receipt, so the log
    // line below is the evidence that it arrived.
    EXPECT_EQ(oscsend.wait(), 0);
    EXPECT_TRUE(log_shows(log, "vrchat: avatar changed to avtr_2"));

    // It moves its HTTP port: the moved line and a new found line.
    fake.peer.send("move");
    const auto moved = fake.peer.line_starting("http ");
    ASSERT_TRUE(moved);
    // Drops the five characters of "http ", so a line "http 45123" leaves "45123".
    const std::string new_port = moved->substr(5);
    EXPECT_TRUE(log_shows(log, fmt::format("vrchat: {} moved to port {}", fake.name, new_port))) << log.text();
    EXPECT_TRUE(log_shows(log, fmt::format("vrchat: found {} at 127.0.0.1:{} (OSC in on", fake.name, new_port)));
    // Polled because the snapshot may still hold the old port, or nothing, just after the log
    // lines appear. The empty case is tested first so that the port is never read from a missing
    // target.
    EXPECT_TRUE(mirava_testing::eventually([&] {
        const auto t = snapshot_oscquery_target(*handle);
        return t && t->http_address.port == std::stoi(new_port);
    }));
}

// Two fakes run side by side. The oscquery module logs at debug level here because the line about
// the ignored second service is a debug line and would be missing at info.
TEST_F(OscQueryServiceNetns, KeepsTheFirstVrchatWhileItAnswersThenSwitches) {
    LogCapture log("info,mv_consumers::oscquery=debug");
    // Held by pointer so that the first fake can be destroyed in mid-test while the second keeps
    // running.
    auto first = std::make_unique<FakeVrchat>("VRChat-Client-AAAAAA");
    ASSERT_TRUE(first->ready());
    auto handle = start_oscquery_service(mv_base::CancelToken());
    ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
    // The first one must be in use before the second exists; otherwise either could be found first
    // and the names expected below could be swapped.
    ASSERT_TRUE(log_shows(log, "vrchat: found VRChat-Client-AAAAAA at 127.0.0.1:"));

    FakeVrchat second("VRChat-Client-BBBBBB");
    ASSERT_TRUE(second.ready());
    const std::string ignoring =
        "vrchat: ignoring a second OSCQuery service VRChat-Client-BBBBBB while VRChat-Client-AAAAAA is in use";
    ASSERT_TRUE(log_shows(log, ignoring)) << log.text();
    const auto first_seen = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(second.peer.command("announce"));
    std::this_thread::sleep_for(500ms);  // lets the announcements arrive; only an upper bound is checked
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_seen).count();
    // The line may appear once, and once more for each full 5 s that passed, because the service
    // probes the current one at most that often. With 0.6 s elapsed the bound is 1 + 0 = 1; a slow
    // machine taking 5.2 s gets 1 + 1 = 2.
    EXPECT_LE(count_of(log.text(), ignoring), 1 + static_cast<size_t>(elapsed / 5.0)) << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("found VRChat-Client-BBBBBB")));

    // The first one goes away with a goodbye; the second is found next.
    ASSERT_TRUE(first->peer.command("quit"));
    // The destructor closes the fake's input and waits for the process, so the first one has
    // really ended before the switch is expected.
    first.reset();
    EXPECT_TRUE(log_shows(log, "vrchat: VRChat-Client-AAAAAA said goodbye")) << log.text();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool switched = false;
    // One announcement might arrive while the service is still within its probe interval and be
    // passed over. It is therefore repeated, with 1 s of watching the log after each, for up to 30
    // s.
    while (!switched && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(second.peer.command("announce"));
        switched = log_shows(log, fmt::format("vrchat: found VRChat-Client-BBBBBB at 127.0.0.1:{}", second.http_port),
                             1s);
    }
    EXPECT_TRUE(switched) << log.text();
}

TEST_F(OscQueryServiceNetns, HostInfoThatIsMissingOrPointsElsewhere) {
    // One row per fake: the commands that alter its HOST_INFO, and format strings for the expected
    // lines, since name and ports are known only once that fake runs.
    struct Case {
        std::vector<std::string> commands;
        std::string found;  // {0} name, {1} HTTP port, {2} OSC port
        std::string warning;
    };
    const std::vector<Case> cases{
        {{"status /?HOST_INFO 404"},
         "vrchat: found {0} at 127.0.0.1:{1} (OSC in on 127.0.0.1:9000; its HOST_INFO has no name, OSC address, OSC "
         "port, so that is assumed)",
         ""},
        {{"osc_ip 0.0.0.0"}, "vrchat: found {0} at 127.0.0.1:{1} (OSC in on 127.0.0.1:{2})", ""},
        {{"osc_ip 10.1.2.3"}, "vrchat: found {0} at 127.0.0.1:{1} (OSC in on 127.0.0.1:{2})",
         "vrchat: ignoring OSC_IP 10.1.2.3 from 127.0.0.1:{1}: it is neither a loopback address nor the address that "
         "answered"},
        // Any answer but a failure of the connection counts as reachable.
        {{"status /?HOST_INFO 500"},
         "vrchat: found {0} at 127.0.0.1:{1} (OSC in on 127.0.0.1:9000; its HOST_INFO has no name, OSC address, OSC "
         "port, so that is assumed)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands.front());
        LogCapture log("info");
        FakeVrchat fake;
        ASSERT_TRUE(fake.ready());
        // The commands come before the service starts, so the first HOST_INFO it fetches is
        // already the altered one.
        for (const auto& command : c.commands) ASSERT_TRUE(fake.peer.command(command));
        auto handle = start_oscquery_service(mv_base::CancelToken());
        ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
        if (!c.warning.empty()) {
            // The format text comes from the table and cannot be checked at compile time, hence
            // fmt::runtime. All three arguments are passed each time; a row that does not name one
            // simply leaves it unused.
            EXPECT_TRUE(log_shows(log, fmt::format(fmt::runtime(c.warning), fake.name, fake.http_port, fake.osc_port)))
                << log.text();
        }
        if (!c.found.empty()) {
            EXPECT_TRUE(log_shows(log, fmt::format(fmt::runtime(c.found), fake.name, fake.http_port, fake.osc_port)))
                << log.text();
        }
    }
}

TEST_F(OscQueryServiceNetns, PortHeldAtStartAndFreedAtStop) {
    LogCapture log("info");
    // Counted after the log capture exists and before the blocker does, so this is the level to
    // which each stop has to return.
    const size_t fds_before = open_fds();
    const int blocker = bind_5353_exclusively();
    ASSERT_GE(blocker, 0);
    auto refused = start_oscquery_service(mv_base::CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(mv_base::format_error_chain(refused.error()),
              "mDNS socket (UDP 5353): Address already in use (os error 98)");
    // The one extra descriptor is the blocker. The refused start must have closed whatever it had
    // opened before the bind failed.
    EXPECT_EQ(open_fds(), fds_before + 1);
    EXPECT_FALSE(service_thread_alive());
    ::close(blocker);

    // Run twice, because the second start succeeds only if the first run gave back the port.
    for (int run = 0; run < 2; ++run) {
        mv_base::CancelToken parent;
        // The service gets a child token, so stopping it must end the child alone; the parent is
        // checked at the end of the run.
        auto handle = start_oscquery_service(parent.child());
        ASSERT_TRUE(handle) << mv_base::format_error_chain(handle.error());
        EXPECT_TRUE(service_thread_alive());
        EXPECT_LT(bind_5353_exclusively(), 0);
        handle->stop();
        EXPECT_FALSE(handle->running());
        // There is no waiting after stop(), so it has to return only once the thread has ended and
        // its sockets are closed.
        EXPECT_FALSE(service_thread_alive());
        // Every socket on 5353 is closed: the port can be bound without reuse.
        const int again = bind_5353_exclusively();
        EXPECT_GE(again, 0);
        ::close(again);
        EXPECT_EQ(open_fds(), fds_before);
        EXPECT_FALSE(parent.is_cancelled());
    }

    // Dropping the handle stops the service too.
    {
        auto handle = start_oscquery_service(mv_base::CancelToken());
        ASSERT_TRUE(handle);
    }
    EXPECT_FALSE(service_thread_alive());
    EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace
}  // namespace mv_consumers::oscquery
