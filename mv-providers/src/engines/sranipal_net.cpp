/*
 * Turns a gray camera frame into a lip sample. prepare_input median-filters the frame, optionally
 * mirrors it, and resizes it into two square views stored as floats. run_network feeds them to the
 * ONNX session, and infer passes the raw values through the pipeline and on to expressions. The
 * buffers live in Model and are overwritten by each frame, so one engine handles one frame at a
 * time. status() reports from the score and state that the last successful infer left behind.
 */
#include "mv_providers/engines/sranipal_net.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engines/ort_env.hpp"
#include "engines/sranipal_median.hpp"
#include "mv_base/log.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_providers::engines::sranipal_net";
// One batch of two square planes, in the order prepare_input writes them: view0, then view1.
constexpr std::array<int64_t, 4> kInputShape = {1, 2, kSranipalSide, kSranipalSide};
constexpr const char* kInputName = "data";
constexpr std::string_view kOutputName = "output";
// Only chooses the wording in status(). The pipeline gates on its own 0.4, so the two have to
// change together or the message will contradict the state.
constexpr float kMinimumScore = 0.4f;
// Slack behind each padded median row, so 32-byte loads at the last pixel's
// neighbours stay inside.
constexpr size_t kPadBehind = 2 + 32;

// Probed once, on the first call, and remembered for the life of the process.
bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

using RowKernel = void (*)(const sranipal_median::Rows&, uint8_t*, uint32_t);

// Only Fast asks the CPU; naming Sse2 or Portable forces that kernel. The return after the switch
// covers values outside the enum.
RowKernel row_kernel(SranipalKernels kernels) {
    switch (kernels) {
    case SranipalKernels::Fast: return cpu_has_avx2() ? sranipal_median::row_avx2 : sranipal_median::row_sse2;
    case SranipalKernels::Sse2: return sranipal_median::row_sse2;
    case SranipalKernels::Portable: return sranipal_median::row_portable;
    }
    return sranipal_median::row_portable;
}

// nearbyint follows the current rounding mode, which by default sends ties to the even neighbour:
// 2.5 gives 2 and 3.5 gives 4.
int32_t round_half_even(float v) { return static_cast<int32_t>(std::nearbyint(v)); }

}  // namespace

// --- Preprocessing --------------------------------------------------------

std::string_view sranipal_fast_kernels() { return cpu_has_avx2() ? "avx2" : "sse2"; }

// Finds the four source pixels and fixed-point weights for output pixel i by mapping pixel
// centres. With i = 0 and scale 2, c is 0.5, so f is 0 and t is 0.5. The indices -1, 0, 1, 2 clamp
// to 0, 0, 1, 2, and the weights come out as -192, 1216, 1216, -192, which sum to 2048.
CubicTaps cubic_resize_weights(uint32_t i, double scale, uint32_t n) {
    CubicTaps taps;
    const float c = static_cast<float>((static_cast<double>(i) + 0.5) * scale - 0.5);
    const float f = std::floor(c);
    const float t = c - f;
    const int64_t first = static_cast<int64_t>(f) - 1;
    // An n of zero would put the upper bound below the lower one, which std::clamp does not allow.
    const int64_t last = n == 0 ? 0 : int64_t{n} - 1;
    for (int64_t k = 0; k < 4; ++k) taps.index[k] = static_cast<int32_t>(std::clamp<int64_t>(first + k, 0, last));
    const float t1 = t + 1.0f;
    const float u = 1.0f - t;
    const float w0 = ((-0.75f * t1 + 3.75f) * t1 - 6.0f) * t1 + 3.0f;
    const float w1 = ((1.25f * t - 2.25f) * t) * t + 1.0f;
    const float w2 = ((1.25f * u - 2.25f) * u) * u + 1.0f;
    // Taken as the remainder so the float weights sum to one. Each weight is then rounded by
    // itself, and nothing forces the integers to sum to exactly 2048.
    const float w3 = ((1.0f - w0) - w1) - w2;
    const std::array<float, 4> w = {w0, w1, w2, w3};
    for (size_t k = 0; k < 4; ++k) taps.weight[k] = round_half_even(w[k] * 2048.0f);
    return taps;
}

