#pragma once

// The seam through which the converter's tests run a written model in ONNX
// Runtime (the lip engines' session set-up, linked into the tests only).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "mv_base/result.hpp"

namespace sranipal_testing {

// The model's one output for its one float input of the given shape.
using ModelRunner = std::function<mv_base::Result<std::vector<float>>(
    const std::filesystem::path& model, std::span<const float> input, std::span<const int64_t> shape)>;

std::optional<ModelRunner> onnx_runtime_runner();

}  // namespace sranipal_testing
