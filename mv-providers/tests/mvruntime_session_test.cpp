// test-labels: unit tsan
// The headset session driver over a scripted control connection: the streams
// it asks for, the PC's name, what it does with each session event (log
// lines, statuses, the pairing store), the UDP side it starts on loopback,
// and how a session ends.
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_link/wire.hpp"
#include "mv_platform/udp_socket.hpp"
#include "mv_providers/mvruntime/session.hpp"
#include "support/provider_harness.hpp"

namespace mv_providers::mvruntime {
namespace {

using mirava_testing::LogCapture;
using mirava_testing::ProviderHarness;
using mirava_testing::TempDir;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_link::ConfiguredStream;
using mv_link::StreamRequest;
using mv_link::ToHeadset;
using mv_link::ToPc;
using mv_platform::SocketEndpoint;
using mv_platform::UdpSocket;
namespace ev = mv_link::session_event;

// Builds the settings the tests share. Quality 70 and 90 fps are what the expected face requests
// below carry. Without an engine kind the lip_engine table stays absent, which is a different case
// from having no engine at all. Other fields keep their defaults, and the tests rely on eyes being
// on by default.
MvruntimeProvider provider(FaceSource source, std::optional<LipEngineKind> engine) {
    MvruntimeProvider p;
    p.source = source;
    p.quality = 70;
    p.max_fps = 90;
    if (engine) {
        p.lip_engine.emplace();
        p.lip_engine->model = "lip.onnx";
        p.lip_engine->kind = *engine;
    }
    return p;
}

TEST(SessionRequests, AskForWhatIsServedAndWhereTheFaceComesFrom) {
    // The initializers are positional, so the order of StreamRequest's fields matters here. The 70
    // and 90 have to match provider(): face carries both, face_params just the 90, and eyes
    // neither.
    const StreamRequest eyes{"eyes", 2, "", 0, "", 0};
    const StreamRequest left{"face", 1, "jpeg", 70, "left", 90};
    const StreamRequest stereo{"face", 1, "jpeg", 70, "stereo", 90};
    const StreamRequest params{"face_params", 3, "", 0, "", 90};
    const struct {
        const char* name;
        FaceSource source;
        std::optional<LipEngineKind> engine;
        // Passed on its own rather than derived from the engine column: the "engine without a
        // table" row has no kind configured and yet an engine, and it then gets the stereo face
        // stream.
        bool has_engine;
        CapabilitySet served;
        std::vector<StreamRequest> want;
    } rows[] = {
        {"babble, auto", FaceSource::Auto, LipEngineKind::Babble, true, CapabilitySet::both(), {eyes, left, params}},
        {"sranipal, frames", FaceSource::Frames, LipEngineKind::SranipalNet, true, CapabilitySet::both(),
         {eyes, stereo}},
        {"engine without a table", FaceSource::Frames, std::nullopt, true, CapabilitySet::both(), {eyes, stereo}},
        {"params", FaceSource::Params, LipEngineKind::Babble, true, CapabilitySet::both(), {eyes, params}},
        {"no engine, frames", FaceSource::Frames, std::nullopt, false, CapabilitySet::both(), {eyes}},
        {"eyes only served", FaceSource::Auto, LipEngineKind::Babble, true, CapabilitySet::eye(), {eyes}},
        {"lips only served", FaceSource::Auto, LipEngineKind::Babble, true, CapabilitySet::lip(), {left, params}},
    };
    // The want lists compare in order as well as content: eyes first, then face, then face_params.
    // Auto asks for both face sources, while Frames and Params narrow it to one. Frames without an
    // engine leaves out the face stream, since nothing on the PC would turn the images into
    // expressions.
    for (const auto& r : rows)
        EXPECT_EQ(build_stream_requests(provider(r.source, r.engine), r.served, r.has_engine), r.want) << r.name;
    // Parameters computed by the headset need no engine on the PC, so they are still requested
    // with has_engine false. Switching eyes off removes that stream although the capability set
    // serves both.
    MvruntimeProvider no_eyes = provider(FaceSource::Params, std::nullopt);
    no_eyes.eyes = false;
    EXPECT_EQ(build_stream_requests(no_eyes, CapabilitySet::both(), false), std::vector<StreamRequest>{params});
}

// Headless there is no prompt to type into: the line that asks for the
// code says how to give it, with the address when only that makes a code
// given up front go out.
TEST(SessionTexts, ThePairingLineNamesAWayToGiveTheCodeThatWorks) {
    const struct {
        bool window;
        bool named;
        std::string hint;
    } cases[] = {
        {true, false, "in mirava"},
        {false, false,
         "by starting mirava again with --set providers.frame.address=192.168.1.9 --set "
         "providers.frame.pair_code=NNNNNN"},
        {false, true, "by starting mirava again with --set providers.frame.pair_code=NNNNNN"},
    };
    // The second argument names the provider's settings table, so "frame" becomes the middle part
    // of the providers.frame keys that the hint tells the user to set.
    for (const auto& c : cases)
        EXPECT_EQ(pairing_code_hint(c.window, "frame", c.named, "192.168.1.9"), c.hint);
}

TEST(SessionTexts, StreamsPcNameAndHeadsetText) {
    ConfiguredStream face;
    face.name = "face";
    face.width = 400;
    face.height = 400;
    face.fps = 60.0f;
    // Copied after the size and rate are filled in, so odd and no_rate each differ from face in
    // the rate alone.
    ConfiguredStream odd = face;
    odd.fps = 59.94f;
    ConfiguredStream no_rate = face;
    no_rate.fps.reset();
    ConfiguredStream eyes;
    eyes.name = "eyes";
    // A whole rate prints without decimals (60.0 gives @60) and a fractional one keeps them
    // (59.94). Without a rate the size is dropped too: no_rate still has 400 by 400 but is listed
    // as plain "face".
    EXPECT_EQ(describe_streams({eyes, face, odd, no_rate}),
              (std::vector<std::string>{"eyes", "face 400\u00d7400 @60", "face 400\u00d7400 @59.94", "face"}));

    TempDir dir;
    const auto hostname = dir.path() / "hostname";
    // The surrounding blanks and the newline check that the file's content is trimmed: the name
    // expected from it is "box".
    std::ofstream(hostname) << "  box\n";
    // Runs pc_display_name against a made-up environment and the temporary hostname file, so the
    // real machine's variables and name can't affect the result. The file is looked up at each
    // call, which lets the test delete it half way.
    const auto names = [&](std::map<std::string, std::string> env) {
        PcNameSources s;
        s.hostname_file = hostname;
        s.env = [env](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        return pc_display_name(s);
    };
    // The order of preference is COMPUTERNAME, then HOSTNAME, then the hostname file.
    EXPECT_EQ(names({{"COMPUTERNAME", "WORKSTATION"}, {"HOSTNAME", "other"}}), "WORKSTATION");
    EXPECT_EQ(names({{"HOSTNAME", "other"}}), "other");
    // The byte 0xff can't occur in UTF-8, so this value is passed over and the file's name is used
    // instead.
    EXPECT_EQ(names({{"HOSTNAME", "bad\xff"}}), "box");
    EXPECT_EQ(names({}), "box");
    EXPECT_EQ(names({{"COMPUTERNAME", ""}, {"HOSTNAME", "other"}}), "mirava");
    // With the file gone and no variables set no source is left, and the fixed name "mirava" is
    // the fallback.
    std::filesystem::remove(hostname);
    EXPECT_EQ(names({}), "mirava");

    // Control characters from the headset come out as visible \x escapes, so a name or message can
    // neither start a new log line nor send an escape sequence to the terminal.
    EXPECT_EQ(headset_text("Frame\n\x1b[2J"), "Frame\\x0a\\x1b[2J");
    // The two-byte character takes up bytes 1024 and 1025 of the text. A cut after 1024 bytes
    // would leave its first byte alone, so the expected result drops the whole character and puts
    // the ellipsis after the 1023 letters.
    const std::string long_text = std::string(1023, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(headset_text(long_text), std::string(1023, 'a') + "\u2026");  // never half a character
}

// A control connection played from a script: each read hands out the next
// queued message, or nothing.
struct Script {
    std::deque<ToPc> incoming;
    // Messages from the driver in the order they were written. The list is not emptied between
    // passes, so counts taken from it cover the whole session so far.
    std::vector<ToHeadset> written;
    // Whether each read might have waited for the time-out.
    std::vector<bool> waits;
    // When set, reads report a closed connection even if messages are still queued.
    bool broken = false;

    // Both callbacks capture this, so the Script must stay at its address for as long as the
    // driver holds them. Rig ensures it by declaring script before driver, which destroys the
    // driver first.
    ControlIo io() {
        return ControlIo{
            .read = [this](bool wait) -> std::variant<mv_link::ControlRecord, mv_link::NoRecord, mv_link::ControlError> {
                // Recorded before anything else, so a read that finds nothing still shows up in
                // waits. The script itself doesn't block, whatever the flag says, which keeps
                // passes fast.
                waits.push_back(wait);
                if (broken) return mv_link::ControlError::closed();
                // Stands for a read that found no message: the connection is still open, unlike
                // the error above.
                if (incoming.empty()) return mv_link::NoRecord{};
                ToPc m = std::move(incoming.front());
                incoming.pop_front();
                return mv_link::ControlRecord(std::move(m));
            },
            .write = [this](const ToHeadset& m) -> std::optional<mv_link::ControlError> {
                // Writes succeed unconditionally; the message is copied so that tests can inspect
                // it later.
                written.push_back(m);
                return std::nullopt;
            },
        };
    }
    // Picks the messages of type T out of everything written, oldest first. As the result is
    // cumulative, a second Configure shows as size 2 rather than 1, and the returned copies don't
    // follow later writes.
    template <class T>
    std::vector<T> sent() const {
        std::vector<T> out;
        for (const auto& m : written)
            if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
        return out;
    }
};

// Fills each requested byte with 7 and reports success, so whatever the driver draws at start is
// the same in each run.
mv_link::RandomSource zeros() {
    return [](std::span<uint8_t> out) -> mv_base::Result<void> {
        std::fill(out.begin(), out.end(), uint8_t{7});
        return {};
    };
}

mv_link::Capability cap(std::string name) {
    mv_link::Capability c;
    c.name = std::move(name);
    return c;
}

// The greeting of the scripted headset, offering all three streams. Its name holds a raw escape
// byte, so each expected text with \\x1b in it also checks that the name was escaped on its way to
// a status or the log. paired_to is left for a test to set when the headset should claim an
// existing pairing.
mv_link::to_pc::Hello hello(bool busy = false) {
    mv_link::to_pc::Hello h;
    h.hello.proto = "mv-link";
    h.hello.v = 1;
    h.hello.name = "Fake\x1b Frame";
    h.hello.version = "1.0";
    h.hello.sid = "frame-1";
    h.hello.busy = busy;
    h.hello.capabilities = {cap("eyes"), cap("face"), cap("face_params")};
    return h;
}

// One entry of the headset's answer to Configure. Only the face stream gets a size and a rate,
// which is why the log line expected later reads "eyes, face 400×400 @60, face_params".
ConfiguredStream configured(std::string name, std::optional<std::string> error = std::nullopt) {
    ConfiguredStream s;
    s.name = std::move(name);
    s.error = std::move(error);
    if (s.name == "face") {
        s.width = 400;
        s.height = 400;
        s.fps = 60.0f;
    }
    return s;
}

// The provider's side of one session: its UDP socket, a socket playing the
// headset's UDP side, and the driver over a scripted control connection.
struct Rig {
    // Declaration order matters from here on: context comes from harness, and the driver is built
    // on state, udp and script. Members are destroyed in reverse, so the driver goes before the
    // things it uses.
    TempDir dir;
    ProviderHarness harness{CapabilitySet::both()};
    mv_core::ProviderContext context = harness.context();
    // Tests change this after construction (pairing_file, address) and count on the driver seeing
    // the new value, so state has to work on this object and not on a snapshot of it.
    MvruntimeProvider settings = provider(FaceSource::Auto, LipEngineKind::Babble);
    // Optional, as is driver, because both can be built only in the constructor body, once the
    // pairing file's path is set.
    std::optional<ProbeState> state;
    // Port 0 lets the system pick a free port, so tests running side by side don't collide; the
    // real port is read back through local_endpoint().
    UdpSocket udp = UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0)).release_value();
    UdpSocket headset_udp = UdpSocket::bind(SocketEndpoint::v4({127, 0, 0, 1}, 0)).release_value();
    Script script;
    std::optional<SessionDriver> driver;

    // The default store has an id but no headsets, so a session on it has to ask for a code.
    explicit Rig(PairingFile pairing = {"00112233445566aa", {}}) {
        // The path is set but no file is created, so a test can take the file's existence as proof
        // that the driver saved something.
        settings.pairing_file = dir.path() / "mvruntime-pairing.toml";
        state.emplace(settings, context, std::move(pairing), true);
        (void)headset_udp.set_receive_timeout(std::chrono::milliseconds(200));
        // The driver is told that the headset lives at headset_udp, so its HelloUdp frames land
        // where hello_udp_frames() can count them.
        driver.emplace(*state, udp, headset_udp.local_endpoint().value(), script.io());
        // "box" is the PC name that the hello carries. Starting doesn't need a pass; the hello is
        // checked after the first one.
        EXPECT_TRUE(driver->start("box", zeros()).ok());
    }

    // Runs one round of the driver and returns true once the session is over. An error is recorded
    // as a test failure and returned as false.
    bool pass() {
        auto r = driver->pass();
        EXPECT_TRUE(r.ok());
        return r.ok() && r.value();
    }
    // Delivers a code the way a settings change arrives, through the context's channel. The driver
    // sees it in a later pass, not during this call.
    void type_code(const std::string& code) {
        mv_formats::TomlTable t;
        t["pair_code"] = mv_formats::TomlValue(code);
        context.settings.send(std::move(t));
    }
    // The statuses reported for one capability, oldest first: at(0) is the first report and back()
    // the one in force.
    std::vector<ModuleStatus> statuses(TrackingCapability c) {
        std::vector<ModuleStatus> out;
        for (const auto& s : harness.statuses(c)) out.push_back(s.status);
        return out;
    }
    // HelloUdp frames the headset socket has received so far.
    int hello_udp_frames() {
        // Reads until the socket stays silent for the 200 ms set in the constructor, so each call
        // costs at least that long. Reading also empties the socket, so the next call counts new
        // frames only.
        int n = 0;
        std::vector<uint8_t> buffer(2048);
        for (;;) {
            auto got = headset_udp.receive_from(buffer);
            // A receive error and a time-out both end the count.
            if (!got.ok() || !got.value()) return n;
            const auto decoded = mv_link::decode_frame_header(std::span(buffer.data(), got.value()->kept));
            // Datagrams that don't decode as a frame header, or are of another kind, are skipped
            // without failing the test.
            const auto* h = std::get_if<mv_link::FrameHeader>(&decoded);
            if (h && h->kind == mv_link::PacketKind::HelloUdp) ++n;
        }
    }
};

TEST(SessionDriver, PairsStreamsReconfiguresOnceAndSaysByeWhenStopped) {
    LogCapture logs("debug");
    Rig rig;
    rig.type_code("111111");  // typed before any headset asked: never sent
    EXPECT_FALSE(rig.pass());
    ASSERT_EQ(rig.script.sent<mv_link::to_headset::Hello>().size(), 1u);
    EXPECT_EQ(rig.script.sent<mv_link::to_headset::Hello>()[0].name, "box");
    rig.script.incoming.push_back(hello());
    // The first pass reads the hello and puts up the prompt; the second gives anything queued a
    // chance to go out. Still no Pair may appear, because 111111 was typed before there was a
    // prompt to answer.
    EXPECT_FALSE(rig.pass());
    EXPECT_FALSE(rig.pass());
    EXPECT_TRUE(rig.script.sent<mv_link::to_headset::Pair>().empty());
    EXPECT_EQ(rig.statuses(TrackingCapability::Eye).at(0),
              ModuleStatus::degraded("pairing: enter the code shown by \"Fake\\x1b Frame\" (serial frame-1)"));
    // Typed while the prompt names this headset: sent to it.
    rig.type_code(" 123456 ");
    EXPECT_FALSE(rig.pass());
    const auto pairs = rig.script.sent<mv_link::to_headset::Pair>();
    ASSERT_EQ(pairs.size(), 1u);
    // The code was typed with a blank on each side, and they are trimmed before it is sent.
    EXPECT_EQ(pairs[0].code, "123456");

    mv_link::to_pc::PairOk ok;
    // A recognisable token: its repeated bytes would show up as "abababab" if it were ever logged
    // in hex, which the end of the test rules out.
    ok.token.fill(0xab);
    rig.script.incoming.push_back(ok);
    EXPECT_FALSE(rig.pass());
    struct stat st {};
    // One pass handles PairOk completely: the pairing is stored in memory, written to disk and
    // used at once for the Auth message. The file holds the token, so its mode must be 0600,
    // readable and writable by the owner alone.
    ASSERT_EQ(::stat(rig.settings.pairing_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(rig.state->pairing.headsets.size(), 1u);
    EXPECT_EQ(rig.script.sent<mv_link::to_headset::Auth>().size(), 1u);

    // The leading zero byte checks the padding: the log must show eight digits, 00abcdef, and not
    // abcdef.
    rig.script.incoming.push_back(mv_link::to_pc::AuthOk{0x00abcdef});
    EXPECT_FALSE(rig.pass());
    auto configures = rig.script.sent<mv_link::to_headset::Configure>();
    ASSERT_EQ(configures.size(), 1u);
    // Eyes, face and face_params, as the Auto source with a Babble engine asks for both face
    // sources until the headset's answer shows which ones work.
    EXPECT_EQ(configures[0].streams.size(), 3u);

    rig.script.incoming.push_back(mv_link::to_pc::Configured{{configured("eyes"), configured("face"),
                                                                configured("face_params")}});
    EXPECT_FALSE(rig.pass());
    // The receiver exists only from the moment the streams are configured, and starting it sends
    // the three HelloUdp frames.
    ASSERT_TRUE(rig.driver->receiver().has_value());
    EXPECT_EQ(rig.hello_udp_frames(), 3);
    // The re-configuration is queued and goes out in the next pass.
    EXPECT_FALSE(rig.pass());
    configures = rig.script.sent<mv_link::to_headset::Configure>();
    ASSERT_EQ(configures.size(), 2u);
    std::vector<std::string> names;
    for (const auto& s : configures[1].streams) names.push_back(s.name);
    // The headset granted face_params, so the camera frames are no longer needed and the second
    // request leaves out face.
    EXPECT_EQ(names, (std::vector<std::string>{"eyes", "face_params"}));

    // The answer without the face frames: three more HelloUdp frames and no
    // further re-configuration.
    rig.script.incoming.push_back(mv_link::to_pc::Configured{{configured("eyes"), configured("face_params")}});
    EXPECT_FALSE(rig.pass());
    EXPECT_EQ(rig.hello_udp_frames(), 3);
    EXPECT_EQ(rig.script.sent<mv_link::to_headset::Configure>().size(), 2u);

    // The same status is sent twice to check, at the end of the test, that only a change is
    // logged.
    mv_formats::JsonObject status;
    status.push_back({"tracker", mv_formats::JsonValue("no device"), {}});
    rig.script.incoming.push_back(mv_link::to_pc::Status{status});
    rig.script.incoming.push_back(mv_link::to_pc::Status{status});
    rig.script.incoming.push_back(mv_link::to_pc::Log{"WARN", "loud\nline"});
    EXPECT_FALSE(rig.pass());
    EXPECT_TRUE(rig.driver->tracker_missing());
    const auto lip = rig.statuses(TrackingCapability::Lip);
    ASSERT_FALSE(lip.empty());
    // A headset without a tracker doesn't end the session; the lip side is reported as degraded,
    // with the headset's own wording in brackets.
    EXPECT_EQ(lip.back(), ModuleStatus::degraded("no face tracker on the headset (tracker: no device)"));

    // The pass that notices the stop says goodbye and reports the session as over; finish() then
    // returns without an error, asks for no new search and takes the receiver down.
    rig.harness.stop_token().cancel();
    EXPECT_TRUE(rig.pass());
    const auto byes = rig.script.sent<mv_link::to_headset::Bye>();
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].reason, "mirava stopped");
    auto result = rig.driver->finish();
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result.value().probe_again);
    EXPECT_FALSE(rig.driver->receiver().has_value());

