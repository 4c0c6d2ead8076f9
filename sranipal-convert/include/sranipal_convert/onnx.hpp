#pragma once

// The ONNX model file of the lip network, written byte for byte with small
// Protocol Buffers encoders of our own: IR version 8, operator set 13, FLOAT
// tensors only. The encoders are public so that tests elsewhere can build
// small fixture models of their own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sranipal_convert/tvm.hpp"

namespace sranipal_convert {

// The verified network: the converter guarantees that every layer's weight and
// bias name is a key of `params`, that convolution weights have four
// dimensions and dense weights two, and that `layers` is not empty.
struct LipNetwork {
    std::vector<uint64_t> input_shape;
    std::vector<TvmLayer> layers;
    TvmParams params;
};

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kOnnxProducer = "miravavr sranipal-convert";
inline constexpr std::string_view kOnnxGraphName = "sranipal";

// --- Wire encoding --------------------------------------------------------

// Little-endian groups of seven bits, high bit set on all but the last byte.
void append_varint(Bytes& out, uint64_t value);
// Tag (field × 8), then the value as a varint. Fields up to 2^61.
void append_varint_field(Bytes& out, uint32_t field, uint64_t value);
// Tag (field × 8 + 2), the length as a varint, then the bytes.
void append_len_field(Bytes& out, uint32_t field, std::span<const uint8_t> bytes);
void append_len_field(Bytes& out, uint32_t field, std::string_view text);

// --- Messages -------------------------------------------------------------

// ValueInfoProto of a FLOAT tensor with fixed dimensions.
Bytes encode_value_info(std::string_view name, std::span<const uint64_t> dims);
// TensorProto: dims, FLOAT, name, the values as little-endian raw data.
Bytes encode_tensor(std::string_view name, const TvmTensor& tensor);
// NodeProto: inputs, the one output, name, op type, attributes as encoded.
Bytes encode_node(std::string_view op_type, std::string_view name, std::span<const std::string> inputs,
                  std::string_view output, std::span<const Bytes> attributes = {});
// AttributeProto of type INT (the lip network only needs the value 1).
Bytes encode_int_attribute(std::string_view name, uint64_t value = 1);
// AttributeProto of type INTS, written unpacked.
Bytes encode_ints_attribute(std::string_view name, std::span<const uint64_t> values);
// GraphProto: nodes, name, initializers, one input, one output.
Bytes encode_graph(std::span<const Bytes> nodes, std::string_view name, std::span<const Bytes> initializers,
                   std::span<const uint8_t> input, std::span<const uint8_t> output);
// ModelProto: IR 8, the producer, the graph, opset 13 of the default domain.
Bytes encode_model(std::span<const uint8_t> graph);

struct WeightAndBias {
    std::string weight;
    std::string bias;
};

// Appends the layer's weight tensor and then its bias tensor, each named by
// its parameter name, to `initializers`.
WeightAndBias add_weight_and_bias(const TvmLayer& layer, const TvmParams& params, std::vector<Bytes>& initializers);

// The whole model file: input "data", one node or two per layer, a final
// Identity "output_identity" to "output".
Bytes encode_onnx_model(const LipNetwork& network);

}  // namespace sranipal_convert
