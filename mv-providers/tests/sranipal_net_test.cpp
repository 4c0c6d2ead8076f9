// test-labels: unit
// The SRanipal-net engine: its exact preprocessing against a plain scalar
// reference, the output pipeline's frame sequences, the network run against
// small models built with the converter's ONNX encoders, and the factory.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/engines/factory.hpp"
#include "mv_providers/engines/sranipal_net.hpp"
#include "sranipal_convert/onnx.hpp"
#include "support/lip_models.hpp"

namespace {

using namespace mv_providers;
using mv_base::format_error_chain;
using mv_core::Expression;
using mv_core::GrayFrame;
using mv_core::ModuleStatus;
using mirava_testing::ModelDir;
namespace sc = sranipal_convert;

using Input = std::array<float, kSranipalInputValues>;

// --- Plain scalar reference of the preprocessing ---------------------------

std::vector<uint8_t> reference_median(const GrayFrame& f) {
    // Signed 64-bit sizes let y - 2 and x - 2 go below zero before they are clamped.
    const int64_t W = f.width, H = f.height;
    if (W == 0 || H == 0) return {};
    // Counts only rows the buffer holds in full. With a width of 30 and 317 pixels that is 317 /
    // 30 = 10 rows, and the 17 pixels left over are not read.
    const int64_t held = std::min<int64_t>(H, static_cast<int64_t>(f.pixels.size()) / W);
    std::vector<uint8_t> out(static_cast<size_t>(W * H));
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x) {
            std::array<uint8_t, 25> n{};
            size_t i = 0;
            for (int64_t dy = -2; dy <= 2; ++dy)
                for (int64_t dx = -2; dx <= 2; ++dx) {
                    // Coordinates are clamped to the frame first, so the border pixels repeat
                    // outwards. Only then is the row tested against `held`, which makes a missing
                    // row black instead of a repeat of the last row present.
                    const int64_t yy = std::clamp<int64_t>(y + dy, 0, H - 1);
                    const int64_t xx = std::clamp<int64_t>(x + dx, 0, W - 1);
                    n[i++] = yy < held ? f.pixels[static_cast<size_t>(yy * W + xx)] : 0;
                }
            std::sort(n.begin(), n.end());
            // Of 25 sorted values, index 12 has twelve on either side, so it is the median.
            out[static_cast<size_t>(y * W + x)] = n[12];
        }
    return out;
}

// Shrinks or stretches a w × h window of the plane to 100 × 100. `offset` is the window's first
// column and `stride` the width of the whole plane, so both stereo halves are read from the same
// buffer without a copy.
std::vector<uint8_t> reference_resize(const std::vector<uint8_t>& src, uint32_t offset, uint32_t w, uint32_t h,
                                      uint32_t stride) {
    std::vector<uint8_t> out(kSranipalViewPixels, 0);
    // A window without rows or columns has nothing to sample, so the view stays black. A stereo
    // frame one pixel wide ends here, as its half width is 0.
    if (w == 0 || h == 0) return out;
    for (uint32_t Y = 0; Y < 100; ++Y) {
        const CubicTaps rows = cubic_resize_weights(Y, static_cast<double>(h) / 100, h);
        for (uint32_t X = 0; X < 100; ++X) {
            const CubicTaps cols = cubic_resize_weights(X, static_cast<double>(w) / 100, w);
            float v = 0.0f;
            for (size_t k = 0; k < 4; ++k) {
                // The four columns are summed in whole numbers. With the weights -192, 1216, 1216,
                // -192 the sum is at most 2432 × 255 = 620160, which a float still holds exactly,
                // so rounding starts only with the row step.
                int32_t s = 0;
                for (size_t j = 0; j < 4; ++j)
                    s += cols.weight[j] * src[offset + size_t(rows.index[k]) * stride + size_t(cols.index[j])];
                // Row and column weights each add up to about 2048, which is 2^11, so their
                // product carries a factor of 2^22 that is divided out here.
                const float wk = static_cast<float>(rows.weight[k]) * std::ldexp(1.0f, -22);
                // The product is stored before it is added, and the rows are added in the order 0
                // to 3. Float sums depend on both, and the kernels are compared with this result
                // bit for bit.
                const float term = wk * static_cast<float>(s);
                v = v + term;
            }
            // The outer weights are negative, so a sharp edge can push the value below 0 or above
            // 255; without the clamp the cast to a byte would be undefined. nearbyint follows the
            // current rounding mode, by default halves to the even number.
            out[Y * 100 + X] = static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
        }
    }
    return out;
}

