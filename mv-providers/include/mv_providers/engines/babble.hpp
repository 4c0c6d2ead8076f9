#pragma once

// The Babble lip engine: Project Babble's face model (the user's own
// faceModel.onnx) on 224 × 224 grey mouth pictures, its 45 outputs smoothed
// by One Euro filters and fanned out onto the lip expressions.
//
// Model contract: input "x.1", float [1, 1, 224, 224] in 0..1; output "1210"
// with at least 45 floats, of which the first 45 are used.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_core/tracking.hpp"
#include "mv_providers/engines/lip_engine.hpp"

namespace mv_providers {

// A One Euro filter over one value, all in 32-bit floats.
struct OneEuroFilter {
    float min_cutoff = 0.5f;  // Hz
    float beta = 3.0f;
    float d_cutoff = 1.0f;  // Hz
    float previous = 0.0f;
    float previous_derivative = 0.0f;
    bool initialised = false;

    // The filtered `x`. A `dt` that is not positive, or a filter that has not
    // seen a value, seeds the filter with `x` and gives `x` unchanged.
    float filter(float x, float dt);
};

inline constexpr size_t kBabbleOutputs = 45;

// The expressions that model output `output` (0–44) is copied into.
std::span<const mv_core::Expression> babble_output_expressions(size_t output);

class BabbleEngine final : public mv_core::Engine {
public:
    ~BabbleEngine() override;

    std::string_view name() const override { return "babble"; }
    // Fails with "input tensor", "Babble inference", "model output '1210'
    // missing" or "model produced {} values, expected 45"; a failure changes
    // no state.
    mv_base::Result<mv_core::LipSample> infer(const mv_core::GrayFrame& frame, float seconds_since_previous) override;
    // Starting until the first successful inference, then Active.
    mv_core::ModuleStatus status() const override;

private:
    struct Model;
    BabbleEngine(std::unique_ptr<Model> model, bool mirror);
    friend mv_base::Result<std::unique_ptr<BabbleEngine>> load_babble_engine(const std::string& model, bool mirror,
                                                                             const BackendOptions& backend);

    std::unique_ptr<Model> m_model;
    std::array<OneEuroFilter, kBabbleOutputs> m_filters{};
    bool m_mirror = false;
    bool m_calibrated = false;
};

// Builds the session (its errors unchanged), loads the model under
// "loading Babble model from {}" and logs the licence line with the backend.
mv_base::Result<std::unique_ptr<BabbleEngine>> load_babble_engine(const std::string& model, bool mirror,
                                                                  const BackendOptions& backend);

}  // namespace mv_providers
