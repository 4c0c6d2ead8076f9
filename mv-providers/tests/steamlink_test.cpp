// test-labels: unit tsan
#include "mv_providers/steamlink_eyes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirava_testing/osc_bytes.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_core/module.hpp"
#include "mv_providers/registration.hpp"
#include "support/listener_run.hpp"
#include "support/provider_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using mirava_testing::LogCapture;
using mirava_testing::ProviderHarness;
using mv_core::CapabilitySet;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_platform::SocketEndpoint;
using Kind = ModuleStatus::Kind;

// These tests cover the path from OSC bytes to eye samples in three layers. The map tests feed
// built datagrams to steamlink_read_datagram, which updates a SteamlinkChannels and returns how
// many messages counted; steamlink_eye_sample then turns those channels into a sample. The
// settings tests turn TOML tables into a SteamlinkRun and check what is clamped or refused. The
// run tests drive a whole run through a ProviderHarness over loopback UDP, polling with wait_until
// for samples and statuses. Channels keep their values between datagrams, so within a test the
// order of sends matters.
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using namespace mirava_testing::osc_bytes;

// Whole numbers in the braces become floats here, so fs({1}) sends an OSC float. A test that wants
// an integer on the wire must use i() instead.
std::vector<Arg> fs(std::initializer_list<float> values) {
    std::vector<Arg> args;
    for (float v : values) args.push_back(f(v));
    return args;
}

// The angle in degrees that maps to a gaze of 1. A yaw of 9 degrees gives 9 / 45 = 0.2, and
// anything past 45 degrees is clamped to 1 or -1.
constexpr float kRange = 45.0f;
using Gaze = std::optional<SteamlinkGaze>;

// ---- the address map and the gaze maths ----

