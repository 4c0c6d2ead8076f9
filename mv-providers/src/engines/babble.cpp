/*
 * Runs a lip network through ONNX Runtime on grey frames and turns its outputs into expression
 * weights. load_babble_engine opens the session and builds the engine. Each infer call then scales
 * the frame into a reused buffer, runs the model, smooths every output with its own filter, clamps
 * it and copies it to the expressions kTable lists. Filters and buffers carry over between calls,
 * so frames of one stream must go to one engine in order, one at a time.
 */
#include "mv_providers/engines/babble.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engines/ort_env.hpp"
#include "mv_base/log.hpp"
#include "mv_core/image.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_providers::engines::babble";
constexpr uint32_t kSide = 224;
// Batch, channel, height, width: one grey image, 224 * 224 = 50176 floats, which the scaled buffer
// must hold exactly.
constexpr std::array<int64_t, 4> kInputShape = {1, 1, kSide, kSide};
// The input and output names are looked up in the model's graph, so they must match the ONNX file;
// another export may name them differently.
constexpr const char* kInputName = "x.1";
constexpr std::string_view kOutputName = "1210";
constexpr float kTwoPi = 6.2831855f;

// Only the first count entries mean anything; the rest are filler that would read as a real
// expression.
struct Row {
    std::array<Expression, 4> expressions;
    size_t count;
};

using E = Expression;
// The position is the model's output index, so moving a row reassigns outputs: row 10 sends one
// value to all four funnel expressions. Too many rows fail to compile, but a missing one would
// leave an empty last row without an error.
constexpr std::array<Row, kBabbleOutputs> kTable = {{
    {{E::CheekPuffLeft}, 1},
    {{E::CheekPuffRight}, 1},
    {{E::CheekSuckLeft}, 1},
    {{E::CheekSuckRight}, 1},
    {{E::JawOpen}, 1},
    {{E::JawForward}, 1},
    {{E::JawLeft}, 1},
    {{E::JawRight}, 1},
    {{E::NoseSneerLeft}, 1},
    {{E::NoseSneerRight}, 1},
    {{E::LipFunnelUpperLeft, E::LipFunnelUpperRight, E::LipFunnelLowerLeft, E::LipFunnelLowerRight}, 4},
    {{E::LipPuckerUpperLeft, E::LipPuckerUpperRight, E::LipPuckerLowerLeft, E::LipPuckerLowerRight}, 4},
    {{E::MouthUpperLeft, E::MouthLowerLeft}, 2},
    {{E::MouthUpperRight, E::MouthLowerRight}, 2},
    {{E::LipSuckUpperLeft, E::LipSuckUpperRight}, 2},
    {{E::LipSuckLowerLeft, E::LipSuckLowerRight}, 2},
    {{E::MouthRaiserUpper}, 1},
    {{E::MouthRaiserLower}, 1},
    {{E::MouthClosed}, 1},
    {{E::MouthCornerPullLeft}, 1},
    {{E::MouthCornerPullRight}, 1},
    {{E::MouthFrownLeft}, 1},
    {{E::MouthFrownRight}, 1},
    {{E::MouthDimpleLeft}, 1},
    {{E::MouthDimpleRight}, 1},
    {{E::MouthUpperUpLeft}, 1},
    {{E::MouthUpperUpRight}, 1},
    {{E::MouthLowerDownLeft}, 1},
    {{E::MouthLowerDownRight}, 1},
    {{E::MouthPressLeft}, 1},
    {{E::MouthPressRight}, 1},
    {{E::MouthStretchLeft}, 1},
    {{E::MouthStretchRight}, 1},
    {{E::TongueOut}, 1},
    {{E::TongueUp}, 1},
    {{E::TongueDown}, 1},
    {{E::TongueLeft}, 1},
    {{E::TongueRight}, 1},
    {{E::TongueRoll}, 1},
    {{E::TongueBendDown}, 1},
    {{E::TongueCurlUp}, 1},
    {{E::TongueSquish}, 1},
    {{E::TongueFlat}, 1},
    {{E::TongueTwistLeft}, 1},
    {{E::TongueTwistRight}, 1},
}};

}  // namespace

