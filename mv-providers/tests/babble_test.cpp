// test-labels: unit tsan
#include "mv_providers/babble/baballonia.hpp"
#include "mv_providers/arrival_status.hpp"
#include "mv_providers/babble/osc_values.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirava_testing/osc_bytes.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/support.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "mv_base/error.hpp"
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
using mv_core::Expression;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using mv_platform::SocketEndpoint;
using Kind = ModuleStatus::Kind;

// Checks the Babble face and eye tracking provider from the bytes up to a running listener. The
// first tests feed OSC datagrams through babble_read_datagram into a BabbleOscValues table, then
// build the eye and lip samples from that table. The settings tests turn a TOML table into a
// BaballoniaRun, and the last group runs it inside a ProviderHarness and sends it real UDP
// datagrams over loopback. A datagram sent before the run has bound its port is lost, so those
// tests either resend inside wait_until or first wait for the listening line in the log.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using namespace mirava_testing::osc_bytes;


// The lip sample keeps one weight per expression in an array ordered by Expression::index().
float weight(const mv_core::LipSample& lip, Expression x) { return lip.expressions[x.index()]; }

TEST(BabbleKeys, LastPartLowerCasedAndTheFaceMap) {
    EXPECT_EQ(babble_key("/avatar/parameters/LeftEyeLid"), "lefteyelid");
    EXPECT_EQ(babble_key("/LeftEyeLid"), "lefteyelid");
    EXPECT_EQ(babble_key("lefteyelid"), "lefteyelid");
    // The key is what follows the last slash, so an address ending in a slash has an empty key.
    EXPECT_EQ(babble_key("/a/"), "");
    // The bytes C3 84 are a capital A with diaeresis in UTF-8 and must pass through untouched. The
    // escape ends at the O because O is no hex digit; a letter from A to F there would be read as
    // part of the escape.
    EXPECT_EQ(babble_key("/JAW\xC3\x84Open"), "jaw\xC3\x84open");  // only ASCII letters change

    std::set<std::string_view> names;
    std::set<uint64_t> expressions;
    for (size_t row = 0; row < babble_face_map.size(); ++row) {
        const auto& r = babble_face_map[row];
        // A name's rows are consecutive.
        if (names.contains(r.name)) {
            // The set is empty at row 0, so row - 1 is only read from row 1 on. A name whose rows
            // were split into two groups would fail at the first row of the second group.
            EXPECT_EQ(babble_face_map[row - 1].name, r.name);
        }
        names.insert(r.name);
        // insert gives false in second for an expression already present. With one name per
        // expression, two names can never compete for the same weight in a lip sample.
        EXPECT_TRUE(expressions.insert(r.expression.index()).second) << "expression named twice: " << r.name;
        // Names in the map must already be in the form babble_key produces, with no slash and no
        // ASCII capitals.
        EXPECT_EQ(r.name, babble_key(r.name));
    }
    // There are ten more rows than names because some names drive several expressions: mouthfunnel
    // alone adds three extra rows and mouthleft one.
    EXPECT_EQ(babble_face_map.size(), 55u);
    EXPECT_EQ(names.size(), 45u);
    const auto rows_of = [](std::string_view name) {
        std::vector<std::string_view> out;
        // Rows are collected in table order, so the expected lists below also fix the order of the
        // expressions within a name.
        for (const auto& r : babble_face_map)
            if (r.name == name) out.push_back(r.expression.name());
        return out;
    };
    using V = std::vector<std::string_view>;
    EXPECT_EQ(rows_of("mouthfunnel"),
              (V{"LipFunnelLowerLeft", "LipFunnelLowerRight", "LipFunnelUpperLeft", "LipFunnelUpperRight"}));
    EXPECT_EQ(rows_of("mouthleft"), (V{"MouthUpperLeft", "MouthLowerLeft"}));
    EXPECT_EQ(rows_of("mouthsmileright"), (V{"MouthCornerPullRight"}));
    EXPECT_EQ(rows_of("tonguetwistleft"), (V{"TongueTwistLeft"}));
    EXPECT_EQ(rows_of("cheekpuffleft"), (V{"CheekPuffLeft"}));
    // Every eye key and face name has a slot of its own.
    BabbleOscValues values;
    // Each store gets a new number, so a value read back tells which store wrote it. The eye keys
    // take 1 to 21 and the face names 22 to 66.
    size_t n = 0;
    for (auto p : kBabbleEyePrefixes)
        for (auto x : kBabbleEyeSuffixes) values.store(fmt::format("/{}{}", p, x), static_cast<float>(++n));
    for (auto name : names) values.store(name, static_cast<float>(++n));
    // Two keys sharing a slot would leave stored() below kSlots, so equality shows that no key
    // displaced another.
    EXPECT_EQ(values.stored(), BabbleOscValues::kSlots);
    EXPECT_EQ(BabbleOscValues::kSlots, 66u);
    // The last prefix with the last suffix was the 21st store. The lookup is given in mixed case,
    // so value() has to lower the name as store() does.
    EXPECT_EQ(values.value("CombinedEyeDilation"), 21.0f);
    EXPECT_EQ(values.value("TongueUp"), static_cast<float>(21 + 45));  // the last name in sorted order
}