// Runs the steps in a fixed order: median on the whole frame, then the mirror, then the split into
// views, then the resize. Filtering before the split lets pixels near the middle see their
// neighbours in the other half.
std::vector<float> reference_input(const GrayFrame& f, SranipalInput input, bool mirror) {
    std::vector<uint8_t> m = reference_median(f);
    const uint32_t W = f.width, H = f.height;
    // Each full row is reversed, which also swaps the two halves of a stereo frame; the choice of
    // v0 and v1 below swaps them back.
    if (mirror)
        for (uint32_t y = 0; y < H && W > 0; ++y) std::reverse(m.begin() + size_t(y) * W, m.begin() + size_t(y + 1) * W);
    std::vector<uint8_t> v0, v1;
    // Auto means stereo only at exactly twice as wide as high. The ull factor keeps the doubled
    // height from wrapping in 32 bits.
    if (input == SranipalInput::Stereo || (input == SranipalInput::Auto && W == 2ull * H)) {
        // Here `h` is half the width, not a height. An odd width rounds down: 801 gives views of
        // columns 0 to 399 and 400 to 799.
        const uint32_t h = W / 2;
        const auto left = reference_resize(m, 0, h, H, W);
        const auto right = reference_resize(m, h, h, H, W);
        // After the reversal the original left half lies on the right, so with the mirror on, view
        // 0 is taken from there. View 0 thus shows the same half either way, only flipped.
        v0 = mirror ? right : left;
        v1 = mirror ? left : right;
    } else {
        v0 = v1 = reference_resize(m, 0, W, H, W);
    }
    std::vector<float> out;
    for (uint8_t b : v0) out.push_back(static_cast<float>(b) / 255.0f);
    for (uint8_t b : v1) out.push_back(static_cast<float>(b) / 255.0f);
    return out;
}

// Output values lie between 0 and 1, so the fill with -1 exposes any value that prepare_input
// leaves unwritten. The scratch is new for each call, so nothing carries over from an earlier
// frame.
Input prepared(const GrayFrame& f, SranipalInput input, bool mirror,
               SranipalKernels kernels = SranipalKernels::Fast) {
    Input out;
    out.fill(-1.0f);
    SranipalScratch scratch;
    prepare_input(f, input, mirror, out, scratch, kernels);
    return out;
}

// Takes the generator by reference, so successive frames differ while a fixed seed repeats the
// whole series.
GrayFrame random_frame(std::mt19937& rng, uint32_t w, uint32_t h) {
    GrayFrame f{std::vector<uint8_t>(size_t{w} * h), w, h};
    for (auto& b : f.pixels) b = static_cast<uint8_t>(rng());
    return f;
}

// --- Taps and weights ------------------------------------------------------

