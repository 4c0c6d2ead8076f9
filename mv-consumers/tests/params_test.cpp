/*
 * Checks the parameter catalogue from two sides: its table (order, names, flags, name lookup) and
 * the values its entries give. Value tests fill a TrackingSnapshot, turn it into an EvalContext
 * with build_eval_context, then find entries by name and evaluate their float source or their bool
 * callback. Because that step already rewrites some weights, expected values follow from the
 * context and not from the raw snapshot. The global operator new is replaced for the whole test
 * binary, so that the last test can compare an allocation counter before and after some frames.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_consumers/params.hpp"

// Counts allocations, so a test can show that a frame's evaluation makes none.
namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace

// GCC 12 takes the free() in these replacements for a mismatch with new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Relaxed order is enough: the counter guards no other data, and the test reads it on the
    // thread that does the counted work.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failed allocation here, while operator
    // new must return a non-null pointer even for size 0. Hence the request for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so the plain and the sized delete both
// have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace mv_consumers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using mv_core::Expression;
using mv_core::TrackingCapability;
using mv_core::TrackingSnapshot;

// Serves both as an input that stands for a bad reading and, in ValueCase::expected, as the mark
// for "the result must be NaN".
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the looked-up span into a vector, so the gmock matchers work on a container that owns its
// elements and prints them on failure.
std::vector<size_t> indices(std::string_view name) {
    const auto span = indices_by_name(name);
    return {span.begin(), span.end()};
}

// The value of the entry named `name`; `variant` picks among entries of the
// same name (0 the float, 1 the binary legacy eyelid entry).
float value_of(const EvalContext& c, std::string_view name, size_t variant = 0) {
    const auto found = indices_by_name(name);
    EXPECT_LT(variant, found.size()) << name;
    // EXPECT_LT records a failure but does not leave the function, so this check keeps a missing
    // name or variant from indexing past the span. The NaN returned then also fails a comparison
    // with a number.
    if (variant >= found.size()) return kQuietNaN;
    return eval_value_source(parameter_catalogue().entries[found[variant]].source, c);
}

// Reads a toggle through its bool callback. The float source of the same entry is no substitute:
// EdgeCases expects 0 from it for LeftEyeWidenToggle. The name must belong to exactly one entry in
// Callback mode.
bool toggle_of(const EvalContext& c, std::string_view name) {
    const auto found = indices_by_name(name);
    EXPECT_EQ(found.size(), 1u) << name;
    const auto& rule = parameter_catalogue().entries[found[0]].bool_rule;
    EXPECT_EQ(rule.mode, BoolRuleMode::Callback) << name;
    return rule.callback(c);
}

// Common starting point for the edge cases, the toggles and the allocation test. With both eyes
// fully open, neither the widen nor the squeeze toggles are on, so a case has to set just what it
// wants to differ.
TrackingSnapshot open_eyes() {
    TrackingSnapshot s;
    s.left.openness = 1.0f;
    s.right.openness = 1.0f;
    return s;
}

void set(TrackingSnapshot& s, Expression e, float v) { s.expressions[e.index()] = v; }

TEST(ParamCatalogue, HasItsSectionsAndCounts) {
    const auto& cat = parameter_catalogue();
    ASSERT_EQ(cat.entries.size(), kCatalogueSize);
    // The section enum is used as an index, so its values must stay 0, 1 and 2 in the order V2,
    // Legacy, SranipalLip. The three counts add up to 176 + 67 + 128 = 371 entries.
    size_t per_section[3] = {};
    for (const auto& e : cat.entries) ++per_section[static_cast<size_t>(e.section)];
    EXPECT_EQ(per_section[0], 176u);
    EXPECT_EQ(per_section[1], 67u);
    EXPECT_EQ(per_section[2], 128u);
    // There are four fewer names than entries, because four eyelid names own two entries apiece,
    // one for the float and one for the binary form: 371 - 4 = 367.
    EXPECT_EQ(cat.name_index.size(), 367u);
    // Two calls must give the same object, so references and spans taken from the catalogue in one
    // place agree with those taken in another.
    EXPECT_EQ(&cat, &parameter_catalogue());
}

TEST(ParamCatalogue, NamesMatchTheGoldenList) {
    std::ifstream in(MIRAVA_TEST_DATA "/params_golden.txt");
    ASSERT_TRUE(in) << "missing params_golden.txt";
    const auto& entries = parameter_catalogue().entries;
    size_t index = 0;
    std::string name;
    size_t lines = 0;
    // Reading stops at the end of the file or at the first line that does not parse. A malformed
    // or short file therefore shows up in the final line count and does not pass unnoticed.
    while (in >> index >> name) {
        // The indices in the file must run 0, 1, 2 and so on without gaps. This one and the bound
        // check are fatal because the next access uses the index; a wrong name is not fatal, so
        // one run lists all the mismatches.
        ASSERT_EQ(index, lines);
        ASSERT_LT(index, entries.size());
        EXPECT_EQ(entries[index].name, name) << "catalogue index " << index;
        ++lines;
    }
    EXPECT_EQ(lines, kCatalogueSize);
}

// One run of consecutive entries, both ends included, that share the same settings. The threshold
// is compared just for rows in Threshold mode; in the other rows its 0 is a filler.
struct RangeColumns {
    size_t first;
    size_t last;
    ParamSection section;
    ValueSourceKind source;
    BoolRuleMode mode;
    float threshold;
    TrackingCapability capability;
    bool float_ok;
    bool binary_ok;
};

TEST(ParamCatalogue, EveryRangeHasItsColumns) {
    using K = ValueSourceKind;
    using M = BoolRuleMode;
    constexpr auto eye = TrackingCapability::Eye;
    constexpr auto lip = TrackingCapability::Lip;
    const RangeColumns table[] = {
        {0, 11, ParamSection::V2, K::ExpressionWeight, M::Threshold, 0.0f, eye, true, true},
        {12, 87, ParamSection::V2, K::ExpressionWeight, M::Threshold, 0.0f, lip, true, true},
        {88, 91, ParamSection::V2, K::Function, M::Threshold, 0.0f, eye, true, true},
        {92, 95, ParamSection::V2, K::Function, M::Threshold, 0.0f, lip, true, true},
        {96, 124, ParamSection::V2, K::Function, M::Threshold, 0.5f, eye, true, true},
        {125, 175, ParamSection::V2, K::Function, M::Threshold, 0.5f, lip, true, true},
        {176, 192, ParamSection::Legacy, K::Function, M::Threshold, 0.5f, eye, true, true},
        {193, 198, ParamSection::Legacy, K::Function, M::Threshold, 0.5f, eye, true, false},
        {199, 204, ParamSection::Legacy, K::Function, M::Never, 0.0f, eye, false, true},
        {205, 210, ParamSection::Legacy, K::Function, M::Callback, 0.0f, eye, false, false},
        {211, 219, ParamSection::Legacy, K::Function, M::Threshold, 0.5f, eye, true, true},
        {220, 221, ParamSection::Legacy, K::Function, M::Threshold, 0.5f, lip, true, true},
        {222, 224, ParamSection::Legacy, K::Function, M::Threshold, 0.5f, eye, true, true},
        {225, 242, ParamSection::Legacy, K::Function, M::Threshold, 0.5f, lip, true, true},
        {243, 279, ParamSection::SranipalLip, K::Shape, M::Threshold, 0.0f, lip, true, true},
        {280, 370, ParamSection::SranipalLip, K::ShapeCombination, M::Threshold, 0.0f, lip, true, true},
    };
    const auto& entries = parameter_catalogue().entries;
    // The rows must tile the catalogue: each has to start where the one before ended. After {0,
    // 11} the next start is 12, and after the last row, ending at 370, it is 371, the full size.
    // An inserted entry moves the rows behind it and the indices written in the lookup tests.
    size_t next = 0;
    for (const auto& row : table) {
        ASSERT_EQ(row.first, next) << "table gap";
        for (size_t i = row.first; i <= row.last; ++i) {
            const auto& e = entries[i];
            SCOPED_TRACE(testing::Message() << i << " " << e.name);
            EXPECT_EQ(e.section, row.section);
            EXPECT_EQ(e.source.kind, row.source);
            EXPECT_EQ(e.bool_rule.mode, row.mode);
            if (row.mode == M::Threshold) {
                EXPECT_EQ(e.bool_rule.threshold, row.threshold);
            }
            // The callback must be set in Callback mode and null otherwise, so a leftover pointer
            // on a Threshold or Never entry fails too.
            EXPECT_EQ(e.bool_rule.callback != nullptr, row.mode == M::Callback);
            EXPECT_EQ(e.capability, row.capability);
            EXPECT_EQ(e.float_ok, row.float_ok);
            EXPECT_EQ(e.binary_ok, row.binary_ok);
            if (e.source.kind == K::Function) {
                EXPECT_NE(e.source.function, nullptr);
            }
        }
        next = row.last + 1;
    }
    EXPECT_EQ(next, kCatalogueSize);

    // The catalogue begins with the plain expression weights in enum order, so an expression's
    // index is also its catalogue index. Reordering the enum breaks this link.
    for (size_t i = 0; i < mv_core::kExpressionCount; ++i) EXPECT_EQ(entries[i].source.expression, i);
    // The SRanipal block follows the shape enum in the same way, and its names must equal those
    // from sranipal_shape_name, which keeps the two name sources from drifting apart.
    for (size_t i = 0; i < kSranipalShapeCount; ++i) {
        EXPECT_EQ(static_cast<size_t>(entries[kSranipalStart + i].source.shape), i);
        EXPECT_EQ(sranipal_shape_name(entries[kSranipalStart + i].source.shape), entries[kSranipalStart + i].name);
    }
}

// Lookup is exact: it is case-sensitive, takes no address prefix, and gives an empty list for an
// unknown or empty name. Where a name has two entries the float one comes first, as in 193 then
// 199, and value_of relies on that order for its variant.
TEST(ParamCatalogue, LooksUpNames) {
    EXPECT_THAT(indices("v2/JawOpen"), ElementsAre(24u));
    EXPECT_THAT(indices("JawOpen"), ElementsAre(246u));
    EXPECT_THAT(indices("MouthApeShape"), ElementsAre(247u));
    EXPECT_THAT(indices("LeftEyeLidExpanded"), ElementsAre(193u, 199u));
    EXPECT_THAT(indices("RightEyeLidExpanded"), ElementsAre(194u, 200u));
    EXPECT_THAT(indices("LeftEyeLidExpandedSqueeze"), ElementsAre(196u, 202u));
    EXPECT_THAT(indices("RightEyeLidExpandedSqueeze"), ElementsAre(197u, 203u));
    EXPECT_THAT(indices("TongueSteps"), ElementsAre(370u));
    EXPECT_THAT(indices(""), IsEmpty());
    EXPECT_THAT(indices("v2/jawopen"), IsEmpty());
    EXPECT_THAT(indices("NoSuchParameter"), IsEmpty());
    EXPECT_THAT(indices("/avatar/parameters/v2/JawOpen"), IsEmpty());
}

// A default entry must serve as float and as binary by itself. LeftEyeLidExpanded has none, since
// 193 is float only and 199 binary only, and the flags of two entries are not added together. The
// toggles carry neither flag. An unknown name gives nullopt as well.
TEST(ParamCatalogue, DefaultEntryNeedsBothFlags) {
    const struct {
        std::string_view name;
        std::optional<size_t> expected;
    } cases[] = {
        {"v2/EyeX", 96},
        {"MouthApeShape", 247},
        {"v2/JawOpen", 24},
        {"EyesX", 176},
        {"LeftEyeWidenToggle", std::nullopt},
        {"LeftEyeLidExpanded", std::nullopt},
        {"RightEyeLidExpanded", std::nullopt},
        {"LeftEyeLidExpandedSqueeze", std::nullopt},
        {"RightEyeLidExpandedSqueeze", std::nullopt},
        {"EyeLidExpanded", std::nullopt},
        {"CombinedEyeLidExpanded", std::nullopt},
        {"NoSuchParameter", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(default_entry_for(c.name), c.expected) << c.name;
}

TEST(ParamCatalogue, KnownNamesAreTheSortedV2AndLegacyNamesWithSigns) {
    const auto& cat = parameter_catalogue();
    const auto& known = cat.known_names;
    EXPECT_EQ(known.size(), kKnownNameCount);
    EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
    // In a sorted list equal names stand side by side, so finding no equal neighbours proves that
    // there are no duplicates at all.
    EXPECT_EQ(std::adjacent_find(known.begin(), known.end()), known.end());
    // The name has two catalogue entries but must be listed once.
    EXPECT_EQ(std::count(known.begin(), known.end(), "LeftEyeLidExpanded"), 1);
    // The Negative form carries the sign of a binary parameter. LeftEyeLidExpanded has a binary
    // entry and so gets one, while the toggles, whose binary_ok is false, do not. SRanipal lip
    // names are left out of the list even though the catalogue can look them up.
    for (const char* name : {"v2/JawOpen", "v2/JawOpenNegative", "EyesXNegative", "LeftEyeLidExpanded",
                             "LeftEyeLidExpandedNegative", "LeftEyeWidenToggle", "EyeLidExpanded"}) {
        EXPECT_TRUE(cat.is_known_name(name)) << name;
    }
    for (const char* name : {"MouthApeShape", "JawOpen", "TongueSteps", "EyeLidExpandedNegative",
                             "LeftEyeWidenToggleNegative", "EyesSqueezeToggleNegative", ""}) {
        EXPECT_FALSE(cat.is_known_name(name)) << name;
    }
}

// Comparing with the first entry in the list is enough to show that a name's entries all lie in
// one section, so a name alone determines its section.
TEST(ParamCatalogue, NoNameIsSharedBetweenSections) {
    for (const auto& [name, list] : parameter_catalogue().name_index) {
        for (size_t i : list) {
            EXPECT_EQ(parameter_catalogue().entries[i].section, parameter_catalogue().entries[list[0]].section)
                << name;
        }
    }
}

// A context with a distinct value in every slot, so that reading the wrong
// slot shows.
EvalContext varied_context(unsigned seed) {
    // A fixed seed repeats the same draws on each run, and the braced initialisers below evaluate
    // left to right, so the order of draws is fixed too.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.05f, 0.95f);
    TrackingSnapshot s;
    for (auto& v : s.expressions) v = dist(rng);
    // The first two fields of an eye may be negative, so they are shifted to about -0.45 to 0.45;
    // the other two stay between 0.05 and 0.95.
    s.left = {dist(rng) - 0.5f, dist(rng) - 0.5f, dist(rng), dist(rng)};
    s.right = {dist(rng) - 0.5f, dist(rng) - 0.5f, dist(rng), dist(rng)};
    s.pupil_dilation = dist(rng);
    return build_eval_context(s);
}

// Swaps every Right/Left expression pair and the two eyes.
EvalContext mirrored(EvalContext c) {
    // Works only while the enum puts a Right expression directly before its Left twin. The stems
    // are compared after cutting five and four letters, so neighbours of different kinds are left
    // alone. Names come from the index and not from the swapped values, so a pair is swapped once.
    for (size_t i = 0; i + 1 < mv_core::kExpressionCount; ++i) {
        const auto right = Expression(i).name();
        const auto left = Expression(i + 1).name();
        if (right.ends_with("Right") && left.ends_with("Left") &&
            right.substr(0, right.size() - 5) == left.substr(0, left.size() - 4)) {
            std::swap(c.expressions[i], c.expressions[i + 1]);
        }
    }
    std::swap(c.left, c.right);
    return c;
}

// Both words are replaced in a single pass. Replacing Left first and Right afterwards would turn
// the new Rights back: EyeLeftX would become EyeRightX and then EyeLeftX again.
std::string swap_sides(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (name.substr(i).starts_with("Left")) {
            out += "Right";
            i += 4;
        } else if (name.substr(i).starts_with("Right")) {
            out += "Left";
            i += 5;
        } else {
            out += name[i++];
        }
    }
    return out;
}

// Every sided entry on a face must equal its twin on the mirrored face; this
// catches a Left weight written into a Right formula anywhere in the tables.
TEST(ParamValues, SidedEntriesMirrorTheirTwins) {
    const auto& cat = parameter_catalogue();
    size_t checked = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        const EvalContext c = varied_context(seed);
        const EvalContext m = mirrored(c);
        for (size_t i = 0; i < cat.entries.size(); ++i) {
            const auto& entry = cat.entries[i];
            const std::string twin = swap_sides(entry.name);
            // A name without a side is its own twin. Its value may change sign on the mirrored
            // face, as MouthX does, so it cannot be compared here.
            if (twin == entry.name) continue;
            const auto own = cat.indices_by_name(entry.name);
            const auto twins = cat.indices_by_name(twin);
            ASSERT_EQ(own.size(), twins.size()) << entry.name;
            // Picks the twin by position in the name's list, so that float is compared with float
            // and binary with binary: entry 199 is second under LeftEyeLidExpanded and is paired
            // with 200, not 194.
            const size_t variant = static_cast<size_t>(std::find(own.begin(), own.end(), i) - own.begin());
            const auto& other = cat.entries[twins[variant]];
            // A small tolerance is allowed because the mirrored face may add the same numbers in
            // another order and round differently.
            EXPECT_NEAR(eval_value_source(entry.source, c), eval_value_source(other.source, m), 1e-6f)
                << entry.name << " vs " << twin << " (seed " << seed << ")";
            if (entry.bool_rule.mode == BoolRuleMode::Callback) {
                EXPECT_EQ(entry.bool_rule.callback(c), other.bool_rule.callback(m)) << entry.name;
            }
            ++checked;
        }
    }
    // Guards against a pass that compared nothing, for example after a change to swap_sides. Over
    // three seeds the bound asks for more than 100 sided entries per seed.
    EXPECT_GT(checked, 300u);
}

// Entries that share one function give one value.
TEST(ParamValues, SharedFunctionsAgree) {
    const std::pair<const char*, const char*> pairs[] = {
        {"v2/EyeX", "EyesX"},
        {"v2/EyeY", "EyesY"},
        {"v2/EyeLeftX", "LeftEyeX"},
        {"v2/EyeLeftY", "LeftEyeY"},
        {"v2/EyeRightX", "RightEyeX"},
        {"v2/EyeRightY", "RightEyeY"},
        {"v2/PupilDilation", "EyesDilation"},
        {"v2/EyeOpenLeft", "LeftEyeLid"},
        {"v2/EyeOpenRight", "RightEyeLid"},
        {"v2/EyeOpen", "CombinedEyeLid"},
        {"v2/EyeSquint", "v2/EyesSquint"},
        {"v2/CheekSquint", "CheeksSquint"},
        {"v2/MouthStretch", "MouthStretch"},
        {"v2/MouthTightener", "MouthTightener"},
        {"v2/MouthPress", "MouthPress"},
        {"v2/MouthDimple", "MouthDimple"},
        {"v2/NoseSneer", "NoseSneer"},
        {"LeftEyeSqueeze", "EyeSquintLeft"},
        {"RightEyeSqueeze", "EyeSquintRight"},
        {"EyesSqueeze", "EyesSquint"},
        {"v2/EyeSquintLeft", "EyeSquintLeft"},
        {"v2/BrowInnerUpLeft", "BrowInnerUpLeft"},
        {"v2/MouthRaiserLower", "MouthRaiserLower"},
        {"v2/MouthRaiserUpper", "MouthRaiserUpper"},
        {"v2/NoseSneerRight", "NoseSneerRight"},
        {"v2/PupilDiameter", "v2/PupilDiameter"},
    };
    const EvalContext c = varied_context(7);
    for (const auto& [a, b] : pairs) EXPECT_EQ(value_of(c, a), value_of(c, b)) << a << " / " << b;
    // The legacy entries named after one expression carry its weight.
    for (const auto& entry : parameter_catalogue().entries) {
        if (entry.section != ParamSection::Legacy) continue;
        // The comparison is with the weight in the context, since build_eval_context may have
        // replaced the one in the snapshot. Comparison is exact, as no arithmetic should take
        // place on the way.
        for (const Expression e : Expression::ALL) {
            if (e.name() == entry.name) {
                EXPECT_EQ(eval_value_source(entry.source, c), c.weight(e)) << entry.name;
            }
        }
    }
}

struct ValueCase {
    const char* what;
    std::function<void(TrackingSnapshot&)> setup;
    std::string_view name;
    size_t variant;  // 1: the binary legacy eyelid entry
    float expected;  // NaN: the value must not be a number
};

TEST(ParamValues, EdgeCases) {
    using E = Expression;
    auto nothing = [](TrackingSnapshot&) {};
    // Mouth closed is capped at jaw open: min(0.8, 0.6) = 0.6. The SRanipal JawOpen is what
    // remains, 0.6 - 0.6 = 0, while MouthApeShape takes the 0.6, so JawOpenApe gives 0 - 0.6 =
    // -0.6.
    auto jaw = [](TrackingSnapshot& s) {
        set(s, E::JawOpen, 0.6f);
        set(s, E::MouthClosed, 0.8f);
    };
    // The two tongue steps split the range in half: 0.25 gives 0.5 and 0, and 0.75 gives 1 and
    // 0.5. TongueSteps is their sum less 1, so -0.5 and 0.5. The weight is captured by value
    // because the inner lambda outlives this call.
    auto tongue = [](float v) { return [v](TrackingSnapshot& s) { set(s, E::TongueOut, v); }; };
    // With a full squint, the squeeze depends on openness: 1 when closed, 0 when open. The float
    // entry is 0.8 times openness less the squeeze, so openness -0.5 gives -0.4 - 1 = -1.4, where
    // the squeeze stays at 1 and does not grow further.
    auto squint_left = [](float open) {
        return [open](TrackingSnapshot& s) {
            set(s, E::EyeSquintLeft, 1.0f);
            s.left.openness = open;
        };
    };
    // Upper and lower funnel differ so that mean and maximum can be told apart: 0.4 against 0.6.
    // The smile entry then gives 0.8 - 0.4 = 0.4 and the puff entry 0.8 - 0.6 = 0.2.
    auto overturns = [](TrackingSnapshot& s) {
        set(s, E::LipFunnelUpperLeft, 0.2f);
        set(s, E::LipFunnelUpperRight, 0.2f);
        set(s, E::LipFunnelLowerLeft, 0.6f);
        set(s, E::LipFunnelLowerRight, 0.6f);
        set(s, E::MouthCornerPullRight, 1.0f);
        set(s, E::CheekPuffRight, 0.8f);
    };
    // Chosen so that the two MouthX entries disagree: the larger values give 0.6 - 0.25 = 0.35,
    // the means 0.4 - 0.175 = 0.225.
    auto mouth_sides = [](TrackingSnapshot& s) {
        set(s, E::MouthUpperRight, 0.2f);
        set(s, E::MouthLowerRight, 0.6f);
        set(s, E::MouthUpperLeft, 0.1f);
        set(s, E::MouthLowerLeft, 0.25f);
    };
    // The left squeeze treats the NaN openness as closed and becomes the full squint, 0.4. The
    // right eye is open, so its 0.2 squint adds nothing and the combined squeeze is (0.4 + 0) / 2
    // = 0.2. Entries that use the openness itself turn NaN.
    auto left_eye_nan = [](TrackingSnapshot& s) {
        s.left.openness = kQuietNaN;
        set(s, E::EyeSquintLeft, 0.4f);
        set(s, E::EyeSquintRight, 0.2f);
    };

    // Where a rule is easy to get wrong, the expected value is written as its arithmetic. The NaN
    // rows pin down the argument order of min and max and the direction of comparisons: swapping
    // operands leaves ordinary numbers unchanged but lets a NaN through or drops it.
    const ValueCase cases[] = {
        {"open eyes", nothing, "v2/EyeClosed", 0, 0.0f},
        {"open eyes", nothing, "LeftEyeLidExpanded", 0, 0.8f},
        {"open eyes: 0.8 is not above 0.8", nothing, "LeftEyeLidExpanded", 1, 1.0f},
        {"open eyes", nothing, "LeftEyeLidExpandedSqueeze", 0, 0.8f},
        {"open eyes", nothing, "LeftEyeLidExpandedSqueeze", 1, 1.0f},
        {"open eyes", nothing, "EyeLidExpanded", 0, 0.8f},
        {"open eyes", nothing, "EyeLidExpandedSqueeze", 0, 0.8f},
        {"open eyes", nothing, "CombinedEyeLidExpanded", 0, 1.0f},
        {"open eyes", nothing, "CombinedEyeLidExpandedSqueeze", 0, 1.0f},
        {"open eyes", nothing, "v2/EyeLid", 0, 0.75f},
        {"toggles are plain bools", nothing, "LeftEyeWidenToggle", 0, 0.0f},

        {"jaw open below mouth closed", jaw, "v2/MouthClosed", 0, 0.6f},
        {"jaw open below mouth closed", jaw, "v2/JawOpen", 0, 0.6f},
        {"jaw open below mouth closed", jaw, "MouthApeShape", 0, 0.6f},
        {"jaw open below mouth closed", jaw, "JawOpen", 0, 0.0f},
        {"jaw open below mouth closed", jaw, "JawOpenApe", 0, -0.6f},

        {"upper lip raised fully", [](TrackingSnapshot& s) {
             set(s, E::LipSuckUpperRight, 1.0f);
             set(s, E::MouthUpperUpRight, 1.0f);
         }, "v2/LipSuckUpperRight", 0, 0.0f},
        {"upper lip raised a quarter", [](TrackingSnapshot& s) {
             set(s, E::LipSuckUpperRight, 1.0f);
             set(s, E::MouthUpperUpRight, 0.25f);
         }, "v2/LipSuckUpperRight", 0, 0.75f},
        {"upper lip raised a quarter keeps the raise", [](TrackingSnapshot& s) {
             set(s, E::LipSuckUpperRight, 1.0f);
             set(s, E::MouthUpperUpRight, 0.25f);
         }, "v2/MouthUpperUpRight", 0, 0.25f},
        {"lower lip lowered by half", [](TrackingSnapshot& s) {
             set(s, E::LipSuckLowerLeft, 0.5f);
             set(s, E::MouthLowerDownLeft, 0.5f);
         }, "v2/LipSuckLowerLeft", 0, 0.25f},

        {"tongue out a quarter", tongue(0.25f), "TongueLongStep1", 0, 0.5f},
        {"tongue out a quarter", tongue(0.25f), "TongueLongStep2", 0, 0.0f},
        {"tongue out a quarter", tongue(0.25f), "TongueSteps", 0, -0.5f},
        {"tongue out three quarters", tongue(0.75f), "TongueLongStep1", 0, 1.0f},
        {"tongue out three quarters", tongue(0.75f), "TongueLongStep2", 0, 0.5f},
        {"tongue out three quarters", tongue(0.75f), "TongueSteps", 0, 0.5f},
        {"tongue morphs ignore the weights", [](TrackingSnapshot& s) { s.expressions.fill(1.0f); },
         "TongueUpRightMorph", 0, 0.0f},
        {"tongue morphs ignore the weights", [](TrackingSnapshot& s) { s.expressions.fill(1.0f); },
         "TongueDownLeftMorph", 0, 0.0f},

        {"pupils at half", [](TrackingSnapshot& s) { s.left.pupil = s.right.pupil = 0.5f; }, "EyesPupilDiameter", 0,
         5.0f},
        {"pupils at half", [](TrackingSnapshot& s) { s.left.pupil = s.right.pupil = 0.5f; }, "v2/PupilDiameter", 0,
         0.5f},

        // The squeeze shows through the float "LeftEyeLidExpandedSqueeze" = eL − sL.
        {"closed eye squints fully", squint_left(0.0f), "LeftEyeLidExpandedSqueeze", 0, -1.0f},
        {"open eye does not squeeze", squint_left(1.0f), "LeftEyeLidExpandedSqueeze", 0, 0.8f},
        {"negative openness counts as closed", squint_left(-0.5f), "LeftEyeLidExpandedSqueeze", 0, -1.4f},
        {"squeezed eye sends the squeeze", squint_left(0.0f), "LeftEyeLidExpandedSqueeze", 1, 1.0f},
        {"widened eye sends the widen", [](TrackingSnapshot& s) { set(s, E::EyeWideLeft, 1.0f); },
         "LeftEyeLidExpanded", 1, 1.0f},
        {"widened eye sends the widen", [](TrackingSnapshot& s) { set(s, E::EyeWideLeft, 0.5f); },
         "LeftEyeLidExpandedSqueeze", 1, 0.5f},

        {"MouthX takes the larger side", mouth_sides, "MouthX", 0, 0.6f - 0.25f},
        {"v2/MouthX takes the means", mouth_sides, "v2/MouthX", 0, (0.2f + 0.6f) * 0.5f - (0.1f + 0.25f) * 0.5f},
        {"SmileRightOverturn takes the mean", overturns, "SmileRightOverturn", 0, 0.8f - (0.2f + 0.6f) / 2.0f},
        {"PuffRightOverturn takes the larger", overturns, "PuffRightOverturn", 0, 0.8f - 0.6f},

        {"NaN jaw open keeps mouth closed", [](TrackingSnapshot& s) {
             set(s, E::JawOpen, kQuietNaN);
             set(s, E::MouthClosed, 0.3f);
         }, "v2/MouthClosed", 0, 0.3f},
        {"NaN jaw open clamps the SRanipal jaw to 0", [](TrackingSnapshot& s) {
             set(s, E::JawOpen, kQuietNaN);
             set(s, E::MouthClosed, 0.3f);
         }, "JawOpen", 0, 0.0f},
        {"NaN mouth closed takes jaw open", [](TrackingSnapshot& s) {
             set(s, E::JawOpen, 0.4f);
             set(s, E::MouthClosed, kQuietNaN);
         }, "v2/MouthClosed", 0, 0.4f},
        {"NaN wide is skipped by max", [](TrackingSnapshot& s) {
             set(s, E::EyeWideLeft, kQuietNaN);
             set(s, E::EyeWideRight, 0.3f);
         }, "v2/EyeWide", 0, 0.3f},
        {"NaN is skipped by the larger-side combination", [](TrackingSnapshot& s) {
             set(s, E::MouthUpperRight, kQuietNaN);
             set(s, E::MouthLowerRight, 0.4f);
             set(s, E::MouthUpperLeft, 0.1f);
             set(s, E::MouthLowerLeft, 0.2f);
         }, "MouthX", 0, 0.2f},
        {"NaN passes through a mean", [](TrackingSnapshot& s) { set(s, E::JawRight, kQuietNaN); }, "JawX", 0, kQuietNaN},
        {"NaN passes through a difference", [](TrackingSnapshot& s) { set(s, E::JawRight, kQuietNaN); }, "v2/JawX", 0,
         kQuietNaN},
        {"NaN smile side gives the dimple", [](TrackingSnapshot& s) {
             set(s, E::MouthCornerPullRight, kQuietNaN);
             set(s, E::MouthDimpleRight, 0.4f);
         }, "MouthSmileRight", 0, 0.4f},
        {"NaN openness squeezes as if closed", left_eye_nan, "LeftEyeLidExpandedSqueeze", 1, 0.4f},
        {"NaN openness squeezes both", left_eye_nan, "CombinedEyeLidExpandedSqueeze", 0, (0.4f + 0.0f) * 0.5f},
        {"NaN openness", left_eye_nan, "LeftEyeLidExpandedSqueeze", 0, kQuietNaN},
        {"NaN openness with no widen", left_eye_nan, "CombinedEyeLidExpanded", 0, kQuietNaN},
        {"NaN widen falls back to openness", [](TrackingSnapshot& s) {
             // Half-open eyes make the fallback visible: the result 0.5 can be told from the 1.0
             // that fully open eyes give.
             s.left.openness = s.right.openness = 0.5f;
             set(s, E::EyeWideLeft, kQuietNaN);
         }, "CombinedEyeLidExpanded", 0, 0.5f},
        {"NaN inner brow is capped by min", [](TrackingSnapshot& s) {
             set(s, E::BrowInnerUpRight, kQuietNaN);
             set(s, E::BrowLowererRight, 0.4f);
         }, "v2/BrowExpressionRight", 0, 1.0f - 0.3f},
    };
    for (const auto& c : cases) {
        // A fresh snapshot for each case keeps one setup from leaking into the next.
        TrackingSnapshot s = open_eyes();
        c.setup(s);
        const float v = value_of(build_eval_context(s), c.name, c.variant);
        // NaN is unequal to everything, itself included, so such cases need isnan in place of a
        // comparison.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(v)) << c.what << ": " << c.name << " = " << v;
        } else {
            EXPECT_FLOAT_EQ(v, c.expected) << c.what << ": " << c.name << " variant " << c.variant;
        }
    }
}

struct ToggleCase {
    const char* what;
    std::function<void(TrackingSnapshot&)> setup;
    bool left_widen, right_widen, eyes_widen, left_squeeze, right_squeeze, eyes_squeeze;
};

// The joint toggles are not a plain "both eyes" test. One closed eye with a full squint turns on
// EyesSqueezeToggle although the other is open, but with half a squint it turns on just its own.
// Likewise a widened left eye beside a half-open right one leaves EyesWidenToggle off.
TEST(ParamValues, Toggles) {
    using E = Expression;
    const ToggleCase cases[] = {
        {"open eyes", [](TrackingSnapshot&) {}, false, false, false, false, false, false},
        {"left widened, right half open", [](TrackingSnapshot& s) {
             set(s, E::EyeWideLeft, 0.5f);
             s.right.openness = 0.5f;
         }, true, false, false, false, false, false},
        {"both widened", [](TrackingSnapshot& s) {
             set(s, E::EyeWideLeft, 0.5f);
             set(s, E::EyeWideRight, 0.5f);
         }, true, true, true, false, false, false},
        {"right closed and half squinting", [](TrackingSnapshot& s) {
             s.right.openness = 0.0f;
             set(s, E::EyeSquintRight, 0.5f);
         }, false, false, false, false, true, false},
        {"right closed and squinting", [](TrackingSnapshot& s) {
             s.right.openness = 0.0f;
             set(s, E::EyeSquintRight, 1.0f);
         }, false, false, false, false, true, true},
        {"both closed and squinting", [](TrackingSnapshot& s) {
             s.left.openness = s.right.openness = 0.0f;
             set(s, E::EyeSquintRight, 1.0f);
             set(s, E::EyeSquintLeft, 1.0f);
         }, false, false, false, true, true, true},
        {"NaN openness", [](TrackingSnapshot& s) {
             // Both eyes squint fully, yet no toggle comes on when the openness is NaN, unlike the
             // closed eyes in the row above.
             s.left.openness = s.right.openness = kQuietNaN;
             set(s, E::EyeSquintRight, 1.0f);
             set(s, E::EyeSquintLeft, 1.0f);
         }, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        TrackingSnapshot s = open_eyes();
        c.setup(s);
        const EvalContext ctx = build_eval_context(s);
        EXPECT_EQ(toggle_of(ctx, "LeftEyeWidenToggle"), c.left_widen) << c.what;
        EXPECT_EQ(toggle_of(ctx, "RightEyeWidenToggle"), c.right_widen) << c.what;
        EXPECT_EQ(toggle_of(ctx, "EyesWidenToggle"), c.eyes_widen) << c.what;
        EXPECT_EQ(toggle_of(ctx, "LeftEyeSqueezeToggle"), c.left_squeeze) << c.what;
        EXPECT_EQ(toggle_of(ctx, "RightEyeSqueezeToggle"), c.right_squeeze) << c.what;
        EXPECT_EQ(toggle_of(ctx, "EyesSqueezeToggle"), c.eyes_squeeze) << c.what;
    }
}

// Receivers compare float bits, so the sign of a zero reaches the avatar.
TEST(ParamValues, MeanDifferenceSumsStartFromNegativeZero) {
    // A sum started at -0 keeps the sign, -0 + -0 = -0, while one started at +0 loses it. The left
    // mean is +0, and -0 - +0 = -0, so the sign reaches the result. With -0 on the left as well,
    // the difference would be +0 and show nothing.
    TrackingSnapshot s;
    set(s, Expression::JawRight, -0.0f);
    set(s, Expression::JawLeft, 0.0f);
    const float v = value_of(build_eval_context(s), "JawX");
    // Plain equality holds for both zeros, so signbit is needed to tell them apart.
    EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(std::signbit(v));
}

TEST(ParamValues, EvalContextCopiesTheSnapshot) {
    TrackingSnapshot s;
    s.eye_status = mv_core::ModuleStatus::degraded("a reason");
    s.lip_status = mv_core::ModuleStatus::active();
    s.left = {0.1f, 0.2f, 0.3f, 0.4f};
    s.right = {0.5f, 0.6f, 0.7f, 0.8f};
    s.pupil_dilation = 0.9f;
    // Weights rise with the index, so a value copied to the wrong slot is noticed. They also make
    // the five rewritten slots change: jaw open, at index 24, is 0.24 and caps mouth closed, and
    // nonzero lip raises shrink the lip sucks.
    for (size_t i = 0; i < s.expressions.size(); ++i) s.expressions[i] = static_cast<float>(i) / 100.0f;
    const EvalContext c = build_eval_context(s);
    EXPECT_EQ(c.eye_status, mv_core::ModuleStatus::Kind::Degraded);
    EXPECT_EQ(c.lip_status, mv_core::ModuleStatus::Kind::Active);
    EXPECT_EQ(c.left, s.left);
    EXPECT_EQ(c.right, s.right);
    EXPECT_EQ(c.pupil_dilation, 0.9f);
    const size_t replaced[] = {Expression::MouthClosed.index(), Expression::LipSuckUpperRight.index(),
                               Expression::LipSuckUpperLeft.index(), Expression::LipSuckLowerRight.index(),
                               Expression::LipSuckLowerLeft.index()};
    for (size_t i = 0; i < s.expressions.size(); ++i) {
        if (std::find(std::begin(replaced), std::end(replaced), i) != std::end(replaced)) {
            EXPECT_NE(c.expressions[i], s.expressions[i]) << Expression(i).name();
        } else {
            EXPECT_EQ(c.expressions[i], s.expressions[i]) << Expression(i).name();
        }
    }
}

// Every encoded frame builds a context and evaluates the layout's entries.
TEST(ParamValues, EvaluatingAFrameAllocatesNothing) {
    // Fetched before counting begins, so that building the catalogue on first use cannot be
    // charged to the frames.
    const auto& cat = parameter_catalogue();
    TrackingSnapshot s = open_eyes();
    // A reason of 200 characters does not fit a string's inline buffer, so copying the status text
    // into the context would allocate and be counted. The context keeps the status kind alone.
    s.eye_status = mv_core::ModuleStatus::degraded(std::string(200, 'x'));
    s.lip_status = mv_core::ModuleStatus::lost(std::string(200, 'y'));
    // Proves that the replaced operator new is really in use. Without this the equality below
    // would hold even if nothing were counted.
    const size_t probe = g_allocations.load();
    std::vector<int> counted(100);
    ASSERT_GT(g_allocations.load(), probe) << "allocation counting is not in effect";

    const size_t before = g_allocations.load();
    float sum = 0.0f;
    size_t toggles = 0;
    for (int frame = 0; frame < 3; ++frame) {
        const EvalContext c = build_eval_context(s);
        for (const auto& entry : cat.entries) {
            // Adding up the results uses each value and also carries any NaN through to the check
            // after the loop.
            sum += eval_value_source(entry.source, c);
            if (entry.bool_rule.mode == BoolRuleMode::Callback && entry.bool_rule.callback(c)) ++toggles;
        }
    }
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_FALSE(std::isnan(sum));
    // Open eyes neither widen nor squeeze, so the callbacks, though run in each frame, must all
    // return false.
    EXPECT_EQ(toggles, 0u);
}

}  // namespace
}  // namespace mv_consumers
