#pragma once

// Tiny ONNX models written byte by byte (protobuf wire format), so tests and
// benchmarks make the models they need without a download or a generator:
// one float input, a chain of nodes, one float output, both with their shapes.

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirava_testing::onnx {

// One protobuf message being written.
class Message {
public:
    Message& varint(uint32_t field, uint64_t value) {
        tag(field, 0);
        put_varint(value);
        return *this;
    }
    Message& bytes(uint32_t field, std::string_view value) {
        tag(field, 2);
        put_varint(value.size());
        m_bytes.append(value);
        return *this;
    }
    Message& message(uint32_t field, const Message& value) { return bytes(field, value.m_bytes); }
    Message& packed_floats(uint32_t field, const std::vector<float>& values) {
        std::string raw;
        for (float v : values) {
            const uint32_t bits = std::bit_cast<uint32_t>(v);
            for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>(bits >> (8 * i)));
        }
        return bytes(field, raw);
    }
    const std::string& data() const { return m_bytes; }

private:
    void tag(uint32_t field, uint32_t wire) { put_varint((uint64_t{field} << 3) | wire); }
    void put_varint(uint64_t v) {
        while (v >= 0x80) {
            m_bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        m_bytes.push_back(static_cast<char>(v));
    }
    std::string m_bytes;
};

struct Node {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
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
    std::string bytes() const {
        Message graph;
        for (const Node& n : nodes) {
            Message node;
            for (const auto& in : n.inputs) node.bytes(1, in);
            for (const auto& out : n.outputs) node.bytes(2, out);
            node.bytes(4, n.op);
            for (const auto& [name, value] : n.int_attributes) {
                node.message(5, Message().bytes(1, name).varint(3, static_cast<uint64_t>(value)).varint(20, 2));
            }
            for (const auto& [name, values] : n.ints_attributes) {
                Message attribute;
                attribute.bytes(1, name);
                for (int64_t v : values) attribute.varint(8, static_cast<uint64_t>(v));
                attribute.varint(20, 7);
                node.message(5, attribute);
            }
            graph.message(1, node);
        }
        graph.bytes(2, "tiny");
        for (const Initializer& init : initializers) {
            Message tensor;
            for (int64_t d : init.dims) tensor.varint(1, static_cast<uint64_t>(d));
            tensor.varint(2, 1);  // FLOAT
            tensor.packed_floats(4, init.values);
            tensor.bytes(8, init.name);
            graph.message(5, tensor);
        }
        auto tensor_type = [](const std::vector<int64_t>& dims) {
            Message shape;
            for (int64_t d : dims) shape.message(1, Message().varint(1, static_cast<uint64_t>(d)));
            return Message().message(1, Message().varint(1, 1).message(2, shape));
        };
        graph.message(11, Message().bytes(1, input).message(2, tensor_type(input_shape)));
        graph.message(12, Message().bytes(1, output).message(2, tensor_type(output_shape)));

        Message model;
        model.varint(1, 8);
        model.bytes(2, "mirava-tests");
        model.message(7, graph);
        model.message(8, Message().bytes(1, "").varint(2, 13));
        return model.data();
    }

    // Writes the model; false when the file cannot be written.
    bool write(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string b = bytes();
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
        return static_cast<bool>(out);
    }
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
    m.nodes.push_back({"Flatten", {m.input}, {affine ? "flat" : m.output}, {{"axis", 1}}, {}});
    if (affine) {
        m.initializers.push_back({"scale", {}, {scale}});
        m.initializers.push_back({"bias", {}, {bias}});
        m.nodes.push_back({"Mul", {"flat", "scale"}, {"scaled"}, {}, {}});
        m.nodes.push_back({"Add", {"scaled", "bias"}, {m.output}, {}, {}});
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
    m.nodes.push_back({"MaxPool", {m.input}, {m.output}, {}, {{"kernel_shape", kernel}, {"strides", kernel}}});
    return m;
}

}  // namespace mirava_testing::onnx