TEST(CubicResizeWeights, TapsAndFixedPointWeights) {
    struct Case {
        uint32_t i, n;
        std::array<int32_t, 4> taps;
        std::optional<std::array<int32_t, 4>> weights;
    };
    // The expected taps fit a sample point of (i + 0.5) × n / 100 - 0.5. For 0 of 400 that is 1.5,
    // so the taps are 0 to 3 with equal inner weights. For 0 of 200 it is 0.5, so the first tap
    // would be -1 and is clamped to 0; for 99 of 200 the last would be 200 and is clamped to 199.
    const Case cases[] = {
        {0, 400, {0, 1, 2, 3}, std::array<int32_t, 4>{-192, 1216, 1216, -192}},
        {99, 400, {396, 397, 398, 399}, std::array<int32_t, 4>{-192, 1216, 1216, -192}},
        {0, 200, {0, 0, 1, 2}, std::nullopt},
        {99, 200, {197, 198, 199, 199}, std::nullopt},
        {0, 1, {0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const CubicTaps t = cubic_resize_weights(c.i, c.n / 100.0, c.n);
        EXPECT_EQ(t.index, c.taps) << c.i << " of " << c.n;
        // Where the case gives no weights, only the clamped taps are checked.
        if (c.weights) {
            EXPECT_EQ(t.weight, *c.weights) << c.i << " of " << c.n;
        }
    }
    // Rounding leaves sums a step off 2048, never more.
    for (uint32_t n : {640u, 480u, 401u, 37u})
        for (uint32_t i = 0; i < 100; ++i) {
            const CubicTaps t = cubic_resize_weights(i, n / 100.0, n);
            const int32_t sum = t.weight[0] + t.weight[1] + t.weight[2] + t.weight[3];
            EXPECT_GE(sum, 2047) << i << " of " << n;
            EXPECT_LE(sum, 2049) << i << " of " << n;
        }
}

// --- prepare_input ---------------------------------------------------------

// Every value of each view, or a mismatch description.
void expect_views(const Input& got, float view0, float view1, const std::string& what) {
    // Values in the first half of the array belong to view 0, the rest to view 1. The loop stops
    // at the first mismatch, so a wrong frame gives one failure instead of thousands.
    for (size_t i = 0; i < kSranipalInputValues; ++i) {
        const float want = i < kSranipalViewPixels ? view0 : view1;
        if (got[i] != want) {
            ADD_FAILURE() << what << ": value " << i << " is " << got[i] << ", expected " << want;
            return;
        }
    }
}

// For an odd width the middle column takes the right value: at 801, columns 0 to 399 are left and
// 400 to 800 are right.
GrayFrame halves(uint32_t w, uint32_t h, uint8_t left, uint8_t right) {
    GrayFrame f{std::vector<uint8_t>(size_t{w} * h), w, h};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) f.pixels[size_t{y} * w + x] = x < w / 2 ? left : right;
    return f;
}

TEST(PrepareInput, LayoutsViewsAndEdgeFrames) {
    // Stereo: each view is one uniform half, so its values are exact.
    expect_views(prepared(halves(800, 400, 255, 0), SranipalInput::Auto, false), 1.0f, 0.0f, "800x400 auto");
    // Reversing the frame and swapping the views cancel out for uniform halves, so the result
    // equals the unmirrored one. The median does not blur the seam: at column 399 the window still
    // has 15 of its 25 pixels on the left side.
    expect_views(prepared(halves(800, 400, 255, 0), SranipalInput::Auto, true), 1.0f, 0.0f, "800x400 mirrored");
    expect_views(prepared(halves(800, 400, 255, 0), SranipalInput::Stereo, false), 1.0f, 0.0f, "800x400 stereo");
    // Not twice as wide as high under auto: one view of the whole frame, twice.
    for (uint32_t w : {400u, 801u}) {
        // 400 × 400 and 801 × 400 both miss the 2:1 shape, the second by a single column, so both
        // fall back to one view. Indices 0 and 99 are the two ends of its top row, one in the
        // bright half and one in the dark.
        const Input in = prepared(halves(w, 400, 255, 0), SranipalInput::Auto, false);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + kSranipalViewPixels, in.begin() + kSranipalViewPixels)) << w;
        EXPECT_EQ(in[0], 1.0f) << w;
        EXPECT_EQ(in[99], 0.0f) << w;
    }
    // 801 wide in stereo: column 800 belongs to neither view.
    GrayFrame last_column{std::vector<uint8_t>(801 * 400, 0), 801, 400};
    // The bright column does reach the median window of column 799, since column 800 is repeated
    // past the border, but it fills only 10 of the 25 places, so the median there stays 0.
    for (uint32_t y = 0; y < 400; ++y) last_column.pixels[y * 801 + 800] = 255;
    expect_views(prepared(last_column, SranipalInput::Stereo, false), 0.0f, 0.0f, "column 800");
    // No pixels to see.
    expect_views(prepared(GrayFrame{std::vector<uint8_t>(7, 200), 1, 7}, SranipalInput::Stereo, false), 0.0f, 0.0f,
                 "1 wide stereo");
    expect_views(prepared(GrayFrame{{}, 0, 10}, SranipalInput::Auto, false), 0.0f, 0.0f, "0 wide");
    expect_views(prepared(GrayFrame{{}, 10, 0}, SranipalInput::Auto, true), 0.0f, 0.0f, "0 high");
    expect_views(prepared(GrayFrame{{}, 0, 0}, SranipalInput::Stereo, false), 0.0f, 0.0f, "empty");
    // Uniform frames keep their value.
    for (uint8_t v : {0, 1, 128, 204, 255})
        expect_views(prepared(GrayFrame{std::vector<uint8_t>(640 * 480, v), 640, 480}, SranipalInput::Auto, false),
                     v / 255.0f, v / 255.0f, "uniform " + std::to_string(v));
}

TEST(PrepareInput, ShortBufferReadsMissingRowsAsBlack) {
    std::mt19937 rng(7);
    GrayFrame full = random_frame(rng, 30, 20);
    // Blackens rows 10 to 19 of the full frame, which is what the shortened buffer should be read
    // as.
    std::fill(full.pixels.begin() + 10 * 30, full.pixels.end(), uint8_t{0});
    // Keeps 10 × 30 + 17 = 317 of the 600 pixels while still claiming a height of 20.
    GrayFrame cut{std::vector<uint8_t>(full.pixels.begin(), full.pixels.begin() + 10 * 30 + 17), 30, 20};
    EXPECT_EQ(prepared(cut, SranipalInput::Mono, false), prepared(full, SranipalInput::Mono, false));
}

