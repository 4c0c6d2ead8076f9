/*
 * Opens a new session for each call, so nothing carries over from one model to the next; a failed
 * step ends the call and comes back as the Result's error, and the output is copied out before the
 * session and its buffers go.
 */
#include "support/onnx_runtime_runner.hpp"

#include <string>
#include <utility>

#include "engines/ort_env.hpp"

namespace sranipal_testing {

// Runs the model through the lip engines' own ONNX Runtime session, on one
// CPU thread, and reads its first output.
std::optional<ModelRunner> onnx_runtime_runner() {
    return ModelRunner([](const std::filesystem::path& model, std::span<const float> input,
                          std::span<const int64_t> shape) -> mv_base::Result<std::vector<float>> {
        using namespace mv_providers;
        ort::SessionBuilder builder =
            MV_TRY(ort::new_session_builder(BackendOptions{std::nullopt, 1, Backend::Cpu}));
        ort::Session session = MV_TRY(ort::load_model(std::move(builder), model.string()));
        std::vector<float> values(input.begin(), input.end());
        const ort::Owned<OrtValue> tensor = MV_TRY(session.float_tensor(values, shape));
        // Names and tensors pair up by position, and "data" has to match the input name in the
        // written model.
        const char* const names[] = {"data"};
        const OrtValue* const inputs[] = {tensor.get()};
        ort::Outputs outputs;
        MV_TRY(session.run(names, inputs, outputs));
        // front() needs at least one name, so a model without outputs is turned away first.
        if (session.output_names().empty()) return mv_base::Error::message("the model has no output");
        const auto out = outputs.floats(session.output_names().front());
        if (!out) return mv_base::Error::format("output '{}' is not a float tensor", session.output_names().front());
        return std::vector<float>(out->begin(), out->end());
    });
}

}  // namespace sranipal_testing