TEST(SteamlinkMap, EachRowFromFreshChannels) {
    // One datagram and the whole channel state it must leave behind when read into empty channels.
    // An empty optional means that the channel was not written, which differs from a stored 0.
    struct Row {
        const char* what;
        Bytes datagram;
        // The number of messages that counted, not of values: a bundle of x and y gives 2, while a
        // pitch and yaw pair in one message gives 1. A message can count and still store nothing,
        // as the zero vector does.
        size_t counted;
        Gaze left, right;
        std::optional<float> left_open, right_open, combined_open;
        // The rank of the best gaze form seen: 3 for the gaze point, 2 for vectors and angles, 1
        // for single x or y values, 0 when no gaze form has come. Eyelids leave it alone.
        uint8_t rank;
        size_t unknown;
    };
    const float ten = 10.0f / 45.0f;  // 10 degrees to the side
    // Two sign rules show up in these rows. The gaze point looks along -z while the other vectors
    // look along +z, so the same sideways offset gives 10 / 45 in both forms. Angles come as pitch
    // then yaw, and pitch is negated: 10 and -20 give x = -20 / 45 and y = -10 / 45. Values named
    // as closed are turned round, so 0.25 closed is stored as 0.75 open.
    const std::vector<Row> rows = {
        {"gaze point ahead", msg("/x/EyeTrackedGazePoint", fs({0, 0, -1})), 1, {{0, 0}}, {{0, 0}}, {}, {}, {}, 3, 0},
        {"gaze point 10 degrees right", msg("/x/EyeTrackedGazePoint", fs({0.17632698f, 0, -1})), 1,
         {{ten, 0}}, {{ten, 0}}, {}, {}, {}, 3, 0},
        {"gaze point far behind clamps", msg("/eyetrackedgazepoint", fs({1, -1, 1})), 1, {{1, -1}}, {{1, -1}},
         {}, {}, {}, 3, 0},
        {"centre vector looks along +z", msg("/a/centerVec", fs({0.17632698f, 0, 1})), 1, {{ten, 0}}, {{ten, 0}},
         {}, {}, {}, 2, 0},
        {"full centre vector", msg("/CenterVecFull", fs({0, 0, 1})), 1, {{0, 0}}, {{0, 0}}, {}, {}, {}, 2, 0},
        {"zero vector raises the rank, stores nothing", msg("/centervec", fs({0, 0, 0})), 1, {}, {}, {}, {}, {}, 2,
         0},
        {"two vectors, the zero one kept out", msg("/LeftRightVec", fs({0, 0, 1, 0, 0, 0})), 1, {{0, 0}}, {}, {},
         {}, {}, 2, 0},
        {"pitch and yaw", msg("/x/CenterPitchYaw", fs({10, -20})), 1, {{-20.0f / 45, -10.0f / 45}},
         {{-20.0f / 45, -10.0f / 45}}, {}, {}, {}, 2, 0},
        {"pitch, yaw, distance", msg("/CenterPitchYawDist", fs({90, 0, 3})), 1, {{0, -1}}, {{0, -1}}, {}, {}, {}, 2,
         0},
        {"pitch and yaw with one value is unknown", msg("/x/CenterPitchYaw", fs({10})), 0, {}, {}, {}, {}, {}, 0,
         1},
        {"per-eye pitch and yaw", msg("/LeftRightPitchYaw", fs({0, 9, 0, -9})), 1, {{0.2f, 0}}, {{-0.2f, 0}}, {},
         {}, {}, 2, 0},
        {"left x clamps, y starts at 0", msg("/LeftEyeX", fs({3})), 1, {{1, 0}}, {}, {}, {}, {}, 1, 0},
        {"right y", msg("/RightEyeY", fs({-0.25f})), 1, {}, {{0, -0.25f}}, {}, {}, {}, 1, 0},
        {"bundle of x then y", bundle({msg("/LeftEyeX", fs({0.5f})), msg("/LeftEyeY", fs({-0.25f}))}), 2,
         {{0.5f, -0.25f}}, {}, {}, {}, {}, 1, 0},
        {"left lid clamps", msg("/LeftEyeLid", fs({1.5f})), 1, {}, {}, 1.0f, {}, {}, 0, 0},
        {"left lid other name", msg("/EyeLidLeft", fs({0.5f})), 1, {}, {}, 0.5f, {}, {}, 0, 0},
        {"left openness", msg("/LeftEyeOpenness", fs({0.25f})), 1, {}, {}, 0.25f, {}, {}, 0, 0},
        {"left closed", msg("/EyesClosedL", fs({0.25f})), 1, {}, {}, 0.75f, {}, {}, 0, 0},
        {"right lid names", bundle({msg("/RightEyeLid", fs({0.1f})), msg("/EyeLidRight", fs({0.2f})),
                                    msg("/RightEyeOpenness", fs({0.3f}))}),
         3, {}, {}, {}, 0.3f, {}, 0, 0},
        {"right closed clamps", msg("/EyesClosedR", fs({-2})), 1, {}, {}, {}, 1.0f, {}, 0, 0},
        {"combined", msg("/EyeOpenness", fs({0.4f})), 1, {}, {}, {}, {}, 0.4f, 0, 0},
        {"combined lid", msg("/CombinedEyeLid", fs({0.6f})), 1, {}, {}, {}, {}, 0.6f, 0, 0},
        {"closed amount", msg("/x/EyesClosedAmount", fs({0.3f})), 1, {}, {}, {}, {}, 0.7f, 0, 0},
        {"integers, doubles and booleans are numbers",
         bundle({msg("/LeftEyeLid", {s("x"), i(0)}), msg("/RightEyeLid", {d(0.5)}), msg("/EyeOpenness", {T()})}), 3,
         {}, {}, 0.0f, 0.5f, 1.0f, 0, 0},
        {"false is 0", msg("/EyesClosedAmount", {F()}), 1, {}, {}, {}, {}, 1.0f, 0, 0},
        {"strings and 64-bit integers are skipped", msg("/LeftEyeLid", {s("0.5"), h64(1)}), 0, {}, {}, {}, {}, {},
         0, 0},
        {"no arguments", msg("/LeftEyeLid"), 0, {}, {}, {}, {}, {}, 0, 0},
        {"NaN ignores the message", msg("/LeftEyeLid", fs({kQuietNaN})), 0, {}, {}, {}, {}, {}, 0, 0},
        {"any non-finite value ignores it", msg("/CenterPitchYaw", fs({0, kInf})), 0, {}, {}, {}, {}, {}, 0, 0},
        {"a double beyond float is not finite", msg("/LeftEyeLid", {d(1e300)}), 0, {}, {}, {}, {}, {}, 0, 0},
        {"toggles are neither kept nor unknown", msg("/LeftEyeWidenToggle", fs({1})), 0, {}, {}, {}, {}, {}, 0, 0},
        {"expanded squeeze", msg("/RightEyeLidExpandedSqueeze", fs({1})), 0, {}, {}, {}, {}, {}, 0, 0},
        {"unknown address", msg("/foo/bar", fs({1})), 0, {}, {}, {}, {}, {}, 0, 1},
        {"xrfb is never recorded", msg("/sl/xrfb/Anything", fs({1})), 0, {}, {}, {}, {}, {}, 0, 0},
        {"not OSC", Bytes{1, 2, 3}, 0, {}, {}, {}, {}, {}, 0, 0},
    };
    for (const auto& row : rows) {
        // Fresh channels for each row, or the gaze rank and stored values of one row would change
        // what the next one can store.
        SteamlinkChannels c;
        EXPECT_EQ(steamlink_read_datagram(c, row.datagram, kRange), row.counted) << row.what;
        // Gaze gets a tolerance because the angle maths rounds, while openness below is compared
        // exactly.
        const auto near = [&](const Gaze& got, const Gaze& want, const char* eye) {
            // A failed ASSERT returns from this lambda alone, so the other eye and the remaining
            // checks of the row still run. It also keeps the lines below from reading an empty
            // got.
            ASSERT_EQ(got.has_value(), want.has_value()) << row.what << " " << eye;
            if (!want) return;
            EXPECT_NEAR(got->x, want->x, 1e-4) << row.what << " " << eye;
            EXPECT_NEAR(got->y, want->y, 1e-4) << row.what << " " << eye;
        };
        near(c.left_gaze, row.left, "left");
        near(c.right_gaze, row.right, "right");
        EXPECT_EQ(c.left_openness, row.left_open) << row.what;
        EXPECT_EQ(c.right_openness, row.right_open) << row.what;
        EXPECT_EQ(c.combined_openness, row.combined_open) << row.what;
        EXPECT_EQ(c.gaze_rank, row.rank) << row.what;
        EXPECT_EQ(c.unknown.size(), row.unknown) << row.what;
    }
}

