// test-labels: peer
// netns: veth
// The headset runtime provider's whole run against the fake headset
// (tests/data/fake_mvruntime.py --udp), inside a network namespace of its own:
// probing, pairing with the typed code, streaming, the stored pairing on the
// next run, the headset going silent or busy, a host name through the
// resolver, a broadcast across the veth pair, big datagrams while probing, and
// a rogue beside the configured headset.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mv_link/wire.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/mvruntime/discovery.hpp"
#include "mv_providers/mvruntime/session.hpp"
#include "mv_providers/mvruntime/store.hpp"
#include "support/provider_harness.hpp"

namespace mv_providers::mvruntime {
namespace {

using mirava_testing::Child;
using mirava_testing::LogCapture;
using mirava_testing::ProviderHarness;
using mirava_testing::TempDir;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_platform::SocketEndpoint;
using mv_platform::UdpSocket;
using namespace std::chrono_literals;

const std::string kFake = std::string(MIRAVA_SOURCE_DIR) + "/mv-providers/tests/data/fake_mvruntime.py";
// Statuses are compared by equality, so this has to match the provider's text to the letter. The
// name is the one FakeHeadset passes with --name.
const ModuleStatus kFakePrompt =
    ModuleStatus::degraded("pairing: enter the code shown by \"Fake Frame\" (serial frame-0001)");

// Runs the fake headset as a child process with a fixed name, code and set of streams. Its output
// is the tests' view of what the provider sent.
class FakeHeadset {
public:
    explicit FakeHeadset(std::vector<std::string> extra) {
        std::vector<std::string> argv{"/usr/bin/python3", kFake, "--udp", "--name", "Fake Frame", "--code", "123456",
                                      "--caps", "eyes,face,face_params"};
        // A test's own arguments follow the defaults. The rogue test repeats --name and depends on
        // the later one being used.
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_child.emplace(std::move(argv));
        const auto line = wait_for("\"listening\"", 10s);
        // Reads the number after the first colon. If no such line comes within 10 s the port stays
        // 0, which the tests check where they depend on it.
        if (line) port = static_cast<uint16_t>(std::stoi(line->substr(line->find(':') + 1)));
    }
    // The first line from now on that holds `text`.
    std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each read gets just the time left until the one deadline, so a fake that keeps
            // printing other lines cannot stretch the wait.
            auto line = m_child->line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            if (line->find(text) != std::string::npos) return line;
        }
        return std::nullopt;
    }
    uint16_t port = 0;

private:
    std::optional<Child> m_child;
};

// One provider run on a thread of its own, with the live settings at hand.
class ProviderRun {
public:
    // The members are built in the order of their declaration: harness first, since the context
    // comes from it, and the thread last. The thread starts in the body, when the lock and the
    // result already exist. It captures this, so the object has to stay where it is.
    explicit ProviderRun(MvruntimeProvider provider, CapabilitySet requested = CapabilitySet::both())
        : harness(requested), m_provider(std::move(provider)), m_context(harness.context()) {
        m_thread = std::thread([this] {
            auto r = mvruntime_run(m_provider, m_context);
            // The lock is taken after the run has returned and not around it; otherwise finished()
            // could not look at the result while the run is still going.
            std::lock_guard guard(m_lock);
            m_result.emplace(std::move(r));
        });
    }
    // Destroying a joinable std::thread ends the program, so a test that leaves early through an
    // ASSERT still has to cancel and join here. After an earlier stop() this does no harm, and the
    // error it then returns is discarded.
    ~ProviderRun() { (void)stop(); }

    // Publishes a new version of the live settings with the code as its single key, just as if the
    // user had edited them during the run.
    void type_code(std::string code) {
        mv_formats::TomlTable t;
        t["pair_code"] = mv_formats::TomlValue(std::move(code));
        m_context.settings.send(std::move(t));
    }
    // The join comes before the result is taken, so the result is sure to be there the first time.
    // The result is moved out, so a second call returns the error from take_locked().
    mv_base::Result<void> stop() {
        harness.stop_token().cancel();
        if (m_thread.joinable()) m_thread.join();
        return take();
    }
    // The run's result once it has returned by itself.
    std::optional<mv_base::Result<void>> finished(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard guard(m_lock);
                if (m_result) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard guard(m_lock);
        if (!m_result) return std::nullopt;
        // Joining with the lock held cannot block the thread: it stores the result under the same
        // lock, so once the result is visible here the thread no longer needs it.
        m_thread.join();
        return take_locked();
    }
    // Looks through the whole history of the capability, so a status that has been replaced since
    // still counts. It shows that a status was sent, not that it is the current one.
    bool status_seen(TrackingCapability c, const ModuleStatus& want) {
        return harness.wait_until([&](ProviderHarness& h) {
            for (const auto& s : h.statuses(c))
                if (s.status == want) return true;
            return false;
        });
    }

