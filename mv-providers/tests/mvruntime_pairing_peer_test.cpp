// test-labels: peer
// Pairing and authentication over real TCP against the fake headset: a small
// loop stands in for the session driver, feeding the control session and
// keeping the pairing store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mv_base/log.hpp"
#include "mv_link/control.hpp"
#include "mv_link/session.hpp"
#include "mv_providers/mvruntime/store.hpp"

namespace mv_providers::mvruntime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirava_testing::Child;
using mirava_testing::LogCapture;
using mirava_testing::read_file;
using mv_link::LinkSession;
using mv_link::SessionEvent;
using mv_link::SessionState;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ev = mv_link::session_event;

const std::string kFake = std::string(MIRAVA_TEST_DATA) + "/fake_mvruntime.py";
constexpr std::string_view kTarget = "mv_providers::mvruntime";

// The first test pins this list down on the wire: its expected configure message holds eyes on
// channel 2 and face on channel 1 with these values. The empty strings and zeros of the eyes entry
// do not appear in that JSON, and face_params is absent because that fake does not offer it.
std::vector<mv_link::StreamRequest> requests() {
    return {{"eyes", 2, "", 0, "", 0}, {"face", 1, "jpeg", 80, "stereo", 60}, {"face_params", 3, "", 0, "", 0}};
}

// The table is indexed by the variant's alternative index, so its order has to match the order of
// the alternatives in SessionEvent. An alternative added in the middle there shifts the names
// after it, and the sequences the tests compare would then be wrong.
const char* event_name(const SessionEvent& e) {
    static constexpr const char* kNames[] = {"Busy",          "NeedPairingCode", "Paired", "PairingFailed",
                                             "AuthFailed",    "Authenticated",   "StreamsConfigured",
                                             "Status",        "Log",             "Closed", "TimedOut",
                                             "Send",          "HeadsetInfo",     "Finished"};
    return kNames[e.index()];
}

class Fake {
public:
    // Starts the script and takes the listening port from its first line. If no line comes within
    // 10 s, or it starts with something else, the port stays 0, which a test can check before
    // connecting.
    explicit Fake(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", kFake});
        m_child.emplace(std::move(args));
        const auto first = next_line();
        // The prefix is 13 characters long, so substr(13) starts at the number, and stoi stops at
        // the first character that is not a digit: {"listening":40123} gives 40123.
        if (first && first->starts_with("{\"listening\":"))
            m_port = static_cast<uint16_t>(std::stoi(first->substr(13)));
    }
    uint16_t port() const { return m_port; }
    std::optional<std::string> next_line() { return m_child->line(10s); }
    // The first line holding `text`, every line read on the way kept.
    std::optional<std::string> wait_for(const std::string& text) {
        // Kept lines are searched before new ones are read, so a line passed over while waiting
        // for another text can still be found later. It also means that asking twice for the same
        // text returns the same old line.
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos) return l;
        while (auto l = next_line()) {
            m_lines.push_back(*l);
            if (l->find(text) != std::string::npos) return l;
        }
        // Reached when the child gives no further line within the 10 s that next_line allows for
        // each one.
        return std::nullopt;
    }
    std::optional<std::string> code() {
        const auto line = wait_for("{\"code\":\"");
        if (!line) return std::nullopt;
        // The searched prefix is 9 characters long and the code has six digits, so
        // {"code":"123456"} gives 123456.
        return line->substr(9, 6);
    }

private:
    std::optional<Child> m_child;
    std::vector<std::string> m_lines;
    uint16_t m_port = 0;
};

// The driver's part, reduced to what pairing needs: write every Send, keep
// the store, and run the loop's own clock, which moves 250 ms on every turn
// that brings no record.
class Loop {
public:
    // The session is created from the stored identity and headsets, then the socket is connected,
    // then the session is started. The store is held by reference: it has to outlive the loop, and
    // the caller sees each pairing added or dropped. Events raised by start() wait until
    // run_until() takes them.
    Loop(uint16_t port, PairingFile& store, fs::path store_path)
        : m_store(store), m_store_path(std::move(store_path)),
          m_session(LinkSession::create("Desk PC", store.pc_id, store.headsets, requests())) {
        auto connected = mv_platform::TcpStream::connect(mv_platform::SocketEndpoint::v4({127, 0, 0, 1}, port),
                                                         std::chrono::seconds(10));
        m_connected = connected.ok();
        if (m_connected) {
            m_stream = connected.release_value();
            // A short receive time-out lets a read come back without a record. Without it, a
            // silent headset would block the loop, its clock would stand still and no session
            // time-out could fire.
            EXPECT_TRUE(m_stream.set_receive_timeout(std::chrono::milliseconds(20)));
        }
        EXPECT_TRUE(m_session.start(m_now).ok());
    }