TEST(SteamlinkMap, PitchYawAndVectorsNeedAPositiveRange) {
    // With a range of 0 or NaN there is nothing sensible to divide by, so the result is empty
    // rather than an infinite or NaN gaze.
    EXPECT_EQ(pitch_yaw_to_gaze(10, -20, 0), std::nullopt);
    EXPECT_EQ(pitch_yaw_to_gaze(10, -20, kQuietNaN), std::nullopt);
    // A yaw of 90 degrees over a range of 45 would be 2 and is clamped to 1.
    EXPECT_EQ(pitch_yaw_to_gaze(0, 90, 45), (SteamlinkGaze{1, 0}));
    // A range of 0 reaching the run: vectors and angles raise the rank but
    // store nothing, so the single x values are shut out too.
    SteamlinkChannels c;
    EXPECT_EQ(steamlink_read_datagram(c, msg("/CenterVec", fs({0, 0, 1})), 0.0f), 1u);
    EXPECT_FALSE(c.left_gaze);
    EXPECT_EQ(c.gaze_rank, 2);
    // The x value counts but has rank 1, below the 2 already reached, so it is dropped even though
    // no gaze was ever stored.
    EXPECT_EQ(steamlink_read_datagram(c, msg("/LeftEyeX", fs({0.5f})), 0.0f), 1u);
    EXPECT_FALSE(c.left_gaze);
}

