// Reading the avatar over OSCQuery against a scripted VRChat: each document
// path answers from a script (a body, nothing as for a 404, or a failure to
// connect), and the clock only moves when the test moves it.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_consumers/oscquery/service.hpp"

namespace mv_consumers::oscquery {
namespace {

using namespace std::chrono_literals;
using mv_base::Error;
using mv_base::Result;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands for three outcomes: a body, no body with fails unset for a 404, and fails set for a
// refused connection. The scripted GET tests fails first, so a body set beside it would be
// ignored.
struct Reply {
    std::optional<std::string> body;
    bool fails = false;
};
Reply body(std::string text) { return Reply{std::move(text)}; }
const Reply kNotFound{};
const Reply kRefused{std::nullopt, true};

// The value is pasted in as raw JSON, so a string must bring its own quotes: R"("avtr_a")" gives
// "VALUE":["avtr_a"], while 7 gives "VALUE":[7]. Doubled braces are fmt's way to write a literal
// brace.
std::string avatar_change(const std::string& value_json) {
    return fmt::format(R"({{"FULL_PATH":"/avatar/change","ACCESS":3,"TYPE":"s","VALUE":[{}]}})", value_json);
}

std::string leaf(const std::string& path, const std::string& type) {
    return fmt::format(R"({{"FULL_PATH":"{}","ACCESS":3,"TYPE":"{}"}})", path, type);
}

// /avatar/parameters holding FT/v2/JawOpen and FT/v2/EyeLeftX (floats).
std::string ft_parameters() {
    // The FT and v2 nodes carry no TYPE and serve as folders, so the two leaves are the parameters
    // a read should find. JawOpen is written before EyeLeftX on purpose for readers of the
    // results: the collected map sorts by name and lists EyeLeftX first.
    return fmt::format(
        R"({{"FULL_PATH":"/avatar/parameters","ACCESS":0,"CONTENTS":{{"FT":{{"FULL_PATH":"/avatar/parameters/FT",)"
        R"("CONTENTS":{{"v2":{{"FULL_PATH":"/avatar/parameters/FT/v2","CONTENTS":{{"JawOpen":{},"EyeLeftX":{}}}}}}}}}}}}})",
        leaf("/avatar/parameters/FT/v2/JawOpen", "f"), leaf("/avatar/parameters/FT/v2/EyeLeftX", "f"));
}

// Counts matches that do not overlap, since the search resumes after the end of the last one. The
// part must not be empty, because the position would then never advance and the loop would not
// end.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A service whose current target is VRChat at 127.0.0.1:7000, a clock the
// test moves and a GET that plays each path's script in order (the last
// reply repeats).
struct ScriptedVrchat {
    // The two functions installed in this service capture this, so a ScriptedVrchat must stay
    // where it was built; a copy would still read the first object's clock and script.
    OscQueryService service;
    Instant clock = Instant{} + 1000s;
    std::map<std::string, std::deque<Reply>> script;
    // Requests in the order they were made, recorded before the reply is chosen, so refused and
    // missing paths appear too.
    std::vector<std::string> paths;

    ScriptedVrchat() {
        service.now = [this] { return clock; };
        service.get = [this](const SocketAddress& address,
                             std::string_view path) -> Result<std::optional<std::string>> {
            paths.emplace_back(path);
            // Looking up a path without a script creates an empty one, which then answers as a
            // 404.
            auto& replies = script[std::string(path)];
            // The reply is copied before the queue is popped, and the last one is never popped. A
            // script of A then B thus answers A, B, B and so on.
            Reply r = replies.empty() ? kNotFound : replies.front();
            if (replies.size() > 1) replies.pop_front();
            // The address goes into the context because the service's warning about a lost
            // connection quotes this error, and a test compares that text.
            if (r.fails) return Error::from_errno(ECONNREFUSED).context(fmt::format("connect {}", address));
            return r.body;
        };
        OscQueryTarget t;
        t.instance = "VRChat-Client-ABC123";
        t.name = "VRChat";
        t.http_address = *parse_socket_address("127.0.0.1:7000");
        t.osc_address = *parse_socket_address("127.0.0.1:9000");
        // Setting the current target directly takes the place of discovery. Nothing has been
        // published at this point, so the version of service.target is still 0 when a test begins
        // its first read.
        service.current = t;
        set("/avatar/change", body(avatar_change(R"("avtr_a")")));
    }