    bool connected() const { return m_connected; }
    LinkSession& session() { return m_session; }
    const std::vector<std::string>& seen() const { return m_seen; }

    // Turns the loop until an event named `name` has come or the session ended.
    bool run_until(std::string_view name) {
        // This deadline is in real time and just guards the test against hanging. The session's
        // own time-outs run on m_now, which moves much faster: 3 s of session silence take 12
        // quiet turns of 250 ms, at roughly 20 ms of real waiting each.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            m_session.poll_timeouts(m_now);
            bool hit = false;
            for (auto& e : m_session.take_events()) {
                // The whole batch is acted on even after the wanted event has turned up, so no
                // Send is lost. For that reason seen() can hold events that came after the one
                // waited for.
                act(e);
                hit = hit || name == event_name(e);
            }
            if (hit) return true;
            // Checked after the events have been drained, so the last events of an ended session
            // are still recorded, and a wanted event among them still counts as a hit.
            if (m_session.state() == SessionState::Ended) return false;
            // m_buffer lives as long as the loop, so bytes that a read leaves in it are still
            // there on the next turn.
            auto r = mv_link::read_control_record(m_stream, m_buffer);
            if (auto* record = std::get_if<mv_link::ControlRecord>(&r)) {
                m_now += 1ms;
                // A record that does not hold a ToPc message moves the clock by 1 ms and is
                // otherwise ignored.
                if (auto* message = std::get_if<mv_link::ToPc>(record)) m_session.handle(std::move(*message), m_now);
            } else if (std::holds_alternative<mv_link::NoRecord>(r)) {
                m_now += 250ms;
            } else {
                // Anything that is neither a record nor NoRecord counts as the end of the
                // connection. The session is told, and the next turn picks up the events this
                // raises before it looks at the state.
                m_session.closed();
            }
        }
        return false;
    }

private:
    // Carries out one event. The name is recorded and logged before the action, so a failed
    // expectation below still leaves the event in seen() and in the log.
    void act(const SessionEvent& e) {
        m_seen.push_back(event_name(e));
        mv_base::log::info(kTarget, "mvruntime: session event {}", event_name(e));
        if (const auto* send = std::get_if<ev::Send>(&e)) {
            EXPECT_FALSE(mv_link::write_control_record(m_stream, send->message).has_value());
        } else if (const auto* paired = std::get_if<ev::Paired>(&e)) {
            // An entry with the same sid is dropped first, so pairing a known headset again
            // replaces its entry and does not add a second one.
            m_store.forget_headset(paired->headset.sid);
            m_store.headsets.push_back(paired->headset);
            EXPECT_TRUE(m_store.save(m_store_path).ok());
        } else if (std::holds_alternative<ev::AuthFailed>(e)) {
            const auto before = m_store.headsets.size();
            // This depends on the session having received the headset's hello before it raises
            // AuthFailed, since the sid to forget is read from there.
            m_store.forget_headset(m_session.hello()->sid);
            // The file is written again only if an entry was really removed; an unknown sid leaves
            // it untouched.
            if (m_store.headsets.size() != before) {
                EXPECT_TRUE(m_store.save(m_store_path).ok());
            }
        }
    }

    PairingFile& m_store;
    fs::path m_store_path;
    LinkSession m_session;
    // Holds no real descriptor until the constructor has connected.
    mv_platform::TcpStream m_stream = mv_platform::TcpStream::adopt(-1);
    bool m_connected = false;
    std::vector<uint8_t> m_buffer;
    // Session time is a counter of the loop's own, unrelated to the steady_clock deadline in
    // run_until().
    mv_link::SessionTime m_now = mv_link::SessionTime{} + 100s;
    std::vector<std::string> m_seen;
};

