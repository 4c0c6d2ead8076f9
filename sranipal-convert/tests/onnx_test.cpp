// test-labels: unit
#include "sranipal_convert/onnx.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace sranipal_convert;

// Bytes from text pieces, so the expected files below read as their fields.
Bytes b(std::initializer_list<std::string_view> pieces) {
    Bytes out;
    // A plain literal ends at its first zero byte when it becomes a string_view, so a piece that
    // holds zeros has to be given with its length.
    for (const std::string_view p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    for (const uint8_t v : bytes) out += fmt::format("{:02x} ", v);
    return out;
}

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(hex(actual), hex(expected))

TEST(OnnxWriter, AFlattenOnlyNetworkIsExactlyTheseBytes) {
    LipNetwork net{{1, 4}, {TvmLayer{"f", {1, 4}, std::nullopt, std::nullopt, TvmOp::Flatten}}, {}};
    // Tags and text are separate literals because a hex escape takes in the hex digits after it:
    // "\x01f" would be the one byte 0x1F. The node takes 6 + 3 + 3 + 9 bytes for input, output,
    // name and operator, then 2 + 11 for the axis attribute, which makes 34.
    const Bytes flatten = b({"\x0A\x04", "data", "\x12\x01", "f", "\x1A\x01", "f", "\x22\x07", "Flatten",
                             "\x2A\x0B", "\x0A\x04", "axis", "\x18\x01", "\xA0\x01\x02"});
    const Bytes identity = b({"\x0A\x01", "f", "\x12\x06", "output", "\x1A\x0F", "output_identity", "\x22\x08",
                              "Identity"});
    const std::string_view dims_1_4 = "\x0A\x02\x08\x01\x0A\x02\x08\x04";
    // Each length counts what is nested in it: 8 bytes of dimensions, their tag and length, and
    // the 2-byte element type give 12 (0x0C), and 2 more give 14 (0x0E). The whole input is 22
    // bytes, the 0x16 that ends the name piece below.
    const Bytes input = b({"\x0A\x04", "data", "\x12\x0E", "\x0A\x0C", "\x08\x01", "\x12\x08", dims_1_4});
    const Bytes output = b({"\x0A\x06", "output", "\x12\x0E", "\x0A\x0C", "\x08\x01", "\x12\x08", dims_1_4});
    ASSERT_EQ(flatten.size(), 34u);
    ASSERT_EQ(identity.size(), 38u);
    Bytes graph = b({"\x0A\x22"});
    graph.insert(graph.end(), flatten.begin(), flatten.end());
    graph.insert(graph.end(), {0x0A, 0x26});
    graph.insert(graph.end(), identity.begin(), identity.end());
    const Bytes name = b({"\x12\x08", "sranipal", "\x5A\x16"});
    graph.insert(graph.end(), name.begin(), name.end());
    graph.insert(graph.end(), input.begin(), input.end());
    graph.insert(graph.end(), {0x62, 0x18});
    graph.insert(graph.end(), output.begin(), output.end());
    ASSERT_EQ(graph.size(), 136u);

    // The graph's 136 bytes don't fit in seven bits, so its length takes two bytes: 136 = 8 + 1 ×
    // 128 gives 88 01. The six bytes added last hold opset version 13.
    Bytes model = b({"\x08\x08", "\x12\x19", "miravavr sranipal-convert", "\x3A\x88\x01"});
    model.insert(model.end(), graph.begin(), graph.end());
    model.insert(model.end(), {0x42, 0x04, 0x0A, 0x00, 0x10, 0x0D});
    EXPECT_BYTES(encode_onnx_model(net), model);
}

TEST(OnnxWriter, FieldEncodings) {
    // All four values go into one buffer, which shows that appending leaves earlier bytes alone.
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 = 44
    // + 2 × 128 gives AC 02, and 128 is the first value to need two bytes.
    Bytes v;
    append_varint(v, 300);
    append_varint(v, 0);
    append_varint(v, 127);
    append_varint(v, 128);
    EXPECT_BYTES(v, (Bytes{0xAC, 0x02, 0x00, 0x7F, 0x80, 0x01}));

    const std::vector<uint64_t> kernel{5, 5}, strides{1, 1}, pads{0, 0, 0, 0};
    // Every integer carries its own 0x40 tag instead of sharing one packed list, and the attribute
    // ends with its type, 7 for a list of integers.
    EXPECT_BYTES(encode_ints_attribute("kernel_shape", kernel),
                 b({"\x0A\x0C", "kernel_shape", "\x40\x05\x40\x05", "\xA0\x01\x07"}));
    EXPECT_BYTES(encode_ints_attribute("strides", strides), b({"\x0A\x07", "strides", "\x40\x01\x40\x01", "\xA0\x01\x07"}));
    EXPECT_BYTES(encode_ints_attribute("pads", pads),
                 b({"\x0A\x04", "pads", std::string_view("\x40\x00\x40\x00\x40\x00\x40\x00", 8), "\xA0\x01\x07"}));

    EXPECT_BYTES(encode_tensor("t", TvmTensor{{2}, {1.0f, -2.0f}}),
                 b({"\x08\x02", "\x10\x01", "\x42\x01", "t", "\x4A\x08",
                    std::string_view("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8)}));
    // No dimensions: no dims field, one value.
    EXPECT_BYTES(encode_tensor("s", TvmTensor{{}, {1.0f}}),
                 b({"\x10\x01", "\x42\x01", "s", "\x4A\x04", std::string_view("\x00\x00\x80\x3F", 4)}));
    // A zero dimension is written out as 08 00 and empty data as a field of length 0. Leaving out
    // the dimension would turn [300, 0] into [300].
    EXPECT_BYTES(encode_tensor("z", TvmTensor{{300, 0}, {}}), b({"\x08\xAC\x02", std::string_view("\x08\x00\x10\x01", 4),
                                                              "\x42\x01", "z", std::string_view("\x4A\x00", 2)}));
    // An empty shape is an empty TensorShapeProto.
    EXPECT_BYTES(encode_value_info("x", {}), b({"\x0A\x01", "x", "\x12\x06", "\x0A\x04", "\x08\x01",
                                                std::string_view("\x12\x00", 2)}));
}

const std::vector<std::string> kDenseInputs{"data", "w", "b"};

// The weight has a row for each of the 3 outputs and a column for each of the 2 inputs. Gemm has
// to multiply [1, 2] by [2, 3], hence the transposing in the expected nodes.
LipNetwork dense_network(TvmOp op, std::string name = "fc") {
    TvmParams params{{"w", TvmTensor{{3, 2}, {1, 2, 3, 4, 5, 6}}}, {"b", TvmTensor{{3}, {7, 8, 9}}}};
    return {{1, 2}, {TvmLayer{std::move(name), {1, 3}, "w", "b", op}}, std::move(params)};
}

// Wraps the test's own node bytes in the library's graph and model encoders, so these comparisons
// are about the choice, order and wiring of nodes; the byte layout has its own tests above.
Bytes expected_model(const std::vector<Bytes>& nodes, const LipNetwork& net) {
    std::vector<Bytes> all = nodes;
    const std::string last = net.layers.back().name;
    all.push_back(encode_node("Identity", "output_identity", std::vector<std::string>{last}, "output"));
    std::vector<Bytes> initializers;
    for (const TvmLayer& l : net.layers)
        if (l.weight) (void)add_weight_and_bias(l, net.params, initializers);
    return encode_model(encode_graph(all, "sranipal", initializers, encode_value_info("data", net.input_shape),
                                     encode_value_info("output", net.layers.back().shape)));
}

TEST(OnnxWriter, DenseLayersAreGemmWithBTransposed) {
    const std::vector<Bytes> transb{encode_int_attribute("transB")};
    EXPECT_BYTES(transb[0], b({"\x0A\x06", "transB", "\x18\x01", "\xA0\x01\x02"}));

    // The Relu node takes the layer's own name and the Gemm before it gets the "_gemm" suffix, so
    // a following layer can read "fc" whether or not there is a ReLU.
    const LipNetwork relu = dense_network(TvmOp::DenseRelu);
    EXPECT_BYTES(encode_onnx_model(relu),
                 expected_model({encode_node("Gemm", "fc_gemm", kDenseInputs, "fc_gemm", transb),
                                 encode_node("Relu", "fc", std::vector<std::string>{"fc_gemm"}, "fc")},
                                relu));
    const LipNetwork plain = dense_network(TvmOp::Dense);
    EXPECT_BYTES(encode_onnx_model(plain), expected_model({encode_node("Gemm", "fc", kDenseInputs, "fc", transb)}, plain));

    // The weight, then the bias, each under its parameter name.
    std::vector<Bytes> initializers;
    const WeightAndBias names = add_weight_and_bias(relu.layers[0], relu.params, initializers);
    EXPECT_EQ(names.weight, "w");
    EXPECT_EQ(names.bias, "b");
    ASSERT_EQ(initializers.size(), 2u);
    EXPECT_BYTES(initializers[0], encode_tensor("w", relu.params.at("w")));
    EXPECT_BYTES(initializers[1], encode_tensor("b", relu.params.at("b")));
}

TEST(OnnxWriter, ConvolutionsPoolingAndRepeatedNames) {
    TvmParams params{{"k", TvmTensor{{32, 2, 5, 5}, std::vector<float>(32 * 2 * 5 * 5, 0.5f)}},
                     {"kb", TvmTensor{{32}, std::vector<float>(32, 0.25f)}}};
    // Sizes follow from a 5×5 kernel without padding, 10 - 5 + 1 = 6, then halving, 6 to 3 and 3
    // to 1 with the odd row and column dropped. Both pools are called "p", and the second is
    // expected to read and write that same name.
    LipNetwork net{{1, 2, 10, 10},
                   {TvmLayer{"c", {1, 32, 6, 6}, "k", "kb", TvmOp::Conv2dRelu},
                    TvmLayer{"p", {1, 32, 3, 3}, std::nullopt, std::nullopt, TvmOp::MaxPool2d},
                    TvmLayer{"p", {1, 32, 1, 1}, std::nullopt, std::nullopt, TvmOp::MaxPool2d}},
                   params};
    const std::vector<uint64_t> k5{5, 5}, one{1, 1}, zero{0, 0, 0, 0}, two{2, 2};
    const std::vector<Bytes> conv_attrs{encode_ints_attribute("kernel_shape", k5), encode_ints_attribute("strides", one),
                                        encode_ints_attribute("pads", zero)};
    const std::vector<Bytes> pool_attrs{encode_ints_attribute("kernel_shape", two), encode_ints_attribute("strides", two)};
    EXPECT_BYTES(encode_onnx_model(net),
                 expected_model({encode_node("Conv", "c_conv", std::vector<std::string>{"data", "k", "kb"}, "c_conv",
                                             conv_attrs),
                                 encode_node("Relu", "c", std::vector<std::string>{"c_conv"}, "c"),
                                 encode_node("MaxPool", "p", std::vector<std::string>{"c"}, "p", pool_attrs),
                                 encode_node("MaxPool", "p", std::vector<std::string>{"p"}, "p", pool_attrs)},
                                net));
}

}  // namespace