    const std::string text = logs.text();
    for (const char* line : {
             "mvruntime: \"Fake\\x1b Frame\" mvruntime 1.0 offers [eyes, face, face_params]",
             "mvruntime: not paired yet: enter the 6-digit code that \"Fake\\x1b Frame\" (serial frame-1) at 127.0.0.1:",
             "mvruntime: the pairing code waiting was typed before \"Fake\\x1b Frame\" (serial frame-1) at 127.0.0.1:",
             "mvruntime: sending the pairing code to \"Fake\\x1b Frame\" (serial frame-1) at 127.0.0.1:",
             "mvruntime: paired with \"Fake\\x1b Frame\"",
             "mvruntime: pairing saved to ",
             "mvruntime: authenticated, session 00abcdef",
             "mvruntime: live, streaming [eyes, face 400\u00d7400 @60, face_params]",
             "mvruntime: the headset computes expressions itself; not asking for frames",
             "mvruntime: live, streaming [eyes, face_params]",
             "mvruntime: headset status {\"tracker\":\"no device\"}",
             "mvruntime headset: loud\\x0aline",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Searching again from one past the first match finds a second occurrence, if there is one.
    const auto first = text.find("headset status");
    EXPECT_EQ(text.find("headset status", first + 1), std::string::npos) << "an unchanged status is logged once";
    EXPECT_EQ(text.find("123456"), std::string::npos);
    EXPECT_EQ(text.find("abababab"), std::string::npos);
}

// Session events are fed straight to act(), without the scripted messages, to check what finish()
// makes of them. Once streams were configured, an ending is an error ("lost the headset") unless
// the user stopped it; before that it is a normal result that asks for another search.
TEST(SessionDriver, EndingRules) {
    const ConfiguredStream eyes = configured("eyes");
    const struct {
        const char* name;
        bool stream;  // a StreamsConfigured first
        std::vector<mv_link::SessionEvent> events;
        bool stop;
        std::optional<bool> probe_again;  // none: an error
        std::string text;                 // the error, or the log line
    } rows[] = {
        {"silence while streaming",
         true,
         {ev::Send{mv_link::to_headset::Bye{"timeout"}}, ev::Finished{}, ev::TimedOut{}},
         false,
         std::nullopt,
         "lost the headset: no answer from the headset for 3 s"},
        {"refused protocol before streaming",
         false,
         {ev::Closed{"incompatible protocol"}, ev::Finished{}},
         false,
         true,
         "mvruntime: session ended before streaming: incompatible protocol"},
        {"headset bye while streaming", true, {ev::Closed{"shutting down"}, ev::Finished{}}, false, std::nullopt,
         "lost the headset: shutting down"},
        {"closed without a reason", false, {ev::Finished{}}, false, true,
         "mvruntime: session ended before streaming: closed"},
        {"stopped while streaming", true, {ev::Finished{}}, true, false, ""},
    };
    for (const auto& r : rows) {
        LogCapture logs("info");
        Rig rig;
        if (r.stream) {
            // Puts the driver into the streaming state, which is what separates a lost headset
            // from a session that never got going.
            ASSERT_TRUE(rig.driver->act(ev::StreamsConfigured{{eyes}, 5}).ok()) << r.name;
        }
        for (const auto& e : r.events) ASSERT_TRUE(rig.driver->act(e).ok()) << r.name;
        // The token is cancelled after the events but before finish(), which therefore has to look
        // at it itself to tell a stop from a loss.
        if (r.stop) rig.harness.stop_token().cancel();
        auto result = rig.driver->finish();
        // Tests whether the optional holds a value, not the value: the row with probe_again false
        // still belongs in the other branch.
        if (!r.probe_again) {
            ASSERT_FALSE(result.ok()) << r.name;
            EXPECT_EQ(mv_base::format_error_chain(result.error()), r.text) << r.name;
        } else {
            ASSERT_TRUE(result.ok()) << r.name;
            EXPECT_EQ(result.value().probe_again, *r.probe_again) << r.name;
            if (!r.text.empty()) {
                EXPECT_NE(logs.text().find(r.text), std::string::npos) << r.name;
            }
        }
    }
}

TEST(SessionDriver, BusyHeadsetPausesThenSearchesAgainWithoutTheEndedLine) {
    LogCapture logs("info");
    Rig rig;
    rig.script.incoming.push_back(hello(/*busy=*/true));
    // Taken before the first pass, so the time measured includes the whole pause.
    const auto started = std::chrono::steady_clock::now();
    // The passes keep returning false until the busy pause is over. Scripted reads return at once,
    // so this loop spins for that time, and the single status expected below shows that the
    // repeated passes don't report it again.
    while (!rig.pass()) {
    }
    auto result = rig.driver->finish();
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().probe_again);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kBusyPause);
    EXPECT_EQ(rig.statuses(TrackingCapability::Lip),
              std::vector<ModuleStatus>{ModuleStatus::degraded(std::string(kBusyReason))});
    EXPECT_EQ(logs.text().find("session ended"), std::string::npos);
}

TEST(SessionDriver, PairingStoreUpdates) {
    LogCapture logs("info");
    // Shares its serial, frame-1, with the headset that hello() plays, so it stands for an earlier
    // pairing with that same headset.
    const mv_link::PairedHeadset known{"frame-1", "Old", {}};
    // A peer that refuses the stored pairing does not erase it on its word:
    // the entry stays, nothing is written, and the user is asked for a code.
    {
        Rig rig(PairingFile{"00112233445566aa", {known, {"other", "Other", {}}}});
        auto paired = hello();
        // The id of the store given to this Rig: the headset claims to know this PC, so the stored
        // pairing is tried before any code is asked for.
        paired.hello.paired_to = "00112233445566aa";
        rig.script.incoming.push_back(paired);
        EXPECT_FALSE(rig.pass());
        rig.script.incoming.push_back(mv_link::to_pc::AuthFail{"bad proof"});
        EXPECT_FALSE(rig.pass());
        EXPECT_EQ(rig.state->pairing.headsets.size(), 2u);
        // The store was handed over in memory, so a file here could only come from a save.
        EXPECT_FALSE(std::filesystem::exists(rig.settings.pairing_file));
        EXPECT_EQ(rig.driver->session().state(), mv_link::SessionState::AwaitingCode);
        EXPECT_EQ(rig.statuses(TrackingCapability::Eye).back(),
                  ModuleStatus::degraded("pairing: enter the code shown by \"Fake\\x1b Frame\" (serial frame-1)"));
        // Pairing again with that headset replaces the entry.
        rig.type_code("123456");
        EXPECT_FALSE(rig.pass());
        mv_link::to_pc::PairOk ok;
        ok.token.fill(0xcd);
        rig.script.incoming.push_back(ok);
        EXPECT_FALSE(rig.pass());
        // Still two entries, so the new pairing didn't add a duplicate. The old frame-1 entry was
        // first and the new one is last: with "other" now at index 0, frame-1 is found at index 1
        // with the new token.
        ASSERT_EQ(rig.state->pairing.headsets.size(), 2u);
        EXPECT_EQ(rig.state->pairing.headsets[1].sid, "frame-1");
        EXPECT_EQ(rig.state->pairing.headsets[1].token[0], 0xcd);
    }
    // An unknown one changes nothing and writes nothing.
    {
        Rig rig;
        rig.script.incoming.push_back(hello());
        EXPECT_FALSE(rig.pass());
        // Reported directly, as this headset has no stored pairing that the session could try and
        // fail with.
        ASSERT_TRUE(rig.driver->act(ev::AuthFailed{"bad proof"}).ok());
        EXPECT_FALSE(std::filesystem::exists(rig.settings.pairing_file));
    }
    // A pairing whose save fails still holds for the run, with a warning.
    {
        Rig rig;
        // A regular file where the path needs a directory makes the save fail whatever rights the
        // test runs with, which a read-only directory would not do for root.
        std::ofstream(rig.dir.path() / "file") << "x";
        rig.settings.pairing_file = rig.dir.path() / "file" / "mvruntime-pairing.toml";
        ASSERT_TRUE(rig.driver->act(ev::Paired{known}).ok());
        EXPECT_EQ(rig.state->pairing.headsets, std::vector<mv_link::PairedHeadset>{known});
        // The failed save is told in the log alone: the status moves on to starting and isn't
        // degraded by it.
        EXPECT_EQ(rig.statuses(TrackingCapability::Eye), std::vector<ModuleStatus>{ModuleStatus::starting()});
        EXPECT_NE(logs.text().find("(you'll have to pair again next time)"), std::string::npos);
    }
}

TEST(SessionDriver, APendingCodeGoesOnlyToTheHeadsetWhosePromptItAnswered) {
    // The endpoint the driver was given for the headset. Its port is chosen when the Rig is built,
    // so the rows below hold functions to be called with the Rig instead of finished peers.
    const auto here = [](Rig& rig) { return rig.headset_udp.local_endpoint().value(); };
    const struct {
        const char* name;
        // The headset the prompt showed when the code was typed, if any.
        std::optional<std::function<PairingPeer(Rig&)>> prompt;
        bool sent;
        std::string address = "auto";
    } rows[] = {
        {"typed before any headset asked", std::nullopt, false},
        // Only the headset at the address set can ask: the code is for it.
        {"given before any headset asked, with the address set", std::nullopt, true, "127.0.0.1"},
        {"typed for this headset", [&](Rig& r) { return PairingPeer{"frame-1", "Fake Frame", here(r)}; }, true},
        {"typed for the same serial at another address",
         [](Rig&) { return PairingPeer{"frame-1", "Fake Frame", SocketEndpoint::v4({10, 77, 0, 2}, 6868)}; }, false},
        {"typed for another serial at this address",
         [&](Rig& r) { return PairingPeer{"frame-2", "Fake Frame", here(r)}; }, false},
        {"typed for another headset, with the address set",
         [](Rig&) { return PairingPeer{"frame-1", "Fake Frame", SocketEndpoint::v4({10, 77, 0, 2}, 6868)}; }, false,
         "127.0.0.1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig;
        // Has to be set before the first pass, when the waiting code is first looked at.
        rig.settings.address = r.address;
        if (r.prompt) rig.state->prompt = (*r.prompt)(rig);
        rig.type_code("123456");
        EXPECT_FALSE(rig.pass());
        rig.script.incoming.push_back(hello());
        // One pass to read the hello and match the waiting code against its sender, and one more
        // for whatever that queued.
        EXPECT_FALSE(rig.pass());
        EXPECT_FALSE(rig.pass());
        EXPECT_EQ(rig.script.sent<mv_link::to_headset::Pair>().size(), r.sent ? 1u : 0u);
        // This session's own prompt names it; a code typed now goes to it.
        ASSERT_TRUE(rig.state->prompt);
        // Serial and endpoint decide the match, not the name: the rows say "Fake Frame" while the
        // hello's name has an escape byte in it.
        EXPECT_TRUE(rig.state->prompt->same_headset(PairingPeer{"frame-1", "", here(rig)}));
        if (r.sent) continue;
        // A different code from the first, so the check below also shows that the refused 123456
        // wasn't kept and sent late.
        rig.type_code("654321");
        EXPECT_FALSE(rig.pass());
        const auto pairs = rig.script.sent<mv_link::to_headset::Pair>();
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].code, "654321");
    }
}