// Takes the median of each pixel's 5x5 neighbourhood, with edge pixels repeated outwards. out and
// padded belong to the caller and keep their capacity between frames. pixels must not view either
// of them, because resizing may move their storage. A frame with no area empties out and leaves
// padded alone.
void median_filter_5x5(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                       std::vector<uint8_t>& padded, SranipalKernels kernels) {
    if (width == 0 || height == 0) {
        out.clear();
        return;
    }
    const size_t w = width;
    out.resize(w * height);
    // Rows the buffer does not fully hold are black.
    const size_t held = std::min<size_t>(height, pixels.size() / w);
    // Two bytes in front hold the left neighbours of pixel 0, so pixel x sits at x + 2 in a padded
    // row.
    const size_t pitch = w + 2 + kPadBehind;
    // Five padded source rows, then the five rows of sorted columns.
    padded.resize(pitch * 10);
    const RowKernel kernel = row_kernel(kernels);

    // padded holds five rows in a ring, keyed by source row modulo 5, so each
    // output row pads only the one source row it has not seen yet.
    std::array<int64_t, 5> slot_row;
    // padded still holds rows of the previous frame, so every slot has to start as unknown.
    slot_row.fill(-1);
    auto fill = [&](size_t row) {
        uint8_t* dst = padded.data() + (row % 5) * pitch;
        // The window spans at most five consecutive rows, so two rows in use never share a slot.
        // At y = 3 it covers rows 1 to 5, and row 5 takes slot 0 from row 0, which is no longer
        // needed.
        if (slot_row[row % 5] == static_cast<int64_t>(row)) return;
        slot_row[row % 5] = static_cast<int64_t>(row);
        if (row < held) {
            const uint8_t* src = pixels.data() + row * w;
            std::memcpy(dst + 2, src, w);
            dst[0] = dst[1] = src[0];
            // Fills the slack as well as the two right neighbours, so wide loads see the edge
            // value and not leftover bytes.
            std::memset(dst + 2 + w, src[w - 1], kPadBehind);
        } else {
            std::memset(dst, 0, pitch);
        }
    };
    const int64_t last = int64_t{height} - 1;
    for (int64_t y = 0; y < int64_t{height}; ++y) {
        const uint8_t* rows[5];
        for (int64_t d = -2; d <= 2; ++d) {
            // Repeats the first and last rows past the edges: y = 0 uses rows 0, 0, 0, 1, 2.
            const size_t row = static_cast<size_t>(std::clamp<int64_t>(y + d, 0, last));
            fill(row);
            rows[d + 2] = padded.data() + (row % 5) * pitch;
        }
        kernel(sranipal_median::Rows{rows, padded.data() + 5 * pitch, pitch}, out.data() + static_cast<size_t>(y) * w,
               width);
    }
}