// Datagrams read in order into one table; then what the table and the
// samples hold.
struct ReadRow {
    ReadRow(const char* n, std::vector<Bytes> d, std::vector<size_t> c, std::function<void(const BabbleOscValues&)> k)
        : name(n), datagrams(std::move(d)), counts(std::move(c)), check(std::move(k)) {}
    const char* name;
    std::vector<Bytes> datagrams;
    // One expected return value of babble_read_datagram for each datagram, in the same order.
    std::vector<size_t> counts;
    // Runs once, after the last datagram, on the table that the row's datagrams filled together.
    std::function<void(const BabbleOscValues&)> check;
};

// A datagram's count and what it leaves in the table are separate results. A number under an
// unknown address or one that is not finite still counts, yet nothing is stored for it.
TEST(BabbleRead, DatagramsCountAndStore) {
    const std::vector<ReadRow> rows = {
        {"a float under a long address", {msg("/avatar/parameters/JawOpen", {f(0.5f)})}, {1},
         [](const BabbleOscValues& v) {
             EXPECT_EQ(v.value("jawopen"), 0.5f);
             EXPECT_TRUE(v.has_face_values());
             EXPECT_FALSE(v.has_eye_values());
             EXPECT_EQ(weight(babble_lip_sample(v), Expression::JawOpen), 0.5f);
         }},
        {"int32 and float64 are numbers; later wins; clamped in the sample",
         {msg("/JawOpen", {i(1)}), msg("/MouthClose", {d(0.25)}), msg("/JawLeft", {f(1.5f)}),
          msg("/JawRight", {f(-0.1f)})},
         {1, 1, 1, 1},
         [](const BabbleOscValues& v) {
             // The limits 0 and 1 are applied while the sample is built, so 1.5 becomes 1 and -0.1
             // becomes 0. 0.25 is exact in both float and double, which is why an exact comparison
             // holds.
             const auto lip = babble_lip_sample(v);
             EXPECT_EQ(weight(lip, Expression::JawOpen), 1.0f);
             EXPECT_EQ(weight(lip, Expression::MouthClosed), 0.25f);
             EXPECT_EQ(weight(lip, Expression::JawLeft), 1.0f);
             EXPECT_EQ(weight(lip, Expression::JawRight), 0.0f);
             EXPECT_EQ(v.value("jawleft"), 1.5f);  // stored as sent
         }},
        {"NaN, infinity and a double past float's range count but keep the old value",
         {msg("/JawOpen", {f(0.5f)}), msg("/JawOpen", {f(kNaN)}),
          msg("/JawOpen", {f(std::numeric_limits<float>::infinity())}), msg("/JawOpen", {d(1e300)}),
          msg("/JawOpen", {d(-1e300)})},
         {1, 1, 1, 1, 1},
         [](const BabbleOscValues& v) {
             // All five datagrams count 1 because each carries a number, but only the first value
             // is kept. 1e300 is far beyond float's largest value of about 3.4e38, so it is turned
             // away like infinity instead of overwriting the 0.5.
             EXPECT_EQ(v.value("jawopen"), 0.5f);
             EXPECT_EQ(weight(babble_lip_sample(v), Expression::JawOpen), 0.5f);
         }},
        {"a first argument that is no number counts 0; the later ones are not looked at",
         {msg("/JawOpen", {s("x"), f(0.7f)}), msg("/JawOpen", {T()}), msg("/JawOpen", {h64(1)}), msg("/JawOpen"),
          bundle({msg("/JawOpen", {s("x")}), msg("/MouthLeft", {s("y")})})},
         {0, 0, 0, 0, 0},
         [](const BabbleOscValues& v) {
             // The first message has a string in front of 0.7, and the 0.7 must not be picked up
             // in its place. The bundle shows that counts of 0 also add up to 0.
             EXPECT_EQ(v.stored(), 0u);
             EXPECT_FALSE(v.has_face_values());
         }},
        {"a message and a nested bundle of two count 3",
         {bundle({msg("/JawOpen", {f(0.1f)}), bundle({msg("/MouthLeft", {f(0.5f)}), msg("/LeftEyeX", {i(0)})})})},
         {3},
         [](const BabbleOscValues& v) {
             // The outer bundle gives one message and the nested one two, hence the count of 3.
             // MouthLeft feeds both the upper and the lower left expression with its single 0.5.
             const auto lip = babble_lip_sample(v);
             EXPECT_EQ(weight(lip, Expression::MouthUpperLeft), 0.5f);
             EXPECT_EQ(weight(lip, Expression::MouthLowerLeft), 0.5f);
             // LeftEyeX was sent as 0, so this flag depends on an eye address having arrived and
             // not on its value being other than zero.
             EXPECT_TRUE(v.has_eye_values());
         }},
        {"a bundle keeps the elements before an unreadable one",
         [] {
             // The second element is cut short.
             return std::vector<Bytes>{cut(bundle({msg("/JawOpen", {f(0.3f)}), msg("/MouthLeft", {f(0.4f)})}), 4)};
         }(),
         {1}, [](const BabbleOscValues& v) {
             // Elements take effect as they are read. JawOpen is already stored and counted when
             // the cut element is reached, and it is not taken back.
             EXPECT_EQ(v.value("jawopen"), 0.3f);
             EXPECT_FALSE(v.value("mouthleft"));
         }},
        {"bytes that are not OSC count 0",
         {Bytes{}, Bytes{0x01, 0x02, 0x03}, Bytes{'/', 'a'}, cut(msg("/JawOpen", {f(0.5f)}), 2)}, {0, 0, 0, 0},
         [](const BabbleOscValues& v) { EXPECT_EQ(v.stored(), 0u); }},
        {"the four-way funnel", {msg("/MouthFunnel", {f(0.7f)})}, {1},
         [](const BabbleOscValues& v) {
             const auto lip = babble_lip_sample(v);
             for (auto x : {Expression::LipFunnelUpperRight, Expression::LipFunnelUpperLeft,
                            Expression::LipFunnelLowerRight, Expression::LipFunnelLowerLeft})
                 EXPECT_EQ(weight(lip, x), 0.7f) << x.name();
             // Weights never go below 0, so a sum of 4 × 0.7 = 2.8 means that no fifth expression
             // received anything. The comparison allows for the rounding of the repeated
             // additions.
             float sum = 0;
             for (float w : lip.expressions) sum += w;
             EXPECT_FLOAT_EQ(sum, 4 * 0.7f);
         }},
        {"unknown addresses count but are not kept; an eye prefix is noted",
         {msg("/LeftEyeOpenness", {f(0.2f)}), msg("/SomethingElse", {f(0.2f)}),
          msg("/righteyeXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", {f(1.0f)})},
         {1, 1, 1},
         [](const BabbleOscValues& v) {
             // Nothing was stored, yet the eye flag below is set: LeftEyeOpenness starts with an
             // eye prefix but its ending is not a known one. The two facts are tracked apart.
             EXPECT_EQ(v.stored(), 0u);
             EXPECT_TRUE(v.has_eye_values());
             EXPECT_FALSE(v.has_face_values());
             const auto eye = babble_eye_sample(v);
             // Noting an eye address must not change the sample itself, which stays equal to one
             // built from an empty table.
             EXPECT_EQ(eye, babble_eye_sample(BabbleOscValues{}));
             EXPECT_EQ(eye.left, (mv_core::EyeState{0, 0, 1, 0.5f}));
             EXPECT_FALSE(eye.dilation);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh table for each row keeps values from leaking between rows; within a row the
        // datagrams share it, so their order matters.
        BabbleOscValues values;
        // This has to stop the test on a mismatch, since the loop below uses one index for both
        // vectors.
        ASSERT_EQ(row.datagrams.size(), row.counts.size());
        for (size_t n = 0; n < row.datagrams.size(); ++n)
            EXPECT_EQ(babble_read_datagram(values, row.datagrams[n]), row.counts[n]) << "datagram " << n;
        row.check(values);
    }
}

// Values stored, then the eye sample built from them.
struct EyeRow {
    const char* name;
    std::vector<std::pair<const char*, float>> values;
    // The four numbers are gaze x, gaze y, openness and pupil, in that order.
    mv_core::EyeState left, right;
    // nullopt means that the sample must carry no dilation at all, which is different from a
    // dilation of 0.
    std::optional<float> dilation;
    std::array<float, 4> expressions{};  // squint R, L, wide R, L
};

// Each value is looked up in a fixed order: the eye's own key, then the Combined key, then the
// default. The choice is made for each eye and each value separately, so one eye can use its own
// lid while the other falls back to the combined one.
TEST(BabbleEyeSample, OwnKeysThenCombinedThenDefaults) {
    // Without values an eye looks straight ahead, is fully open and has a pupil of one half.
    const mv_core::EyeState dflt{0, 0, 1, 0.5f};
    const std::vector<EyeRow> rows = {
        {"nothing: defaults", {}, dflt, dflt, std::nullopt},
        {"left gaze only", {{"/LeftEyeX", 0.3f}}, {0.3f, 0, 1, 0.5f}, dflt, std::nullopt},
        {"gaze is not clamped", {{"/RightEyeY", -3.0f}}, dflt, {0, -3.0f, 1, 0.5f}, std::nullopt},
        {"combined lid for both eyes", {{"/CombinedEyeLid", 0.4f}}, {0, 0, 0.4f, 0.5f}, {0, 0, 0.4f, 0.5f},
         std::nullopt},
        {"own lid over combined, per eye", {{"/CombinedEyeLid", 0.4f}, {"/LeftEyeLid", 0.9f}}, {0, 0, 0.9f, 0.5f},
         {0, 0, 0.4f, 0.5f}, std::nullopt},
        {"lid clamped", {{"/LeftEyeLid", 1.4f}, {"/RightEyeLid", -0.2f}}, {0, 0, 1, 0.5f}, {0, 0, 0, 0.5f},
         std::nullopt},
        {"pupil a tenth, floor 0, no ceiling",
         {{"/LeftEyePupilDiameter", 4.2f}, {"/RightEyePupilDiameter", -3.0f}}, {0, 0, 1, 0.42f}, {0, 0, 1, 0},
         std::nullopt},
        {"pupil 12", {{"/CombinedEyePupilDiameter", 12.0f}}, {0, 0, 1, 1.2f}, {0, 0, 1, 1.2f}, std::nullopt},
        {"dilation: the mean of both", {{"/LeftEyeDilation", 0.2f}, {"/RightEyeDilation", 0.6f}}, dflt, dflt,
         0.4f},
        {"dilation: one eye's own over combined", {{"/RightEyeDilation", 0.6f}, {"/CombinedEyeDilation", 0.1f}},
         dflt, dflt, 0.6f},
        {"dilation: combined alone", {{"/CombinedEyeDilation", 0.5f}}, dflt, dflt, 0.5f},
        {"dilation: two huge values do not overflow",
         {{"/LeftEyeDilation", 3e38f}, {"/RightEyeDilation", 3e38f}}, dflt, dflt, 3e38f},
        {"squint and widen, with fallback and clamp",
         {{"/LeftEyeSquint", 0.3f}, {"/CombinedEyeSquint", 0.8f}, {"/RightEyeWiden", 2.0f}},
         dflt,
         dflt,
         std::nullopt,
         {0.8f, 0.3f, 1.0f, 0.0f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BabbleOscValues values;
        // The rows write into the table directly, so these cases depend on store() and the sample
        // builder but not on OSC parsing.
        for (const auto& [address, v] : row.values) values.store(address, v);
        const auto eye = babble_eye_sample(values);
        // Gaze is passed on as stored and can be compared exactly; -3 stays -3, unlike the lid,
        // which is limited to 0 to 1.
        EXPECT_EQ(eye.left.gaze_x, row.left.gaze_x);
        EXPECT_EQ(eye.left.gaze_y, row.left.gaze_y);
        EXPECT_EQ(eye.left.openness, row.left.openness);
        // The pupil is a tenth of the stored number, so 4.2 gives 0.42 and 12 gives 1.2, while -3
        // is raised to 0. Scaling can round, so a few units in the last place are allowed.
        EXPECT_FLOAT_EQ(eye.left.pupil, row.left.pupil);
        EXPECT_EQ(eye.right.gaze_x, row.right.gaze_x);
        EXPECT_EQ(eye.right.gaze_y, row.right.gaze_y);
        EXPECT_EQ(eye.right.openness, row.right.openness);
        EXPECT_FLOAT_EQ(eye.right.pupil, row.right.pupil);
        // Stops the test if only one side has a dilation, so the dereference below never reads an
        // empty optional.
        ASSERT_EQ(eye.dilation.has_value(), row.dilation.has_value());
        if (row.dilation) {
            // Both eyes give the mean, (0.2 + 0.6) / 2 = 0.4. With only the right eye at 0.6 and
            // combined at 0.1 the result is 0.6, so the combined value is not averaged in. Adding
            // 3e38 twice in float would give infinity, so the mean must be formed without that
            // sum.
            EXPECT_FLOAT_EQ(*eye.dilation, *row.dilation);
        }
        // In the last row the right eye has no squint of its own and takes the combined 0.8, the
        // left keeps its 0.3, and the right widen of 2 is cut to 1. The left widen has neither
        // source and stays 0.
        for (size_t x = 0; x < 4; ++x) EXPECT_EQ(eye.expressions[x], row.expressions[x]) << x;
        for (size_t x = 4; x < eye.expressions.size(); ++x) EXPECT_EQ(eye.expressions[x], 0.0f) << x;
    }
}

// Anyone able to reach the port can choose the addresses, so 5000 different ones must leave the
// table as it was. Each message still counts 1 because it carries a number.
TEST(BabbleRead, ManyInventedAddressesNeverGrowTheTable) {
    BabbleOscValues values;
    for (int n = 0; n < 5000; ++n)
        EXPECT_EQ(babble_read_datagram(values, msg(fmt::format("/made/up/{}", n), {f(1.0f)})), 1u);
    EXPECT_EQ(values.stored(), 0u);
    // A fixed-size value with nothing on the heap behind it.
    static_assert(std::is_trivially_copyable_v<BabbleOscValues>);
}

// ---- settings ----

TEST(BaballoniaKind, DescriptorSettingsAndValidation) {
    const auto d = BaballoniaKind::describe();
    EXPECT_EQ(d.id, "baballonia");
    EXPECT_EQ(d.display_name, "Project Babble (Baballonia)");
    EXPECT_EQ(d.sort_weight, -5);
    EXPECT_EQ(d.summary, "Eyes and face from the Baballonia app.");
    EXPECT_TRUE(d.device.empty() && d.device_note.empty() && d.option_label.empty());
    ASSERT_EQ(d.setup_steps.size(), 3u);
    EXPECT_EQ(d.setup_steps[2], "Close any other face-tracking app there, or give it another port.");
    EXPECT_EQ(d.setup_fields, std::vector<mv_core::SchemaText>{"port"});
    EXPECT_TRUE(d.required_fields.empty());
    // The loop below compares by position, so this also fixes the order in which the fields are
    // described.
    ASSERT_EQ(d.fields.size(), 5u);
    // The flag beside each key says whether the field is marked as advanced.
    const std::vector<std::pair<std::string, bool>> keys = {
        {"eyes", false}, {"face", false}, {"port", false}, {"address", true}, {"timeout_ms", true}};
    for (size_t n = 0; n < keys.size(); ++n) {
        EXPECT_EQ(d.fields[n].key, keys[n].first);
        EXPECT_EQ(d.fields[n].advanced, keys[n].second) << keys[n].first;
    }
    ASSERT_EQ(d.defaults.size(), 5u);
    EXPECT_EQ(*d.defaults.at("eyes").as_bool(), true);
    EXPECT_EQ(*d.defaults.at("face").as_bool(), true);
    EXPECT_EQ(*d.defaults.at("port").as_integer(), 8888);
    EXPECT_EQ(*d.defaults.at("address").as_string(), "127.0.0.1");
    EXPECT_EQ(*d.defaults.at("timeout_ms").as_integer(), 1000);

    auto unknown = BaballoniaSettings::from_toml(TomlValue(TomlTable{{"host", TomlValue("x")}}));
    ASSERT_FALSE(unknown.ok());
    // The message lists the accepted fields in order and ends in a newline. Adding or renaming a
    // setting changes this text.
    EXPECT_EQ(unknown.error().message(),
              "unknown field `host`, expected one of `eyes`, `face`, `port`, `address`, `timeout_ms`\n");
    auto not_table = BaballoniaSettings::from_toml(TomlValue(int64_t{5}));
    ASSERT_FALSE(not_table.ok());
    EXPECT_EQ(not_table.error().message(), "invalid type: integer `5`, expected struct BaballoniaSettings\n");

    using Issues = mv_core::SettingIssues;
    // Starts from the valid defaults and replaces only the named keys, so an issue in the result
    // can be traced to those keys. insert_or_assign is needed because a plain insert would leave
    // an existing default in place.
    const auto with = [&](TomlTable changes) {
        TomlTable t = d.defaults;
        for (auto& [k, v] : changes) t.insert_or_assign(k, v);
        return t;
    };
    EXPECT_EQ(BaballoniaKind::validate(d.defaults, {}), Issues{});
    EXPECT_EQ(BaballoniaKind::validate(with({{"address", TomlValue("::1")}}), {}), Issues{});
    // The address has to be a bare IP address: host names, a port after it and surrounding spaces
    // are refused, not resolved or trimmed.
    for (const char* bad : {"localhost", "127.0.0.1:8888", " 127.0.0.1", ""})
        EXPECT_EQ(BaballoniaKind::validate(with({{"address", TomlValue(bad)}}), {}),
                  (Issues{{"address", "not an IP address"}}))
            << bad;
    const TomlTable both_off = with({{"eyes", TomlValue(false)}, {"face", TomlValue(false)}});
    EXPECT_EQ(BaballoniaKind::validate(both_off, {}), (Issues{{"face", "take the eyes, the face or both"}}));
    // Validation goes on after the first problem and reports both, the address before the face.
    EXPECT_EQ(BaballoniaKind::validate(with({{"eyes", TomlValue(false)},
                                             {"face", TomlValue(false)},
                                             {"address", TomlValue("x")}}),
                                       {}),
              (Issues{{"address", "not an IP address"}, {"face", "take the eyes, the face or both"}}));

    EXPECT_EQ(BaballoniaKind::capabilities(both_off), CapabilitySet::none());
    EXPECT_EQ(BaballoniaKind::capabilities(with({{"eyes", TomlValue(false)}})), CapabilitySet::lip());
    EXPECT_EQ(BaballoniaKind::capabilities(with({{"face", TomlValue(false)}})), CapabilitySet::eye());
    // The eyes setting is a string here, not a boolean. capabilities returns a plain set with no
    // room for an error, and for a table it cannot read it gives both.
    EXPECT_EQ(BaballoniaKind::capabilities({{"eyes", TomlValue("no")}}), CapabilitySet::both());
}

TEST(BaballoniaKind, BuildClampsAndTheRegistryHoldsIt) {
    struct Row {
        int64_t port, timeout_ms;
        uint16_t want_port;
        std::chrono::nanoseconds want_timeout;
    };
    // Values out of range are moved to the nearest limit instead of failing: port 0 becomes 1,
    // 70000 becomes 65535 and 50 ms becomes 100 ms. The largest int64 in milliseconds would
    // overflow when multiplied by a million for nanoseconds, so it has to end at
    // nanoseconds::max().
    for (const Row& row : std::vector<Row>{{0, 50, 1, 100ms},
                                          {70000, 1000, 65535, 1s},
                                          {8888, std::numeric_limits<int64_t>::max(), 8888,
                                           std::chrono::nanoseconds::max()}}) {
        auto run = baballonia_run_from_settings(
            TomlTable{{"port", TomlValue(row.port)}, {"timeout_ms", TomlValue(row.timeout_ms)}});
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->listen.to_string(), fmt::format("127.0.0.1:{}", row.want_port));
        EXPECT_EQ(run->timing.silence_timeout, row.want_timeout);
    }
    auto v6 = baballonia_run_from_settings(TomlTable{{"address", TomlValue("::1")}});
    ASSERT_TRUE(v6.ok());
    // An IPv6 address is printed in brackets so that its colons stay apart from the one before the
    // port.
    EXPECT_EQ(v6->listen.to_string(), "[::1]:8888");
    // build reports a bad address itself, so it does not depend on validate having been called
    // first.
    auto bad = BaballoniaKind::build(TomlTable{{"address", TomlValue("localhost")}}, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(mv_base::format_error_chain(bad.error()), "address: invalid IP address syntax");

    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    ASSERT_TRUE(registry.providers.contains("baballonia"));
    const auto& kind = *registry.providers.at("baballonia");
    // The two short tables leave out the other keys, so the defaults have to be filled in. The
    // built module must then claim the same capabilities as its kind announced for that table.
    for (const TomlTable& t : {kind.describe().defaults, TomlTable{{"eyes", TomlValue(false)}},
                               TomlTable{{"face", TomlValue(false)}}}) {
        auto built = kind.build(t, {});
        ASSERT_TRUE(built.ok());
        EXPECT_EQ((*built)->id(), "baballonia");
        EXPECT_EQ((*built)->capabilities(), kind.capabilities(t));
    }
}

// ---- the run ----

BaballoniaRun loopback_run(uint16_t port, std::chrono::milliseconds silence = 150ms) {
    // The 150 ms default is also the figure in the silence log line that a test below looks for,
    // so the two have to change together.
    return mirava_testing::loopback_listener_run<BaballoniaRun>(port, silence);
}

void start(ProviderHarness& h, BaballoniaRun run) { mirava_testing::start_run(h, std::move(run), baballonia_run); }

using mirava_testing::count_occurrences;

const std::string kReason = "no data from Baballonia (is it running and tracking?)";

TEST(BaballoniaRun, ActiveAtValuesDegradedOncePerSilenceActiveAgain) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, loopback_run(port));
    mirava_testing::LoopbackSender sender;
    const Bytes both = bundle({msg("/LeftEyeLid", {f(0.3f)}), msg("/avatar/parameters/JawOpen", {f(0.5f)})});

    // Sending on every poll covers datagrams lost before the socket is bound. It stops once a lip
    // sample is in, and that pause starts the silence the next wait relies on.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, both);
        return !x.lip_samples().empty();
    }));
    // The whole list is compared, so a second Active or an early Degraded would keep this from
    // becoming true.
    ASSERT_TRUE(h.wait_until([](ProviderHarness& x) {
        return x.status_kinds(TrackingCapability::Lip) == std::vector{Kind::Starting, Kind::Active, Kind::Degraded};
    }));
    EXPECT_EQ(weight(h.lip_samples().front().sample, Expression::JawOpen), 0.5f);
    ASSERT_FALSE(h.eye_samples().empty());
    EXPECT_EQ(h.eye_samples().front().sample.left.openness, 0.3f);
    // Sent together: one reading, one time.
    EXPECT_EQ(h.eye_samples().front().time, h.lip_samples().front().time);
    EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status, ModuleStatus::degraded(kReason));
    // The run goes on waiting while nothing arrives, but one silence may be logged only once.
    EXPECT_EQ(count_occurrences(logs.text(), "baballonia: no values for 150ms"), 1u);

    // Values outlive the silence: an eye-only datagram still brings lips.
    const size_t lips_before = h.lip_samples().size();
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/RightEyeX", {f(0.25f)}));
        // Four statuses mean Starting, Active, Degraded and Active again.
        return x.status_kinds(TrackingCapability::Eye).size() == 4;
    }));
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye).back(), Kind::Active);
    ASSERT_GT(h.lip_samples().size(), lips_before);
    EXPECT_EQ(weight(h.lip_samples().back().sample, Expression::JawOpen), 0.5f);
    EXPECT_EQ(h.eye_samples().back().sample.right.gaze_x, 0.25f);

    // The run is stopped before the log is read, so the counts below are taken from the finished
    // text.
    EXPECT_TRUE(h.stop().result.ok());
    const std::string text = logs.text();
    EXPECT_THAT(text, testing::HasSubstr(fmt::format("baballonia: listening on 127.0.0.1:{} (Baballonia's OSC output)",
                                                     port)));
    // The sender is named once at the first values and once more when they return after the
    // silence, not for each of the many datagrams.
    EXPECT_EQ(count_occurrences(text, fmt::format("baballonia: receiving from 127.0.0.1:{}", sender.port())), 2u);
    for (auto k : {TrackingCapability::Eye, TrackingCapability::Lip})
        for (const auto& st : h.statuses(k)) EXPECT_NE(st.status.kind, Kind::Lost);
}

