#pragma once

// The SRanipal-net lip engine: VIVE SRanipal's lip network, converted to ONNX
// by `mirava --extract-lip-model`, on grey pictures of the mouth. Each frame
// is median-filtered, optionally mirrored, split into two views, resized
// bicubically to 100 × 100 and run through the network; the 30 raw outputs go
// through `SranipalPipeline` into expression weights.
//
// Model contract: input "data", float [1, 2, 100, 100] in 0..1 (view 0, then
// view 1, row-major); output "output" with at least 30 floats, of which the
// first 30 are used. Output 0 is the mouth score.
//
// The image arithmetic is exact (fixed-point weights rounded half to even,
// fixed summation orders), so every code path gives the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"
#include "mv_providers/engines/lip_engine.hpp"

namespace mv_providers {

// --- Output pipeline ------------------------------------------------------

inline constexpr size_t kSranipalRawOutputs = 30;
inline constexpr size_t kSranipalShapes = 33;

// SRanipal lip shapes, the pipeline's output, by index.
enum SranipalShape : uint8_t {
    kJawRight, kJawLeft, kJawForward, kJawOpen, kMouthApeShape,
    kMouthUpperRight, kMouthUpperLeft, kMouthLowerRight, kMouthLowerLeft,
    kMouthUpperOverturn, kMouthLowerOverturn, kMouthPout,
    kMouthSmileRight, kMouthSmileLeft, kMouthSadRight, kMouthSadLeft,
    kCheekPuffRight, kCheekPuffLeft, kCheekSuck,
    kMouthUpperUpRight, kMouthUpperUpLeft, kMouthLowerDownRight, kMouthLowerDownLeft,
    kMouthUpperInside, kMouthLowerInside, kMouthLowerOverlay,
    kTongueLongStep1, kTongueLeft, kTongueRight, kTongueUp, kTongueDown, kTongueRoll,
    kTongueLongStep2,
};

using SranipalShapes = std::array<float, kSranipalShapes>;

// Scalar Kalman filters over N values, estimate and variance each.
template <size_t N>
struct KalmanBank {
    std::array<float, N> estimate;
    std::array<float, N> variance;
};

// Turns the network's raw outputs into lip shapes: a gate on the mouth score
// with a warm-up, slowly learned neutral positions of the sideways and
// forward axes, scaling by the largest value seen, the tongue's rules, and
// smoothing. Fixed size; a step allocates nothing.
class SranipalPipeline {
public:
    struct Result {
        SranipalShapes shapes{};
        bool processed = false;  // went through the whole pipeline
    };

    SranipalPipeline() { reset(); }

    Result step(std::span<const float, kSranipalRawOutputs> raw);

    // Read-only views for tests and diagnostics.
    uint32_t good_run() const { return m_good_run; }
    uint32_t low_run() const { return m_low_run; }
    const std::array<float, 32>& peak() const { return m_peak; }
    const std::array<float, 4>& baseline() const { return m_baseline.estimate; }

private:
    // Peaks, baselines and smoothing back to their first values; the run
    // counters stay.
    void reset();

