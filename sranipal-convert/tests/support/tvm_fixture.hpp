#pragma once

// TVM files written by the tests themselves, so that no SRanipal file is ever
// needed: a parameter-file writer with every field open to change, a
// TVM-style graph JSON builder, a synthetic lip network with random weights,
// and a plain forward pass over a network to compare converted models with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sranipal_convert/onnx.hpp"
#include "sranipal_convert/tvm.hpp"

namespace sranipal_testing {

using sranipal_convert::LipNetwork;
using sranipal_convert::TvmParams;
using sranipal_convert::TvmTensor;

// One array as the parameter file stores it; the optional fields override
// what the others imply, to write broken files.
struct RawArray {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<uint8_t> data;
    uint8_t code = 2;  // float
    uint8_t bits = 32;
    uint16_t lanes = 1;
    std::optional<int32_t> ndim = std::nullopt;  // else shape.size()
    std::optional<int64_t> size = std::nullopt;  // else data.size()
    uint64_t magic = sranipal_convert::kTvmArrayMagic;
};

// A float32 array.
RawArray float_array(std::string name, std::vector<int64_t> shape, const std::vector<float>& values);

// The whole file: list magic, reserved word, names, count, arrays.
std::vector<uint8_t> write_tvm_params(const std::vector<RawArray>& arrays);
std::vector<uint8_t> write_tvm_params(const TvmParams& params);

// TVM's graph JSON for a chain of layers after the input "data": parameter
// nodes for each weight and bias, one operator node per layer with the given
// func_name, the shape list and node_row_ptr.
struct GraphLayer {
    std::string name;
    std::string func_name;
    std::vector<uint64_t> shape;
    std::optional<std::string> weight = std::nullopt;
    std::optional<std::string> bias = std::nullopt;
};
std::string tvm_graph_json(const std::vector<uint64_t>& input_shape, const std::vector<GraphLayer>& layers,
                           const TvmParams& params);

// The network SRanipal's lip model has the shape of, with random weights:
// conv 2→8 5×5, max-pool, conv 8→16 5×5, max-pool, flatten, dense_relu to
// `hidden`, dense to 30, over [1, 2, 100, 100].
struct FixtureModel {
    std::string graph_json;
    TvmParams params;
};
FixtureModel make_lip_fixture(uint32_t seed, uint64_t hidden = 64);

// Writes model/LPrediction/lip_opencl.json (UTF-16 with a mark when asked)
// and lip_opencl.params under `install`.
void write_install(const std::filesystem::path& install, const FixtureModel& model, bool utf16_graph = false);

// The network's output for `input`, computed plainly in double precision.
std::vector<double> forward(const LipNetwork& network, const std::vector<float>& input);

}  // namespace sranipal_testing