TEST(BaballoniaRun, ALipsOnlyContextStoresEyesButSendsNoEyeSample) {
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::lip());
    // With a silence limit of 10 s no Degraded status can mix into this short run.
    start(h, loopback_run(port, 10s));
    mirava_testing::LoopbackSender sender;
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, bundle({msg("/LeftEyeX", {f(0.3f)}), msg("/MouthLeft", {f(0.6f)})}));
        return !x.lip_samples().empty();
    }));
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_TRUE(h.eye_samples().empty());
    // A capability that the context did not ask for gets no status either, not even Starting.
    EXPECT_TRUE(h.statuses(TrackingCapability::Eye).empty());
    EXPECT_EQ(weight(h.lip_samples().front().sample, Expression::MouthLowerLeft), 0.6f);
}

// A mouth-only Babble setup on the default settings: the face values make
// lips Active, the eyes keep Starting and get no sample, so an avatar's eyes
// are left alone. Eye values stopping later degrade the eyes only.
TEST(BaballoniaRun, FaceValuesAloneLeaveTheEyesStarting) {
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, loopback_run(port, 150ms));
    mirava_testing::LoopbackSender sender;
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/avatar/parameters/JawOpen", {f(0.5f)}));
        return x.status_kinds(TrackingCapability::Lip).size() >= 2;
    }));
    // Gives the run five more face datagrams in which it could wrongly wake the eyes. The steps of
    // 10 ms stay well below the 150 ms of silence, so the lips remain Active.
    for (int n = 0; n < 5; ++n) {
        sender.send(port, msg("/MouthClose", {f(0.1f)}));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector{Kind::Starting});
    EXPECT_TRUE(h.eye_samples().empty());
    EXPECT_EQ(h.status_kinds(TrackingCapability::Lip), (std::vector{Kind::Starting, Kind::Active}));

    // Eyes come, then stop while the face goes on.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/LeftEyeLid", {f(0.8f)}));
        return x.status_kinds(TrackingCapability::Eye).size() >= 2;
    }));
    // Face values every 10 ms keep the stream as a whole alive while the eye values grow older
    // than 150 ms, which brings the eyes their third status.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        sender.send(port, msg("/JawOpen", {f(0.4f)}));
        std::this_thread::sleep_for(10ms);
        return x.status_kinds(TrackingCapability::Eye).size() >= 3;
    }));
    EXPECT_TRUE(h.stop().result.ok());
    // The reason is the partial one, not kReason, because data is still arriving from the app.
    EXPECT_EQ(h.statuses(TrackingCapability::Eye).back().status,
              ModuleStatus::degraded(std::string(ArrivalStatus::partial_reason(TrackingCapability::Eye))));
    EXPECT_EQ(h.status_kinds(TrackingCapability::Lip), (std::vector{Kind::Starting, Kind::Active}));
}