class Pairing : public ::testing::Test {
protected:
    // Each test gets a new directory, so the pairing file does not exist yet and load() has to
    // succeed without one. The store it returns already carries the pc_id that the sessions use.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mirava-pairing-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        m_store_path = m_dir / "mvruntime-pairing.toml";
        auto store = PairingFile::load(m_store_path);
        ASSERT_TRUE(store.ok());
        m_store = store.release_value();
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there and does not throw out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path m_dir;
    fs::path m_store_path;
    PairingFile m_store;
};

TEST_F(Pairing, FirstConnectionPairsWithTheShownCodeAndTheNextNeedsNone) {
    LogCapture log("info");
    Fake fake({"--state", (m_dir / "headset.json").string()});
    ASSERT_NE(fake.port(), 0);
    std::string code;
    {
        Loop loop(fake.port(), m_store, m_store_path);
        ASSERT_TRUE(loop.connected());
        ASSERT_TRUE(loop.run_until("NeedPairingCode"));
        // The fake was started without a code of its own, so the test has to read the code from
        // the fake's output, as a user would read it from the headset.
        const auto shown = fake.code();
        ASSERT_TRUE(shown);
        code = *shown;
        loop.session().submit_code(code);
        ASSERT_TRUE(loop.run_until("StreamsConfigured"));
        // The comparison covers the complete history, so it also shows that the session asked for
        // a code once and that Paired came before Authenticated.
        EXPECT_EQ(loop.seen(), (std::vector<std::string>{"Send", "HeadsetInfo", "NeedPairingCode", "Send", "Paired",
                                                         "Send", "Authenticated", "Send", "StreamsConfigured"}));
        EXPECT_TRUE(fake.wait_for("{\"proof\":\"ok\"}"));
        // Only what the headset offers, in the order asked for.
        EXPECT_TRUE(fake.wait_for(R"({"received":{"type":"configure","streams":[{"name":"eyes","channel":2},)"
                                  R"({"name":"face","channel":1,"codec":"jpeg","quality":80,"region":"stereo","max_fps":60}]}})"));
        // Messages go out only when the loop acts on a Send, so it has to turn again after bye()
        // for the goodbye to reach the headset.
        loop.session().bye(std::nullopt);
        loop.run_until("Finished");
    }
    struct stat st {};
    ASSERT_EQ(::stat(m_store_path.c_str(), &st), 0);
    // The file holds the pairing token, so its mode must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(m_store.headsets.size(), 1u);
    EXPECT_EQ(m_store.headsets[0].sid, "frame-0001");
    EXPECT_EQ(m_store.headsets[0].name, "Steam Frame");
    EXPECT_EQ(read_file(m_store_path), *render_pairing_file(m_store));
    // The headset's own record of the token is the one stored here.
    const std::string token_hex = mv_link::hex_lower(m_store.headsets[0].token);
    EXPECT_THAT(read_file(m_dir / "headset.json"), HasSubstr(token_hex));

    // Next time: the stored pairing, straight to authentication.
    auto reloaded = PairingFile::load(m_store_path);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(*reloaded, m_store);
    {
        // The same fake process takes a second connection, this time with the store read back from
        // disk. The expected sequence has neither NeedPairingCode nor Paired in it.
        Loop loop(fake.port(), *reloaded, m_store_path);
        ASSERT_TRUE(loop.run_until("StreamsConfigured"));
        EXPECT_EQ(loop.seen(), (std::vector<std::string>{"Send", "HeadsetInfo", "Send", "Authenticated", "Send",
                                                         "StreamsConfigured"}));
    }
    // The log has to contain the Paired event, which shows that the capture works, while the code
    // and the token must not appear in it at all.
    const auto text = log.text();
    EXPECT_THAT(text, HasSubstr("session event Paired"));
    EXPECT_THAT(text, Not(HasSubstr(code)));
    EXPECT_THAT(text, Not(HasSubstr(token_hex)));
}