TEST(SteamlinkMap, ABetterGazeFormShutsOutTheLowerOnes) {
    SteamlinkChannels c;
    ASSERT_EQ(steamlink_read_datagram(c, msg("/LeftEyeX", fs({0.5f})), kRange), 1u);
    // Rank 2 beats the rank 1 of the x value, so the yaw of 9 degrees replaces 0.5 with 9 / 45 =
    // 0.2. It also writes the right eye, which had nothing before.
    ASSERT_EQ(steamlink_read_datagram(c, msg("/CenterPitchYaw", fs({0, 9})), kRange), 1u);
    EXPECT_EQ(c.left_gaze, (SteamlinkGaze{0.2f, 0}));
    ASSERT_EQ(steamlink_read_datagram(c, msg("/EyeTrackedGazePoint", fs({0, 0, -1})), kRange), 1u);
    EXPECT_EQ(c.gaze_rank, 3);
    // Lower forms still count, so a sample goes out, but store nothing.
    for (const Bytes& lower : {msg("/CenterVec", fs({1, 0, 1})), msg("/CenterPitchYaw", fs({10, -20})),
                               msg("/LeftEyeX", fs({0.9f})), msg("/RightEyeY", fs({0.9f}))})
        EXPECT_EQ(steamlink_read_datagram(c, lower, kRange), 1u);
    // If a lower form had been stored, the gaze would have moved: the centre vector alone lies 45
    // degrees to the side, which would give x = 1.
    EXPECT_EQ(c.left_gaze, (SteamlinkGaze{0, 0}));
    EXPECT_EQ(c.right_gaze, (SteamlinkGaze{0, 0}));
    EXPECT_EQ(c.gaze_rank, 3);
    // An unusable gaze point keeps the last gaze.
    EXPECT_EQ(steamlink_read_datagram(c, msg("/EyeTrackedGazePoint", fs({0, 0, 0})), kRange), 1u);
    EXPECT_EQ(c.left_gaze, (SteamlinkGaze{0, 0}));
}

TEST(SteamlinkSample, FallbacksBetweenEyesAndToTheCombinedLid) {
    SteamlinkChannels c;
    // With no channel stored, both eyes look straight ahead and are fully open. An openness that
    // defaulted to 0 would show closed eyes to a user whose headset sends gaze alone.
    auto sample = steamlink_eye_sample(c);
    EXPECT_EQ(sample.left, (mv_core::EyeState{0, 0, 1, 0.5f}));
    EXPECT_EQ(sample.right, (mv_core::EyeState{0, 0, 1, 0.5f}));
    EXPECT_FALSE(sample.dilation);

    // Gaze comes for the left eye alone, and the lids as one combined value. The right eye borrows
    // the left gaze, and both eyes get 1 - 0.3 = 0.7 open.
    steamlink_read_datagram(c, bundle({msg("/LeftEyeX", fs({0.5f})), msg("/LeftEyeY", fs({-0.25f})),
                                       msg("/EyesClosedAmount", fs({0.3f}))}),
                            kRange);
    sample = steamlink_eye_sample(c);
    EXPECT_EQ(sample.left, (mv_core::EyeState{0.5f, -0.25f, 0.7f, 0.5f}));
    EXPECT_EQ(sample.right, (mv_core::EyeState{0.5f, -0.25f, 0.7f, 0.5f}));

    // An eye's own lid wins over the combined value, so the left eye goes to 0.9 while the right
    // one stays at 0.7. The NaN that follows must not wipe or replace the 0.9.
    steamlink_read_datagram(c, msg("/LeftEyeLid", fs({0.9f})), kRange);
    steamlink_read_datagram(c, msg("/LeftEyeLid", fs({kQuietNaN})), kRange);
    steamlink_read_datagram(c, msg("/RightEyeX", fs({-0.5f})), kRange);
    sample = steamlink_eye_sample(c);
    EXPECT_EQ(sample.left.openness, 0.9f);
    EXPECT_EQ(sample.right.openness, 0.7f);
    EXPECT_EQ(sample.left.gaze_x, 0.5f);
    EXPECT_EQ(sample.right.gaze_x, -0.5f);
    // Once the right eye has an x of its own it stops borrowing. Its y starts at 0 and does not
    // keep the -0.25 it took from the left eye before.
    EXPECT_EQ(sample.right.gaze_y, 0.0f);
    for (float w : sample.expressions) EXPECT_EQ(w, 0.0f);
}