TEST(BaballoniaRun, DatagramsWithoutNumbersBringNothing) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, loopback_run(port, 5ms));
    // The log capture exists before the run starts, so this line cannot be missed. Waiting for it
    // ensures that the unusable datagrams below reach an open socket.
    ASSERT_TRUE(mirava_testing::eventually([&] { return count_occurrences(logs.text(), "baballonia: listening on") > 0; }));
    mirava_testing::LoopbackSender sender;
    // An eye-only stream: eye samples, no lip sample.
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        // The two unusable datagrams go first in every round, ahead of the one that ends the wait,
        // so the run meets them before it can bring an eye sample.
        sender.send(port, msg("/JawOpen", {s("x")}));
        sender.send(port, Bytes{1, 2, 3});
        sender.send(port, msg("/LeftEyeLid", {f(0.2f)}));
        return !x.eye_samples().empty();
    }));
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_TRUE(h.lip_samples().empty());
    for (const auto& e : h.eye_samples()) EXPECT_EQ(e.sample.left.openness, 0.2f);
}

TEST(BaballoniaRun, OnlyStringsLeaveItStarting) {
    LogCapture logs;
    const uint16_t port = mirava_testing::unused_udp_port();
    ProviderHarness h(CapabilitySet::both());
    start(h, loopback_run(port, 5ms));
    ASSERT_TRUE(mirava_testing::eventually([&] { return count_occurrences(logs.text(), "baballonia: listening on") > 0; }));
    mirava_testing::LoopbackSender sender;
    for (int n = 0; n < 20; ++n) sender.send(port, msg("/JawOpen", {s("x")}));
    std::this_thread::sleep_for(50ms);  // many receive and silence time-outs pass
    EXPECT_TRUE(h.stop().result.ok());
    // Silence only counts once values have arrived. Ten limits of 5 ms pass here, yet both
    // capabilities stay at Starting and neither silence nor a sender is logged.
    EXPECT_EQ(h.status_kinds(TrackingCapability::Eye), std::vector{Kind::Starting});
    EXPECT_EQ(h.status_kinds(TrackingCapability::Lip), std::vector{Kind::Starting});
    EXPECT_EQ(count_occurrences(logs.text(), "no values for"), 0u);
    EXPECT_EQ(count_occurrences(logs.text(), "receiving from"), 0u);
}

