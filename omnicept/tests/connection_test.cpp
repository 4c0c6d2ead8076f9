// test-labels: unit tsan
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>

#include "fake_runtime.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "omnicept/connection.hpp"
#include "omnicept/typed.hpp"

// This program's own getrandom stands in for the C library's, so a test can
// make the system's random source fail.
static std::atomic<int> g_getrandom_error{0};

// C linkage gives this function the library's symbol name, so calls from the code under test reach
// it.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    // Atomic because other threads may ask for random bytes while a test changes it. Zero means no
    // simulated failure.
    if (const int error = g_getrandom_error.load()) {
        errno = error;
        return -1;
    }
    // Goes straight to the kernel; a call to getrandom here would come back to this function.
    return syscall(SYS_getrandom, buffer, length, flags);
}

namespace omnicept {

// GoogleTest finds this by argument-dependent lookup, so it must be in the namespace of
// ClientError and not in the unnamed one below. Failed comparisons then print the diagnostic text.
void PrintTo(const ClientError& e, std::ostream* os) { *os << e.diagnostic(); }

namespace {

using namespace omnicept::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Besides the lengths, this fixes the version digit at 4 and limits the variant digit to 8, 9, a
// or b. Upper-case hex does not match.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A TCP port on loopback where nothing listens (bound and closed again).
uint16_t closed_tcp_port() {
    void* context = zmq_ctx_new();
    void* s = zmq_socket(context, ZMQ_PAIR);
    // The wildcard lets the system pick a free port, and the bound endpoint tells which one it
    // was.
    const uint16_t port = port_of(bound_endpoint(s, "tcp://127.0.0.1:*"));
    // The socket must go first, because zmq_ctx_term waits until the context has no open sockets.
    zmq_close(s);
    zmq_ctx_term(context);
    return port;
}

// Five seconds suits tests that expect an answer; tests of silence or cancelling pass their own
// time-out.
ProtocolConfig connection_settings_for(const FakeRuntime& fake, std::chrono::milliseconds timeout = 5000ms) {
    ProtocolConfig s;
    s.host = "127.0.0.1";
    s.port = fake.port;
    s.handshake_timeout = timeout;
    return s;
}

// ---- texts and small helpers ----

TEST(OmniceptHandshakeText, ProtocolConfigDefaults) {
    // Later tests lean on these values: the rejection texts quote the versions, and the handshake
    // test expects them in the request and its header.
    const ProtocolConfig s;
    EXPECT_EQ(s.host, "localhost");
    EXPECT_EQ(s.port, 13352);
    EXPECT_EQ(s.handshake_versions, std::vector<uint32_t>{1});
    EXPECT_EQ(s.endpoint_abi_version, "1.1.0");
    EXPECT_EQ(s.message_version_ex, "1.0.0");
    EXPECT_EQ(s.message_version, 0u);
    EXPECT_EQ(s.client_name, "omnicept-sdk");
    EXPECT_EQ(s.handshake_timeout, 5s);
    EXPECT_EQ(s.poll_interval, 50ms);
    EXPECT_TRUE(s.probe_first);
    EXPECT_EQ(s.handshake_socket, ZMQ_REQ);
    EXPECT_FALSE(s.split_frames);
    EXPECT_FALSE(s.swap_data_endpoints);
    // framing() follows split_frames, which is false by default.
    EXPECT_EQ(s.framing(), Framing::SingleFrame);
}

TEST(OmniceptHandshakeText, VersionsAndDecimalStrings) {
    EXPECT_EQ(versions_text({}), "(none)");
    EXPECT_EQ(versions_text({1, 2, 10}), "1,2,10");
    // 4294967295 is the largest uint32_t and would print as -1 if it passed through a signed type.
    EXPECT_EQ(versions_text({0, 4294967295u}), "0,4294967295");
    EXPECT_TRUE(u32s_to_decimal_strings({}).empty());
    EXPECT_EQ(u32s_to_decimal_strings({7, 100}), (std::vector<std::string>{"7", "100"}));
}

TEST(OmniceptHandshakeText, UuidHasTheVersionAndVariantBits) {
    std::array<uint8_t, 16> ones;
    ones.fill(0xFF);
    // All ones show which bits are cleared: the seventh byte goes from 0xFF to 0x4F and the ninth
    // from 0xFF to 0xBF.
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // All zeros show which bits are set: the same two bytes become 0x40 and 0x80.
    EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
    // Mixed bytes show that the rest is untouched: 0xCD becomes 0x4D, the ninth byte 0x01 becomes
    // 0x81, and the other fourteen stay.
    EXPECT_EQ(format_uuid_v4({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                              0xCD, 0xEF}),
              "01234567-89ab-4def-8123-456789abcdef");
    const std::string a = new_uuid_v4().value(), b = new_uuid_v4().value();
    EXPECT_TRUE(std::regex_match(a, kUuid)) << a;
    EXPECT_TRUE(std::regex_match(b, kUuid)) << b;
    // Two draws must differ, which a fixed or unfilled buffer would not manage.
    EXPECT_NE(a, b);
}

TEST(OmniceptHandshakeText, ControlCharactersBecomeReplacementCharacters) {
    EXPECT_EQ(without_control_characters("plain text, é"), "plain text, é");
    // The explicit length of 10 keeps the embedded NUL and the c after it. Of the escape sequence
    // just the ESC byte is replaced; "[2J" is ordinary text. The expected literal is split before
    // b and c because a hex escape would swallow those letters as digits.
    EXPECT_EQ(without_control_characters(std::string("a\nb\x1b[2J\x7f\0c", 10)),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBD" "c");
    // U+0085 takes two bytes in UTF-8 but gives one replacement character, so the function works
    // on characters and not on bytes.
    EXPECT_EQ(without_control_characters("x\xC2\x85y\xC2\xA0"), "x\xEF\xBF\xBDy\xC2\xA0");  // NEL; NBSP stays
}

TEST(OmniceptHandshakeText, SocketAdaptation) {
    struct Row {
        int configured;
        const char* peer;
        int want;
    };
    // The configured type stays when it can talk to the peer. Against a ROUTER, PAIR turns into
    // DEALER; against a PAIR the result is PAIR, and against a REP it is REQ. A name that is
    // unknown, empty or in lower case leaves the configured type alone.
    const Row rows[] = {
        {ZMQ_REQ, "ROUTER", ZMQ_REQ},    {ZMQ_DEALER, "ROUTER", ZMQ_DEALER}, {ZMQ_PAIR, "ROUTER", ZMQ_DEALER},
        {ZMQ_REQ, "PAIR", ZMQ_PAIR},     {ZMQ_DEALER, "PAIR", ZMQ_PAIR},     {ZMQ_PAIR, "REP", ZMQ_REQ},
        {ZMQ_DEALER, "REP", ZMQ_REQ},    {ZMQ_PAIR, "DEALER", ZMQ_PAIR},     {ZMQ_REQ, "router", ZMQ_REQ},
        {ZMQ_PAIR, "", ZMQ_PAIR},
    };
    for (const Row& r : rows)
        EXPECT_EQ(adapt_handshake_socket(r.configured, r.peer), r.want)
            << socket_type_name(r.configured) << " against " << r.peer;
}

// The wording depends on the reason the runtime gives: a version complaint brings in both version
// lists, an ABI complaint the ABI version, and other reasons stand alone.
TEST(OmniceptHandshakeText, Rejections) {
    const ProtocolConfig defaults;
    ProtoSessionControlSignal r;
    r.signal = kSessionReject;

    r.reason_for_rejection = "Unsupported Handshake Version 2";
    // The runtime's list shares no version with the offered {1}, and the text has to show both.
    r.handshake_versions = {2, 3};
    EXPECT_EQ(rejection_text(r, defaults),
              "runtime rejected the connection: Unsupported Handshake Version 2. mirava offers handshake versions: 1; "
              "the runtime wants: 2,3. mirava has no setting for this: use an HP Omnicept runtime that accepts what "
              "HP's tray app sends (handshakeVersions {1} and header messageVersionEx \"1.0.0\"; mirava sent "
              "messageVersionEx \"1.0.0\" and messageVersion 0)");

    // With both lists empty, the offer reads "(none)", and the text names the runtime's log as the
    // place to look. The changed version numbers prove that the text quotes the configuration
    // instead of fixed values.
    ProtocolConfig other;
    other.handshake_versions = {};
    other.message_version_ex = "2.0.0";
    other.message_version = 7;
    r.handshake_versions = {};
    EXPECT_THAT(rejection_text(r, other),
                HasSubstr("mirava offers handshake versions: (none); the runtime lists the versions it supports in "
                          "%ProgramData%\\HP\\HP Omnicept\\omnicept.log (\"supported handshake version(s): ...\")."));
    EXPECT_THAT(rejection_text(r, other), HasSubstr("messageVersionEx \"2.0.0\" and messageVersion 7)"));
    EXPECT_THAT(rejection_text(r, other), ::testing::EndsWith("messageVersion 7)"));

    r.reason_for_rejection = "bad ABI";
    EXPECT_EQ(rejection_text(r, defaults),
              "runtime rejected the connection: bad ABI. mirava offers ABI version \"1.1.0\" and has no setting "
              "for it: use an HP Omnicept runtime that accepts it");
    // No text points at a setting mirava does not offer.
    for (const char* reason : {"Unsupported Handshake Version 2", "bad ABI"}) {
        r.reason_for_rejection = reason;
        EXPECT_THAT(rejection_text(r, defaults), ::testing::Not(HasSubstr("ProtocolConfig")));
    }

    // An empty reason gets a placeholder, so the message does not end in a bare colon.
    r.reason_for_rejection = "";
    EXPECT_EQ(rejection_text(r, defaults), "runtime rejected the connection: (no reason given)");

    // CR and LF each become a replacement character, which keeps the runtime's text on one log
    // line.
    r.reason_for_rejection = "busy\r\nFAKE LOG LINE";
    EXPECT_EQ(rejection_text(r, defaults),
              "runtime rejected the connection: busy\xEF\xBF\xBD\xEF\xBF\xBD" "FAKE LOG LINE");
}

// ---- one received message as a step of the handshake ----

TEST(OmniceptHandshakeStep, AnswersAndTheirErrors) {
    const ProtocolConfig s;
    struct Row {
        const char* what;
        RawMessage message;
        // Tells the step whether an ACCEPT has come before this message. FINALIZE is an error
        // without one and completes the handshake with one.
        bool accepted;
        ClientErrorKind kind;
        std::string text;  // a prefix of the error text; empty for a success
    };
    // Just the type is changed and the body stays a valid ACCEPT, so the error can come from
    // nothing but the type check.
    RawMessage eye = signal_message(kSessionAccept);
    eye.message_type = 9;
    RawMessage garbage = signal_message(kSessionAccept);
    // The key 0x0A announces a length and 0x05 promises five bytes, but a single one follows.
    garbage.body = {0x0A, 0x05, 'a'};  // a length past the end
    ProtoSessionControlSignal reject;
    reject.signal = kSessionReject;
    reject.reason_for_rejection = "no";
    // Signals 10 and 40 keep their number in the error, while 77 and -20 are reported as 0. A
    // rejection is honoured after an ACCEPT too, and a second ACCEPT is no error.
    const Row rows[] = {
        {"type 9", eye, false, ClientErrorKind::Protocol, "unexpected message type eyeTracking during handshake"},
        {"body", garbage, false, ClientErrorKind::Serialization,
         "could not parse SessionControlSignal: failed to decode Protobuf message: "},
        {"reject", session_signal_message(reject), true, ClientErrorKind::Handshake,
         "runtime rejected the connection: no"},
        {"finalize first", signal_message(kSessionFinalize), false, ClientErrorKind::Protocol,
         "FINALIZE received before ACCEPT"},
        {"10", signal_message(10), false, ClientErrorKind::Protocol, "unexpected session signal 10 during handshake"},
        {"40", signal_message(40), true, ClientErrorKind::Protocol, "unexpected session signal 40 during handshake"},
        {"0", signal_message(0), false, ClientErrorKind::Protocol, "unexpected session signal 0 during handshake"},
        {"77", signal_message(77), false, ClientErrorKind::Protocol, "unexpected session signal 0 during handshake"},
        {"-20", signal_message(-20), false, ClientErrorKind::Protocol, "unexpected session signal 0 during handshake"},
        {"accept", signal_message(kSessionAccept), false, {}, ""},
        {"accept again", signal_message(kSessionAccept), true, {}, ""},
        {"finalize", signal_message(kSessionFinalize), true, {}, ""},
    };
    for (const Row& r : rows) {
        auto got = read_handshake_answer(r.message, r.accepted, s);
        if (r.text.empty()) {
            ASSERT_TRUE(got.ok()) << r.what << ": " << got.error().message;
            // The finalize flag must be true for the row whose body is a FINALIZE and false for
            // both ACCEPT rows.
            EXPECT_EQ(got->finalize, r.message.body == signal_message(kSessionFinalize).body) << r.what;
            continue;
        }
        ASSERT_FALSE(got.ok()) << r.what;
        EXPECT_EQ(got.error().kind, r.kind) << r.what;
        EXPECT_THAT(got.error().message, StartsWith(r.text)) << r.what;
    }
}

TEST(OmniceptHandshakeStep, AcceptTargets) {
    ProtoSessionControlSignal a;
    a.signal = kSessionAccept;
    a.endpoint_in_uri = "tcp://127.0.0.1:1001";
    a.endpoint_out_uri = "tcp://127.0.0.1:1002";
    ProtocolConfig s;
    // By default the client sends to the endpoint that the ACCEPT calls "out" and receives from
    // the one it calls "in".
    auto t = accept_targets(a, s);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->send, "tcp://127.0.0.1:1002");
    EXPECT_EQ(t->receive, "tcp://127.0.0.1:1001");
    // Exchanges the two roles. The setting stays on for the tables below, whose errors do not
    // depend on it.
    s.swap_data_endpoints = true;
    t = accept_targets(a, s);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->send, "tcp://127.0.0.1:1001");
    EXPECT_EQ(t->receive, "tcp://127.0.0.1:1002");

