// test-labels: peer
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "mirava_testing/peers.hpp"
#include "omnicept/connection.hpp"
#include "omnicept/discovery.hpp"
#include "omnicept/typed.hpp"
#include "protoc_tool.hpp"

// The Python fake runtime (pyzmq with protoc's Python classes) on loopback.

namespace omnicept {
namespace {

using namespace omnicept::testing;
using namespace std::chrono_literals;
using ::testing::StartsWith;

const std::string kFakeRuntime = std::string(MIRAVA_SOURCE_DIR) + "/testing/omnicept/fake_runtime.py";

// Runs each test against a Python child process. The generated protobuf classes are made once and
// shared by the suite, while the child belongs to one test and is replaced by each start().
class PythonFake : public ::testing::Test {
protected:
    // Without protoc, or when it fails, s_classes stays null and SetUp skips each test instead of
    // failing it.
    static void SetUpTestSuite() {
        if (!have_protoc()) return;
        s_classes = std::make_unique<TempDir>();
        if (!run_shell(protoc_command("--python_out='" + s_classes->path().string() + "'"))) s_classes.reset();
    }
    static void TearDownTestSuite() { s_classes.reset(); }
    void SetUp() override {
        if (!s_classes) GTEST_SKIP() << "protoc is not installed";
    }

