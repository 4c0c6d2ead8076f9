#pragma once

// Tiny ONNX models for tests and benchmarks, so they make the models they need
// without a download or a generator: one float input, a chain of nodes, one
// float output, both with their shapes. The bytes come from the converter's
// own encoders, so the project has one ONNX writer.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sranipal_convert/onnx.hpp"

namespace mirava_testing::onnx {

// Writes a model's bytes; false when the file cannot be written.
inline bool write_file(const std::filesystem::path& path, const sranipal_convert::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

struct Node {
    std::string op;
    std::vector<std::string> inputs;
    std::string output;  // also the node's name
    std::vector<std::pair<std::string, int64_t>> int_attributes;
    std::vector<std::pair<std::string, std::vector<int64_t>>> ints_attributes;
};

// A float tensor stored in the model (a constant operand).
struct Initializer {
    std::string name;
    std::vector<int64_t> dims;  // empty: a scalar
    std::vector<float> values;
};

struct Model {
    std::string input;
    std::vector<int64_t> input_shape;
    std::string output;
    std::vector<int64_t> output_shape;
    std::vector<Node> nodes;
    std::vector<Initializer> initializers;

    // The ModelProto's bytes (IR 8, default domain at opset 13).
    sranipal_convert::Bytes bytes() const {
        namespace sc = sranipal_convert;
        // Protobuf's int64 is the two's complement bits as a varint.
        auto as_unsigned = [](const std::vector<int64_t>& values) {
            return std::vector<uint64_t>(values.begin(), values.end());
        };
        std::vector<sc::Bytes> encoded_nodes;
        for (const Node& n : nodes) {
            std::vector<sc::Bytes> attributes;
            for (const auto& [name, value] : n.int_attributes)
                attributes.push_back(sc::encode_int_attribute(name, static_cast<uint64_t>(value)));
            for (const auto& [name, values] : n.ints_attributes)
                attributes.push_back(sc::encode_ints_attribute(name, as_unsigned(values)));
            encoded_nodes.push_back(sc::encode_node(n.op, n.output, n.inputs, n.output, attributes));
        }
        std::vector<sc::Bytes> tensors;
        for (const Initializer& init : initializers)
            tensors.push_back(sc::encode_tensor(init.name, sc::TvmTensor{init.dims, init.values}));
        return sc::encode_model(sc::encode_graph(encoded_nodes, "tiny", tensors,
                                                 sc::encode_value_info(input, as_unsigned(input_shape)),
                                                 sc::encode_value_info(output, as_unsigned(output_shape))));
    }

    bool write(const std::filesystem::path& path) const { return write_file(path, bytes()); }
};

// `input` of `shape` flattened to [N, rest] as `output`, each value times
// `scale` plus `bias` when those are not 1 and 0.
inline Model flatten_model(std::string input, std::vector<int64_t> shape, std::string output, float scale = 1.0f,
                           float bias = 0.0f) {
    int64_t rest = 1;
    for (size_t i = 1; i < shape.size(); ++i) rest *= shape[i];
    std::vector<int64_t> flat = {shape.empty() ? 1 : shape[0], rest};
    Model m{std::move(input), std::move(shape), std::move(output), std::move(flat), {}, {}};
    const bool affine = scale != 1.0f || bias != 0.0f;
    m.nodes.push_back({"Flatten", {m.input}, affine ? "flat" : m.output, {{"axis", 1}}, {}});
    if (affine) {
        m.initializers.push_back({"scale", {}, {scale}});
        m.initializers.push_back({"bias", {}, {bias}});
        m.nodes.push_back({"Mul", {"flat", "scale"}, "scaled", {}, {}});
        m.nodes.push_back({"Add", {"scaled", "bias"}, m.output, {}, {}});
    }
    return m;
}

// A MaxPool of `input` (N, C, spatial...) with the given kernel over the
// spatial axes, its strides equal to it.
inline Model maxpool_model(std::string input, std::vector<int64_t> shape, std::string output,
                           std::vector<int64_t> kernel) {
    std::vector<int64_t> pooled = shape;
    for (size_t i = 0; i < kernel.size() && i + 2 < pooled.size(); ++i) pooled[i + 2] = shape[i + 2] / kernel[i];
    Model m{std::move(input), std::move(shape), std::move(output), std::move(pooled), {}, {}};
    m.nodes.push_back({"MaxPool", {m.input}, m.output, {}, {{"kernel_shape", kernel}, {"strides", kernel}}});
    return m;
}

}  // namespace mirava_testing::onnx