    struct Row {
        std::string in, out, text;
    };
    // Bad values appear on both sides, so both endpoints must be checked. The scheme is compared
    // with case, an empty or wildcard host is refused, and 10.77.0.1.evil shows that the whole
    // host has to match, not just its beginning.
    const Row rows[] = {
        {"tcp://127.0.0.1:1", "", "ACCEPT did not include data endpoints"},
        {"", "tcp://127.0.0.1:1", "ACCEPT did not include data endpoints"},
        {"tcp://127.0.0.1:1", "ipc:///tmp/runtime", "ACCEPT named a data endpoint that isn't tcp://: ipc:///tmp/runtime"},
        {"inproc://omnicept-connect-x", "tcp://127.0.0.1:1",
         "ACCEPT named a data endpoint that isn't tcp://: inproc://omnicept-connect-x"},
        {"TCP://127.0.0.1:1", "tcp://127.0.0.1:1", "ACCEPT named a data endpoint that isn't tcp://: TCP://127.0.0.1:1"},
        {"tcp://127.0.0.1:1", "udp://x\n", "ACCEPT named a data endpoint that isn't tcp://: udp://x\xEF\xBF\xBD"},
        // Only this machine: a peer must not send the connects elsewhere.
        {"tcp://10.77.0.2:1", "tcp://127.0.0.1:1", "ACCEPT named a data endpoint on another host: tcp://10.77.0.2:1"},
        {"tcp://127.0.0.1:1", "tcp://[2001:db8::1]:1",
         "ACCEPT named a data endpoint on another host: tcp://[2001:db8::1]:1"},
        {"tcp://runtime.example:1", "tcp://127.0.0.1:1",
         "ACCEPT named a data endpoint on another host: tcp://runtime.example:1"},
        {"tcp://:1", "tcp://127.0.0.1:1", "ACCEPT named a data endpoint on another host: tcp://:1"},
        {"tcp://*:1", "tcp://127.0.0.1:1", "ACCEPT named a data endpoint on another host: tcp://*:1"},
        {"tcp://10.77.0.1.evil:1", "tcp://127.0.0.1:1",
         "ACCEPT named a data endpoint on another host: tcp://10.77.0.1.evil:1"},
    };
    const std::vector<mv_platform::InterfaceAddress> own{
        {"eth0", mv_platform::Ipv4InterfaceAddress{{{10, 77, 0, 1}}, {{255, 255, 255, 0}}}},
        {"eth0", mv_platform::Ipv6InterfaceAddress{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, {}}},
    };
    for (const Row& r : rows) {
        a.endpoint_in_uri = r.in;
        a.endpoint_out_uri = r.out;
        auto got = accept_targets(a, s, own);
        ASSERT_FALSE(got.ok()) << r.in << " " << r.out;
        // Comparing the whole error checks the text exactly, including the replaced newline in the
        // udp row.
        EXPECT_EQ(got.error(), (ClientError{ClientErrorKind::Protocol, r.text}));
    }
    // Loopback, "localhost", the machine's own addresses and the configured
    // runtime host are followed.
    s.host = "omnicept-box";
    for (const char* uri : {"tcp://127.0.0.1:1", "tcp://127.9.9.9:1", "tcp://localhost:1", "tcp://[::1]:1",
                            "tcp://10.77.0.1:1", "tcp://[fe80::7]:1", "tcp://omnicept-box:1"}) {
        a.endpoint_in_uri = uri;
        a.endpoint_out_uri = "tcp://127.0.0.1:2";
        EXPECT_TRUE(accept_targets(a, s, own).ok()) << uri;
    }
}

// ---- against the in-process fake runtime ----

TEST(OmniceptHandshake, CompletesAndCarriesData) {
    FakeRuntime fake(accepting_script());
    ASSERT_NE(fake.port, 0);
    auto connection = connect_session(connection_settings_for(fake), "mirava");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
    RuntimeConnection& c = **connection;
    EXPECT_EQ(c.connection_id(), "conn-1");
    EXPECT_EQ(c.settings().handshake_socket, ZMQ_REQ);  // a ROUTER leaves REQ alone

    // Takes a copy of what the runtime has recorded so far: the request, then the acknowledgement.
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 2u);
    ProtoSessionControlSignal request;
    request.signal = kSessionRequest;
    request.connection_name = "mirava";
    request.handshake_versions = {1};
    request.endpoint_abi_version = "1.1.0";
    // Whole messages are compared, so a field that should have stayed at its default would also be
    // noticed.
    EXPECT_EQ(got[0], request);
    ProtoSessionControlSignal ack;
    ack.signal = kSessionAcknowledge;
    ack.connection_name = "mirava";
    ack.endpoint_uuid = "endpoint-uuid-1";
    // The acknowledgement carries 0.0.0 here, not the configured 1.1.0 that went out with the
    // request.
    ack.endpoint_abi_version = "0.0.0";
    EXPECT_EQ(got[1], ack);
    for (const RawMessage& h : fake.received_headers()) {
        EXPECT_EQ(h.message_type, kSessionControlSignal);
        // The handshake uses this fixed sender name; once the session has an id, the id takes its
        // place, as the "conn-1" check below shows.
        EXPECT_EQ(h.sender, "ClientSessionRequest");
        EXPECT_EQ(h.message_version_ex, "1.0.0");
        EXPECT_EQ(h.message_version, 0u);
        EXPECT_EQ(h.destination, "");
        EXPECT_EQ(h.sensor, SensorInfo{});
    }