TEST_F(Pairing, AHeadsetThatLostThePairingMakesThePcForgetIt) {
    // The store knows two headsets and the fake answers as the first. The second is there to show
    // that a failed authentication removes one entry and not the whole list.
    m_store.headsets.push_back({"frame-0001", "Steam Frame", mv_link::Bytes32{7}});
    m_store.headsets.push_back({"other", "", mv_link::Bytes32{8}});
    ASSERT_TRUE(m_store.save(m_store_path).ok());
    Fake fake({"--paired-to", m_store.pc_id});
    Loop loop(fake.port(), m_store, m_store_path);
    ASSERT_TRUE(loop.run_until("NeedPairingCode"));
    // After AuthFailed the session falls back to asking for a code on the same connection, so the
    // user can pair again without a reconnect.
    EXPECT_EQ(loop.seen(), (std::vector<std::string>{"Send", "HeadsetInfo", "Send", "AuthFailed", "NeedPairingCode"}));
    EXPECT_TRUE(fake.wait_for("{\"proof\":\"unknown\"}"));
    // The file is read back, not the store in memory, because the change has to have been saved.
    const auto saved = PairingFile::load(m_store_path);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->headsets, (std::vector<PairedHeadset>{{"other", "", mv_link::Bytes32{8}}}));
}

TEST_F(Pairing, AWrongCodeIsRefusedAndTheRightOneStillWorks) {
    Fake fake({"--code", "424242", "--bytewise"});
    Loop loop(fake.port(), m_store, m_store_path);
    ASSERT_TRUE(loop.run_until("NeedPairingCode"));
    loop.session().submit_code("000000");
    ASSERT_TRUE(loop.run_until("PairingFailed"));
    // A refused code puts the session back to waiting for one. The connection stays up, which is
    // what lets the second submit_code() below work.
    EXPECT_EQ(loop.session().state(), SessionState::AwaitingCode);
    EXPECT_TRUE(m_store.headsets.empty());
    loop.session().submit_code("424242");
    ASSERT_TRUE(loop.run_until("StreamsConfigured"));
    EXPECT_EQ(m_store.headsets.size(), 1u);
}

TEST_F(Pairing, AHeadsetSilentWhileStreamingTimesOut) {
    Fake fake({"--code", "111111", "--silent"});
    Loop loop(fake.port(), m_store, m_store_path);
    ASSERT_TRUE(loop.run_until("NeedPairingCode"));
    loop.session().submit_code("111111");
    ASSERT_TRUE(loop.run_until("StreamsConfigured"));
    // No further input is given here: the quiet turns push the loop's clock forward until the
    // session gives up on the headset.
    ASSERT_TRUE(loop.run_until("TimedOut"));
    const auto& seen = loop.seen();
    // Has to hold before the iterators below step back three places from the end.
    ASSERT_GE(seen.size(), 3u);
    // The goodbye goes out before the session finishes, and TimedOut comes last. All three can sit
    // in one batch because run_until() acts on a batch to its end.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
              (std::vector<std::string>{"Send", "Finished", "TimedOut"}));
    EXPECT_TRUE(fake.wait_for(R"({"received":{"type":"bye","reason":"timeout"}})"));
}

TEST_F(Pairing, HeadsetFaultsEndTheSession) {
    struct Case {
        std::vector<std::string> args;
        // The expected tail of the event history; what comes before it is not compared.
        std::vector<std::string> last;
    };
    const std::vector<Case> cases = {
        {{"--busy"}, {"HeadsetInfo", "Busy", "Finished"}},
        {{"--wrong-proto"}, {"HeadsetInfo", "Send", "Closed", "Finished"}},
        {{"--fault", "oversize"}, {"Closed"}},
        {{"--fault", "bad-json", "--bytewise"}, {"Closed"}},
        {{"--code", "123456", "--then", "status,log,bye"}, {"Status", "Log", "Closed", "Finished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Fake fake(c.args);
        Loop loop(fake.port(), m_store, m_store_path);
        if (c.args.front() == "--code") {
            ASSERT_TRUE(loop.run_until("NeedPairingCode"));
            loop.session().submit_code("123456");
        }
        // No event has this name, so the loop runs until the session ends or the real deadline
        // passes. Both return false, which is why the state is checked next.
        EXPECT_FALSE(loop.run_until("never"));
        EXPECT_EQ(loop.session().state(), SessionState::Ended);
        const auto& seen = loop.seen();
        ASSERT_GE(seen.size(), c.last.size());
        // Compares as many events from the end as the case lists, so {"Closed"} checks one event
        // and the status, log, bye case checks four.
        EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<std::ptrdiff_t>(c.last.size()), seen.end()), c.last);
    }
}

}  // namespace
}  // namespace mv_providers::mvruntime