    // Replaces whatever script the path had with one reply that repeats for each later request.
    void set(const std::string& path, Reply reply) { script[path] = {std::move(reply)}; }
    // Also replaces the path's script instead of adding to it, so the list must hold the whole
    // sequence from the next request on. An empty list makes the path answer as a 404.
    void then(const std::string& path, std::vector<Reply> replies) {
        script[path] = std::deque<Reply>(replies.begin(), replies.end());
    }

    // The pending retries until none is left, each when it falls due.
    void run_retries() {
        // Ends when a read succeeds or gives up. A read that waits for an expected avatar
        // reschedules itself without limit, so a test whose tree goes on lagging must not call
        // this and needs a loop with its own bound.
        while (service.pending_read) {
            clock = service.pending_read->due;
            run_pending();
        }
    }
    // Needs a pending read to be set. The slot is emptied before the call because the read may put
    // its next retry there; emptying it afterwards would throw that retry away. The remaining
    // attempts and the lag gap are handed on, so the countdown and the growing wait continue from
    // one read to the next.
    void run_pending() {
        PendingAvatarRead read = *service.pending_read;
        service.pending_read.reset();
        read_avatar_over_oscquery(service, read.expected_avatar_id, read.attempts, read.lag_gap);
    }
};

TEST(AvatarRead, FindsTheParametersNodeThroughTheFallbacks) {
    struct Case {
        const char* what;
        std::optional<Reply> parameters;  // none: 404
        std::optional<Reply> avatar;      // none: 404
        std::vector<std::string> paths;
        std::optional<std::vector<std::string>> names;  // none: no config, no layout
    };
    // The avatar id is asked for first and again last, so that a switch in between can be noticed.
    // The fallback order differs by one request: /avatar, made when the parameters document is
    // missing, unparsable or without CONTENTS.
    const std::vector<std::string> direct{"/avatar/change", "/avatar/parameters", "/avatar/avatarfullfacetracking",
                                          "/avatar/change"};
    const std::vector<std::string> fallback{"/avatar/change", "/avatar/parameters", "/avatar",
                                            "/avatar/avatarfullfacetracking", "/avatar/change"};
    // An avatar with an empty list of parameters is not the same as one whose parameters could not
    // be found: the first publishes a config and a layout with no names, the second publishes
    // neither.
    const std::vector<Case> cases{
        {"served directly", body(ft_parameters()), {}, direct, {{"FT/v2/EyeLeftX", "FT/v2/JawOpen"}}},
        {"an empty CONTENTS is an avatar without parameters",
         body(R"({"FULL_PATH":"/avatar/parameters","CONTENTS":{}})"), {}, direct, {{}}},
        {"404, then /avatar's parameters member", {},
         body(fmt::format(R"({{"FULL_PATH":"/avatar","CONTENTS":{{"parameters":{}}}}})", ft_parameters())), fallback,
         {{"FT/v2/EyeLeftX", "FT/v2/JawOpen"}}},
        {"a node without CONTENTS, then /avatar", body(leaf("/avatar/parameters", "f")),
         body(fmt::format(R"({{"CONTENTS":{{"parameters":{}}}}})", leaf("/avatar/parameters/Solo", "T"))),
         fallback, {{"Solo"}}},
        {"unparsable, then /avatar without parameters", body("{not json"),
         body(R"({"FULL_PATH":"/avatar","CONTENTS":{"change":{}}})"), fallback, {}},
        {"neither document", {}, {}, fallback, {}},
    };
    // Each case gets a fresh service and log, so a version of 1 below means exactly one
    // publication for that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mirava_testing::LogCapture log("debug");
        ScriptedVrchat v;
        if (c.parameters) v.set("/avatar/parameters", *c.parameters);
        if (c.avatar) v.set("/avatar", *c.avatar);
        read_avatar_over_oscquery(v.service, std::nullopt, kAvatarReadAttempts);

        EXPECT_EQ(v.paths, c.paths);
        EXPECT_FALSE(v.service.pending_read);
        const auto published = v.service.target.current().value;
        ASSERT_TRUE(published);
        EXPECT_EQ(v.service.target.version(), 1u);
        EXPECT_EQ(published->avatar_id, "avtr_a");
        EXPECT_EQ(published->osc_address.to_string(), "127.0.0.1:9000");
        // A missing parameters tree does not fail the read: the avatar id and the address are
        // still published, and no retry is left pending.
        if (!c.names) {
            EXPECT_FALSE(published->avatar_config);
            EXPECT_FALSE(published->layout);
            EXPECT_THAT(log.text(), HasSubstr("INFO mv_consumers::oscquery: vrchat: VRChat serves no avatar "
                                              "parameters; sending every parameter under the prefix"));
            continue;
        }
        ASSERT_TRUE(published->avatar_config);
        ASSERT_TRUE(published->layout);
        std::vector<std::string> names;
        for (const auto& [name, type] : published->avatar_config->parameters) names.push_back(name);
        EXPECT_EQ(names, *c.names);
        EXPECT_EQ(published->avatar_config->id, "avtr_a");
        EXPECT_THAT(log.text(), HasSubstr("INFO mv_consumers::oscquery: vrchat: " + describe_layout(*published->layout)));
        EXPECT_THAT(log.text(), Not(HasSubstr("serves no avatar parameters")));
        EXPECT_EQ(v.service.current->layout, published->layout);  // one layout, shared
    }
}

TEST(AvatarRead, TypesComeFromTheFirstCharacterAndOnlyPathsUnderTheParametersCount) {
    // Parameter names come from FULL_PATH, not from the member's key, which is why x1 and x2 both
    // end up as "twice". Deep and er have no FULL_PATH, so theirs is built from the keys above
    // them and gives "Deep/er". "ff" counts as a float because of its first letter.
    const std::string tree = fmt::format(
        R"({{"FULL_PATH":"/avatar/parameters","CONTENTS":{{)"
        R"("a":{},"b":{},"c":{},"d":{},"e":{},"f":{},"g":{},"h":{{"FULL_PATH":"/avatar/parameters/h","ACCESS":3}},)"
        R"("outside":{},"case":{},"Deep":{{"CONTENTS":{{"er":{{"TYPE":"f"}}}}}},)"
        R"("x1":{},"x2":{}}}}})",
        leaf("/avatar/parameters/a", "f"), leaf("/avatar/parameters/b", "i"), leaf("/avatar/parameters/c", "T"),
        leaf("/avatar/parameters/d", "F"), leaf("/avatar/parameters/e", "s"), leaf("/avatar/parameters/f", ""),
        leaf("/avatar/parameters/g", "ff"), leaf("/avatar/other/x", "f"), leaf("/Avatar/Parameters/y", "f"),
        // Two leaves with one path: the one walked last (member order) wins.
        leaf("/avatar/parameters/twice", "f"), leaf("/avatar/parameters/twice", "i"));
    const auto node = parse_oscquery_node(tree, "/avatar/parameters");
    ASSERT_TRUE(node.ok()) << mv_base::format_error_chain(node.error());
    const AvatarConfig config = collect_avatar_parameters(node.value());
    // Comparing the whole map also proves what is left out: e and f have types that are not
    // accepted, h has none, and the two paths outside /avatar/parameters do not count, one of them
    // differing in letter case alone.
    const std::map<std::string, ParamType> expected{
        {"a", ParamType::Float}, {"b", ParamType::Int},   {"c", ParamType::Bool},
        {"d", ParamType::Bool},  {"g", ParamType::Float}, {"Deep/er", ParamType::Float},
        {"twice", ParamType::Int},
    };
    EXPECT_EQ(config.parameters, expected);
    // Collecting fills in the parameters alone; the id and the tracking flag are added by the full
    // read, from documents of their own.
    EXPECT_FALSE(config.id);
    EXPECT_FALSE(config.full_face_tracking);
}

TEST(AvatarRead, FullFaceTrackingFlag) {
    struct Case {
        const char* what;
        Reply reply;
        bool flag;
        bool debug_line;
    };
    // The flag needs a JSON true as the first element of VALUE, so [false,true] is false and the
    // number 1 is not accepted. A 404 is an ordinary answer and passes silently, while a document
    // that cannot be used leaves a debug line. None of these outcomes stops the avatar from being
    // published.
    const std::vector<Case> cases{
        {"true", body(R"({"FULL_PATH":"/avatar/avatarfullfacetracking","TYPE":"T","VALUE":[true]})"), true, false},
        {"false", body(R"({"TYPE":"F","VALUE":[false,true]})"), false, false},
        {"a number", body(R"({"TYPE":"i","VALUE":[1]})"), false, true},
        {"no VALUE", body(R"({"TYPE":"T"})"), false, true},
        {"unparsable", body("[true]"), false, true},
        {"404", kNotFound, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mirava_testing::LogCapture log("debug");
        ScriptedVrchat v;
        v.set("/avatar/parameters", body(ft_parameters()));
        v.set("/avatar/avatarfullfacetracking", c.reply);
        read_avatar_over_oscquery(v.service, std::nullopt, kAvatarReadAttempts);
        const auto published = v.service.target.current().value;
        ASSERT_TRUE(published);
        EXPECT_EQ(published->native_full_face_tracking, c.flag);
        EXPECT_EQ(published->avatar_config->full_face_tracking, c.flag);
        const std::string line = "DEBUG mv_consumers::oscquery: vrchat: ignoring an unexpected "
                                 "avatarfullfacetracking node: ";
        // The body is dereferenced in this branch alone, because the 404 case has none; a new case
        // that expects the debug line must bring a body.
        if (c.debug_line)
            EXPECT_THAT(log.text(), HasSubstr(line + *c.reply.body));
        else
            EXPECT_THAT(log.text(), Not(HasSubstr(line)));
    }
}

// With an expected id given, a different id would lead to a retry. Values such as 7 or null count
// as no id at all, so there is nothing to compare and the first read publishes at once.
TEST(AvatarRead, AnIdThatIsNoNonEmptyStringIsNoIdAndSkipsTheChecks) {
    for (const char* value : {R"("")", "7", "null", ""}) {
        SCOPED_TRACE(value);
        ScriptedVrchat v;
        v.set("/avatar/change", body(avatar_change(value)));
        v.set("/avatar/parameters", body(ft_parameters()));
        read_avatar_over_oscquery(v.service, "avtr_expected", kAvatarReadAttempts);
        const auto published = v.service.target.current().value;
        ASSERT_TRUE(published);
        EXPECT_FALSE(published->avatar_id);
        EXPECT_FALSE(published->avatar_config->id);
    }
    // The two failures are kept apart: a 404 is a successful answer without an id, whereas a
    // refused connection is an error that the caller can retry.
    ScriptedVrchat v;
    v.set("/avatar/change", kNotFound);
    EXPECT_EQ(read_current_avatar_id(v.service.get, v.service.current->http_address).value(), std::nullopt);
    v.set("/avatar/change", kRefused);
    EXPECT_FALSE(read_current_avatar_id(v.service.get, v.service.current->http_address).ok());
}

TEST(AvatarRead, AnAvatarSwitchDuringTheReadIsRetriedHalfASecondLater) {
    mirava_testing::LogCapture log("debug");
    ScriptedVrchat v;
    v.set("/avatar/parameters", body(ft_parameters()));
    // The first read uses up both replies, avtr_a at its start and avtr_b at its end. The last
    // reply repeats, so the retry sees avtr_b at both ends.
    v.then("/avatar/change", {body(avatar_change(R"("avtr_a")")), body(avatar_change(R"("avtr_b")"))});
    read_avatar_over_oscquery(v.service, std::nullopt, kAvatarReadAttempts);

    EXPECT_THAT(log.text(), HasSubstr("DEBUG mv_consumers::oscquery: vrchat: avatar changed while reading "
                                      "(avtr_a \u2192 avtr_b); retrying"));
    ASSERT_TRUE(v.service.pending_read);
    EXPECT_EQ(v.service.pending_read->due, v.clock + 500ms);
    // The attempts count down, and this read has used one of them.
    EXPECT_EQ(v.service.pending_read->attempts, 2);
    // The retry does not adopt avtr_b as its expectation; it keeps what the caller passed, which
    // was none.
    EXPECT_FALSE(v.service.pending_read->expected_avatar_id);
    EXPECT_EQ(v.service.target.version(), 0u);  // nothing published meanwhile
    EXPECT_FALSE(v.service.current->avatar_id);

    // The second read sees avtr_b throughout and succeeds.
    v.run_retries();
    const auto published = v.service.target.current().value;
    ASSERT_TRUE(published);
    EXPECT_EQ(published->avatar_id, "avtr_b");
    EXPECT_EQ(v.service.target.version(), 1u);
}

TEST(AvatarRead, ATreeThatLagsKeepsTheOldLayoutAndIsReadAgainLessOftenUntilItMatches) {
    mirava_testing::LogCapture log("debug");
    ScriptedVrchat v;
    v.set("/avatar/parameters", body(ft_parameters()));
    // A first read that succeeded: the target has avtr_a's layout.
    read_avatar_over_oscquery(v.service, std::nullopt, kAvatarReadAttempts);
    // Kept for comparison, since the checks below must tell the layout of this first read from one
    // built later.
    const auto before = v.service.target.current().value;
    ASSERT_TRUE(before && before->layout);

    // VRChat reports avtr_a for a long while after saying it wears avtr_new.
    const Instant start = v.clock;
    read_avatar_over_oscquery(v.service, "avtr_new", kAvatarReadAttempts);
    std::vector<std::chrono::milliseconds> reads_at;  // after the first attempt
    // The wait for a matching avatar has no end of its own, so the 120 s bound is what stops this
    // loop.
    while (v.service.pending_read && v.clock - start < 120s) {
        v.clock = v.service.pending_read->due;
        reads_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(v.clock - start));
        v.run_pending();
    }
    ASSERT_TRUE(v.service.pending_read) << "the reads must go on";
    // Two quick tries 0.5 s apart, then 1 s, growing by half each time, up to 30 s.
    const std::vector<std::chrono::milliseconds> expected_start{500ms,   1000ms,  2000ms,  3500ms,
                                                                5750ms,  9125ms,  14187ms, 21780ms,
                                                                33169ms, 50252ms, 75876ms, 105876ms};
    // The gap is cut to whole milliseconds at each step: 3375 grows to 5062, then 7593, 11389,
    // 17083 and 25624, so the read after 9125 ms falls at 14187 ms. Half more than 25624 would be
    // 38436, which the limit turns into 30000, giving 105876 ms. The loop makes one read beyond
    // the list, so just the beginning is compared, and the size is asserted first to keep that
    // range valid.
    ASSERT_GE(reads_at.size(), expected_start.size());
    EXPECT_EQ(std::vector(reads_at.begin(), reads_at.begin() + static_cast<long>(expected_start.size())),
              expected_start);
    EXPECT_EQ(v.service.pending_read->due - v.clock, 30s);

    const std::string text = log.text();
    // These come from the reads at 0 and 500 ms. The read at 1000 ms has no quick tries left and
    // logs the info line checked next.
    EXPECT_EQ(occurrences(text, "vrchat: VRChat still reports avtr_a, expected avtr_new; retrying"), 2u);
    // Said once, at info; the later reads only at debug.
    EXPECT_EQ(occurrences(text, "INFO mv_consumers::oscquery: vrchat: VRChat still reports avtr_a, expected "
                                   "avtr_new; keeping the avatar read so far and reading it again after 1 s, then "
                                   "less often (at most every 30 s), until it matches"),
              1u);
    EXPECT_THAT(text, Not(HasSubstr("could not read the avatar")));
    // The old layout stays in use meanwhile.
    EXPECT_EQ(v.service.target.version(), 2u);
    // After more than a dozen further reads the version has risen by one, so the lagging reads do
    // not publish each time, and the layout is still the one from the first read.
    const auto meanwhile = v.service.target.current().value;
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->avatar_id, "avtr_a");
    EXPECT_EQ(meanwhile->layout, before->layout);