    ProviderHarness harness;

private:
    mv_base::Result<void> take() {
        std::lock_guard guard(m_lock);
        return take_locked();
    }
    // The caller has to hold m_lock. A std::mutex cannot be locked twice by one thread, so
    // finished(), which already holds it, calls this and not take().
    mv_base::Result<void> take_locked() {
        if (!m_result) return mv_base::Error::message("the run has not returned");
        auto r = std::move(*m_result);
        // A moved-from optional still counts as filled, so it is emptied here to make sure the
        // result is handed out once.
        m_result.reset();
        return r;
    }

    MvruntimeProvider m_provider;
    mv_core::ProviderContext m_context;
    std::mutex m_lock;
    std::optional<mv_base::Result<void>> m_result;
    std::thread m_thread;
};

// The Params source lets the provider serve lips without a model file. Runs given the same
// directory share one pairing file, which is how a later run finds what an earlier one stored.
MvruntimeProvider provider(const TempDir& dir, std::string address, uint16_t port) {
    MvruntimeProvider p;
    p.address = std::move(address);
    p.port = port;
    p.source = FaceSource::Params;
    p.pairing_file = dir.path() / "mvruntime-pairing.toml";
    return p;
}

TEST(MvruntimeRun, PairsStreamsAndUsesTheStoredPairingNextTime) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS")) << "run through scripts/netns-run";
    LogCapture logs("debug");
    TempDir dir;
    FakeHeadset fake({});
    ASSERT_NE(fake.port, 0);
    {
        ProviderRun run(provider(dir, "127.0.0.1", fake.port));
        // The prompt has to be seen before the code is typed: it shows that the provider found the
        // fake and that no stored pairing was used.
        ASSERT_TRUE(run.status_seen(TrackingCapability::Eye,
                                    kFakePrompt));
        run.type_code("123456");
        // The proof is waited for before the stats because the fake's lines are read once and in
        // order.
        EXPECT_TRUE(fake.wait_for("\"proof\":\"ok\""));
        EXPECT_TRUE(run.status_seen(TrackingCapability::Eye, ModuleStatus::active()));
        EXPECT_TRUE(run.status_seen(TrackingCapability::Lip, ModuleStatus::active()));
        EXPECT_TRUE(fake.wait_for("\"type\":\"stats\"", 5s));
        EXPECT_TRUE(run.stop().ok());
        // The fake outlives the run, so its output can still be read after stop() to check that
        // the provider said goodbye with a reason.
        EXPECT_TRUE(fake.wait_for("\"reason\":\"mirava stopped\""));
    }
    {
        // No code is typed in this run, so reaching Active depends on the pairing that the first
        // run saved in the same directory.
        ProviderRun again(provider(dir, "127.0.0.1", fake.port));
        EXPECT_TRUE(fake.wait_for("\"proof\":\"ok\""));
        EXPECT_TRUE(again.status_seen(TrackingCapability::Eye, ModuleStatus::active()));
        EXPECT_TRUE(again.stop().ok());
    }
    const std::string text = logs.text();
    EXPECT_NE(text.find("mvruntime: looking for a Steam Frame (127.0.0.1 port " + std::to_string(fake.port) + ")"),
              std::string::npos);
    EXPECT_NE(text.find("mvruntime: found \"Fake Frame\" (0.9.1) at 127.0.0.1:" + std::to_string(fake.port)),
              std::string::npos);
    // With the Params source the provider asks for face_params and leaves out the face pictures,
    // although the fake offers both.
    EXPECT_NE(text.find("mvruntime: live, streaming [eyes, face_params]"), std::string::npos);
    // The capture runs at debug level over both runs, so the typed code must not appear even in
    // the most detailed messages taken here.
    EXPECT_EQ(text.find("123456"), std::string::npos);
}