// Compares with exact equality, so a kernel that rounds or orders its sums differently from the
// reference fails even by the last bit.
TEST(PrepareInput, EveryKernelMatchesTheScalarReference) {
    std::mt19937 rng(20261217);
    struct Size {
        uint32_t w, h;
    };
    // The widths step across 32 and 64 by one on each side, where loops that work in blocks hand
    // over to their remainder. 1 × 1 has no columns per stereo view, while 2 × 1, 130 × 65 and 800
    // × 400 are exactly 2:1 and so turn stereo under Auto.
    std::vector<Size> sizes = {{1, 1}, {2, 1}, {3, 2}, {5, 5}, {31, 3}, {32, 4}, {33, 7}, {63, 9},
                               {64, 5}, {65, 11}, {97, 13}, {130, 65}, {201, 100}, {800, 400}};
    // Adds widths of 1 to 300 and heights of 1 to 150. Braces evaluate left to right, so the width
    // is drawn first and the fixed seed gives the same sizes on each run.
    for (int i = 0; i < 6; ++i) sizes.push_back({1 + static_cast<uint32_t>(rng() % 300), 1 + static_cast<uint32_t>(rng() % 150)});
    for (const Size s : sizes) {
        const GrayFrame f = random_frame(rng, s.w, s.h);
        for (const SranipalInput input : {SranipalInput::Auto, SranipalInput::Stereo, SranipalInput::Mono})
            for (const bool mirror : {false, true}) {
                // The slow reference is computed once for each input and mirror setting and then
                // shared by the three kernel choices.
                const std::vector<float> want = reference_input(f, input, mirror);
                for (const SranipalKernels k : {SranipalKernels::Fast, SranipalKernels::Sse2, SranipalKernels::Portable}) {
                    const Input got = prepared(f, input, mirror, k);
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
                        << s.w << "x" << s.h << " input " << int(input) << " mirror " << mirror << " kernels "
                        << int(k);
                }
            }
    }
}

// --- Pipeline --------------------------------------------------------------

using Raw = std::array<float, kSranipalRawOutputs>;

// Builds a raw output with the score at position 0. The overrides are applied last, so a case can
// also move the sideways axes away from their rest value of 0.5; left at 0, those axes would read
// as a strong sideways pull.
Raw raw_with(float score, std::initializer_list<std::pair<size_t, float>> values = {}) {
    Raw r{};
    r[0] = score;
    r[1] = r[5] = r[6] = 0.5f;  // the sideways axes at rest
    for (const auto& [k, v] : values) r[k] = v;
    return r;
}

// Raw positions of the tongue values.
constexpr size_t kRawT1 = 24, kRawL = 25, kRawR = 26, kRawU = 27, kRawD = 28, kRawRoll = 29;

TEST(SranipalPipeline, GateWarmUpAndReset) {
    // A score of exactly 0.4 passes; the float just below does not; NaN passes.
    for (const auto& [score, good] : std::vector<std::pair<float, bool>>{
             {0.4f, true}, {0.39999998f, false}, {std::numeric_limits<float>::quiet_NaN(), true}, {-1.0f, false}}) {
        // A fresh pipeline for each score keeps the run count at 0 or 1, so the count alone shows
        // whether the frame passed the gate.
        SranipalPipeline p;
        p.step(raw_with(score));
        EXPECT_EQ(p.good_run(), good ? 1u : 0u) << score;
    }

    SranipalPipeline p;
    // From a fresh start, good frames 1 to 25 only count up and give all-zero weights; the 26th,
    // stepped after the loop, is the first to be processed.
    for (int i = 1; i <= 25; ++i) {
        const auto r = p.step(raw_with(0.9f, {{3, 0.9f}}));
        EXPECT_FALSE(r.processed) << i;
        EXPECT_EQ(shapes_to_expressions(r.shapes), mv_core::ExpressionWeights{}) << i;
    }
    EXPECT_TRUE(p.step(raw_with(0.9f, {{3, 0.9f}})).processed);
    // The jaw's peak has risen from its starting 0.5 to the largest value seen, 0.9.
    EXPECT_EQ(p.peak()[kJawOpen], 0.9f);

    // After a low frame 27 good frames are needed.
    EXPECT_FALSE(p.step(raw_with(0.1f)).processed);
    // One more frame is needed than at the start: 26 good frames stay unprocessed here and the
    // 27th passes.
    for (int i = 1; i <= 26; ++i) EXPECT_FALSE(p.step(raw_with(0.9f)).processed) << i;
    EXPECT_TRUE(p.step(raw_with(0.9f)).processed);

    // 26 low frames in a row keep what was learned; the 27th forgets it.
    for (int i = 1; i <= 26; ++i) p.step(raw_with(0.0f));
    EXPECT_EQ(p.peak()[kJawOpen], 0.9f);
    p.step(raw_with(0.0f));
    // The starting peaks are back, 0.5 for the jaw opening and 0.7 for the forward jaw.
    EXPECT_EQ(p.peak()[kJawOpen], 0.5f);
    EXPECT_EQ(p.peak()[kJawForward], 0.7f);
}