TEST(SteamlinkMap, UnknownAddressesAreLoggedOnceEscapedAndBounded) {
    // The capture is opened at debug level so that the lines about unknown addresses are in its
    // text.
    LogCapture logs("debug");
    SteamlinkChannels c;
    // Three arguments but two values: the string is skipped, and the float and the integer are
    // counted. The second datagram finds the address already in the set, so it adds no log line.
    steamlink_read_datagram(c, msg("/foo/bar", {f(0.5f), s("x"), i(2)}), kRange);
    steamlink_read_datagram(c, msg("/foo/bar", fs({0.5f})), kRange);
    EXPECT_EQ(c.unknown.size(), 1u);
    const std::string once = "steamlink_eyes: unknown address /foo/bar (2 values, first 0.5)";
    EXPECT_THAT(logs.text(), testing::HasSubstr(once));
    // The first and the last match being at the same place means that the text occurs exactly
    // once. The check above already rules out that both searches found nothing.
    EXPECT_EQ(logs.text().find("unknown address /foo/bar"), logs.text().rfind("unknown address /foo/bar"));

    // The sender's text: a control character is escaped and a long address
    // is cut in the log, though kept whole in the set.
    const std::string evil = "/a\nfake line" + std::string(400, 'z');
    steamlink_read_datagram(c, msg(evil, fs({1})), kRange);
    // The set holds the raw address, since it is what later datagrams are compared with. Storing
    // the escaped or cut form would make the same address look new each time.
    EXPECT_TRUE(c.unknown.contains(evil));
    const std::string text = logs.text();
    EXPECT_THAT(text, testing::HasSubstr("unknown address /a\\x0afake linezzz"));
    // The address has 400 z characters, so a run of 201 in the log would show that the cut did not
    // happen.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr(std::string(201, 'z'))));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("\nfake line")));

    // Two addresses are in the set already, so the loop runs until the size reaches the limit
    // instead of counting a fixed number of sends.
    for (int n = 0; c.unknown.size() < SteamlinkChannels::kMaxUnknown; ++n)
        steamlink_read_datagram(c, msg(fmt::format("/u/{}", n), fs({1})), kRange);
    // At the limit a new address is neither stored nor logged. Logging it without storing it would
    // write a line for every repeat, and a sender with endless addresses could fill the log.
    steamlink_read_datagram(c, msg("/the/257th", fs({1})), kRange);
    EXPECT_EQ(c.unknown.size(), SteamlinkChannels::kMaxUnknown);
    EXPECT_FALSE(c.unknown.contains("/the/257th"));
    EXPECT_THAT(logs.text(), testing::Not(testing::HasSubstr("/the/257th")));
}

// ---- settings, descriptor, build ----