TEST(MvruntimeRun, SilentHeadsetIsLostAndNoDeviceIsReported) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS"));
    TempDir dir;
    FakeHeadset fake({"--silent", "--then", "status"});
    ASSERT_NE(fake.port, 0);
    ProviderRun run(provider(dir, "127.0.0.1", fake.port));
    // Pair; the fake sends its status and then goes quiet on both sides.
    ASSERT_TRUE(run.status_seen(TrackingCapability::Eye,
                                kFakePrompt));
    run.type_code("123456");
    // The status message from the headset says that the face tracker is missing, and that has to
    // reach the lip status before the silence ends the run.
    EXPECT_TRUE(run.status_seen(TrackingCapability::Lip,
                                ModuleStatus::degraded("no face tracker on the headset (tracker: no device)")));
    // Nothing cancels the run here. It has to return an error by itself, after the 3 s of silence
    // named in the message and within the 10 s allowed.
    const auto result = run.finished(10s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(mv_base::format_error_chain(result->error()), "lost the headset: no answer from the headset for 3 s");
    const auto eye = run.harness.statuses(TrackingCapability::Eye);
    const auto lip = run.harness.statuses(TrackingCapability::Lip);
    // Both lists have to be non-empty before back() may be called on them below.
    ASSERT_FALSE(eye.empty());
    ASSERT_FALSE(lip.empty());
    const auto lost = ModuleStatus::lost("lost the headset: no answer from the headset for 3 s");
    // The last status of each capability carries the same text as the returned error, so the user
    // sees the same reason that the caller gets.
    EXPECT_EQ(eye.back().status, lost);
    EXPECT_EQ(lip.back().status, lost);
    // The eye status is sent no later than the lip status, which fits the eye-first order of
    // reporting to both.
    EXPECT_LE(eye.back().seen, lip.back().seen);
}

TEST(MvruntimeRun, BusyHeadsetIsWarnedAboutOncePerCycle) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS"));
    LogCapture logs("info");
    TempDir dir;
    FakeHeadset fake({"--busy"});
    ProviderRun run(provider(dir, "127.0.0.1", fake.port));
    EXPECT_TRUE(run.status_seen(TrackingCapability::Eye, ModuleStatus::degraded("headset busy with another PC")));
    // Two more probe periods of busy answers.
    ASSERT_TRUE(fake.wait_for("query_from", 5s));
    ASSERT_TRUE(fake.wait_for("query_from", 5s));
    EXPECT_TRUE(run.stop().ok());
    const std::string text = logs.text();
    const std::string warning = "mvruntime: \"Fake Frame\" at 127.0.0.1:" + std::to_string(fake.port) +
                                " is busy with another PC";
    const auto first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Searches again from just behind the start of the first hit; finding nothing shows that
    // repeated busy answers did not repeat the warning.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

TEST(MvruntimeRun, FindsTheHeadsetByHostNameAndByBroadcast) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS"));
    TempDir dir;
    {
        FakeHeadset fake({});
        // The name has to be resolved before the first query can be sent, so reaching the pairing
        // prompt shows that the resolver path works.
        ProviderRun run(provider(dir, "localhost", fake.port));
        EXPECT_TRUE(run.status_seen(TrackingCapability::Eye,
                                    kFakePrompt));
        EXPECT_TRUE(run.stop().ok());
    }
    {
        // Listening on every address: the query to the veth network's
        // broadcast address reaches it.
        FakeHeadset fake({"--host", "0.0.0.0"});
        LogCapture logs("info");
        // With "auto" the provider is given no address, so it has to find the fake by broadcast.
        // Just the port is still taken from the fake.
        ProviderRun run(provider(dir, "auto", fake.port));
        // Waiting for the query first tells a broadcast that did not arrive apart from a failure
        // later in the pairing.
        EXPECT_TRUE(fake.wait_for("\"query_from\""));
        EXPECT_TRUE(run.status_seen(TrackingCapability::Eye,
                                    kFakePrompt));
        EXPECT_TRUE(run.stop().ok());
        EXPECT_NE(logs.text().find("mvruntime: found \"Fake Frame\""), std::string::npos);
    }
}