TEST(BaballoniaRun, APortInUseIsLostWithTheBabbleReceiverText) {
    mirava_testing::LoopbackSender holder;
    ASSERT_NE(holder.port(), 0);  // the sender holds a port of its own
    ProviderHarness h(CapabilitySet::both());
    // Binding fails because the holder still owns this port, so the run ends by itself with an
    // error and needs no stop.
    start(h, loopback_run(holder.port()));
    auto result = h.wait_finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    const std::string want = fmt::format(
        "listen on 127.0.0.1:{} (is another face-tracking app's Babble receiver using it?): Address already in use "
        "(os error 98)",
        holder.port());
    EXPECT_EQ(mv_base::format_error_chain(result->error()), want);
    // Both capabilities end as Lost with the same text as the error chain, so the status alone
    // names the port and the likely cause.
    for (auto k : {TrackingCapability::Eye, TrackingCapability::Lip})
        EXPECT_EQ(h.statuses(k).back().status, ModuleStatus::lost(want));
}

TEST(BaballoniaRun, Ipv6LoopbackListens) {
    const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 here";
    // Zeroing the structure leaves the port at 0, which makes bind pick a free one; getsockname
    // then tells which.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(probe);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order. The probe is closed right after this,
    // since the run could not bind the port while the probe held it.
    const uint16_t port = ntohs(a.sin6_port);
    ::close(probe);

    auto run = baballonia_run_from_settings(
        TomlTable{{"address", TomlValue("::1")}, {"port", TomlValue(int64_t{port})}});
    ASSERT_TRUE(run.ok());
    // The receive timeout is not one of the settings, so it is changed on the finished run.
    run->timing.receive_timeout = 5ms;
    ProviderHarness h(CapabilitySet::both());
    start(h, *run);
    const int sender = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const Bytes jaw = msg("/JawOpen", {f(0.5f)});
    a.sin6_port = htons(port);
    ASSERT_TRUE(h.wait_until([&](ProviderHarness& x) {
        ::sendto(sender, jaw.data(), jaw.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return !x.lip_samples().empty();
    }));
    ::close(sender);
    EXPECT_TRUE(h.stop().result.ok());
}

// "::" takes every address, IPv4 too (a phone on IPv4); any other IPv6
// address stays IPv6 only.
TEST(BaballoniaRun, TheUnspecifiedIpv6AddressAlsoTakesIpv4) {
    const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 here";
    ::close(probe);
    // The sender below speaks IPv4. A socket on the unspecified address can take it as a mapped
    // IPv6 address, while one bound to ::1 cannot be reached that way.
    const struct {
        const char* address;
        bool ipv4_received;
    } cases[] = {{"::", true}, {"::1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const uint16_t port = mirava_testing::unused_udp_port();
        auto run = baballonia_run_from_settings(
            TomlTable{{"address", TomlValue(c.address)}, {"port", TomlValue(int64_t{port})}});
        ASSERT_TRUE(run.ok());
        run->timing.receive_timeout = 5ms;
        LogCapture logs;
        ProviderHarness h(CapabilitySet::both());
        start(h, *run);
        // Matters most for the ::1 case: without it, a missing sample could just mean that the run
        // was not listening yet.
        ASSERT_TRUE(mirava_testing::eventually([&] { return count_occurrences(logs.text(), "baballonia: listening on") > 0; }));
        mirava_testing::LoopbackSender sender;
        const Bytes jaw = msg("/JawOpen", {f(0.5f)});
        if (c.ipv4_received) {
            EXPECT_TRUE(h.wait_until([&](ProviderHarness& x) {
                sender.send(port, jaw);
                return !x.lip_samples().empty();
            }));
        } else {
            // An absence cannot be waited for, so ten sends spread over about 50 ms give a wrong
            // sample time to show up.
            for (int n = 0; n < 10; ++n) {
                sender.send(port, jaw);
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(h.lip_samples().empty());
        }
        EXPECT_TRUE(h.stop().result.ok());
    }
}

TEST(BaballoniaRun, NoCapabilityOpensNothing) {
    mirava_testing::LoopbackSender holder;
    ASSERT_NE(holder.port(), 0);  // the sender holds a port of its own
    ProviderHarness h(CapabilitySet::none());
    // The port is taken on purpose. A run that tried to open it would fail and finish, so still
    // running after 50 ms with no status shows that it never tried.
    start(h, loopback_run(holder.port()));
    EXPECT_FALSE(h.wait_finished(50ms).has_value());
    EXPECT_TRUE(h.stop().result.ok());
    EXPECT_TRUE(h.statuses().empty());
}

}  // namespace
}  // namespace mv_providers