TEST(SranipalPipeline, FirstProcessedFrame) {
    struct Case {
        const char* what;
        Raw raw;
        std::vector<std::pair<size_t, float>> shapes;
    };
    const std::vector<Case> cases = {
        // 0.3 / peak 0.5 = 0.6, smoothed from 0 with gain 1/3.
        {"jaw open", raw_with(0.9f, {{3, 0.3f}}), {{kJawOpen, 0.2f}}},
        // Rule a gives T2 = 0.5; its first smoothed value 0.1667 already
        // forces T1 to exactly 1.
        {"tongue down", raw_with(0.9f, {{3, 0.5f}, {kRawD, 0.3f}}),
         {{kTongueLongStep1, 1.0f}, {kTongueLongStep2, 0.5f / 3}, {kTongueDown, 0.1f}}},
    };
    for (const Case& c : cases) {
        SranipalPipeline p;
        SranipalPipeline::Result r;
        // Stops at the 26th step, the first processed one, so the shapes show a single smoothing
        // step from zero. With a gain of 1/3, a tongue down value of 0.3 gives 0.1.
        for (int i = 0; i < 26; ++i) r = p.step(c.raw);
        ASSERT_TRUE(r.processed) << c.what;
        for (const auto& [k, v] : c.shapes) EXPECT_NEAR(r.shapes[k], v, 1e-6) << c.what << " shape " << k;
    }
}

// Where a constant input settles after many frames (fewer than the 151 that
// start the baselines moving).
TEST(SranipalPipeline, SettledShapes) {
    struct Case {
        const char* what;
        Raw raw;
        std::vector<std::pair<size_t, float>> shapes;
    };
    // A sideways axis shows four times its distance from 0.5: 0.3 gives 0.8 to the right, 0.75
    // gives 1.0 to the left. Raw T1 is divided by its peak of 0.5 first, so 0.35 becomes 0.7. The
    // rule d rows then fit a split at 0.4: 0.2 gives step 1 = 0.2 / 0.4 = 0.5, and 0.7 gives step
    // 1 full and step 2 = 0.3 / 0.6 = 0.5. In a tie, up wins over down and right over left.
    const std::vector<Case> cases = {
        {"jaw right", raw_with(0.9f, {{3, 0.5f}, {1, 0.3f}}), {{kJawRight, 0.8f}, {kJawLeft, 0.0f}}},
        {"jaw left", raw_with(0.9f, {{3, 0.5f}, {1, 0.75f}}), {{kJawRight, 0.0f}, {kJawLeft, 1.0f}}},
        {"jaw forward", raw_with(0.9f, {{3, 0.5f}, {2, 0.6f}}), {{kJawForward, 0.1f / 0.7f}}},
        {"upper and lower lip", raw_with(0.9f, {{3, 0.5f}, {5, 0.4f}, {6, 0.6f}}),
         {{kMouthUpperRight, 0.4f}, {kMouthUpperLeft, 0.0f}, {kMouthLowerRight, 0.0f}, {kMouthLowerLeft, 0.4f}}},
        // Tongue directions below 0.502 stay unscaled; T1 is always scaled.
        {"small tongue up", raw_with(0.9f, {{3, 0.5f}, {kRawU, 0.3f}}),
         {{kTongueUp, 0.3f}, {kTongueLongStep1, 0.0f}, {kTongueLongStep2, 0.0f}}},
        {"rule d, T1 0.2", raw_with(0.9f, {{3, 0.5f}, {kRawT1, 0.1f}}),
         {{kTongueLongStep1, 0.5f}, {kTongueLongStep2, 0.0f}}},
        {"rule d, T1 0.7", raw_with(0.9f, {{3, 0.5f}, {kRawT1, 0.35f}}),
         {{kTongueLongStep1, 1.0f}, {kTongueLongStep2, 0.5f}}},
        {"rule d, T1 0.6", raw_with(0.9f, {{3, 0.5f}, {kRawT1, 0.3f}}),
         {{kTongueLongStep1, 1.0f}, {kTongueLongStep2, 1.0f / 3}}},
        {"roll", raw_with(0.9f, {{3, 0.5f}, {kRawRoll, 0.5f}, {kRawT1, 0.1f}, {kRawU, 0.3f}}),
         {{kTongueRoll, 0.5f}, {kTongueUp, 0.0f}, {kTongueLongStep1, 0.75f}}},
        {"ties", raw_with(0.9f, {{3, 0.5f}, {kRawU, 0.3f}, {kRawD, 0.3f}, {kRawL, 0.3f}, {kRawR, 0.3f}}),
         {{kTongueUp, 0.3f}, {kTongueDown, 0.0f}, {kTongueLeft, 0.0f}, {kTongueRight, 0.3f}}},
        {"rule a", raw_with(0.9f, {{3, 0.5f}, {kRawD, 0.3f}}),
         {{kTongueDown, 0.3f}, {kTongueLongStep1, 1.0f}, {kTongueLongStep2, 0.5f}}},
        // J = 0.4: rule b with U = 0.3 and T1 = 0.6.
        {"rule b", raw_with(0.9f, {{3, 0.2f}, {kRawU, 0.3f}, {kRawT1, 0.3f}}),
         {{kTongueLongStep1, 1.0f}, {kTongueLongStep2, 0.42f}}},
        // Rule c with R = 0.3 and T1 = 0.8: 0.2 × (0.3 + 0.12).
        {"rule c", raw_with(0.9f, {{3, 0.2f}, {kRawR, 0.3f}, {kRawT1, 0.4f}}),
         {{kTongueLongStep1, 1.0f}, {kTongueLongStep2, 0.084f}}},
        // Jaw nearly shut: the whole tongue is cleared, roll and T2 too.
        {"jaw shut", raw_with(0.9f, {{3, 0.02f}, {kRawRoll, 0.5f}, {kRawT1, 0.35f}, {kRawD, 0.3f}}),
         {{kJawOpen, 0.04f}, {kTongueRoll, 0.0f}, {kTongueLongStep1, 0.0f}, {kTongueLongStep2, 0.0f},
          {kTongueDown, 0.0f}}},
    };
    for (const Case& c : cases) {
        SranipalPipeline p;
        SranipalPipeline::Result r;
        // Of the 140 steps, 25 are warm-up, which leaves 115 for the smoothing to close in on its
        // target within the 1e-5 allowed.
        for (int i = 0; i < 140; ++i) r = p.step(c.raw);
        ASSERT_TRUE(r.processed) << c.what;
        for (const auto& [k, v] : c.shapes) EXPECT_NEAR(r.shapes[k], v, 1e-5) << c.what << " shape " << k;
    }
}