TEST(MvruntimeRun, BigDatagramsWhileProbingChangeNothing) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS"));
    TempDir dir;
    FakeHeadset fake({});
    // This socket plays the headset's discovery side: it takes the query,
    // floods the provider with datagrams larger than its buffer, then
    // announces the fake's control port.
    UdpSocket probe_side = UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0)).release_value();
    ASSERT_TRUE(probe_side.set_receive_timeout(5s).ok());
    // The provider is pointed at this socket and not at the fake, so the fake gets no query and
    // the test decides which answers the provider sees. Port 0 in the bind above lets the system
    // choose a free one.
    const uint16_t discovery_port = probe_side.local_endpoint().value().port;
    ProviderRun run(provider(dir, "127.0.0.1", discovery_port));
    std::vector<uint8_t> buffer(2048);
    auto query = probe_side.receive_from(buffer);
    ASSERT_TRUE(query.ok() && query.value());
    // The provider's own port is not known beforehand; the sender of its query shows where to send
    // the answers.
    const SocketEndpoint provider_at = query.value()->from;
    const std::vector<uint8_t> big(3000, 0x56);
    // The oversized datagrams go out before the valid answer, so the provider has to get past them
    // to find it. A receive error that ended the probe would keep the prompt from appearing.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(probe_side.send_to(big, provider_at).ok());
    std::vector<uint8_t> announce;
    // The answer holds just a name and a control port. The serial in the expected prompt therefore
    // has to come from the fake itself over the control connection.
    const std::string json = "{\"name\":\"Fake Frame\",\"port\":" + std::to_string(fake.port) + "}";
    (void)mv_link::encode_link_frame({.sequence = 0, .timestamp_us = 0, .session_id = 0, .flags = 0, .channel = 0,
                                      .kind = mv_link::PacketKind::Announce},
                                     mv_link::sub::None{},
                                     std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), announce);
    ASSERT_TRUE(probe_side.send_to(announce, provider_at).ok());
    EXPECT_TRUE(run.status_seen(TrackingCapability::Eye,
                                kFakePrompt));
    // An empty result means that the run is still going, so the flood did not end it.
    EXPECT_FALSE(run.finished(100ms));
    EXPECT_TRUE(run.stop().ok());
}

// Sends an Announce as a headset at `from` would, naming `tcp_port` as its
// control port.
void announce_from(const SocketEndpoint& from, const SocketEndpoint& to, const std::string& json) {
    UdpSocket forger = UdpSocket::bind(from).release_value();
    std::vector<uint8_t> frame;
    (void)mv_link::encode_link_frame({.sequence = 0, .timestamp_us = 0, .session_id = 0, .flags = 0, .channel = 0,
                                      .kind = mv_link::PacketKind::Announce},
                                     mv_link::sub::None{},
                                     std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), frame);
    ASSERT_TRUE(forger.send_to(frame, to).ok());
}