TEST(SteamlinkEyesKind, DescriptorSettingsAndValidation) {
    const auto d = SteamlinkEyesKind::describe();
    EXPECT_EQ(d.id, "steamlink_eyes");
    EXPECT_EQ(d.display_name, "Steam Frame (Steam Link OSC)");
    EXPECT_EQ(d.sort_weight, 4);
    EXPECT_EQ(d.device, "Steam Frame");
    EXPECT_EQ(d.device_note, "Eyes built in. Face with a tracker plugged into the headset.");
    EXPECT_EQ(d.summary, "Gaze and eyelids from Steam Link. Nothing to install on the headset.");
    EXPECT_EQ(d.option_label, "Just the headset, streaming with Steam Link");
    ASSERT_EQ(d.setup_steps.size(), 3u);
    EXPECT_EQ(d.setup_steps[0], "Start a Steam Link session from the headset.");
    EXPECT_EQ(d.setup_fields, std::vector<mv_core::SchemaText>{"port"});
    EXPECT_TRUE(d.required_fields.empty());
    ASSERT_EQ(d.fields.size(), 4u);
    // Each key with its advanced flag, in the order of the descriptor's fields. The order counts:
    // the checks on fields[0] and fields[3] below rely on port being first and gaze_fov_deg last.
    const std::vector<std::pair<std::string, bool>> keys = {
        {"port", false}, {"address", true}, {"timeout_ms", true}, {"gaze_fov_deg", true}};
    for (size_t n = 0; n < keys.size(); ++n) {
        EXPECT_EQ(d.fields[n].key, keys[n].first);
        EXPECT_EQ(d.fields[n].advanced, keys[n].second) << keys[n].first;
        EXPECT_TRUE(d.fields[n].restart);
    }
    EXPECT_THAT(std::string(d.fields[0].help), testing::HasSubstr("Steam Link \"OSC Output Port\" (9015"));
    const auto* fov = d.fields[3].kind.get_if<mv_core::SettingKind::Float>();
    ASSERT_TRUE(fov);
    EXPECT_EQ(fov->min, 5.0);
    EXPECT_EQ(fov->max, 90.0);
    EXPECT_EQ(fov->step, 1.0);
    ASSERT_EQ(d.defaults.size(), 4u);
    EXPECT_EQ(*d.defaults.at("port").as_integer(), 9015);
    EXPECT_EQ(*d.defaults.at("address").as_string(), "127.0.0.1");
    EXPECT_EQ(*d.defaults.at("timeout_ms").as_integer(), 1000);
    EXPECT_EQ(*d.defaults.at("gaze_fov_deg").as_float(), 45.0);

    auto unknown = SteamlinkEyesSettings::from_toml(TomlValue(TomlTable{{"host", TomlValue("x")}}));
    ASSERT_FALSE(unknown.ok());
    // The message lists the accepted keys in field order and ends in a line break, so adding or
    // renaming a setting changes this text too.
    EXPECT_EQ(unknown.error().message(),
              "unknown field `host`, expected one of `port`, `address`, `timeout_ms`, `gaze_fov_deg`\n");
    auto not_table = SteamlinkEyesSettings::from_toml(TomlValue(int64_t{5}));
    ASSERT_FALSE(not_table.ok());
    EXPECT_EQ(not_table.error().message(), "invalid type: integer `5`, expected struct SteamlinkEyesSettings\n");

    using Issues = mv_core::SettingIssues;
    EXPECT_EQ(SteamlinkEyesKind::validate(d.defaults, {}), Issues{});
    // The address must be a bare IP address. A host name is not looked up, and a port belongs in
    // its own setting, so both are reported against the address key.
    for (const char* bad : {"localhost", "127.0.0.1:9015", ""}) {
        TomlTable t = d.defaults;
        t.insert_or_assign("address", TomlValue(bad));
        EXPECT_EQ(SteamlinkEyesKind::validate(t, {}), (Issues{{"address", "not an IP address"}})) << bad;
    }
    EXPECT_EQ(SteamlinkEyesKind::capabilities({}), CapabilitySet::eye());
}