    // The send socket reached the runtime's "out" endpoint, the receive socket its "in" one.
    const Bytes body{1, 2, 3};
    ASSERT_TRUE(c.send(kSubscriptionList, body).ok());
    auto at_runtime = receive_message(fake.from_client(), 5s, Framing::SingleFrame);
    ASSERT_TRUE(at_runtime.ok() && at_runtime->has_value());
    EXPECT_EQ((*at_runtime)->message_type, kSubscriptionList);
    EXPECT_EQ((*at_runtime)->sender, "conn-1");
    EXPECT_EQ((*at_runtime)->body, body);

    RawMessage eye;
    eye.message_type = 9;
    eye.sender = "runtime";
    eye.body = {0x45, 0, 0, 0x80, 0x3F};  // any body: the connection hands it on undecoded
    ASSERT_TRUE(send_message(fake.to_client(), eye, Framing::SingleFrame).ok());
    auto at_client = c.receive(5s);
    ASSERT_TRUE(at_client.ok() && at_client->has_value());
    EXPECT_EQ((*at_client)->message_type, 9);
    EXPECT_EQ((*at_client)->body, eye.body);
}

TEST(OmniceptHandshake, EmptyConnectionIdSplitFramesAndSwappedEndpoints) {
    // An empty id in the ACCEPT makes the client invent its own. The runtime and the client must
    // agree on the split framing, so it is set on both sides.
    FakeRuntime fake(accepting_script(""), ZMQ_ROUTER, Framing::SplitFrames);
    ProtocolConfig s = connection_settings_for(fake);
    s.split_frames = true;
    s.swap_data_endpoints = true;
    auto connection = connect_session(s, "viewer");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
    const std::string id = (*connection)->connection_id();
    // "viewer_" has 7 characters and a UUID in text form has 36.
    ASSERT_EQ(id.size(), 7u + 36u);
    EXPECT_EQ(id.substr(0, 7), "viewer_");
    EXPECT_TRUE(std::regex_match(id.substr(7), kUuid)) << id;
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].connection_id, "");  // the acknowledgement never carries the made-up id

    // Swapped: the client now sends to the runtime's "in" socket.
    ASSERT_TRUE((*connection)->send(kSubscriptionList, Bytes{9}).ok());
    auto at_runtime = receive_message(fake.to_client(), 5s, Framing::SplitFrames);
    ASSERT_TRUE(at_runtime.ok() && at_runtime->has_value());
    // Later messages do carry the made-up id, as their sender.
    EXPECT_EQ((*at_runtime)->sender, id);
}