// Resizes a w by h view to the network's square in two passes, across and then down. stride is the
// distance between source rows and may exceed w, which lets one half of a stereo frame be read in
// place. source has to reach the last pixel of row h - 1. A view with no area comes out black.
void resize_cubic(std::span<const uint8_t> source, uint32_t w, uint32_t h, size_t stride,
                  std::span<uint8_t, kSranipalViewPixels> out, std::vector<float>& columns) {
    if (w == 0 || h == 0) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        return;
    }
    constexpr uint32_t n = kSranipalSide;
    std::array<CubicTaps, n> col_taps;
    std::array<CubicTaps, n> row_taps;
    const double col_scale = static_cast<double>(w) / n;
    const double row_scale = static_cast<double>(h) / n;
    for (uint32_t i = 0; i < n; ++i) {
        col_taps[i] = cubic_resize_weights(i, col_scale, w);
        row_taps[i] = cubic_resize_weights(i, row_scale, h);
    }

    // Horizontal pass: exact integer sums, held as floats.
    columns.resize(size_t{h} * n);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = source.data() + stride * y;
        float* dst = columns.data() + size_t{y} * n;
        for (uint32_t x = 0; x < n; ++x) {
            const CubicTaps& t = col_taps[x];
            const int32_t sum = t.weight[0] * row[t.index[0]] + t.weight[1] * row[t.index[1]] +
                                t.weight[2] * row[t.index[2]] + t.weight[3] * row[t.index[3]];
            // The conversion loses nothing: the absolute weights sum to about 2816 at most, so a
            // sum stays near 718,000, well below the 2^24 up to which a float holds every integer.
            dst[x] = static_cast<float>(sum);
        }
    }

    // Vertical pass, 8 columns at a time, summed in tap order.
    constexpr float kUnscale = 1.0f / 4194304.0f;  // 2^-22: both passes' × 2048
    for (uint32_t y = 0; y < n; ++y) {
        const CubicTaps& t = row_taps[y];
        std::array<float, 4> wk;
        std::array<const float*, 4> src;
        for (size_t k = 0; k < 4; ++k) {
            // Removes the scale of both passes at once. A flat area of 100 leaves the first pass
            // as 204800, and vertical weights summing to 2048 × 2^-22 bring it back to 100.
            wk[k] = static_cast<float>(t.weight[k]) * kUnscale;
            src[k] = columns.data() + size_t(t.index[k]) * n;
        }
        uint8_t* dst = out.data() + size_t{y} * n;
        for (uint32_t x = 0; x < n; x += 8) {
            const uint32_t block = std::min(8u, n - x);
            float v[8];
            for (uint32_t j = 0; j < block; ++j) {
                // Float addition depends on order, so regrouping these terms could change a pixel
                // that lies close to a rounding tie.
                float s = 0.0f;
                s += wk[0] * src[0][x + j];
                s += wk[1] * src[1][x + j];
                s += wk[2] * src[2][x + j];
                s += wk[3] * src[3][x + j];
                v[j] = s;
            }
            for (uint32_t j = 0; j < block; ++j)
                dst[x + j] = static_cast<uint8_t>(std::clamp(std::nearbyint(v[j]), 0.0f, 255.0f));
        }
    }
}

// Fills out with two planes of values from 0 to 1. The frame is filtered once as a whole, so near
// the seam of a stereo frame the median mixes pixels from both halves.
void prepare_input(const GrayFrame& frame, SranipalInput input, bool mirror, std::span<float, kSranipalInputValues> out,
                   SranipalScratch& scratch, SranipalKernels kernels) {
    const uint32_t W = frame.width;
    const uint32_t H = frame.height;
    std::vector<uint8_t>& m = scratch.filtered;
    median_filter_5x5(frame.pixels, W, H, m, scratch.padded, kernels);
    if (mirror)
        for (size_t y = 0; y < H && !m.empty(); ++y) std::reverse(m.begin() + y * W, m.begin() + (y + 1) * W);

    // Auto takes a frame exactly twice as wide as it is high for two views side by side: 800x400
    // is stereo, 400x400 is not. The 2ull keeps the doubling from wrapping in 32 bits.
    const bool stereo = input == SranipalInput::Stereo || (input == SranipalInput::Auto && W == 2ull * H);
    if (stereo) {
        const uint32_t half = W / 2;
        const std::span<const uint8_t> left(m);
        // An empty span has no offset half to start from, so it is passed on as it is and
        // resize_cubic returns black. With an odd width the last column belongs to neither view.
        const std::span<const uint8_t> right = m.empty() ? left : left.subspan(half);
        // Reversing whole rows also swaps the halves, so they are swapped back here. The row a b |
        // c d becomes d c | b a, and the first view has to be b a.
        const std::span<const uint8_t> first = mirror ? right : left;
        const std::span<const uint8_t> second = mirror ? left : right;
        resize_cubic(first, half, H, W, scratch.view0, scratch.columns);
        resize_cubic(second, half, H, W, scratch.view1, scratch.columns);
    } else {
        resize_cubic(m, W, H, W, scratch.view0, scratch.columns);
        // The network still expects two planes, so a single view fills both.
        scratch.view1 = scratch.view0;
    }
    for (size_t i = 0; i < kSranipalViewPixels; ++i) out[i] = static_cast<float>(scratch.view0[i]) / 255.0f;
    for (size_t i = 0; i < kSranipalViewPixels; ++i)
        out[kSranipalViewPixels + i] = static_cast<float>(scratch.view1[i]) / 255.0f;
}

// --- Engine ---------------------------------------------------------------