TEST(SteamlinkEyesKind, BuildClampsNarrowsAndTheRegistryHoldsIt) {
    // Settings as they may stand in a file, next to what the run must hold after clamping and
    // narrowing.
    struct Row {
        int64_t port, timeout_ms;
        double fov;
        uint16_t want_port;
        std::chrono::nanoseconds want_timeout;
        float want_fov;
    };
    // Ports are clamped to 1..65535 and the time-out to at least 100 ms. The largest millisecond
    // count does not fit in nanoseconds, so it must stop at the maximum instead of wrapping round.
    // The field of view is not held to the 5..90 of its descriptor: 0 and 120 pass through, and
    // 1e300 becomes infinity as a float.
    for (const Row& row : std::vector<Row>{{0, 50, 0.0, 1, 100ms, 0.0f},
                                          {70000, 1000, 120.0, 65535, 1s, 120.0f},
                                          {9015, std::numeric_limits<int64_t>::max(), 1e300, 9015,
                                           std::chrono::nanoseconds::max(), kInf}}) {
        // No address is given, so the run must fill in the default 127.0.0.1.
        auto run = steamlink_run_from_settings(TomlTable{{"port", TomlValue(row.port)},
                                                         {"timeout_ms", TomlValue(row.timeout_ms)},
                                                         {"gaze_fov_deg", TomlValue(row.fov)}});
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->listen.to_string(), fmt::format("127.0.0.1:{}", row.want_port));
        EXPECT_EQ(run->timing.silence_timeout, row.want_timeout);
        EXPECT_EQ(run->gaze_fov_deg, row.want_fov);
    }
    auto bad = steamlink_run_from_settings(TomlTable{{"address", TomlValue("nope")}});
    ASSERT_FALSE(bad.ok());
    // The setting's key leads the error chain, so the message tells the user which field to
    // correct.
    EXPECT_EQ(mv_base::format_error_chain(bad.error()), "address: invalid IP address syntax");

    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    ASSERT_TRUE(registry.providers.contains("steamlink_eyes"));
    const auto& kind = *registry.providers.at("steamlink_eyes");
    // Building from the kind's own described defaults shows that the descriptor and the build
    // agree on keys and types.
    auto built = kind.build(kind.describe().defaults, {});
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->id(), "steamlink_eyes");
    EXPECT_EQ((*built)->capabilities(), CapabilitySet::eye());
}

// ---- the run ----

SteamlinkRun steamlink_loopback_run(uint16_t port, std::chrono::milliseconds silence) {
    return mirava_testing::loopback_listener_run<SteamlinkRun>(port, silence);
}

void start(ProviderHarness& h, SteamlinkRun run) { mirava_testing::start_run(h, std::move(run), steamlink_run); }

using mirava_testing::count_occurrences;

// The status checks compare the whole message, so these texts must match the provider's to the
// letter.
const std::string kSilence = "no data from Steam Link (is a session running with OSC eye tracking enabled?)";
const std::string kGazeOnly =
    "gaze only: Steam Link sends no eyelid values, eyes held open (openness needs SteamVR 2.18.2+ and SteamOS 0.4.3+)";

TEST(SteamlinkRun, ActiveThenSilenceDegradedThenActiveAgain) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::eye());
    start(h, steamlink_loopback_run(port, 150ms));
    mirava_testing::LoopbackSender sender;
    // Nothing counted, or counted before any channel was stored: ignored.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/LeftEyeWidenToggle", fs({1})));
        sender.send(port, msg("/LeftEyeLid", {s("x")}));
        // This is the first message that both counts and stores something. All three are resent on
        // each poll because a UDP datagram sent before the run listens is lost.
        sender.send(port, msg("/EyesClosedAmount", fs({0.3f})));
        return !x.eye_samples().empty();
    }));
    // An openness of 0.7 in the very first sample shows that the toggle and the string lid
    // produced none: a sample made from empty channels would read 1.
    EXPECT_EQ(h.eye_samples().front().sample.left.openness, 0.7f);
    // Nothing is sent during this wait, so the 150 ms of silence can pass. The exact list also
    // shows that no other status came in between.
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        return x.status_kinds(TrackingCapability::Eye) == std::vector{Kind::Starting, Kind::Active, Kind::Degraded};
    }));
    EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status, ModuleStatus::degraded(kSilence));
    EXPECT_EQ(count_occurrences(logs.text(), "steamlink_eyes: no values for 150ms"), 1u);

    // The fourth status is the return to Active, brought on by the first value after the silence.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/LeftEyeLid", fs({0.9f})));
        return x.status_kinds(TrackingCapability::Eye).size() == 4;
    }));
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye).back(), Kind::Active);
    EXPECT_EQ(h.eye_samples().back().sample.left.openness, 0.9f);
    // Silence does not clear the channels: the right eye still shows the combined 0.7 from before
    // the gap.
    EXPECT_EQ(h.eye_samples().back().sample.right.openness, 0.7f);
    EXPECT_TRUE(h.stop().result.ok());
    const std::string text = logs.text();
    EXPECT_THAT(text, testing::HasSubstr(
                          fmt::format("steamlink_eyes: listening on 127.0.0.1:{} (Steam Link's OSC output)", port)));
    // The sender is named twice, once at the start and again when values return after the silence.
    EXPECT_EQ(count_occurrences(text, fmt::format("steamlink_eyes: receiving from 127.0.0.1:{}", sender.port())), 2u);
    EXPECT_EQ(count_occurrences(text, "gaze only"), 0u);
}

