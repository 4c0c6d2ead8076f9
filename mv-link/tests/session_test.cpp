// The control session: its transition table, the hello checks, the proof,
// the stream requests it offers, its timers and the owner's operations.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_link/session.hpp"

namespace mv_link {
namespace {

using namespace std::chrono_literals;
using S = SessionState;

// Sessions in these tests are started at this instant, and later clock readings are written as
// offsets from it. A limit such as 3 s or 120 s can then be read straight from the test, and no
// test waits for real time to pass.
const SessionTime kT0 = SessionTime{} + 1000s;
// The id the session under test presents as its own. A headset counts as paired only if its
// paired_to equals this text exactly, so the lower-case letters matter: one hello case sends the
// same id in capitals and must be asked for a code.
const std::string kPcId = "00112233aabbccdd";
// The stored token has 32 different bytes, 0x00 to 0x1f, so a swapped or shortened key would
// change the proof. The expected digest in the proof test was computed from these bytes; changing
// them means computing it again.
const Bytes32 kToken = [] {
    Bytes32 t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i);
    return t;
}();
// The headset's half of the proof input, bytes 0xa0 to 0xaf. It differs from the PC's nonce of
// repeated 0x11, so hashing the two nonces in the wrong order gives another digest.
const Bytes16 kNonceHs = [] {
    Bytes16 n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(0xa0 + i);
    return n;
}();

// The nonce every test session draws.
mv_base::Result<void> fill_0x11(std::span<uint8_t> out) {
    // A fixed fill in place of random bytes makes the PC nonce known in advance, which is what
    // allows the expected hello JSON and the expected proof to be written as literals.
    std::fill(out.begin(), out.end(), uint8_t{0x11});
    return mv_base::ok();
}

Capability capability(std::string name) {
    Capability c;
    c.name = std::move(name);
    return c;
}

// With no arguments this is an acceptable hello from a headset that claims no pairing; passing
// kPcId makes it the paired one. The capabilities list face before eyes and leave out face_params,
// so the expected configure message shows both that request order wins over capability order and
// that a stream not offered is left out.
HeadsetHello hello(std::optional<std::string> paired_to = std::nullopt, std::string sid = "hs-1") {
    HeadsetHello h;
    h.proto = "mv-link";
    h.v = 1;
    h.name = "Frame";
    h.version = "1.0";
    h.sid = std::move(sid);
    h.nonce_hs = kNonceHs;
    h.paired_to = std::move(paired_to);
    h.capabilities = {capability("face"), capability("eyes")};
    return h;
}

// The channels run 2, 1, 3, so sorting by channel would show in the output. Only face sets the
// optional members; the empty strings and zeros of the other two are left out of the JSON, as the
// expected configure texts show.
std::vector<StreamRequest> requests() {
    return {StreamRequest{"eyes", 2, "", 0, "", 0}, StreamRequest{"face", 1, "jpeg", 80, "stereo", 60},
            StreamRequest{"face_params", 3, "", 0, "", 0}};
}

// Creates the session without starting it, so a test can still choose when to call start. The
// default pairing has the sid that hello() uses, hence whether the session authenticates or asks
// for a code depends on paired_to alone.
LinkSession make(std::vector<PairedHeadset> pairings = {{"hs-1", "Frame", kToken}},
                 std::vector<StreamRequest> requested = requests()) {
    return LinkSession::create("Desk PC", kPcId, std::move(pairings), std::move(requested), fill_0x11);
}

// Turns an event into one line of text, so a test can compare a whole sequence, order included,
// with a vector of strings. The visitor has no catch-all overload, so an event type added to the
// variant does not compile until it is given a text here.
std::string describe(const SessionEvent& event) {
    struct Describe {
        std::string operator()(const session_event::Busy&) const { return "Busy"; }
        std::string operator()(const session_event::NeedPairingCode&) const { return "NeedPairingCode"; }
        std::string operator()(const session_event::Paired& e) const {
            // Eight hex digits are the first four token bytes, enough to tell the test tokens
            // apart: Bytes32{0xee} prints as ee000000.
            return fmt::format("Paired {} {} {}", e.headset.sid, e.headset.name, hex_lower(e.headset.token).substr(0, 8));
        }
        std::string operator()(const session_event::PairingFailed& e) const { return "PairingFailed " + e.reason; }
        std::string operator()(const session_event::AuthFailed& e) const { return "AuthFailed " + e.reason; }
        std::string operator()(const session_event::Authenticated& e) const {
            return fmt::format("Authenticated {}", e.session_id);
        }
        std::string operator()(const session_event::StreamsConfigured& e) const {
            std::string out = fmt::format("StreamsConfigured {}", e.session_id);
            // A refused stream is marked with an exclamation mark, so accepted eyes and refused
            // face print as "eyes face!".
            for (const auto& s : e.streams) out += " " + s.name + (s.refused() ? "!" : "");
            return out;
        }
        std::string operator()(const session_event::Status& e) const {
            return fmt::format("Status {}", e.members.size());
        }
        std::string operator()(const session_event::Log& e) const { return "Log " + e.level + " " + e.msg; }
        std::string operator()(const session_event::Closed& e) const { return "Closed " + e.reason; }
        std::string operator()(const session_event::TimedOut&) const { return "TimedOut"; }
        std::string operator()(const session_event::Send& e) const {
            // The nonce and the proof are checked on their own.
            if (std::holds_alternative<to_headset::Hello>(e.message)) return "Send hello";
            if (std::holds_alternative<to_headset::Auth>(e.message)) return "Send auth";
            return "Send " + to_headset_json(e.message);
        }
        std::string operator()(const session_event::HeadsetInfo& e) const { return "HeadsetInfo " + e.hello.sid; }
        std::string operator()(const session_event::Finished&) const { return "Finished"; }
    };
    return std::visit(Describe{}, event);
}

// Empties the session's queue as it reads. A second call therefore shows only what was queued
// since the first, which the tests use to check that a step adds nothing.
std::vector<std::string> take(LinkSession& s) {
    std::vector<std::string> out;
    for (const auto& e : s.take_events()) out.push_back(describe(e));
    return out;
}

// Finds the first auth message among events already taken. If there is none, the failure is
// recorded but the test goes on with an all-zero proof, so a comparison by the caller will most
// likely fail as well; look at the first message.
Bytes32 sent_proof(const std::vector<SessionEvent>& events) {
    for (const auto& e : events)
        if (const auto* send = std::get_if<session_event::Send>(&e))
            if (const auto* auth = std::get_if<to_headset::Auth>(&send->message)) return auth->proof;
    ADD_FAILURE() << "no auth sent";
    return {};
}

// A session brought to `state` along the forward path, its events taken.
LinkSession in_state(S state) {
    // Each stage is reached by feeding real messages, not by setting the state, so the hello,
    // nonce and session id are filled in as in use. Everything happens at kT0, which is the time
    // the timer tests count from.
    auto s = make();
    // New must return before start, because start already queues the hello and moves on to
    // HelloSent.
    if (state == S::New) return s;
    EXPECT_TRUE(s.start(kT0).ok());
    // Ended is reached by the owner's bye straight after start. The session has then seen no
    // message, and its last sign of life is still the start time.
    if (state == S::Ended) {
        s.bye(std::nullopt);
    } else if (state == S::AwaitingCode || state == S::CodeSent) {
        // A hello without paired_to leads to the code prompt even though a token for hs-1 is
        // stored. CodeSent needs one step more, the submitted code.
        s.handle(to_pc::Hello{hello()}, kT0);
        if (state == S::CodeSent) s.submit_code("123456");
    } else if (state != S::HelloSent) {
        // The paired hello skips the code and goes directly to AuthSent, the common stem of the
        // three remaining states.
        s.handle(to_pc::Hello{hello(kPcId)}, kT0);
        // This comparison relies on the order of the enumerators: ConfigureSent and Streaming must
        // come after AuthSent. Ended was dealt with above, so it does not get here. The id 7 is
        // the one that StreamsConfigured shows later.
        if (state >= S::ConfigureSent) s.handle(to_pc::AuthOk{7}, kT0);
        if (state == S::Streaming) s.handle(to_pc::Configured{}, kT0);
    }
    // Drops what the path itself queued, such as the hello and auth messages, so that the test
    // sees only the effects of its own steps.
    s.take_events();
    // Reports a path that went astray here, where the cause is, and not as a puzzling mismatch
    // later in the test.
    EXPECT_EQ(s.state(), state);
    return s;
}

// Written out by hand. The table test and the test of the owner's operations loop over this list,
// so a new state is covered only once it is added here.
const std::vector<S> kAllStates = {S::New,      S::HelloSent,     S::AwaitingCode, S::CodeSent,
                                   S::AuthSent, S::ConfigureSent, S::Streaming,    S::Ended};

// The names join this function to kTable, kAnyState and the list in the table test, and must match
// letter for letter. Text not listed here becomes to_pc::Unknown, which is also how "unknown" gets
// its message.
ToPc message_named(const std::string& name) {
    if (name == "hello busy") {
        // The headset is paired in this hello, so without the busy flag it would lead to auth. The
        // Busy result can only come from the flag.
        auto h = hello(kPcId);
        h.busy = true;
        return to_pc::Hello{h};
    }
    if (name == "hello other protocol") {
        auto h = hello(kPcId);
        // Only the version is wrong; the protocol name stays the accepted one.
        h.v = 2;
        return to_pc::Hello{h};
    }
    if (name == "hello paired") return to_pc::Hello{hello(kPcId)};
    if (name == "hello unpaired") return to_pc::Hello{hello()};
    // Only the first byte is given and the other 31 are zero, which the table shows as ee000000.
    if (name == "pair_ok") return to_pc::PairOk{Bytes32{0xee}};
    if (name == "pair_fail") return to_pc::PairFail{"wrong code"};
    if (name == "auth_ok") return to_pc::AuthOk{9};
    if (name == "auth_fail busy") return to_pc::AuthFail{"busy"};
    if (name == "auth_fail other") return to_pc::AuthFail{"unknown pc"};
    if (name == "configured") {
        ConfiguredStream ok, refused;
        ok.name = "eyes";
        refused.name = "face";
        // Apart from the name, the error text is the only difference between the two streams, and
        // it is what makes this one count as refused.
        refused.error = "no device";
        return to_pc::Configured{{ok, refused}};
    }
    if (name == "status") return to_pc::Status{mv_formats::JsonObject{{"tracker", mv_formats::JsonValue("ok"), {}}}};
    if (name == "log") return to_pc::Log{"info", "hi"};
    if (name == "bye busy") return to_pc::Bye{"busy"};
    if (name == "bye reason") return to_pc::Bye{"shutting down"};
    // A bye without a reason; the session then supplies its own text, "headset said bye".
    if (name == "bye") return to_pc::Bye{};
    return to_pc::Unknown{};
}

// One transition: message handled in state from must queue exactly these events, in this order,
// and leave the session in to.
struct Row {
    S from;
    std::string message;
    std::vector<std::string> events;
    S to;
};

// Every accepted (state, message) pair; every other pair is dropped.
const std::vector<Row> kTable = {
    {S::HelloSent, "hello busy", {"HeadsetInfo hs-1", "Busy", "Finished"}, S::Ended},
    {S::HelloSent,
     "hello other protocol",
     {"HeadsetInfo hs-1", R"(Send {"type":"bye","reason":"incompatible protocol"})", "Closed incompatible protocol",
      "Finished"},
     S::Ended},
    {S::HelloSent, "hello paired", {"HeadsetInfo hs-1", "Send auth"}, S::AuthSent},
    {S::HelloSent, "hello unpaired", {"HeadsetInfo hs-1", "NeedPairingCode"}, S::AwaitingCode},
    {S::CodeSent, "pair_ok", {"Paired hs-1 Frame ee000000", "Send auth"}, S::AuthSent},
    {S::AwaitingCode, "pair_fail", {"PairingFailed wrong code"}, S::AwaitingCode},
    {S::CodeSent, "pair_fail", {"PairingFailed wrong code"}, S::AwaitingCode},
    {S::AuthSent,
     "auth_ok",
     {"Authenticated 9", R"(Send {"type":"configure","streams":[{"name":"eyes","channel":2},)"
                         R"({"name":"face","channel":1,"codec":"jpeg","quality":80,"region":"stereo","max_fps":60}]})"},
     S::ConfigureSent},
    {S::AuthSent, "auth_fail busy", {"Busy", "Finished"}, S::Ended},
    {S::AuthSent, "auth_fail other", {"AuthFailed unknown pc", "NeedPairingCode"}, S::AwaitingCode},
    {S::ConfigureSent, "configured", {"StreamsConfigured 7 eyes face!"}, S::Streaming},
};

// Accepted in every state but Ended.
const std::map<std::string, std::pair<std::vector<std::string>, bool>> kAnyState = {
    {"status", {{"Status 1"}, false}},
    {"log", {{"Log info hi"}, false}},
    {"bye busy", {{"Busy", "Finished"}, true}},
    {"bye reason", {{"Closed shutting down", "Finished"}, true}},
    {"bye", {{"Closed headset said bye", "Finished"}, true}},
    {"unknown", {{}, false}},
};

// Runs 16 messages in each of 8 states, a fresh session for each of the 128 pairs. Pairs found in
// neither table are tested too: they must queue nothing and leave the state alone.
TEST(LinkSession, EveryStateAndMessageFollowsTheTransitionTable) {
    std::vector<std::string> names = {"hello busy", "hello other protocol", "hello paired", "hello unpaired",
                                      "pair_ok",    "pair_fail",            "auth_ok",      "auth_fail busy",
                                      "auth_fail other", "configured"};
    for (const auto& [name, _] : kAnyState) names.push_back(name);
    for (const S state : kAllStates) {
        for (const auto& name : names) {
            SCOPED_TRACE(fmt::format("{} in {}", name, session_state_name(state)));
            // The starting expectation is that the message is dropped. It stands unless one of the
            // tables says otherwise, as for pair_ok in HelloSent.
            std::vector<std::string> want;
            S want_state = state;
            const auto row = std::find_if(kTable.begin(), kTable.end(),
                                          [&](const Row& r) { return r.from == state && r.message == name; });
            if (row != kTable.end()) {
                want = row->events;
                want_state = row->to;
            } else if (const auto any = kAnyState.find(name); any != kAnyState.end() && state != S::Ended) {
                want = any->second.first;
                // The flag in the pair tells whether the message ends the session; of the entries
                // there, the three byes do.
                if (any->second.second) want_state = S::Ended;
            }
            auto s = in_state(state);
            // Handled one second after the start, so a refreshed last-message time can be told
            // from the one that start set. Messages that are otherwise dropped refresh it as well;
            // in Ended it stays at kT0.
            s.handle(message_named(name), kT0 + 1s);
            EXPECT_EQ(take(s), want);
            EXPECT_EQ(s.state(), want_state);
            // Every message before the end is a sign of life.
            EXPECT_EQ(s.last_message_at(), state == S::Ended ? std::optional(kT0) : std::optional(kT0 + 1s));
        }
    }
}

TEST(LinkSession, StartDrawsTheNonceAndSendsTheHello) {
    auto s = make();
    ASSERT_TRUE(s.start(kT0).ok());
    EXPECT_EQ(s.state(), S::HelloSent);
    // Sixteen bytes of 0x11 print as 32 times the digit 1.
    EXPECT_EQ(hex_lower(s.nonce_pc()), std::string(32, '1'));
    const auto events = s.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_headset_json(std::get<session_event::Send>(events[0]).message),
              R"({"type":"hello","proto":"mv-link","v":1,"name":"Desk PC","pc_id":"00112233aabbccdd",)"
              R"("nonce_pc":"11111111111111111111111111111111"})");
}