    // The tree catches up: the next read publishes the new avatar and stops.
    v.set("/avatar/change", body(avatar_change(R"("avtr_new")")));
    v.clock = v.service.pending_read->due;
    v.run_pending();
    EXPECT_FALSE(v.service.pending_read);
    const auto after = v.service.target.current().value;
    ASSERT_TRUE(after);
    EXPECT_EQ(after->avatar_id, "avtr_new");
    // The parameters document is unchanged, so a different layout here means a new one was made
    // for the new avatar and the old one was not carried over.
    EXPECT_NE(after->layout, before->layout);
}

// /avatar/change still answers while the parameters request is refused, so the connection fails in
// the middle of a read. Unlike a lagging tree, this kind of failure uses up its attempts, which is
// why run_retries comes to an end.
TEST(AvatarRead, VrchatGoneDuringTheReadDropsTheTargetOnTheLastTry) {
    mirava_testing::LogCapture log("debug");
    ScriptedVrchat v;
    v.set("/avatar/parameters", kRefused);
    read_avatar_over_oscquery(v.service, std::nullopt, kAvatarReadAttempts);
    // One failure is not enough to give up the target, because attempts remain.
    EXPECT_TRUE(v.service.current);
    v.run_retries();
    EXPECT_THAT(log.text(), HasSubstr("WARN mv_consumers::oscquery: vrchat: lost OSCQuery at 127.0.0.1:7000: "
                                      "connect 127.0.0.1:7000: Connection refused (os error 111); waiting for "
                                      "it to come back"));
    EXPECT_FALSE(v.service.current);
    // Dropping the target is a publication too: the version rises to 1 although the value is
    // empty, so anything watching the version learns of the loss.
    EXPECT_EQ(v.service.target.version(), 1u);
    EXPECT_FALSE(v.service.target.current().value);

    // Without a target a read does nothing at all.
    v.paths.clear();
    read_avatar_over_oscquery(v.service, "avtr_x", kAvatarReadAttempts);
    EXPECT_TRUE(v.paths.empty());
    EXPECT_EQ(v.service.target.version(), 1u);
}

}  // namespace
}  // namespace mv_consumers::oscquery