TEST(SteamlinkRun, GazeAloneReadsGazeOnlyUntilTheFirstEyelid) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::eye());
    // A silence time-out the gaps between sends stay well under, even slowed.
    start(h, steamlink_loopback_run(port, 300ms));
    mirava_testing::LoopbackSender sender;
    // Searches the whole status history rather than the last entry, so the wait still succeeds if
    // another status has followed by the time it looks.
    const auto has_gaze_only = [](ProviderHarness& x) {
        for (const auto& st : x.statuses(TrackingCapability::Eye))
            if (st.status == ModuleStatus::degraded(kGazeOnly)) return true;
        return false;
    };
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/x/CenterPitchYaw", fs({0, 9})));
        return has_gaze_only(x);
    }));
    // Counting from here makes sure that the sample checked next arrived after the gaze-only
    // status, not before it.
    const size_t before = h.eye_samples().size();
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/x/CenterPitchYaw", fs({0, 9})));
        return x.eye_samples().size() > before;
    }));
    // Samples go on, eyes held open.
    EXPECT_EQ(h.eye_samples().back().sample.left, (mv_core::EyeState{0.2f, 0, 1, 0.5f}));
    // Both conditions are needed: the status and the sample carrying the lid's 0.5 may not become
    // visible at the same moment.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/x/EyeLidLeft", fs({0.5f})));
        return x.status_kinds(TrackingCapability::Eye).back() == Kind::Active && !x.eye_samples().empty() &&
               x.eye_samples().back().sample.left.openness == 0.5f;
    }));
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_EQ(count_occurrences(logs.text(), "steamlink_eyes: " + kGazeOnly), 1u);
    // Once an eyelid has come, the gaze-only status never returns.
    const auto statuses = h.statuses(TrackingCapability::Eye);
    size_t gaze_only = 0;
    // Each comparison adds 0 or 1, so this counts the gaze-only entries over the whole run.
    for (const auto& st : statuses) gaze_only += st.status == ModuleStatus::degraded(kGazeOnly);
    EXPECT_EQ(gaze_only, 1u);
    EXPECT_EQ(statuses.front().status.kind, Kind::Starting);
}

TEST(SteamlinkRun, APortInUseIsLostWithTheSteamLinkText) {
    // Declared before the harness, so it is destroyed after it and keeps the port taken for as
    // long as the run could try to bind it.
    mirava_testing::LoopbackSender holder;
    ASSERT_NE(holder.port(), 0);  // the sender holds a port of its own
    ProviderHarness h(CapabilitySet::eye());
    start(h, steamlink_loopback_run(holder.port(), 1s));
    // The run must end by itself when it cannot listen, so the test waits for the result instead
    // of calling stop.
    auto result = h.wait_finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    const std::string want = fmt::format(
        "listen on 127.0.0.1:{} (is another face-tracking app's Steam Link receiver using it? Close it, or set "
        "another port here and as SteamVR's Steam Link OSC Output Port): Address already in use (os error 98)",
        holder.port());
    // The chain puts the advice before the system's own error, and 98 is the number Linux gives to
    // an address in use. The lost status must carry the same full text, since that is where a user
    // would see it.
    EXPECT_EQ(mv_base::format_error_chain(result->error()), want);
    EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status, ModuleStatus::lost(want));
}

}  // namespace
}  // namespace mv_providers
