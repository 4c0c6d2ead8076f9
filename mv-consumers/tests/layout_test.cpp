// test-labels: unit tsan
#include "mv_consumers/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "mv_consumers/params.hpp"

namespace mv_consumers {
namespace {

using testing::ElementsAre;
using testing::Pair;

// Builds a config from parameters alone. The id and name stay at their defaults, which is why the
// expected texts say "unknown id".
AvatarConfig avatar(std::initializer_list<std::pair<const std::string, ParamType>> params) {
    AvatarConfig c;
    c.parameters = params;
    return c;
}

// Gives the full address of a parameter, the reverse of the strip step in shape_of().
std::string addr(std::string_view name) { return std::string(kAvatarParameterPrefix) + std::string(name); }

// A layout written compactly: one line per entry, then flags, so a table of
// cases can state the whole result.
std::vector<std::string> shape_of(const AvatarLayout& layout) {
    std::vector<std::string> out;
    // Cuts by length without comparing the text, so it relies on each address starting with the
    // avatar parameter prefix.
    auto strip = [](const std::string& a) { return a.substr(kAvatarParameterPrefix.size()); };
    for (const auto& e : layout.entries) {
        // An entry becomes its index and a colon, followed by its float, bool and binary targets
        // in that order. An entry 24 with one float target reads "24: f=FT/v2/JawOpen".
        std::string line = std::to_string(e.index) + ":";
        for (const auto& f : e.float_targets) line += " f=" + strip(f);
        for (const auto& b : e.bool_targets) line += " b=" + strip(b);
        for (const auto& t : e.binary_targets) {
            line += " bits[";
            // The number before the equals sign is the bit position, not the suffix of the name:
            // JawOpen4 shows as 2=FT/v2/JawOpen4, since 4 is 2 to the power 2.
            for (const auto& [bit, a] : t.bits) line += std::to_string(bit) + "=" + strip(a) + ";";
            line += "]";
            // The sign address is printed outside the brackets, so a target that has a sign and no
            // bits still shows up, as "bits[] neg=...".
            if (t.negative) line += " neg=" + strip(*t.negative);
        }
        out.push_back(line);
    }
    // Flags follow the entries and show their kind as a plain number, so EyeTrackingActive appears
    // as flag0.
    for (const auto& f : layout.flags)
        out.push_back("flag" + std::to_string(static_cast<int>(f.kind)) + "=" + strip(f.address));
    return out;
}

// One row of the table: a config and the layout expected from it. An empty text means that the
// description is not compared for that row, while the shape always is.
struct LayoutCase {
    const char* what;
    AvatarConfig config;
    std::vector<std::string> shape;
    std::string text;
};

// The same name can lead to different entries: JawOpen behind a segment of v and digits is entry
// 24, but without such a segment it is the legacy entry 246. A Float drives a value directly, a
// Bool can be a flag, a whole bool value, one bit or the sign, and an Int drives nothing.
TEST(AvatarLayoutMatching, DeclaredParametersToDrivenEntries) {
    using P = ParamType;
    // The tail of the description when no declared name touches the eyes. Native gaze and lids are
    // then both sent.
    const std::string v2_eye = ", native eye: gaze and lids";
    // A Bool suffix must be a power of two up to 2^30. JawOpen32 can be read as JawOpen3 with 2 or
    // as JawOpen with 32; the second names a known parameter, so it becomes bit 5. Native gaze and
    // lids are decided apart from driving: FT/v2/EyeLeftX as Int drives nothing, yet it turns
    // native gaze off.
    const LayoutCase cases[] = {
        {"v2 name under a prefix", avatar({{"FT/v2/JawOpen", P::Float}}), {"24: f=FT/v2/JawOpen"},
         "avatar (unknown id): v2 layout, 1 of 1 parameters driven (1 v2, 0 v1, 0 flags)" + v2_eye},
        {"SRanipal shape", avatar({{"JawOpen", P::Float}}), {"246: f=JawOpen"},
         "avatar (unknown id): legacy v1 layout, 1 of 1 parameters driven (0 v2, 1 v1, 0 flags)" + v2_eye},
        {"Int drives nothing", avatar({{"FT/v2/JawOpen", P::Int}}), {},
         "avatar (unknown id): no face tracking parameters, 0 of 1 parameters driven" + v2_eye},
        {"legacy name after v2/ is not looked up", avatar({{"v2/EyesX", P::Float}}), {},
         "avatar (unknown id): no face tracking parameters, 0 of 1 parameters driven, native eye: lids"},
        {"legacy name under another prefix", avatar({{"Custom/EyesX", P::Float}}), {"176: f=Custom/EyesX"},
         "avatar (unknown id): legacy v1 layout, 1 of 1 parameters driven (0 v2, 1 v1, 0 flags), native eye: lids"},
        {"a bare v is no version segment", avatar({{"FT/v/JawOpen", P::Float}}), {"246: f=FT/v/JawOpen"}, ""},
        {"v and digits anywhere before the slash", avatar({{"FT/v12/JawOpen", P::Float}}), {}, ""},
        {"flag", avatar({{"EyeTrackingActive", P::Bool}}), {"flag0=EyeTrackingActive"},
         "avatar (unknown id): no face tracking parameters, 1 of 1 parameters driven (0 v2, 0 v1, 1 flags)" + v2_eye},
        {"flag only as Bool", avatar({{"EyeTrackingActive", P::Float}}), {}, ""},
        {"flag only without prefix", avatar({{"Custom/EyeTrackingActive", P::Bool}}), {}, ""},
        {"bits", avatar({{"FT/v2/JawOpen1", P::Bool}, {"FT/v2/JawOpen2", P::Bool}, {"FT/v2/JawOpen4", P::Bool}}),
         {"24: bits[0=FT/v2/JawOpen1;1=FT/v2/JawOpen2;2=FT/v2/JawOpen4;]"},
         "avatar (unknown id): v2 layout, 3 of 3 parameters driven (3 v2, 0 v1, 0 flags), binary 3 bits" + v2_eye},
        {"bits with sign",
         avatar({{"FT/v2/JawOpen1", P::Bool}, {"FT/v2/JawOpen2", P::Bool}, {"FT/v2/JawOpenNegative", P::Bool}}),
         {"24: bits[0=FT/v2/JawOpen1;1=FT/v2/JawOpen2;] neg=FT/v2/JawOpenNegative"}, ""},
        {"sign alone", avatar({{"FT/v2/JawOpenNegative", P::Bool}}), {"24: bits[] neg=FT/v2/JawOpenNegative"},
         "avatar (unknown id): v2 layout, 1 of 1 parameters driven (1 v2, 0 v1, 0 flags)" + v2_eye},
        {"3 is no power of two", avatar({{"FT/v2/JawOpen3", P::Bool}}), {}, ""},
        {"16 is bit 4", avatar({{"FT/v2/JawOpen16", P::Bool}}), {"24: bits[4=FT/v2/JawOpen16;]"}, ""},
        {"32 is tried as 2 and as 32", avatar({{"FT/v2/JawOpen32", P::Bool}}), {"24: bits[5=FT/v2/JawOpen32;]"}, ""},
        {"2^31 is too large", avatar({{"FT/v2/JawOpen2147483648", P::Bool}}), {}, ""},
        {"2^30 is the last bit", avatar({{"FT/v2/JawOpen1073741824", P::Bool}}),
         {"24: bits[30=FT/v2/JawOpen1073741824;]"}, ""},
        {"leading zeros keep the value", avatar({{"FT/v2/JawOpen0004", P::Bool}}), {"24: bits[2=FT/v2/JawOpen0004;]"},
         ""},
        {"first bit address wins", avatar({{"FT/v2/JawOpen01", P::Bool}, {"FT/v2/JawOpen1", P::Bool}}),
         {"24: bits[0=FT/v2/JawOpen01;]"},
         "avatar (unknown id): v2 layout, 1 of 2 parameters driven (1 v2, 0 v1, 0 flags), binary 1 bits" + v2_eye},
        {"bits only from Bool", avatar({{"FT/v2/JawOpen1", P::Float}}), {}, ""},
        {"float and bool variants of one name",
         avatar({{"LeftEyeLidExpanded", P::Float}, {"X/LeftEyeLidExpanded", P::Bool}}),
         {"193: f=LeftEyeLidExpanded b=X/LeftEyeLidExpanded"}, ""},
        {"binary-only variant takes the bits", avatar({{"LeftEyeLidExpanded2", P::Bool}}),
         {"199: bits[1=LeftEyeLidExpanded2;]"}, ""},
        {"Int still counts for native gaze", avatar({{"FT/v2/EyeLeftX", P::Int}}), {},
         "avatar (unknown id): no face tracking parameters, 0 of 1 parameters driven, native eye: lids"},
        {"known name needs no slash", avatar({{"MyLeftEyeX", P::Float}}), {},
         "avatar (unknown id): no face tracking parameters, 0 of 1 parameters driven, native eye: lids"},
        {"bit address turns gaze off", avatar({{"FT/v2/EyeLeftX1", P::Bool}}), {"98: bits[0=FT/v2/EyeLeftX1;]"},
         "avatar (unknown id): v2 layout, 1 of 1 parameters driven (1 v2, 0 v1, 0 flags), binary 1 bits, "
         "native eye: lids"},
        {"lids off", avatar({{"FT/v2/EyeLidLeft", P::Float}}), {"113: f=FT/v2/EyeLidLeft"},
         "avatar (unknown id): v2 layout, 1 of 1 parameters driven (1 v2, 0 v1, 0 flags), native eye: gaze"},
        {"both off", avatar({{"FT/v2/EyeLidLeft", P::Float}, {"LeftEyeX", P::Float}}),
         {"113: f=FT/v2/EyeLidLeft", "178: f=LeftEyeX"},
         "avatar (unknown id): v2 and legacy v1 layout, 2 of 2 parameters driven (1 v2, 1 v1, 0 flags), "
         "native eye: off"},
    };
    for (const auto& c : cases) {
        // Building and describing are checked separately: the shape shows which addresses are
        // driven, the text shows the counts and the native eye state.
        const AvatarLayout layout = build_layout_from_avatar(c.config);
        EXPECT_EQ(shape_of(layout), c.shape) << c.what;
        if (!c.text.empty()) {
            EXPECT_EQ(describe_layout(layout), c.text) << c.what;
        }
        // The two native eye switches exist in the layout and again in its summary. Code that
        // changes one must change the other, or the description would no longer match what the
        // layout says.
        EXPECT_EQ(layout.native_gaze, layout.summary.native_gaze) << c.what;
        EXPECT_EQ(layout.native_lids, layout.summary.native_lids) << c.what;
        EXPECT_FALSE(layout.native_face) << c.what;
    }
}

// With full face tracking on, even names that would match are not driven, and native gaze and lids
// are off although no parameter here covers the eyes. The declared count still includes both
// parameters.
TEST(AvatarLayoutMatching, FullFaceAvatarDrivesNoParameters) {
    AvatarConfig c = avatar({{"FT/v2/JawOpen", ParamType::Float}, {"EyeTrackingActive", ParamType::Bool}});
    c.full_face_tracking = true;
    const auto layout = build_layout_from_avatar(c);
    EXPECT_TRUE(layout.entries.empty());
    EXPECT_TRUE(layout.flags.empty());
    EXPECT_TRUE(layout.native_face);
    EXPECT_FALSE(layout.native_gaze);
    EXPECT_FALSE(layout.native_lids);
    EXPECT_EQ(layout.summary.declared, 2u);
    EXPECT_EQ(describe_layout(layout),
              "avatar (unknown id): native full face tracking, sending /tracking/face/v1 instead of parameters");
    c.id = "avtr_1";
    c.name = "Fox";
    // Formatting a layout gives the same text as describe_layout(). Once id and name are set, they
    // replace the "unknown id" part.
    EXPECT_EQ(fmt::format("{}", build_layout_from_avatar(c)),
              "avatar avtr_1 \"Fox\": native full face tracking, sending /tracking/face/v1 instead of parameters");
}

// The 16 parameters add up as follows: four bits, a sign and a float for JawOpen make 6 v2, the
// MouthPress bits make 8 v1, and LipTrackingActive is the one flag. VelocityX matches nothing,
// which leaves 15 driven.
TEST(AvatarLayoutMatching, SummaryOfAMixedAvatar) {
    AvatarConfig c;
    c.id = "avtr_x";
    c.name = "Fox";
    // The suffixes 1, 2, 4 and 8 are the bits 0 to 3 of one value.
    for (int b : {1, 2, 4, 8}) c.parameters.emplace("FT/v2/JawOpen" + std::to_string(b), ParamType::Bool);
    c.parameters.emplace("FT/v2/JawOpenNegative", ParamType::Bool);
    for (int b : {1, 2, 4, 8, 16, 32, 64, 128}) c.parameters.emplace("MouthPress" + std::to_string(b), ParamType::Bool);
    c.parameters.emplace("LipTrackingActive", ParamType::Bool);
    c.parameters.emplace("FT/v2/JawOpen", ParamType::Float);
    c.parameters.emplace("VelocityX", ParamType::Float);
    const auto layout = build_layout_from_avatar(c);
    EXPECT_EQ(describe_layout(layout),
              "avatar avtr_x \"Fox\": v2 and legacy v1 layout, 15 of 16 parameters driven (6 v2, 8 v1, 1 flags), "
              "binary 4/8 bits, native eye: gaze and lids");
    // Each binary value reports its own width. The sign of JawOpen is not counted as a bit, so its
    // width is 4 and not 5.
    EXPECT_THAT(layout.summary.bit_counts, ElementsAre(4u, 8u));
}

TEST(AvatarLayoutMatching, TwelveUnknownParameters) {
    AvatarConfig c;
    // Makes the names Custom3, Custom6 and so on up to Custom36. None is known, so all count as
    // declared and none as driven.
    for (int i = 0; i < 12; ++i) c.parameters.emplace("Custom" + std::to_string(i * 3 + 3), ParamType::Float);
    EXPECT_EQ(describe_layout(build_layout_from_avatar(c)),
              "avatar (unknown id): no face tracking parameters, 0 of 12 parameters driven, native eye: gaze and lids");
}

// Parameter names come from another program, so their length is not under our control. These are
// about 1 MiB each and repeat the characters that matching looks at: slashes, digits, zeros and
// the letter v. No time is measured, so matching that grows badly with the length would show up as
// a very slow run.
TEST(AvatarLayoutMatching, HugeNamesFromAPeerStayCheap) {
    const size_t mb = 1 << 20;
    const std::string names[] = {
        std::string(mb, '/'),
        std::string(mb, '1'),
        std::string(mb, '0') + "1",
        "FT/v2/JawOpen" + std::string(mb, '0') + "4",
        "v" + std::string(mb, '7') + "/JawOpen",
        std::string(mb / 2, 'v') + std::string(mb / 2, '/') + "Negative",
        "Eye" + std::string(mb, 'X') + "LeftEyeX",
    };
    AvatarConfig c;
    for (const auto& n : names) c.parameters.emplace(n, ParamType::Bool);
    // The second round declares each name again as Float with a slash at the end, which leaves an
    // empty last segment. None of these may match.
    for (const auto& n : names) c.parameters.emplace(n + "/", ParamType::Float);
    const auto layout = build_layout_from_avatar(c);
    // One name survives, because leading zeros do not change the value: JawOpen, a million zeros
    // and a 4 is still bit 2.
    EXPECT_THAT(shape_of(layout), ElementsAre("24: bits[2=FT/v2/JawOpen" + std::string(mb, '0') + "4;]"));
    // The name that ends in LeftEyeX turns native gaze off without driving anything, just as
    // MyLeftEyeX does in the table above.
    EXPECT_FALSE(layout.native_gaze);
}

// The first prefix is for floats and flags, the second for binary names. With float_only() no
// binary targets are made.
TEST(DefaultLayout, FloatOnlyHasEveryDefaultName) {
    const auto layout = build_default_layout("FT/v2/", "FT/v2/", SendMode::float_only());
    // The 109 entries are 21 at the front, in positions 0 to 20, and then the 88 expressions,
    // whose indexes 0 to 87 fill positions 21 to 108.
    ASSERT_EQ(layout.entries.size(), 109u);
    EXPECT_EQ(layout.entries[0].index, 98u);  // v2/EyeLeftX
    EXPECT_THAT(layout.entries[0].float_targets, ElementsAre(addr("FT/v2/EyeLeftX")));
    EXPECT_TRUE(layout.entries[0].binary_targets.empty());
    EXPECT_EQ(layout.entries[21].index, 0u);  // the first expression
    EXPECT_EQ(layout.entries[108].index, 87u);
    // The shape also holds one line for each of the 109 entries, so the flags are looked up as a
    // subset.
    EXPECT_THAT(shape_of(layout), testing::IsSupersetOf({std::string("flag0=FT/v2/EyeTrackingActive"),
                                                         std::string("flag1=FT/v2/LipTrackingActive"),
                                                         std::string("flag2=FT/v2/ExpressionTrackingActive")}));
    // The default set contains EyeLeftX, which would turn native gaze off if an avatar declared
    // it. Here no avatar is known, so native gaze and lids stay on.
    EXPECT_TRUE(layout.native_gaze);
    EXPECT_TRUE(layout.native_lids);
    EXPECT_FALSE(layout.native_face);
    EXPECT_EQ(describe_layout(layout),
              "no avatar parameters known; sending the default set under the configured prefix");
}

TEST(DefaultLayout, BinaryBitsAreCappedAtSixteenWithSignsForSignedNames) {
    // Asks for 20 bits to show the cap. With 16 bits the highest position is 15, whose suffix is
    // 2^15 = 32768.
    const auto layout = build_default_layout("P/", "B/", SendMode::binary_only(20));
    ASSERT_EQ(layout.entries.size(), 109u);
    size_t signs = 0;
    for (const auto& e : layout.entries) {
        EXPECT_TRUE(e.float_targets.empty());
        ASSERT_EQ(e.binary_targets.size(), 1u);
        const auto& t = e.binary_targets[0];
        ASSERT_EQ(t.bits.size(), 16u);
        EXPECT_EQ(t.bits.back().first, 15u);
        if (t.negative) ++signs;
    }
    // Only the names whose value can be negative get a sign address, here 10 of the 109.
    EXPECT_EQ(signs, 10u);
    EXPECT_EQ(layout.entries[0].binary_targets[0].bits[0].second, addr("B/EyeLeftX1"));
    EXPECT_EQ(layout.entries[0].binary_targets[0].bits[15].second, addr("B/EyeLeftX32768"));
    EXPECT_EQ(layout.entries[0].binary_targets[0].negative, addr("B/EyeLeftXNegative"));
    // The flag uses the first prefix even though the mode sends no floats.
    EXPECT_EQ(layout.flags[0].address, addr("P/EyeTrackingActive"));

    // Zero bits leave an empty binary target in place rather than none, and the float target is
    // unaffected.
    const auto none = build_default_layout("P/", "P/", SendMode::float_and_binary(0));
    ASSERT_EQ(none.entries[0].binary_targets.size(), 1u);
    EXPECT_TRUE(none.entries[0].binary_targets[0].bits.empty());
    EXPECT_THAT(none.entries[0].float_targets, ElementsAre(addr("P/EyeLeftX")));
}

// The cache hands out shared pointers, and these checks compare the pointers themselves: equal
// means that nothing was built again.
TEST(DefaultLayout, CacheReturnsTheSameLayoutForAnEqualKey) {
    LayoutCache cache;
    const auto a = default_layout_cached(cache, "FT/v2/", std::nullopt, SendMode::float_only());
    EXPECT_EQ(default_layout_cached(cache, "FT/v2/", std::nullopt, SendMode::float_only()), a);
    // A missing binary prefix counts as the first prefix, and the bit count is ignored for
    // FloatOnly, so this spelling has the same key as the first call.
    EXPECT_EQ(default_layout_cached(cache, "FT/v2/", "FT/v2/", SendMode{SendModeKind::FloatOnly, 9}), a);

    std::weak_ptr<const AvatarLayout> old = a;
    const auto b = default_layout_cached(cache, "FT/v2/", std::nullopt, SendMode::binary_only(8));
    EXPECT_NE(b, a);
    EXPECT_EQ(b->entries[0].binary_targets[0].bits.size(), 8u);
    // The cache has a single slot, so asking for 4 bits replaces the layout with 8. The caller's
    // pointer b stays valid, and it is now the last owner, as the next check shows.
    EXPECT_NE(default_layout_cached(cache, "FT/v2/", std::nullopt, SendMode::binary_only(4)), b);
    EXPECT_EQ(b.use_count(), 1);  // the slot let go of it

    const auto c = default_layout_cached(cache, "FT/v2/", "Bits/", SendMode::binary_only(4));
    EXPECT_EQ(c->entries[0].binary_targets[0].bits[0].second, addr("Bits/EyeLeftX1"));
    EXPECT_EQ(c->entries[0].float_targets.size(), 0u);
    // The first prefix belongs to the key even in binary mode, since the flag addresses are built
    // from it.
    EXPECT_NE(default_layout_cached(cache, "Other/", "Bits/", SendMode::binary_only(4)), c);
}

// Four threads share one cache without any lock in the test, so the cache has to protect its own
// slot.
TEST(DefaultLayout, CacheIsSharedBetweenThreads) {
    LayoutCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads ask for different widths in the same round, 4 and 8 by
                // turns, so the slot keeps being replaced while others use what they got from it.
                const uint8_t bits = static_cast<uint8_t>((i + t) % 2 == 0 ? 4 : 8);
                const auto layout = default_layout_cached(cache, "FT/v2/", std::nullopt, SendMode::binary_only(bits));
                // The layout must fit the key this thread asked for, even if another thread has
                // replaced the slot since.
                EXPECT_EQ(layout->entries[0].binary_targets[0].bits.size(), bits);
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace mv_consumers