// Looks at one step after a long settled run: from 0.6 towards 1.0 with a gain of 1/2 gives 0.8.
// The raw 0.5 does not exceed the starting peak of 0.5, so the scale is the same before and after
// the jump.
TEST(SranipalPipeline, SmoothingGainSettlesAtOneHalf) {
    SranipalPipeline p;
    for (int i = 0; i < 140; ++i) p.step(raw_with(0.9f, {{3, 0.3f}}));  // settles at 0.6
    const auto r = p.step(raw_with(0.9f, {{3, 0.5f}}));                  // 1.0 after scaling
    EXPECT_NEAR(r.shapes[kJawOpen], 0.8f, 1e-6);
}

TEST(SranipalPipeline, BaselinesMoveEveryThirteenthFrameFromGoodRun163) {
    // Jaw sideways and lower lip are near their baselines, jaw forward is
    // within its wider window; the upper lip is too far to be learned from.
    const Raw raw = raw_with(0.9f, {{3, 0.5f}, {1, 0.6f}, {5, 0.8f}, {6, 0.6f}, {2, 0.85f}});
    SranipalPipeline p;
    std::vector<uint32_t> moved;
    std::array<float, 4> before = p.baseline();
    std::array<float, 4> first{};
    for (uint32_t frame = 1; frame <= 200; ++frame) {
        p.step(raw);
        // Compares with the previous frame's baselines, so it records the frame at which any of
        // the four moved.
        if (p.baseline() != before) moved.push_back(frame);
        if (frame == 163) first = p.baseline();
        // Entry 1 belongs to the upper lip, whose raw 0.8 lies 0.3 from its baseline, and must
        // stay put on each frame.
        EXPECT_EQ(p.baseline()[1], 0.5f) << frame;
        before = p.baseline();
    }
    // The moves are 13 frames apart; the next one would be frame 202, after the loop has ended.
    EXPECT_EQ(moved, (std::vector<uint32_t>{163, 176, 189}));
    // One Kalman step from 0.5 with variance 0.5: gain 0.501 / 21.001.
    const double g = 0.501 / 21.001;
    // With a gain of about 0.02386, an axis 0.1 away moves from 0.5 to about 0.50239, and the
    // forward jaw, 0.35 away, to about 0.50835.
    EXPECT_NEAR(first[0], 0.5 + 0.1 * g, 1e-6);
    EXPECT_NEAR(first[2], 0.5 + 0.1 * g, 1e-6);
    EXPECT_NEAR(first[3], 0.5 + 0.35 * g, 1e-6);
}

TEST(SranipalPipeline, NonNumbersDoNotBreakTheState) {
    SranipalPipeline p;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 200; ++i) {
        Raw r{};
        // The pattern shifts by one with each frame, so each position after the first takes NaN,
        // plus and minus infinity in turn.
        for (size_t k = 0; k < r.size(); ++k) r[k] = (i + k) % 3 == 0 ? nan : (i + k) % 3 == 1 ? inf : -inf;
        // Written after the loop to replace the score: NaN passes the gate, and the 0.0 of every
        // fifth frame fails it.
        r[0] = i % 5 == 0 ? 0.0f : nan;
        p.step(r);
    }
}

