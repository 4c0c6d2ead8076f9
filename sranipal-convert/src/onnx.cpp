/*
 * Encodes a lip network as an ONNX model by writing the protobuf wire format directly. Small
 * messages are built from the inside out, since a nested message is preceded by its length. The
 * main encoder turns each layer into one or two nodes, linked by value names, and collects weights
 * as headers plus views of the floats. It then works out the exact graph size and writes
 * everything into one buffer. The size helpers must therefore agree byte for byte with the append
 * helpers.
 */
#include "sranipal_convert/onnx.hpp"

#include <array>
#include <bit>

#include <fmt/format.h>

namespace sranipal_convert {

namespace {

constexpr uint64_t kIrVersion = 8;
constexpr uint64_t kOpsetVersion = 13;
constexpr uint64_t kFloat = 1;  // TensorProto.DataType FLOAT
constexpr uint64_t kAttributeInt = 2;
constexpr uint64_t kAttributeInts = 7;

// The low three bits hold the wire type and the rest the field number: field 9 with type 2 gives
// 74, one byte, while field 20 with type 0 gives 160 and needs two.
void append_tag(Bytes& out, uint32_t field, uint32_t wire_type) {
    append_varint(out, uint64_t{field} << 3 | wire_type);
}

// Room for one length-delimited field of `size` bytes: a parent that holds
// megabytes of weights is sized once instead of growing copy by copy.
size_t field_room(size_t size) { return 2 + 10 + size; }

// Each level is finished before its parent, because the parent writes its length first. A
// dimension of 3 becomes the bytes 08 03, and inside the shape 0A 02 08 03.
Bytes encode_shape_type(std::span<const uint64_t> dims) {
    Bytes shape;  // TensorShapeProto
    for (const uint64_t d : dims) {
        Bytes dim;  // Dimension.dim_value
        append_varint_field(dim, 1, d);
        append_len_field(shape, 1, dim);
    }
    Bytes tensor_type;  // TypeProto.Tensor
    append_varint_field(tensor_type, 1, kFloat);
    append_len_field(tensor_type, 2, shape);
    Bytes type;  // TypeProto
    append_len_field(type, 1, tensor_type);
    return type;
}

void append_opset(Bytes& out) {
    Bytes opset;  // the default domain is written, empty
    append_len_field(opset, 1, std::string_view());
    append_varint_field(opset, 2, kOpsetVersion);
    append_len_field(out, 8, opset);
}

// Counts the bytes append_varint would write, seven bits to a byte: 127 takes one, 128 takes two.
// The two loops must keep the same condition and shift.
size_t varint_size(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// An exact size, unlike field_room, which is an upper bound for reserving. Field 5 with 300 bytes
// of content takes 1 + 2 + 300 = 303. The sum ends up in a length prefix, so it has to match what
// append_len_field writes.
size_t len_field_size(uint32_t field, size_t size) {
    return varint_size(uint64_t{field} << 3 | 2) + varint_size(size) + size;
}

// A TensorProto up to its raw data, and the floats that follow: the model is
// written straight from the weights, so megabytes of them are copied once.
struct PendingTensor {
    Bytes head;
    // Borrowed from the TvmTensor, not copied: the tensor must outlive this object and keep its
    // data unchanged.
    std::span<const float> data;

    size_t size() const { return head.size() + data.size_bytes(); }
    void append_to(Bytes& out) const {
        out.insert(out.end(), head.begin(), head.end());
        // raw_data is little-endian IEEE 754, which is what the floats already are.
        static_assert(std::endian::native == std::endian::little);
        const auto* raw = reinterpret_cast<const uint8_t*>(data.data());
        out.insert(out.end(), raw, raw + data.size_bytes());
    }
};

PendingTensor pending_tensor(std::string_view name, const TvmTensor& tensor) {
    PendingTensor out{{}, tensor.data};
    // One tagged value per dimension, outermost first. A float tensor of shape [2, 3] starts 08 02
    // 08 03.
    for (const int64_t d : tensor.shape) append_varint_field(out.head, 1, static_cast<uint64_t>(d));
    append_varint_field(out.head, 2, kFloat);
    append_len_field(out.head, 8, name);
    // The head stops right after the tag and length of raw_data, so the floats must follow it
    // directly. For shape [2, 3] the length is 6 × 4 = 24 bytes.
    append_tag(out.head, 9, 2);
    append_varint(out.head, out.data.size_bytes());
    return out;
}

}  // namespace

// Writes the lowest seven bits first and sets the top bit on every byte but the last: 300 becomes
// AC 02. Zero still writes one byte, because the final push is outside the loop.
void append_varint(Bytes& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void append_varint_field(Bytes& out, uint32_t field, uint64_t value) {
    append_tag(out, field, 0);
    append_varint(out, value);
}

void append_len_field(Bytes& out, uint32_t field, std::span<const uint8_t> bytes) {
    append_tag(out, field, 2);
    append_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_len_field(Bytes& out, uint32_t field, std::string_view text) {
    append_len_field(out, field, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes encode_value_info(std::string_view name, std::span<const uint64_t> dims) {
    Bytes out;
    append_len_field(out, 1, name);
    append_len_field(out, 2, encode_shape_type(dims));
    return out;
}

// Goes through the same pending_tensor as encode_onnx_model, so the two ways of writing a tensor
// can't drift apart.
Bytes encode_tensor(std::string_view name, const TvmTensor& tensor) {
    const PendingTensor pending = pending_tensor(name, tensor);
    Bytes out;
    out.reserve(pending.size());
    pending.append_to(out);
    return out;
}

Bytes encode_node(std::string_view op_type, std::string_view name, std::span<const std::string> inputs,
                  std::string_view output, std::span<const Bytes> attributes) {
    Bytes out;
    // Input order carries meaning, since ONNX operators take their operands by position: data,
    // weight, bias for Conv and Gemm.
    for (const std::string& input : inputs) append_len_field(out, 1, input);
    append_len_field(out, 2, output);
    append_len_field(out, 3, name);
    append_len_field(out, 4, op_type);
    for (const Bytes& attribute : attributes) append_len_field(out, 5, attribute);
    return out;
}

Bytes encode_int_attribute(std::string_view name, uint64_t value) {
    Bytes out;
    append_len_field(out, 1, name);
    // The value and the type field at 20 go together: the type tells a reader which of the value
    // fields to look at.
    append_varint_field(out, 3, value);
    append_varint_field(out, 20, kAttributeInt);
    return out;
}

Bytes encode_ints_attribute(std::string_view name, std::span<const uint64_t> values) {
    Bytes out;
    append_len_field(out, 1, name);
    for (const uint64_t v : values) append_varint_field(out, 8, v);
    append_varint_field(out, 20, kAttributeInts);
    return out;
}

Bytes encode_graph(std::span<const Bytes> nodes, std::string_view name, std::span<const Bytes> initializers,
                   std::span<const uint8_t> input, std::span<const uint8_t> output) {
    // An upper bound that only avoids regrowth; it never reaches the output, so it may be larger
    // than the bytes written.
    size_t room = field_room(name.size()) + field_room(input.size()) + field_room(output.size());
    for (const Bytes& node : nodes) room += field_room(node.size());
    for (const Bytes& tensor : initializers) room += field_room(tensor.size());
    Bytes out;
    out.reserve(room);
    for (const Bytes& node : nodes) append_len_field(out, 1, node);
    append_len_field(out, 2, name);
    for (const Bytes& tensor : initializers) append_len_field(out, 5, tensor);
    append_len_field(out, 11, input);
    append_len_field(out, 12, output);
    return out;
}

Bytes encode_model(std::span<const uint8_t> graph) {
    Bytes out;
    // The 16 spare bytes cover the fields not counted here: the IR version takes 2 and the opset
    // entry 6.
    out.reserve(field_room(graph.size()) + field_room(kOnnxProducer.size()) + 16);
    append_varint_field(out, 1, kIrVersion);
    append_len_field(out, 2, kOnnxProducer);
    append_len_field(out, 7, graph);
    append_opset(out);
    return out;
}

// Precondition: the layer has both names set and params holds both tensors. Dereferencing an empty
// optional would be undefined behaviour.
WeightAndBias add_weight_and_bias(const TvmLayer& layer, const TvmParams& params, std::vector<Bytes>& initializers) {
    WeightAndBias names{*layer.weight, *layer.bias};
    initializers.push_back(encode_tensor(names.weight, params.at(names.weight)));
    initializers.push_back(encode_tensor(names.bias, params.at(names.bias)));
    return names;
}

Bytes encode_onnx_model(const LipNetwork& network) {
    std::vector<Bytes> nodes;
    // These hold views into network.params, which stays alive and unchanged for the whole call.
    std::vector<PendingTensor> initializers;
    // The weight, then the bias, each under its parameter name.
    auto weight_and_bias = [&](const TvmLayer& layer) {
        for (const std::string* name : {&*layer.weight, &*layer.bias})
            initializers.push_back(pending_tensor(*name, network.params.at(*name)));
        return WeightAndBias{*layer.weight, *layer.bias};
    };
    // Name of the value the next node reads. It starts as the graph input, so it must equal the
    // name given to the input's value info below.
    std::string current = "data";
    for (const TvmLayer& layer : network.layers) {
        const std::string& x = layer.name;
        switch (layer.op) {
        case TvmOp::Conv2dRelu: {
            const WeightAndBias wb = weight_and_bias(layer);
            const auto& w = network.params.at(wb.weight).shape;
            // Kernel height and width come from the weight [out, in, kh, kw]; the graph's layers
            // don't carry them separately.
            const std::array<uint64_t, 2> kernel{static_cast<uint64_t>(w[2]), static_cast<uint64_t>(w[3])};
            const std::array<uint64_t, 2> strides{1, 1};
            const std::array<uint64_t, 4> pads{0, 0, 0, 0};
            const std::array attributes{encode_ints_attribute("kernel_shape", kernel),
                                        encode_ints_attribute("strides", strides),
                                        encode_ints_attribute("pads", pads)};
            // A fused layer becomes two nodes, and the Relu takes the layer's own name. For a
            // layer "c1", Conv writes "c1_conv" and Relu turns that into "c1", so the next layer
            // reads the activated values.
            const std::string conv = fmt::format("{}_conv", x);
            const std::array inputs{current, wb.weight, wb.bias};
            nodes.push_back(encode_node("Conv", conv, inputs, conv, attributes));
            nodes.push_back(encode_node("Relu", x, std::span(&conv, 1), x));
            break;
        }
        case TvmOp::MaxPool2d: {
            const std::array<uint64_t, 2> two{2, 2};
            const std::array attributes{encode_ints_attribute("kernel_shape", two),
                                        encode_ints_attribute("strides", two)};
            nodes.push_back(encode_node("MaxPool", x, std::span(&current, 1), x, attributes));
            break;
        }
        case TvmOp::Flatten: {
            // The value is left to the default argument in the function's declaration. transB
            // below relies on the same default, so changing it would alter both.
            const std::array attributes{encode_int_attribute("axis")};
            nodes.push_back(encode_node("Flatten", x, std::span(&current, 1), x, attributes));
            break;
        }
        case TvmOp::Dense:
        case TvmOp::DenseRelu: {
            const WeightAndBias wb = weight_and_bias(layer);
            // TVM stores a dense weight as [outputs, inputs]: Gemm's B transposed.
            const std::array attributes{encode_int_attribute("transB")};
            const std::array inputs{current, wb.weight, wb.bias};
            // Without an activation Gemm writes the layer's name directly; otherwise it writes an
            // intermediate value and the Relu takes that name, as with the convolution.
            if (layer.op == TvmOp::Dense) {
                nodes.push_back(encode_node("Gemm", x, inputs, x, attributes));
            } else {
                const std::string gemm = fmt::format("{}_gemm", x);
                nodes.push_back(encode_node("Gemm", gemm, inputs, gemm, attributes));
                nodes.push_back(encode_node("Relu", x, std::span(&gemm, 1), x));
            }
            break;
        }
        }
        current = x;
    }
    // Gives the result the fixed name "output" whatever the last layer is called, matching the
    // value info below.
    nodes.push_back(encode_node("Identity", "output_identity", std::span(&current, 1), "output"));
    const Bytes input = encode_value_info("data", network.input_shape);
    // back() needs at least one layer; read_tvm_graph refuses a graph without any.
    const Bytes output = encode_value_info("output", network.layers.back().shape);

    // The same bytes as encode_model(encode_graph(...)), written into one
    // buffer of the final size.
    size_t graph_size = len_field_size(2, kOnnxGraphName.size()) + len_field_size(11, input.size()) +
                        len_field_size(12, output.size());
    // Every field written between the graph's length and the opset must be counted here. One left
    // out would make the length prefix too short, and a reader would take the rest of the graph
    // for fields of the model.
    for (const Bytes& node : nodes) graph_size += len_field_size(1, node.size());
    for (const PendingTensor& tensor : initializers) graph_size += len_field_size(5, tensor.size());
    Bytes out;
    out.reserve(len_field_size(7, graph_size) + len_field_size(2, kOnnxProducer.size()) + 16);
    append_varint_field(out, 1, kIrVersion);
    append_len_field(out, 2, kOnnxProducer);
    // The graph's tag and length are written by hand because its content is never gathered in a
    // buffer of its own. The fields after it keep the order of encode_graph.
    append_tag(out, 7, 2);
    append_varint(out, graph_size);
    for (const Bytes& node : nodes) append_len_field(out, 1, node);
    append_len_field(out, 2, kOnnxGraphName);
    for (const PendingTensor& tensor : initializers) {
        // Tag and length, then head and floats: the same bytes append_len_field would give for an
        // encoded tensor, without the extra copy.
        append_tag(out, 5, 2);
        append_varint(out, tensor.size());
        tensor.append_to(out);
    }
    append_len_field(out, 11, input);
    append_len_field(out, 12, output);
    append_opset(out);
    return out;
}

}  // namespace sranipal_convert