TEST(OmniceptHandshake, ProbeAdaptsTheHandshakeSocket) {
    struct Row {
        int runtime;
        int configured;
        int want;
    };
    // Each row gives the runtime's socket type, the configured one and the one that must result.
    // The second row is a pairing that already works and has to stay as it is.
    const Row rows[] = {
        {ZMQ_ROUTER, ZMQ_PAIR, ZMQ_DEALER},
        {ZMQ_ROUTER, ZMQ_DEALER, ZMQ_DEALER},
        {ZMQ_REP, ZMQ_DEALER, ZMQ_REQ},
        {ZMQ_PAIR, ZMQ_REQ, ZMQ_PAIR},
    };
    for (const Row& r : rows) {
        FakeRuntime fake(accepting_script(), r.runtime);
        ProtocolConfig s = connection_settings_for(fake);
        s.handshake_socket = r.configured;
        // probe_first is true by default, so the runtime's socket type is learned before the
        // handshake socket is made.
        auto connection = connect_session(s, "mirava");
        ASSERT_TRUE(connection.ok()) << socket_type_name(r.runtime) << ": " << connection.error().diagnostic();
        // settings() reports the adapted type and not the configured one, so the caller's own
        // configuration no longer describes the connection.
        EXPECT_EQ((*connection)->settings().handshake_socket, r.want) << socket_type_name(r.runtime);
    }
}