// A One Euro filter: it smooths the speed of change first, then uses that speed to choose how
// strongly to smooth the value. Slow changes lose jitter and quick ones keep little lag.
float OneEuroFilter::filter(float x, float dt) {
    // Written as a negation so that a NaN dt is caught too. The first sample, or a step without
    // positive time, restarts the filter at x and returns it unsmoothed.
    if (!(dt > 0.0f) || !initialised) {
        previous = x;
        previous_derivative = 0.0f;
        initialised = true;
        return x;
    }
    const float r_d = kTwoPi * d_cutoff * dt;
    const float a_d = r_d / (r_d + 1.0f);
    // previous is the last smoothed value, not the last raw input, so the speed includes any lag
    // still to be made up.
    const float dx = (x - previous) / dt;
    const float dx_hat = a_d * dx + (1.0f - a_d) * previous_derivative;
    // The absolute value makes rises and falls open the filter alike; at rest the cutoff settles
    // at min_cutoff.
    const float cutoff = min_cutoff + beta * std::fabs(dx_hat);
    const float r = kTwoPi * cutoff * dt;
    // The weight of the new sample, between 0 and 1: a cutoff of 1 Hz and dt of 0.01 s give r =
    // 0.063 and a = 0.059, so about 6% of the step is taken.
    const float a = r / (r + 1.0f);
    const float x_hat = a * x + (1.0f - a) * previous;
    previous = x_hat;
    previous_derivative = dx_hat;
    return x_hat;
}

// An index past the table gives an empty span. Other spans point into the constant table and stay
// valid for the whole run.
std::span<const Expression> babble_output_expressions(size_t output) {
    if (output >= kTable.size()) return {};
    const Row& row = kTable[output];
    return std::span<const Expression>(row.expressions.data(), row.count);
}

// The session and the buffers every frame reuses.
struct BabbleEngine::Model {
    ort::Session session;
    std::vector<float> input;
    ort::Outputs outputs;
};

BabbleEngine::BabbleEngine(std::unique_ptr<Model> model, bool mirror) : m_model(std::move(model)), m_mirror(mirror) {}
// Defined here because destroying the unique_ptr needs the complete Model type.
BabbleEngine::~BabbleEngine() = default;

// Active from the first successful infer onwards; a later failed frame does not set it back.
ModuleStatus BabbleEngine::status() const { return m_calibrated ? ModuleStatus::active() : ModuleStatus::starting(); }

// The error returns all come before the filter loop, so a failed frame leaves the smoothing state
// untouched.
Result<LipSample> BabbleEngine::infer(const GrayFrame& frame, float seconds_since_previous) {
    Model& m = *m_model;
    if (!resize_to_unit_floats_into(m.input, frame.pixels, frame.width, frame.height, kSide, kSide, m_mirror)) {
        return Error::format("a {}×{} frame of {} bytes cannot be scaled", frame.width, frame.height,
                             frame.pixels.size())
            .context("input tensor");
    }
    // Built after the resize has filled the buffer, and held in a local because inputs below only
    // borrows its pointer for the run.
    const ort::Owned<OrtValue> tensor = MV_TRY_CONTEXT(m.session.float_tensor(m.input, kInputShape), "input tensor");
    const char* const names[] = {kInputName};
    const OrtValue* const inputs[] = {tensor.get()};
    MV_TRY_CONTEXT(m.session.run(names, inputs, m.outputs), "Babble inference");

    const std::optional<std::span<const float>> values = m.outputs.floats(kOutputName);
    if (!values) return Error::format("model output '{}' missing", kOutputName);
    // Fewer values would make the loop read past the end; extra ones are ignored.
    if (values->size() < kBabbleOutputs) {
        return Error::format("model produced {} values, expected {}", values->size(), kBabbleOutputs);
    }

    LipSample sample;
    for (size_t k = 0; k < kBabbleOutputs; ++k) {
        // Filtered before clamping, so the filter remembers the unclamped level: a steady 1.3 is
        // published as 1.0 but kept as 1.3.
        const float filtered = m_filters[k].filter((*values)[k], seconds_since_previous);
        const float clamped = std::clamp(filtered, 0.0f, 1.0f);
        for (const Expression e : babble_output_expressions(k)) sample.expressions[e.index()] = clamped;
    }
    m_calibrated = true;
    return sample;
}

Result<std::unique_ptr<BabbleEngine>> load_babble_engine(const std::string& model, bool mirror,
                                                         const BackendOptions& backend) {
    ort::SessionBuilder builder = MV_TRY(ort::new_session_builder(backend));
    // Taken before the builder is moved into load_model.
    const std::string_view backend_name = builder.backend_name;
    ort::Session session =
        MV_TRY_CONTEXT(ort::load_model(std::move(builder), model), fmt::format("loading Babble model from {}", model));
    log::info(kTarget, "{} (backend: {})",
              "Loaded Project Babble faceModel.onnx \u2014 Babble Software Distribution License 1.0 (NON-COMMERCIAL).",
              backend_name);

    auto state = std::make_unique<BabbleEngine::Model>(BabbleEngine::Model{std::move(session), {}, {}});
    // Room for one full input up front, so the first frame need not grow the buffer.
    state->input.reserve(static_cast<size_t>(kSide) * kSide);
    return std::unique_ptr<BabbleEngine>(new BabbleEngine(std::move(state), mirror));
}

}  // namespace mv_providers
