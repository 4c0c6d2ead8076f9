#include "support/onnx_runtime_runner.hpp"

namespace sranipal_testing {

// FIXME: hand out a runner over the lip engines' ONNX Runtime session once
// that is part of the build.
std::optional<ModelRunner> onnx_runtime_runner() { return std::nullopt; }

}  // namespace sranipal_testing