TEST(OmniceptHandshake, LaterAcceptWins) {
    // A DEALER takes several answers to one request.
    FakeRuntime fake([](const ProtoSessionControlSignal& got, FakeRuntime& f) -> std::vector<RawMessage> {
        if (got.signal == kSessionRequest)
            return {session_signal_message(f.accept("first")), session_signal_message(f.accept("second"))};
        // The runtime holds FINALIZE back until its third message, the second acknowledgement, so
        // the client must have handled both ACCEPTs before the handshake can end.
        if (got.signal == kSessionAcknowledge && f.received().size() == 3) return {signal_message(kSessionFinalize)};
        return {};
    });
    ProtocolConfig s = connection_settings_for(fake);
    // Without the probe the configured DEALER is used as it stands. A REQ socket would accept a
    // single reply to its request.
    s.probe_first = false;
    s.handshake_socket = ZMQ_DEALER;
    auto connection = connect_session(s, "mirava");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
    EXPECT_EQ((*connection)->connection_id(), "second");
    EXPECT_EQ(fake.received().size(), 3u);  // the request and two acknowledgements
}

// Each row scripts one way for the runtime to misbehave and gives the exact error expected. The
// rows go through real sockets, so they also check that connect_session passes a step's error on
// unchanged.
TEST(OmniceptHandshake, FailureTable) {
    const uint16_t closed = closed_tcp_port();
    struct Row {
        const char* what;
        FakeRuntime::Script script;
        std::chrono::milliseconds timeout;
        ClientErrorKind kind;
        std::string text;  // "{port}" stands for the fake's port
    };
    // Wraps a reply so that it answers the request and nothing else; an acknowledgement then meets
    // silence. The reply is captured by value because the script outlives this call.
    auto answer = [](std::function<std::vector<RawMessage>(FakeRuntime&)> reply) {
        return [reply](const ProtoSessionControlSignal& got, FakeRuntime& f) -> std::vector<RawMessage> {
            if (got.signal == kSessionRequest) return reply(f);
            return {};
        };
    };
    // Starts from a complete, valid ACCEPT and changes one thing, so the change is the sole cause
    // of the error.
    auto accept_with = [&](std::function<void(ProtoSessionControlSignal&)> change) {
        return answer([change](FakeRuntime& f) {
            ProtoSessionControlSignal a = f.accept();
            change(a);
            return std::vector<RawMessage>{session_signal_message(a)};
        });
    };
    RawMessage eye = signal_message(0);
    eye.message_type = 9;
    RawMessage garbage = signal_message(0);
    // A lone 0xFF has its continuation bit set and no byte after it, so even the first key can't
    // be read.
    garbage.body = {0xFF};
    ProtoSessionControlSignal reject;
    reject.signal = kSessionReject;
    reject.reason_for_rejection = "bad ABI";

    // Silence counts as a Transport error before an answer and as a Handshake error after an
    // ACCEPT. These two rows have to run into their time-outs, so those are short; the second is
    // longer to leave room for the ACCEPT and the data connections. The remaining rows should fail
    // long before five seconds.
    const std::vector<Row> rows = {
        {"silence", answer([](FakeRuntime&) { return std::vector<RawMessage>{}; }), 300ms, ClientErrorKind::Transport,
         "no response from the Omnicept runtime at tcp://127.0.0.1:{port} (is it running? if it "
         "is, check the provider's host and port)"},
        {"silence after ACCEPT", accept_with([](ProtoSessionControlSignal&) {}), 2000ms, ClientErrorKind::Handshake,
         "handshake timed out after the runtime responded"},
        {"type 9", answer([eye](FakeRuntime&) { return std::vector<RawMessage>{eye}; }), 5000ms,
         ClientErrorKind::Protocol, "unexpected message type eyeTracking during handshake"},
        {"garbage body", answer([garbage](FakeRuntime&) { return std::vector<RawMessage>{garbage}; }), 5000ms,
         ClientErrorKind::Serialization, "could not parse SessionControlSignal: failed to decode Protobuf message: "},
        {"rejection", answer([reject](FakeRuntime&) { return std::vector<RawMessage>{session_signal_message(reject)}; }),
         5000ms, ClientErrorKind::Handshake,
         "runtime rejected the connection: bad ABI. mirava offers ABI version \"1.1.0\" and has no setting for "
         "it: use an HP Omnicept runtime that accepts it"},
        {"FINALIZE first", answer([](FakeRuntime&) { return std::vector<RawMessage>{signal_message(50)}; }), 5000ms,
         ClientErrorKind::Protocol, "FINALIZE received before ACCEPT"},
        {"signal 10", answer([](FakeRuntime&) { return std::vector<RawMessage>{signal_message(10)}; }), 5000ms,
         ClientErrorKind::Protocol, "unexpected session signal 10 during handshake"},
        {"signal 77", answer([](FakeRuntime&) { return std::vector<RawMessage>{signal_message(77)}; }), 5000ms,
         ClientErrorKind::Protocol, "unexpected session signal 0 during handshake"},
        {"no out endpoint", accept_with([](ProtoSessionControlSignal& a) { a.endpoint_out_uri.clear(); }), 5000ms,
         ClientErrorKind::Protocol, "ACCEPT did not include data endpoints"},
        {"ipc endpoint", accept_with([](ProtoSessionControlSignal& a) { a.endpoint_in_uri = "ipc:///tmp/omnicept"; }),
         5000ms, ClientErrorKind::Protocol, "ACCEPT named a data endpoint that isn't tcp://: ipc:///tmp/omnicept"},
        {"dead data endpoint",
         accept_with([closed](ProtoSessionControlSignal& a) {
             // The URI is well formed and local, so it passes the target checks and fails when the
             // client tries to connect.
             a.endpoint_in_uri = "tcp://127.0.0.1:" + std::to_string(closed);
         }),
         5000ms, ClientErrorKind::Transport,
         "could not connect to the runtime's data endpoint tcp://127.0.0.1:" + std::to_string(closed)},
    };
    for (const Row& r : rows) {
        // A new runtime for each row keeps messages from one case out of the next, and gives each
        // its own port.
        FakeRuntime fake(r.script);
        auto got = connect_session(connection_settings_for(fake, r.timeout), "mirava");
        ASSERT_FALSE(got.ok()) << r.what;
        std::string want = r.text;
        // The port is known once the fake is running, so it is filled in here; 6 is the length of
        // "{port}".
        if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(fake.port));
        EXPECT_EQ(got.error().kind, r.kind) << r.what << ": " << got.error().diagnostic();
        // A text ending in ": " is followed by a decoder's own words.
        if (want.ends_with(": "))
            EXPECT_THAT(got.error().message, StartsWith(want)) << r.what;
        else
            EXPECT_EQ(got.error().message, want) << r.what;
    }
}