TEST(SessionDriver, SaysWhatItHasToSayBeforeWaitingForTheHeadset) {
    // The headset answers nothing before it hears the hello or the code, so
    // a pass that has them to send reads without waiting and sends them at once.
    Rig rig;
    EXPECT_FALSE(rig.pass());
    // A single read that doesn't wait: the hello was ready to go out, and an empty queue ends the
    // reading.
    EXPECT_EQ(rig.script.waits, std::vector<bool>{false});
    EXPECT_EQ(rig.script.sent<mv_link::to_headset::Hello>().size(), 1u);

    // Cleared before each step, so that waits describes just the pass that follows.
    rig.script.waits.clear();
    rig.script.incoming.push_back(hello());
    EXPECT_FALSE(rig.pass());  // nothing to send: waits, and the hello asks for a code
    // The first read may wait, as there is nothing to say, and it returns the hello. The second
    // only checks for more without waiting, so the prompt isn't held up.
    EXPECT_EQ(rig.script.waits, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.driver->session().state(), mv_link::SessionState::AwaitingCode);

    rig.script.waits.clear();
    rig.type_code("123456");
    EXPECT_FALSE(rig.pass());
    EXPECT_EQ(rig.script.waits, std::vector<bool>{false});
    EXPECT_EQ(rig.script.sent<mv_link::to_headset::Pair>().size(), 1u);

    // The code is sent and nothing else is queued, so the driver may wait for the headset again.
    rig.script.waits.clear();
    EXPECT_FALSE(rig.pass());
    EXPECT_EQ(rig.script.waits, std::vector<bool>{true});
}

TEST(SessionDriver, ReadsABoundedNumberOfRecordsPerPass) {
    // A headset that never stops sending still lets each pass end, so the
    // stop token is looked at again.
    Rig rig;
    // The number has to stay above kMaxRecordsPerPass, or the unsigned subtraction below would
    // wrap around.
    for (int i = 0; i < 1000; ++i) rig.script.incoming.push_back(mv_link::to_pc::Log{"debug", "chatter"});
    EXPECT_FALSE(rig.pass());
    // Exactly one pass's worth was taken, and the rest stays queued for later passes.
    EXPECT_EQ(rig.script.incoming.size(), 1000u - kMaxRecordsPerPass);
    rig.harness.stop_token().cancel();
    // Messages are still queued at this point, and yet the stop ends the session in the next pass,
    // goodbye included.
    EXPECT_TRUE(rig.pass());
    EXPECT_EQ(rig.script.sent<mv_link::to_headset::Bye>().size(), 1u);
}

}  // namespace
}  // namespace mv_providers::mvruntime