TEST(ShapesToExpressions, CopiesWithoutClamping) {
    SranipalShapes s{};
    // Gives each shape its own non-zero value, so a swapped pair shows up and the count of
    // non-zero results below equals the count of mapped expressions.
    for (size_t k = 0; k < s.size(); ++k) s[k] = 0.01f * static_cast<float>(k + 1);
    // One value above 1 and one below 0, to show that neither is cut to the usual range.
    s[kJawOpen] = 1.5f;
    s[kJawRight] = -0.25f;
    const auto w = shapes_to_expressions(s);
    EXPECT_EQ(w[Expression::JawOpen.index()], 1.5f);
    EXPECT_EQ(w[Expression::JawRight.index()], -0.25f);
    EXPECT_EQ(w[Expression::CheekSuckLeft.index()], s[kCheekSuck]);
    EXPECT_EQ(w[Expression::MouthClosed.index()], s[kMouthApeShape]);
    EXPECT_EQ(w[Expression::LipPuckerLowerLeft.index()], s[kMouthPout]);
    EXPECT_EQ(w[Expression::MouthCornerSlantLeft.index()], s[kMouthSmileLeft]);
    EXPECT_EQ(w[Expression::MouthRaiserLower.index()], s[kMouthLowerOverlay]);
    // Tongue out is the mean of the two steps, so step 1 alone at full strength gives 0.5.
    EXPECT_FLOAT_EQ(w[Expression::TongueOut.index()], (s[kTongueLongStep1] + s[kTongueLongStep2]) * 0.5f);
    EXPECT_EQ(w[Expression::TongueLeft.index()], s[kTongueLeft]);
    size_t nonzero = 0;
    for (float v : w) nonzero += v != 0.0f;
    EXPECT_EQ(nonzero, 42u);  // the mapped lip expressions, nothing else
    EXPECT_EQ(w[Expression::JawClench.index()], 0.0f);
}

// --- Engine ----------------------------------------------------------------

BackendOptions cpu_backend() { return BackendOptions{std::nullopt, 1, Backend::Cpu}; }

// The lip network's contract with a plain Flatten: output 0 is view 0's
// first pixel over 255.
std::string flatten_model(const ModelDir& dir) {
    // The engine reads output 0 as the score, so a uniform frame sets it directly: grey 204 gives
    // 204 / 255 = 0.8.
    const sc::LipNetwork net{{1, 2, 100, 100}, {sc::TvmLayer{"flat", {1, 20000}, {}, {}, sc::TvmOp::Flatten}}, {}};
    return dir.write("flatten.onnx", sc::encode_onnx_model(net));
}

// `count` outputs of a dense layer with zero weights: the outputs are `bias`.
std::string dense_model(const ModelDir& dir, const std::vector<float>& bias) {
    // The count of outputs follows from the length of `bias`. With n × 20000 zero weights the
    // frame has no influence, so a test chooses the raw outputs, score included.
    const uint64_t n = bias.size();
    sc::LipNetwork net{{1, 2, 100, 100},
                       {sc::TvmLayer{"flat", {1, 20000}, {}, {}, sc::TvmOp::Flatten},
                        sc::TvmLayer{"fc", {1, n}, "w", "b", sc::TvmOp::Dense}},
                       {{"w", sc::TvmTensor{{int64_t(n), 20000}, std::vector<float>(n * 20000, 0.0f)}},
                        {"b", sc::TvmTensor{{int64_t(n)}, bias}}}};
    return dir.write("dense" + std::to_string(n) + ".onnx", sc::encode_onnx_model(net));
}

// A Flatten whose only output is called something else.
std::string misnamed_model(const ModelDir& dir) {
    // Assembled from the single encoders so that the output name can be chosen. The node's output
    // and the graph's declared output must both say "logits", or the graph would declare an output
    // that no node produces.
    const std::vector<uint64_t> in{1, 2, 100, 100};
    const std::vector<uint64_t> out{1, 20000};
    const std::vector<std::string> inputs{"data"};
    const std::vector<sc::Bytes> nodes{sc::encode_node("Flatten", "flat", inputs, "logits",
                                                       std::vector<sc::Bytes>{sc::encode_int_attribute("axis")})};
    const sc::Bytes graph =
        sc::encode_graph(nodes, "g", {}, sc::encode_value_info("data", in), sc::encode_value_info("logits", out));
    return dir.write("misnamed.onnx", sc::encode_model(graph));
}

// Returns null after recording the load error, so callers must assert on the pointer before using
// it.
std::unique_ptr<SranipalNetEngine> load_net(const std::string& path) {
    auto engine = load_sranipal_net_engine(path, SranipalInput::Auto, false, cpu_backend());
    if (!engine) ADD_FAILURE() << format_error_chain(engine.error());
    return engine ? engine.release_value() : nullptr;
}

// 800 × 400 is exactly 2:1, so Auto splits it into two views, each uniformly v / 255.
GrayFrame uniform(uint8_t v) { return GrayFrame{std::vector<uint8_t>(800 * 400, v), 800, 400}; }