TEST(MvruntimeRun, ARogueBesideTheConfiguredHeadsetGetsNeitherTheSessionNorACode) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS"));
    LogCapture logs("info");
    TempDir dir;
    // The fake keeps its side of the pairing in this file, so the instance started at the end of
    // the test still knows the PC.
    const std::string state = (dir.path() / "headset-state.json").string();
    const std::string real_host = "10.77.0.1";
    uint16_t port = 0;
    {
        FakeHeadset real({"--host", real_host, "--state", state});
        ASSERT_NE(real.port, 0);
        // The port is kept past the life of the first fake: the provider stays configured with it
        // and the returning headset has to listen on it again.
        port = real.port;
        ProviderRun run(provider(dir, real_host, port));
        ASSERT_TRUE(run.status_seen(TrackingCapability::Eye, kFakePrompt));
        run.type_code("123456");
        ASSERT_TRUE(run.status_seen(TrackingCapability::Eye, ModuleStatus::active()));
        EXPECT_TRUE(run.stop().ok());
    }
    // Read from disk before the rogue appears, for its pc_id and as the state that the pairing
    // file is compared with later.
    const PairingFile before = PairingFile::load(dir.path() / "mvruntime-pairing.toml").release_value();
    ASSERT_EQ(before.headsets.size(), 1u);

    // The real headset is away. A rogue at the other address claims the
    // pairing (and would refuse the proof) and answers in its name.
    FakeHeadset rogue({"--host", "10.77.0.2", "--name", "Rogue", "--sid", "frame-0001", "--paired-to", before.pc_id});
    ASSERT_NE(rogue.port, 0);
    // This one run lasts to the end of the test. It has to withstand the rogue first and then find
    // the real headset again without a restart.
    ProviderRun run(provider(dir, real_host, port));
    {
        // Stand in for the headset's discovery side to learn the provider's port.
        UdpSocket seat = UdpSocket::bind(SocketEndpoint::v4({10, 77, 0, 1}, port)).release_value();
        // A missing query fails the test after 5 s and does not hang it. The socket is closed at
        // the end of this block, which frees the address and port for the returning headset.
        ASSERT_TRUE(seat.set_receive_timeout(5s).ok());
        std::vector<uint8_t> buffer(2048);
        auto query = seat.receive_from(buffer);
        ASSERT_TRUE(query.ok() && query.value());
        const std::string json =
            R"({"name":"Rogue","sid":"frame-0001","paired":true,"port":)" + std::to_string(rogue.port) + "}";
        // The forged answers copy the sid of the paired headset and claim to be paired, but they
        // come from another address than the configured one. That difference is what the provider
        // has to go by.
        for (int i = 0; i < 3; ++i) announce_from(SocketEndpoint::v4({10, 77, 0, 2}, 0), query.value()->from, json);
        // A code is typed while the rogue is answering, to show that it does not reach the rogue.
        // It is also not the real code, so it could not pair the real headset later.
        run.type_code("654321");
        // The wait doubles as the observation period: for 3 s the rogue must report no message, so
        // neither a session nor the typed code has got to it.
        EXPECT_FALSE(rogue.wait_for("\"received\"", 3s)) << "the rogue got a connection";
    }
    // A failed authentication would make the provider forget the pairing, so an unchanged list
    // shows that the rogue could not trigger that.
    EXPECT_EQ(PairingFile::load(dir.path() / "mvruntime-pairing.toml").release_value().headsets, before.headsets);
    EXPECT_NE(logs.text().find("mvruntime: ignored an answer from 10.77.0.2:"), std::string::npos);

    // The real headset comes back: the stored pairing still opens the session.
    FakeHeadset real({"--host", real_host, "--port", std::to_string(port), "--state", state});
    // The proof succeeds with the stored token, so the code typed earlier plays no part in this
    // session.
    EXPECT_TRUE(real.wait_for("\"proof\":\"ok\""));
    EXPECT_TRUE(run.status_seen(TrackingCapability::Eye, ModuleStatus::active()));
    EXPECT_TRUE(run.stop().ok());
    // Checked again at the very end, because the provider could have turned to the rogue while it
    // was looking for the real headset.
    EXPECT_FALSE(rogue.wait_for("\"received\"", 100ms));
}

TEST(MvruntimeRun, IdleWithNothingServedAndLostLipsForABadModel) {
    ASSERT_TRUE(std::getenv("MIRAVA_NETNS"));
    TempDir dir;
    {
        MvruntimeProvider p = provider(dir, "127.0.0.1", 6868);
        p.eyes = false;
        p.face = false;
        ProviderRun run(std::move(p));
        // Gives the thread time to send a status if it were going to; without the pause an empty
        // list would prove little.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(run.stop().ok());
        // With eyes and face both off there is nothing to serve, so the run reports no status, and
        // being stopped still counts as success.
        EXPECT_TRUE(run.harness.statuses().empty());
    }
    {
        MvruntimeProvider p = provider(dir, "127.0.0.1", 6868);
        // The Frames source needs the lip engine, so the model file has to be loaded, and the path
        // set below leads to no file.
        p.source = FaceSource::Frames;
        p.lip_engine.emplace();
        p.lip_engine->model = (dir.path() / "missing.onnx").string();
        ProviderRun run(std::move(p));
        // The run ends by itself because of the model, with no headset involved. The error it
        // returns is compared with the lip status below.
        const auto result = run.finished(10s);
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->ok());
        const auto lip = run.harness.statuses(TrackingCapability::Lip);
        // The exact count has to hold before the two entries are read, and it rules out any status
        // between Starting and Lost.
        ASSERT_EQ(lip.size(), 2u);
        EXPECT_EQ(lip[0].status, ModuleStatus::starting());
        EXPECT_EQ(lip[1].status, ModuleStatus::lost(mv_base::format_error_chain(result->error())));
        // The failure belongs to the lips, so the eye gets no Lost status from this run.
        EXPECT_EQ(run.harness.statuses(TrackingCapability::Eye).size(), 1u);  // Starting only
    }
}

}  // namespace
}  // namespace mv_providers::mvruntime