    uint32_t m_low_run = 0;
    uint32_t m_good_run = 0;
    uint32_t m_baseline_tick = 0;
    std::array<float, 32> m_peak{};
    KalmanBank<4> m_baseline{};  // jaw sideways, upper lip, lower lip, jaw forward
    KalmanBank<kSranipalShapes> m_smoother{};
    bool m_prev_low = false;
};

// The 88 expression weights of a set of shapes; a plain copy, no clamping.
mv_core::ExpressionWeights shapes_to_expressions(const SranipalShapes& shapes);

// --- Preprocessing --------------------------------------------------------

inline constexpr uint32_t kSranipalSide = 100;
inline constexpr size_t kSranipalViewPixels = size_t{kSranipalSide} * kSranipalSide;
inline constexpr size_t kSranipalInputValues = 2 * kSranipalViewPixels;

// Four source taps and their fixed-point weights (× 2048) for one destination
// column or row.
struct CubicTaps {
    std::array<int32_t, 4> index{};
    std::array<int32_t, 4> weight{};
};

// Bicubic (a = −0.75) taps of destination `i` for a source of `n` pixels
// resized by `scale` (= source / destination).
CubicTaps cubic_resize_weights(uint32_t i, double scale, uint32_t n);

// Which median filter and resize code runs. `Fast` picks AVX2 when the CPU
// has it, else SSE2; all give the same bytes.
enum class SranipalKernels : uint8_t { Fast, Sse2, Portable };

// The per-frame buffers, kept between frames.
struct SranipalScratch {
    std::vector<uint8_t> padded;    // five padded source rows of the median
    std::vector<uint8_t> filtered;  // the median-filtered (and flipped) frame
    std::vector<float> columns;     // the horizontal pass of one view
    std::array<uint8_t, kSranipalViewPixels> view0{};
    std::array<uint8_t, kSranipalViewPixels> view1{};
};

// The median (13th of 25) of every 5 × 5 neighbourhood, edges clamped. Rows
// the buffer does not fully hold read as 0. Empty when a side is 0.
void median_filter_5x5(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                       std::vector<uint8_t>& padded, SranipalKernels kernels = SranipalKernels::Fast);

// Resizes the `w` × `h` region whose rows start `stride` bytes apart in
// `source` to 100 × 100 bytes; all 0 when a side is 0.
void resize_cubic(std::span<const uint8_t> source, uint32_t w, uint32_t h, size_t stride,
                  std::span<uint8_t, kSranipalViewPixels> out, std::vector<float>& columns);

// The network's 20,000 input values for `frame` into `out`.
void prepare_input(const mv_core::GrayFrame& frame, SranipalInput input, bool mirror,
                   std::span<float, kSranipalInputValues> out, SranipalScratch& scratch,
                   SranipalKernels kernels = SranipalKernels::Fast);

// Which fast kernels this CPU runs: "avx2" or "sse2".
std::string_view sranipal_fast_kernels();

// --- Engine ---------------------------------------------------------------

class SranipalNetEngine final : public mv_core::Engine {
public:
    ~SranipalNetEngine() override;

    std::string_view name() const override { return "sranipal_net"; }
    // Fails with "input tensor", "SRanipal inference", "model output 'output'
    // missing (...)" or "model produced {} values, expected 30 (...)"; a
    // failure changes no state.
    mv_base::Result<mv_core::LipSample> infer(const mv_core::GrayFrame& frame, float seconds_since_previous) override;
    // Starting before any frame, Active after a fully processed one, else
    // Degraded with the score.
    mv_core::ModuleStatus status() const override;

    // The network's 30 raw outputs for `frame`, without touching the
    // pipeline or the status.
    mv_base::Result<std::array<float, kSranipalRawOutputs>> run_network(const mv_core::GrayFrame& frame);

private:
    enum class State : uint8_t { NoFrame, Calibrated, NotCalibrated };
    struct Model;
    SranipalNetEngine(std::unique_ptr<Model> model, SranipalInput input, bool mirror);
    friend mv_base::Result<std::unique_ptr<SranipalNetEngine>> load_sranipal_net_engine(
        const std::string& model, SranipalInput input, bool mirror, const BackendOptions& backend);

    std::unique_ptr<Model> m_model;
    SranipalPipeline m_pipeline;
    float m_score = 0.0f;
    State m_state = State::NoFrame;
    bool m_mirror = false;
    SranipalInput m_input = SranipalInput::Auto;
};

// Builds the session (its errors unchanged), loads the model under
// "loading SRanipal model from {}" and logs where the weights come from.
mv_base::Result<std::unique_ptr<SranipalNetEngine>> load_sranipal_net_engine(const std::string& model,
                                                                             SranipalInput input, bool mirror,
                                                                             const BackendOptions& backend);

}  // namespace mv_providers