// The random source is the one step of start that is made to fail here. Its error must reach the
// caller with its text intact, and no hello may be queued, since the hello carries the nonce.
TEST(LinkSession, AFailingRandomSourceIsAnErrorAndTheSessionStaysNew) {
    auto s = LinkSession::create("pc", kPcId, {}, {}, [](std::span<uint8_t>) -> mv_base::Result<void> {
        return mv_base::Error::message("OS random number generator unavailable");
    });
    const auto r = s.start(kT0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "OS random number generator unavailable");
    EXPECT_EQ(s.state(), S::New);
    EXPECT_TRUE(s.take_events().empty());
    // This is far beyond both the 3 s and the 120 s limit, so silence here shows that the failed
    // start left no timer running.
    s.poll_timeouts(kT0 + 1000s);
    EXPECT_TRUE(s.take_events().empty());
}

TEST(LinkSession, HelloChecksInTheirOrder) {
    // A row gives the hello's fields and the complete event list. Where two checks could apply,
    // the events tell which came first: the busy row also has a wrong protocol and version, yet
    // yields Busy and no bye.
    struct Case {
        std::string what;
        std::string proto;
        uint32_t v;
        bool busy;
        std::optional<std::string> paired_to;
        std::string sid;
        std::vector<std::string> events;
    };
    const std::string bye = R"(Send {"type":"bye","reason":"incompatible protocol"})";
    // Authentication needs both a paired_to equal to this PC's id and a stored pairing for the
    // sid, each compared with case. If either is missing, the session asks for a code. An empty
    // protocol with version 0 is let through to that same check.
    const std::vector<Case> cases = {
        {"empty protocol, version 0", "", 0, false, std::nullopt, "hs-1", {"HeadsetInfo hs-1", "NeedPairingCode"}},
        {"version 2", "mv-link", 2, false, kPcId, "hs-1",
         {"HeadsetInfo hs-1", bye, "Closed incompatible protocol", "Finished"}},
        {"protocol in capitals", "MV-LINK", 1, false, kPcId, "hs-1",
         {"HeadsetInfo hs-1", bye, "Closed incompatible protocol", "Finished"}},
        {"busy before protocol", "other", 9, true, kPcId, "hs-1", {"HeadsetInfo hs-1", "Busy", "Finished"}},
        {"paired to us, sid unknown", "mv-link", 1, false, kPcId, "hs-2", {"HeadsetInfo hs-2", "NeedPairingCode"}},
        {"known sid, no paired_to", "mv-link", 1, false, std::nullopt, "hs-1", {"HeadsetInfo hs-1", "NeedPairingCode"}},
        {"known sid, paired to another PC", "mv-link", 1, false, "ffffffffffffffff", "hs-1",
         {"HeadsetInfo hs-1", "NeedPairingCode"}},
        {"paired_to differs in case", "mv-link", 1, false, "00112233AABBCCDD", "hs-1",
         {"HeadsetInfo hs-1", "NeedPairingCode"}},
        {"sid differs in case", "mv-link", 1, false, kPcId, "HS-1", {"HeadsetInfo HS-1", "NeedPairingCode"}},
        {"paired", "mv-link", 1, false, kPcId, "hs-1", {"HeadsetInfo hs-1", "Send auth"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = make();
        ASSERT_TRUE(s.start(kT0).ok());
        s.take_events();
        auto h = hello(c.paired_to, c.sid);
        h.proto = c.proto;
        h.v = c.v;
        h.busy = c.busy;
        s.handle(to_pc::Hello{h}, kT0);
        EXPECT_EQ(take(s), c.events);
        // Only a hello that passed the busy and protocol checks is kept.
        EXPECT_EQ(s.hello().has_value(), s.state() != S::Ended);
    }
}

TEST(LinkSession, TheProofIsHmacSha256OfTheNoncesKeyedWithTheToken) {
    // RFC 4231, test case 2.
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    // Checks the HMAC function by itself against a published vector first, so a later mismatch
    // points to the proof's key or input and not to the hash.
    EXPECT_EQ(hex_lower(hmac_sha256(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                                    std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // hmac.new(bytes(range(32)), bytes(0xa0..0xaf) + b'\x11' * 16, 'sha256') in Python.
    const std::string python = "d5d6fc68a9e558bccad7db2c0985eaecab4aa216e3f8792508e97ffc2d1b7f3b";
    // Rebuilds the nonce that fill_0x11 gives a session. The one Python digest can then check both
    // the direct call here and the auth message that a real session sends below.
    Bytes16 nonce_pc;
    nonce_pc.fill(0x11);
    EXPECT_EQ(hex_lower(link_session_proof(kToken, kNonceHs, nonce_pc)), python);

    // A stored pairing: the first entry of the headset's sid keys the proof.
    auto s = make({{"hs-0", "", Bytes32{1}}, {"hs-1", "Frame", kToken}, {"hs-1", "Frame", Bytes32{2}}});
    ASSERT_TRUE(s.start(kT0).ok());
    s.handle(to_pc::Hello{hello(kPcId)}, kT0);
    // The hs-0 entry in front shows that the sid is looked up, and the second hs-1 entry with
    // another token shows that the first match is used. Either mistake would change the digest.
    EXPECT_EQ(hex_lower(sent_proof(s.take_events())), python);
}

// The session holds kToken for hs-1 too, but the headset did not say it was paired. After pair_ok
// the proof must be keyed with the token just received, not with the stored one.
TEST(LinkSession, PairingAuthenticatesWithTheNewToken) {
    auto s = in_state(S::CodeSent);
    Bytes32 fresh{};
    fresh.fill(0x5a);
    s.handle(to_pc::PairOk{fresh}, kT0);
    const auto events = s.take_events();
    // The Paired event comes before the auth message. Its sid and name are those of the hello
    // handled earlier, since pair_ok brings only the token.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<session_event::Paired>(events[0]).headset, (PairedHeadset{"hs-1", "Frame", fresh}));
    EXPECT_EQ(sent_proof(events), link_session_proof(fresh, kNonceHs, s.nonce_pc()));
    EXPECT_EQ(s.state(), S::AuthSent);
}

TEST(LinkSession, OfferedRequestsKeepRequestOrderAndAreSentEvenWhenEmpty) {
    struct Case {
        std::string what;
        std::vector<Capability> capabilities;
        std::string sent;
    };
    // Neither "Face" nor "eyes " with its trailing blank matches a request, which leaves
    // face_params. With no match at all the configure message is still sent, with an empty list,
    // and the session moves on as usual.
    const std::vector<Case> cases = {
        {"names match exactly", {capability("Face"), capability("eyes "), capability("face_params")},
         R"({"type":"configure","streams":[{"name":"face_params","channel":3}]})"},
        {"no capabilities", {}, R"({"type":"configure","streams":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = make();
        ASSERT_TRUE(s.start(kT0).ok());
        auto h = hello(kPcId);
        h.capabilities = c.capabilities;
        s.handle(to_pc::Hello{h}, kT0);
        s.take_events();
        s.handle(to_pc::AuthOk{3}, kT0);
        EXPECT_EQ(take(s), (std::vector<std::string>{"Authenticated 3", "Send " + c.sent}));
        EXPECT_EQ(s.session_id(), 3u);
    }
}

// The limit is exclusive: exactly 3 s of silence is still allowed and one nanosecond more ends the
// session. Each step below moves the last sign of life and then polls exactly at the new limit.
TEST(LinkSession, IdleTimerFiresOnlyStrictlyPastThreeSecondsOfSilence) {
    auto s = in_state(S::Streaming);
    // The session was last heard at kT0, but no poll takes place between then and the message at
    // 50 s, so the long gap has no effect. Time is judged only when poll_timeouts is called.
    const SessionTime last = kT0 + 50s;
    s.handle(to_pc::Unknown{}, last);
    s.poll_timeouts(last + 3s);
    EXPECT_TRUE(take(s).empty());
    // Status and the owner's datagrams count as signs of life too.
    s.handle(to_pc::Status{}, last + 3s);
    s.take_events();
    s.poll_timeouts(last + 6s);
    EXPECT_TRUE(take(s).empty());
    // The owner reports traffic that does not pass through handle. The limit now runs from last +
    // 6s.
    s.set_last_message_at(last + 6s);
    s.poll_timeouts(last + 9s);
    EXPECT_TRUE(take(s).empty());
    // A clock reading before the last message counts as no time.
    s.poll_timeouts(last);
    EXPECT_TRUE(take(s).empty());
    // The last sign of life was at last + 6s, so this is 3 s and 1 ns of silence.
    s.poll_timeouts(last + 9s + 1ns);
    EXPECT_EQ(take(s), (std::vector<std::string>{R"(Send {"type":"bye","reason":"timeout"})", "Finished", "TimedOut"}));
    EXPECT_EQ(s.state(), S::Ended);
    // Ending is reported once; later polls of the ended session add nothing.
    s.poll_timeouts(last + 100s);
    EXPECT_TRUE(take(s).empty());
}

TEST(LinkSession, HandshakeTimerCountsFromStartInEveryHandshakeState) {
    // The states between start and Streaming. New has no start time to count from, and Streaming
    // is past the handshake.
    for (const S state : {S::HelloSent, S::AwaitingCode, S::CodeSent, S::AuthSent, S::ConfigureSent}) {
        SCOPED_TRACE(session_state_name(state));
        auto s = in_state(state);
        // Messages do not move the handshake's start.
        s.handle(to_pc::Unknown{}, kT0 + 119s);
        s.poll_timeouts(kT0 + 120s);
        EXPECT_TRUE(take(s).empty());
        // Only one second has passed since the message at 119 s, so the idle limit cannot be what
        // ends the session. The events confirm it: this path queues Closed and sends no bye, while
        // the idle path sends a bye and queues TimedOut.
        s.poll_timeouts(kT0 + 120s + 1ns);
        EXPECT_EQ(take(s), (std::vector<std::string>{"Closed handshake timeout", "Finished"}));
        EXPECT_EQ(s.state(), S::Ended);
    }
    // A new session never times out, whatever the clock says.
    auto fresh = make();
    fresh.poll_timeouts(kT0 + 1000000s);
    EXPECT_TRUE(take(fresh).empty());
}

TEST(LinkSession, APeerThatSaysNothingIsLetGoAtTheIdleLimitWhileThePcWaitsForIt) {
    const std::vector<std::string> timed_out = {R"(Send {"type":"bye","reason":"timeout"})", "Finished", "TimedOut"};
    // A session is polled at quiet_from, exactly 3 s later and 1 ns after that. Only the last poll
    // may end it, and only where lets_go is set.
    const struct {
        S state;
        SessionTime quiet_from;  // when the silence starts to count
        bool lets_go;
    } rows[] = {
        // The PC waits for the headset's answer: three silent seconds end it.
        {S::HelloSent, kT0, true},
        {S::AuthSent, kT0, true},
        {S::ConfigureSent, kT0, true},
        {S::Streaming, kT0, true},
        // The code went out at some later poll, after the user took their time.
        {S::CodeSent, kT0 + 60s, true},
        // The user reads the code: only the handshake limit applies.
        {S::AwaitingCode, kT0 + 60s, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(session_state_name(r.state));
        auto s = in_state(r.state);
        // For CodeSent this poll starts the count: submit_code takes no time, so the 60 s since
        // the last message must not be held against the headset. In the other waiting states the
        // silence already runs from kT0.
        s.poll_timeouts(r.quiet_from);
        EXPECT_TRUE(take(s).empty());
        s.poll_timeouts(r.quiet_from + 3s);
        EXPECT_TRUE(take(s).empty());
        s.poll_timeouts(r.quiet_from + 3s + 1ns);
        EXPECT_EQ(take(s), r.lets_go ? timed_out : std::vector<std::string>{});
        EXPECT_EQ(s.state(), r.lets_go ? S::Ended : r.state);
    }
    // Waiting for the code does not count against the headset once it is sent.
    auto s = in_state(S::AwaitingCode);
    // A poll after 100 s of silence ends nothing while the user is still reading the code. All
    // instants in this part stay below 120 s, which keeps the handshake limit out of it.
    s.poll_timeouts(kT0 + 100s);
    s.submit_code("123456");
    s.take_events();
    // The first poll after the code was sent fixes the start of the silence at 101 s, so the next
    // one, at 104 s, is exactly at the limit and still allowed.
    s.poll_timeouts(kT0 + 101s);
    s.poll_timeouts(kT0 + 104s);
    EXPECT_TRUE(take(s).empty());
    // The answer moves the session to AuthSent and restarts the count at 104 s; the headset is
    // then let go just past 107 s.
    s.handle(to_pc::PairOk{Bytes32{0xee}}, kT0 + 104s);
    s.take_events();
    s.poll_timeouts(kT0 + 107s + 1ns);
    EXPECT_EQ(take(s), timed_out);
}

TEST(LinkSession, ReconfiguringAnOldSessionRunsIntoTheHandshakeLimit) {
    auto s = in_state(S::Streaming);
    // Keeps the idle timer quiet at 201 s. The poll that follows shows that a streaming session
    // may be older than the 120 s handshake limit.
    s.set_last_message_at(kT0 + 200s);
    s.poll_timeouts(kT0 + 201s);
    EXPECT_TRUE(take(s).empty());
    s.configure({StreamRequest{"eyes", 2, "", 0, "", 0}, StreamRequest{"unknown", 9, "", 0, "", 0}});
    // Sent as given, without checking the capabilities.
    EXPECT_EQ(take(s), (std::vector<std::string>{
                           R"(Send {"type":"configure","streams":[{"name":"eyes","channel":2},{"name":"unknown","channel":9}]})"}));
    EXPECT_EQ(s.state(), S::ConfigureSent);
    // The same clock reading as the poll before, which queued nothing. Only the state has changed:
    // ConfigureSent is subject to the handshake limit again, and that is still counted from kT0,
    // 201 s ago.
    s.poll_timeouts(kT0 + 201s);
    EXPECT_EQ(take(s), (std::vector<std::string>{"Closed handshake timeout", "Finished"}));
}

TEST(LinkSession, OwnerOperationsOutsideTheirStatesQueueNothing) {
    for (const S state : kAllStates) {
        SCOPED_TRACE(session_state_name(state));
        auto s = in_state(state);
        s.submit_code("123456");
        if (state == S::AwaitingCode) {
            EXPECT_EQ(take(s), (std::vector<std::string>{R"(Send {"type":"pair","code":"123456"})"}));
            EXPECT_EQ(s.state(), S::CodeSent);
        } else {
            EXPECT_TRUE(take(s).empty());
            EXPECT_EQ(s.state(), state);
        }
        // A second session is needed because submit_code has moved the first one on if it was in
        // AwaitingCode.
        auto t = in_state(state);
        t.configure({});
        const bool configurable = state == S::ConfigureSent || state == S::Streaming;
        // An empty request list still sends one message. From Streaming the session goes back to
        // ConfigureSent to wait for a new answer; from ConfigureSent it stays there.
        EXPECT_EQ(take(t).size(), configurable ? 1u : 0u);
        EXPECT_EQ(t.state(), configurable ? S::ConfigureSent : state);
    }
}

TEST(LinkSession, ByeAndClosedEndTheSessionOnce) {
    auto s = in_state(S::Streaming);
    // Queued ahead of the bye and must stay ahead of it, because events are handed over in the
    // order they were queued.
    s.push_send(to_headset::Stats{});
    s.bye("stopping");
    EXPECT_EQ(take(s), (std::vector<std::string>{
                           R"(Send {"type":"stats","frames_ok":0,"frames_dropped":0,"loss_permille":0,"rtt_ms":0})",
                           R"(Send {"type":"bye","reason":"stopping"})", "Finished"}));
    // The session has already ended, so neither a second bye nor the loss of the connection is
    // reported.
    s.bye(std::nullopt);
    s.closed();
    EXPECT_TRUE(take(s).empty());

    auto t = in_state(S::AwaitingCode);
    // With the connection gone there is nobody to send a bye to, so Closed is the only event and
    // no Finished follows.
    t.closed();
    EXPECT_EQ(take(t), (std::vector<std::string>{"Closed connection closed"}));
    EXPECT_EQ(t.state(), S::Ended);
    // Nothing after the end: no bye, no timer, no message, no owner send.
    t.bye(std::nullopt);
    t.poll_timeouts(kT0 + 1000s);
    t.handle(to_pc::Log{"info", "late"}, kT0);
    t.push_send(to_headset::Stats{});
    t.submit_code("1");
    EXPECT_TRUE(take(t).empty());

    auto u = in_state(S::HelloSent);
    // Without a reason the member is left out of the JSON altogether, not sent as null or as empty
    // text.
    u.bye(std::nullopt);
    EXPECT_EQ(take(u), (std::vector<std::string>{R"(Send {"type":"bye"})", "Finished"}));
}

}  // namespace
}  // namespace mv_link