TEST(OmniceptHandshake, FailsBeforeTheRuntimeIsReached) {
    // The default configuration is enough, because the name is checked before anything is
    // contacted.
    auto empty = connect_session(ProtocolConfig{}, "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), (ClientError{ClientErrorKind::InvalidArgument, "clientName must not be empty"}));

    ProtocolConfig s;
    s.host = "127.0.0.1";
    // Nothing listens on this port, so the probe reports the failure before a handshake socket
    // exists.
    s.port = closed_tcp_port();
    auto nothing = connect_session(s, "mirava");
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), (ClientError{ClientErrorKind::Transport,
                                            fmt::format("Nothing accepts connections at tcp://127.0.0.1:{}.", s.port)}));

    // With the probe off, the code gets as far as creating the socket, where ZeroMQ refuses the
    // unknown type 99.
    s.probe_first = false;
    s.handshake_socket = 99;
    auto bad_type = connect_session(s, "mirava");
    ASSERT_FALSE(bad_type.ok());
    EXPECT_EQ(bad_type.error().kind, ClientErrorKind::Transport);
    EXPECT_THAT(bad_type.error().message, StartsWith("cannot create handshake socket: "));

    // The socket type is valid again, so creation succeeds and the error comes from connecting to
    // a host that can't be an address.
    s.handshake_socket = ZMQ_REQ;
    s.host = "not a host";
    auto bad_host = connect_session(s, "mirava");
    ASSERT_FALSE(bad_host.ok());
    EXPECT_EQ(bad_host.error().kind, ClientErrorKind::Transport);
    EXPECT_THAT(bad_host.error().message, StartsWith(fmt::format("cannot connect to tcp://not a host:{}: ", s.port)));
}