    // Starts the fake with extra arguments and returns its handshake port.
    uint16_t start(std::vector<std::string> args) {
        // Port 0 lets the system choose, and the fake prints the choice. The caller's arguments go
        // last, so an option such as --idle-ms can appear twice with the caller's value second.
        std::vector<std::string> argv = {"/usr/bin/python3", kFakeRuntime, "--port", "0", "--once", "--idle-ms",
                                         "20000", "--pb-dir", s_classes->path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        m_fake = std::make_unique<mirava_testing::Child>(argv);
        const auto line = m_fake->line(30s);
        // The prefix is 10 characters long, so "listening 5555" gives 5555. A return of 0 means
        // the fake did not come up, which callers check with ASSERT_NE.
        if (!line || !line->starts_with("listening ")) return 0;
        return static_cast<uint16_t>(std::stoi(line->substr(10)));
    }
    ProtocolConfig settings(uint16_t port, std::chrono::milliseconds timeout = 10000ms) {
        ProtocolConfig s;
        s.host = "127.0.0.1";
        s.port = port;
        s.handshake_timeout = timeout;
        return s;
    }
    // A missing line becomes visible text, so the comparison fails with a readable mismatch.
    std::string next_line() { return m_fake->line(20s).value_or("(no line)"); }

    static std::unique_ptr<TempDir> s_classes;
    std::unique_ptr<mirava_testing::Child> m_fake;
};

std::unique_ptr<TempDir> PythonFake::s_classes;

// Runs a whole session for each row. In the second row the client is configured for PAIR but meets
// a ROUTER, and is expected to end up with a DEALER.
TEST_F(PythonFake, SessionOverEachSocketTypeAndFraming) {
    struct Row {
        std::vector<std::string> args;
        // Only split_frames and handshake_socket are taken from here; host, port and timeout come
        // from settings().
        ProtocolConfig change;
        std::string socket;
        int want_socket;
    };
    ProtocolConfig split;
    split.split_frames = true;
    ProtocolConfig pair;
    pair.handshake_socket = ZMQ_PAIR;
    const Row rows[] = {
        {{"--socket", "router"}, {}, "ROUTER", ZMQ_REQ},
        {{"--socket", "router"}, pair, "ROUTER", ZMQ_DEALER},
        {{"--socket", "rep", "--split"}, split, "REP", ZMQ_REQ},
        {{"--socket", "pair"}, {}, "PAIR", ZMQ_PAIR},
    };
    for (const Row& r : rows) {
        const uint16_t port = start(r.args);
        ASSERT_NE(port, 0);
        // The probe makes a connection of its own first, so this also checks that the fake can
        // still serve a session afterwards.
        EXPECT_EQ(probe_runtime("127.0.0.1", port, 2s).socket_type, r.socket);
        ProtocolConfig s = settings(port);
        s.split_frames = r.change.split_frames;
        s.handshake_socket = r.change.handshake_socket;
        auto connection = connect_session(s, "mirava");
        ASSERT_TRUE(connection.ok()) << r.socket << ": " << connection.error().diagnostic();
        RuntimeConnection& c = **connection;
        EXPECT_EQ(c.connection_id(), "fake-connection-1");
        EXPECT_EQ(c.settings().handshake_socket, r.want_socket) << r.socket;
        // The request offers version 1 and has no uuid yet. The next line carries a uuid the
        // client can only have learned from the fake.
        EXPECT_EQ(next_line(), "got type 5 sender ClientSessionRequest signal 10 name mirava versions 1 abi 1.1.0 uuid -");
        EXPECT_EQ(next_line(),
                  "got type 5 sender ClientSessionRequest signal 40 name mirava versions - abi 0.0.0 uuid "
                  "fake-endpoint-uuid");

        auto first = c.receive(20s);
        // ok() rules out an error and has_value() a timeout; both must hold before the double
        // dereference.
        ASSERT_TRUE(first.ok() && first->has_value()) << r.socket;
        auto typed = decode_typed(**first);
        ASSERT_TRUE(typed.ok() && *typed);
        const EyeTracking* eye = (*typed)->get<EyeTracking>();
        ASSERT_TRUE(eye);
        // 0.5 and 0.75 are exact in binary, so comparing floats for equality works.
        EXPECT_EQ(eye->left_eye_openness, 0.5f);
        EXPECT_EQ(eye->right_eye_openness, 0.75f);

        ASSERT_TRUE(c.send(kSubscriptionList, Bytes{1, 2, 3}).ok());
        // Once the session is open, the sender is the connection id instead of
        // ClientSessionRequest.
        EXPECT_EQ(next_line(), "data type 24 sender fake-connection-1 bytes 3");
        // Waits for the fake to exit by itself, so its status is checked before the next row
        // replaces it.
        EXPECT_EQ(m_fake->wait(), 0);
    }
}

// Each script breaks the handshake at a different point, and the table fixes both the error kind
// and the full text the user sees.
TEST_F(PythonFake, ScriptedFailures) {
    struct Row {
        std::string script;
        // The two silent rows run until this expires and so use shorter values; the others fail on
        // an answer, with 10 s as the upper bound.
        std::chrono::milliseconds timeout;
        ClientErrorKind kind;
        std::string text;
    };
    const Row rows[] = {
        {"reject", 10000ms, ClientErrorKind::Handshake,
         "runtime rejected the connection: Unsupported Handshake Version 2. mirava offers handshake versions: 1; "
         "the runtime wants: 2,3. mirava has no setting for this: use an HP Omnicept runtime that accepts what "
         "HP's tray app sends (handshakeVersions {1} and header messageVersionEx \"1.0.0\"; mirava sent "
         "messageVersionEx \"1.0.0\" and messageVersion 0)"},
        {"silent-accept", 3000ms, ClientErrorKind::Handshake, "handshake timed out after the runtime responded"},
        {"finalize-first", 10000ms, ClientErrorKind::Protocol, "FINALIZE received before ACCEPT"},
        {"ipc-endpoint", 10000ms, ClientErrorKind::Protocol,
         "ACCEPT named a data endpoint that isn't tcp://: ipc:///tmp/omnicept-fake-runtime"},
        {"silent", 500ms, ClientErrorKind::Transport,
         "no response from the Omnicept runtime at tcp://127.0.0.1:{port} (is it running? if it "
         "is, check the provider's host and port)"},
    };
    for (const Row& r : rows) {
        const uint16_t port = start({"--script", r.script, "--idle-ms", "3000"});
        ASSERT_NE(port, 0);
        auto got = connect_session(settings(port, r.timeout), "mirava");
        ASSERT_FALSE(got.ok()) << r.script;
        std::string want = r.text;
        // The port is known only at run time, so the expected text is completed here; 6 is the
        // length of "{port}".
        if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(port));
        EXPECT_EQ(got.error(), (ClientError{r.kind, want})) << r.script << ": " << got.error().diagnostic();
        m_fake.reset();
    }
}

// The peers go wrong at different stages, and the report shows how far the exchange got: the
// mechanism is filled only in the rows where the greeting was accepted.
TEST(PythonProbePeers, BadAnswersAreNotARuntime) {
    struct Row {
        const char* mode;
        bool greeting;
        std::string mechanism;
    };
    const Row rows[] = {
        {"silent", false, ""},        {"garbage", false, ""},         {"short-greeting", false, ""},
        {"major2", false, ""},        {"big-command", true, "NULL"},  {"curve", true, "CURVE"},
    };
    const std::string script = std::string(MIRAVA_SOURCE_DIR) + "/testing/omnicept/raw_peer.py";
    for (const Row& r : rows) {
        mirava_testing::Child peer({"/usr/bin/python3", script, r.mode});
        const auto line = peer.line(30s);
        ASSERT_TRUE(line && line->starts_with("listening ")) << r.mode;
        const auto port = static_cast<uint16_t>(std::stoi(line->substr(10)));
        const ProbeReport got = probe_runtime("127.0.0.1", port, 300ms);
        EXPECT_EQ(got, (ProbeReport{"tcp://127.0.0.1:" + std::to_string(port), true, r.greeting, r.mechanism, ""}))
            << r.mode;
        // The greeting alone was sent, and the connection is closed.
        EXPECT_EQ(peer.line(30s).value_or("(no line)"), "client sent 64 bytes") << r.mode;
    }
}

}  // namespace
}  // namespace omnicept