TEST(SranipalNetEngine, StatusFollowsTheScoreAndTheWarmUp) {
    ModelDir dir;
    const std::string path = flatten_model(dir);
    // Has to exist before the engine is loaded, since the notice checked below is logged during
    // the load.
    mirava_testing::LogCapture log("info");
    auto engine = load_net(path);
    ASSERT_TRUE(engine);
    EXPECT_NE(log.text().find("Loaded a model converted from VIVE SRanipal. The weights are HTC's: use your own "
                              "SRanipal install and don't redistribute the .onnx. (backend: cpu)"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(engine->name(), "sranipal_net");
    EXPECT_EQ(engine->status(), ModuleStatus::starting());
    // A score of 0.80 is above the 0.40 needed, so what holds the status back is the pipeline's
    // warm-up: 25 frames degraded, the 26th active.
    for (int i = 1; i <= 25; ++i) {
        auto sample = engine->infer(uniform(204), 0.0f);
        ASSERT_TRUE(sample.ok()) << format_error_chain(sample.error());
        EXPECT_EQ(engine->status(), ModuleStatus::degraded("warming up (score 0.80)")) << i;
    }
    ASSERT_TRUE(engine->infer(uniform(204), 0.0f).ok());
    EXPECT_EQ(engine->status(), ModuleStatus::active());
    // 64 / 255 is about 0.251, below the gate, so a single frame takes the engine out of the
    // active state.
    ASSERT_TRUE(engine->infer(uniform(64), 0.0f).ok());
    EXPECT_EQ(engine->status(), ModuleStatus::degraded("no mouth in view (score 0.25, need 0.40)"));
}

TEST(SranipalNetEngine, OutputCountAndNameErrorsChangeNothing) {
    ModelDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<float> twelve(12, 0.9f);
    const Case cases[] = {
        {dense_model(dir, twelve), "model produced 12 values, expected 30 (is this the eye model?)"},
        {misnamed_model(dir), "model output 'output' missing (was it made by mirava --extract-lip-model?)"},
    };
    for (const Case& c : cases) {
        // Both models load without complaint; the wrong output count or name is reported only when
        // a frame is run.
        auto engine = load_net(c.path);
        ASSERT_TRUE(engine);
        auto sample = engine->infer(uniform(204), 0.0f);
        ASSERT_FALSE(sample.ok());
        EXPECT_EQ(format_error_chain(sample.error()), c.error);
        // The status still says starting, so a failed run is not counted as a frame with a low
        // score.
        EXPECT_EQ(engine->status(), ModuleStatus::starting());
    }

    // 45 values: the first 30 are used, the score among them.
    std::vector<float> many(45, 0.0f);
    many[0] = 0.25f;
    auto engine = load_net(dense_model(dir, many));
    ASSERT_TRUE(engine);
    // Reads the raw network values directly, which shows the score before the pipeline turns it
    // into a status.
    auto raw = engine->run_network(uniform(10));
    ASSERT_TRUE(raw.ok()) << format_error_chain(raw.error());
    EXPECT_EQ((*raw)[0], 0.25f);
    ASSERT_TRUE(engine->infer(uniform(10), 0.0f).ok());
    EXPECT_EQ(engine->status(), ModuleStatus::degraded("no mouth in view (score 0.25, need 0.40)"));
}

TEST(LipEngineFactory, BuildsTheNamedKindAndPassesLoadErrorsOn) {
    ModelDir dir;
    const std::string sranipal = flatten_model(dir);
    const std::string babble = dir.write("face.onnx", mirava_testing::babble_flatten_model());
    LipEngineSpec spec;
    spec.backend = cpu_backend();
    // The spec is reused for both engines, so kind and model must be changed together before each
    // call.
    spec.kind = LipEngineKind::SranipalNet;
    spec.model = sranipal;
    auto a = create_lip_engine(spec);
    ASSERT_TRUE(a.ok()) << format_error_chain(a.error());
    EXPECT_EQ((*a)->name(), "sranipal_net");
    spec.kind = LipEngineKind::Babble;
    spec.model = babble;
    auto b = create_lip_engine(spec);
    ASSERT_TRUE(b.ok()) << format_error_chain(b.error());
    EXPECT_EQ((*b)->name(), "babble");

    const std::string missing = dir.path("missing.onnx").string();
    for (const auto& [kind, context] : {std::pair{LipEngineKind::SranipalNet, "loading SRanipal model from "},
                                        std::pair{LipEngineKind::Babble, "loading Babble model from "}}) {
        spec.kind = kind;
        spec.model = missing;
        auto gone = create_lip_engine(spec);
        ASSERT_FALSE(gone.ok());
        // The error's own message is only the context with the path; the cause sits further down
        // the chain, so the next check searches the formatted chain.
        EXPECT_EQ(gone.error().message(), context + missing);
        EXPECT_NE(format_error_chain(gone.error()).find("does not exist"), std::string::npos)
            << format_error_chain(gone.error());
    }
}

}  // namespace