TEST(OmniceptHandshake, LogsTheDiscoveryAtDebugLevel) {
    // Has to exist before the connection is made, or the line would be missed. The filter lets
    // debug lines through from the connection code and keeps the rest at warnings.
    mirava_testing::LogCapture log("warn,omnicept::connection=debug");
    FakeRuntime fake(accepting_script());
    auto connection = connect_session(connection_settings_for(fake), "mirava");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
    // The line names the peer's socket type, which the probe found out and the configuration does
    // not contain.
    EXPECT_THAT(log.text(), HasSubstr(fmt::format(
                                "discovery: Found the Omnicept runtime at tcp://127.0.0.1:{} (ZeroMQ ROUTER socket).",
                                fake.port)));
}

TEST(OmniceptHandshake, StopTokenEndsTheWait) {
    // A runtime that records messages but never answers keeps the handshake waiting.
    FakeRuntime fake([](const ProtoSessionControlSignal&, FakeRuntime&) { return std::vector<RawMessage>{}; });
    mv_base::CancelToken stop;
    std::thread canceller([&] {
        // Cancel once the request has reached the runtime, so the handshake is waiting.
        mirava_testing::eventually([&] { return !fake.received().empty(); });
        stop.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = connect_session(connection_settings_for(fake, 60000ms), "mirava", &stop);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // joinable std::thread would end the program.
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (ClientError{ClientErrorKind::Transport, "cancelled"}));
    // The handshake's own time-out is 60 seconds, so finishing within 30 means that the token
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(OmniceptHandshake, AFailingRandomSourceIsAnErrorAndLeavesNothingOpen) {
    // Stays in force until it is set back to 0 below, covering both the direct call and the one
    // inside connect_session.
    g_getrandom_error = EIO;
    const auto uuid = new_uuid_v4();
    ASSERT_FALSE(uuid.ok());
    EXPECT_EQ(uuid.error().kind, ClientErrorKind::Transport);
    // rfind with position 0 can match just at the start, so this is a prefix test; the system's
    // error text follows.
    EXPECT_EQ(uuid.error().message.rfind("could not retrieve random bytes for uuid: ", 0), 0u) << uuid.error().message;
    {
        // An ACCEPT without a connection id needs a UUID: the failure leaves
        // connect_session with every socket and the context closed (a socket
        // left open would hang the context's end for ever).
        FakeRuntime fake(accepting_script(""));
        const auto failed = connect_session(connection_settings_for(fake), "mirava");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message.rfind("could not retrieve random bytes for uuid: ", 0), 0u)
            << failed.error().message;
    }
    g_getrandom_error = 0;
    // The same empty id now succeeds, which shows that the earlier failure came from the random
    // source and left no lasting damage.
    FakeRuntime fake(accepting_script(""));
    auto connection = connect_session(connection_settings_for(fake), "mirava");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
}

// ---- the connection object ----

TEST(OmniceptConnection, SocketsRefuseMessagesOverSixteenMebibytes) {
    ZmqContext context = make_zmq_context();
    ZmqSocket ours = ZmqSocket::create(context, ZMQ_PAIR);
    ASSERT_TRUE(ours);
    int64_t max_size = 0;
    // Starts at a value other than the expected 0, so a call that wrote nothing would be noticed.
    int linger = -1;
    // zmq_getsockopt takes the buffer's size here and writes back the size it used, so it is set
    // again before the next option, which is an int and not an int64_t.
    size_t size = sizeof max_size;
    ASSERT_EQ(zmq_getsockopt(ours.get(), ZMQ_MAXMSGSIZE, &max_size, &size), 0);
    EXPECT_EQ(max_size, 16 * 1024 * 1024);
    size = sizeof linger;
    ASSERT_EQ(zmq_getsockopt(ours.get(), ZMQ_LINGER, &linger, &size), 0);
    // With a linger of 0, closing a socket discards unsent messages, so ending the context does
    // not wait for a peer that is gone.
    EXPECT_EQ(linger, 0);

    // A peer without the bound sends one message a byte too large: it never
    // arrives (ZeroMQ drops the connection instead of allocating for it).
    void* peer_context = zmq_ctx_new();
    void* peer = zmq_socket(peer_context, ZMQ_PAIR);
    const int zero = 0;
    // The peer needs this too: the refused message may still be queued when its context is ended
    // below.
    zmq_setsockopt(peer, ZMQ_LINGER, &zero, sizeof zero);
    const std::string endpoint = bound_endpoint(peer, "tcp://127.0.0.1:*");
    ASSERT_TRUE(connect_data_socket(context, ours.get(), endpoint));
    // 16 * 1024 * 1024 + 1 is 16777217, one byte over the limit checked above.
    std::vector<uint8_t> big(16 * 1024 * 1024 + 1, 0x41);
    // zmq_send returns once the message is queued, so its success says nothing about delivery.
    ASSERT_EQ(zmq_send(peer, big.data(), big.size(), 0), static_cast<int>(big.size()));
    auto got = receive_message(ours.get(), 500ms, Framing::SingleFrame);
    // A wait that ends without a message is a success with no value, not an error.
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_FALSE(got->has_value());
    zmq_close(peer);
    zmq_ctx_term(peer_context);
}

TEST(OmniceptConnection, ClosedSocketsRefuseOrReturnNothing) {
    FakeRuntime fake(accepting_script());
    auto connection = connect_session(connection_settings_for(fake), "mirava");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
    RuntimeConnection& c = **connection;

    c.close_send();
    // The second call must do nothing, since more than one owner may close the same side.
    c.close_send();
    auto sent = c.send(kSubscriptionList, Bytes{});
    ASSERT_FALSE(sent.ok());
    // Sending on a closed side is an error, whereas receiving on one, further down, is a success
    // without a message.
    EXPECT_EQ(sent.error(), (ClientError{ClientErrorKind::Connection, "connection is closed"}));

    // Still open: the receive side works after the send side closed.
    RawMessage m;
    m.message_type = 9;
    ASSERT_TRUE(send_message(fake.to_client(), m, Framing::SingleFrame).ok());
    auto got = c.receive(5s);
    ASSERT_TRUE(got.ok() && got->has_value());

    c.close_receive();
    c.close_receive();
    const auto start = std::chrono::steady_clock::now();
    // The wait is set to 60 seconds so that returning within 30 can't be explained by a time-out.
    got = c.receive(60s);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // at once, not after the time-out
}

TEST(OmniceptConnection, SendDoesNotWaitForAPollingReceive) {
    FakeRuntime fake(accepting_script());
    auto connection = connect_session(connection_settings_for(fake), "mirava");
    ASSERT_TRUE(connection.ok()) << connection.error().diagnostic();
    // A shared handle keeps the connection alive for both threads.
    std::shared_ptr<RuntimeConnection> c = *connection;

    std::atomic<int> received{0};
    std::thread receiver([&] {
        // Gives the receiver an end even if messages go missing; otherwise the join below could
        // hang.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (received < 10 && std::chrono::steady_clock::now() < give_up) {
            auto got = c->receive(20ms);
            // Leaving early keeps the count under ten, and the final comparison then reports it.
            if (!got.ok()) return;
            if (got->has_value()) ++received;
        }
    });
    // Sends go out while the receiver polls with its lock held.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->send(kSubscriptionList, Bytes{static_cast<uint8_t>(i)}).ok());
    // Each round takes one message from the client and sends one back. The bodies must come out as
    // 0 to 9 in the order they were sent, and the ten replies bring the receiver to its count.
    for (int i = 0; i < 10; ++i) {
        auto at_runtime = receive_message(fake.from_client(), 5s, Framing::SingleFrame);
        ASSERT_TRUE(at_runtime.ok() && at_runtime->has_value());
        EXPECT_EQ((*at_runtime)->body, Bytes{static_cast<uint8_t>(i)});
        RawMessage back;
        back.message_type = 9;
        ASSERT_TRUE(send_message(fake.to_client(), back, Framing::SingleFrame).ok());
    }
    // The receiver has to be finished before its count is compared and its socket closed.
    receiver.join();
    EXPECT_EQ(received, 10);
    // Closes the receive side on a thread that has not used it, while the send side is closed on
    // the test's own thread, so each half can be closed by whichever thread is done with it.
    std::thread closer([&] { c->close_receive(); });
    closer.join();
    c->close_send();
}

}  // namespace
}  // namespace omnicept