// The session and the buffers every frame reuses.
struct SranipalNetEngine::Model {
    ort::Session session;
    ort::Outputs outputs;
    SranipalScratch scratch;
    // prepare_input overwrites both planes before each run, so nothing carries over between
    // frames.
    std::array<float, kSranipalInputValues> input{};
};

SranipalNetEngine::SranipalNetEngine(std::unique_ptr<Model> model, SranipalInput input, bool mirror)
    : m_model(std::move(model)), m_mirror(mirror), m_input(input) {}
// Defined here because unique_ptr needs the complete Model type to delete it.
SranipalNetEngine::~SranipalNetEngine() = default;

Result<std::array<float, kSranipalRawOutputs>> SranipalNetEngine::run_network(const GrayFrame& frame) {
    Model& m = *m_model;
    prepare_input(frame, m_input, m_mirror, m.input, m.scratch);
    const ort::Owned<OrtValue> tensor = MV_TRY_CONTEXT(m.session.float_tensor(m.input, kInputShape), "input tensor");
    const char* const names[] = {kInputName};
    const OrtValue* const inputs[] = {tensor.get()};
    MV_TRY_CONTEXT(m.session.run(names, inputs, m.outputs), "SRanipal inference");

    const std::optional<std::span<const float>> values = m.outputs.floats(kOutputName);
    if (!values) {
        return Error::format("model output '{}' missing (was it made by mirava --extract-lip-model?)", kOutputName);
    }
    // Extra values are accepted and ignored; only too few is an error.
    if (values->size() < kSranipalRawOutputs) {
        return Error::format("model produced {} values, expected {} (is this the eye model?)", values->size(),
                             kSranipalRawOutputs);
    }
    // Copied out because m.outputs is used again by the next run.
    std::array<float, kSranipalRawOutputs> raw;
    std::copy_n(values->begin(), kSranipalRawOutputs, raw.begin());
    return raw;
}

// If the network fails, this returns before touching m_score, m_state or the pipeline, so status()
// keeps describing the last frame that worked. A frame the pipeline holds back still yields a
// sample, and only the state tells it apart. The float argument is ignored.
Result<LipSample> SranipalNetEngine::infer(const GrayFrame& frame, float) {
    const std::array<float, kSranipalRawOutputs> raw = MV_TRY(run_network(frame));
    m_score = raw[0];
    const SranipalPipeline::Result shaped = m_pipeline.step(raw);
    m_state = shaped.processed ? State::Calibrated : State::NotCalibrated;
    LipSample sample;
    sample.expressions = shapes_to_expressions(shaped.shapes);
    return sample;
}

// Starting lasts until the first successful infer. NotCalibrated leaves the switch, and the score
// then tells a missing mouth from a warm-up still running.
ModuleStatus SranipalNetEngine::status() const {
    switch (m_state) {
    case State::NoFrame: return ModuleStatus::starting();
    case State::Calibrated: return ModuleStatus::active();
    case State::NotCalibrated: break;
    }
    if (m_score < kMinimumScore) return ModuleStatus::degraded(fmt::format("no mouth in view (score {:.2f}, need 0.40)", m_score));
    return ModuleStatus::degraded(fmt::format("warming up (score {:.2f})", m_score));
}

Result<std::unique_ptr<SranipalNetEngine>> load_sranipal_net_engine(const std::string& model, SranipalInput input,
                                                                    bool mirror, const BackendOptions& backend) {
    ort::SessionBuilder builder = MV_TRY(ort::new_session_builder(backend));
    // Read before the builder is moved into load_model.
    const std::string_view backend_name = builder.backend_name;
    ort::Session session = MV_TRY_CONTEXT(ort::load_model(std::move(builder), model),
                                          fmt::format("loading SRanipal model from {}", model));
    log::info(kTarget, "{} (backend: {})",
              "Loaded a model converted from VIVE SRanipal. The weights are HTC's: use your own SRanipal install and "
              "don't redistribute the .onnx.",
              backend_name);
    auto state = std::make_unique<SranipalNetEngine::Model>();
    state->session = std::move(session);
    return std::unique_ptr<SranipalNetEngine>(new SranipalNetEngine(std::move(state), input, mirror));
}

}  // namespace mv_providers
