/*
 * Builds a test network and what is needed to check its conversion. make_lip_fixture draws the
 * weights and hands them to tvm_graph_json, which copies their shapes into the graph text;
 * write_install then puts both on disk, the weights by way of write_tvm_params. forward works
 * apart from these, on a network already read, and gives values to compare a converted model with.
 * Parameter names are the link between graph and weights, and the layers form a chain in which
 * each one reads the one before.
 */
#include "support/tvm_fixture.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <functional>
#include <numeric>

#include <fmt/format.h>

namespace sranipal_testing {

namespace fs = std::filesystem;
using sranipal_convert::TvmLayer;
using sranipal_convert::TvmOp;

namespace {

template <class T>
void put(std::vector<uint8_t>& out, T value) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form puts the low byte first whatever the host's byte order:
    // put<int32_t>(out, 1) adds 01 00 00 00.
    const U v = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Nothing is escaped, so names must not hold quotes or backslashes.
std::string quoted(const std::string& text) { return fmt::format("\"{}\"", text); }

std::string shape_json(const std::vector<uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

RawArray float_array(std::string name, std::vector<int64_t> shape, const std::vector<float>& values) {
    RawArray a;
    a.name = std::move(name);
    a.shape = std::move(shape);
    // Four bytes for each value, whatever the shape says, so a test can make the two disagree.
    a.data.resize(values.size() * 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(a.data.data(), values.data(), a.data.size());
    return a;
}

std::vector<uint8_t> write_tvm_params(const std::vector<RawArray>& arrays) {
    std::vector<uint8_t> out;
    put<uint64_t>(out, sranipal_convert::kTvmListMagic);
    put<uint64_t>(out, 0);
    put<uint64_t>(out, arrays.size());
    for (const RawArray& a : arrays) {
        put<uint64_t>(out, a.name.size());
        out.insert(out.end(), a.name.begin(), a.name.end());
    }
    // The count is written a second time. The arrays then follow in the order of the names, which
    // is what ties each one to its name.
    put<uint64_t>(out, arrays.size());
    for (const RawArray& a : arrays) {
        put<uint64_t>(out, a.magic);
        put<uint64_t>(out, 0);
        put<int32_t>(out, 1);  // CPU
        put<int32_t>(out, 0);
        // An override changes this number alone: the dimensions below are still written in full,
        // and in the same way a changed size leaves the data bytes as they are.
        put<int32_t>(out, a.ndim.value_or(static_cast<int32_t>(a.shape.size())));
        put<uint8_t>(out, a.code);
        put<uint8_t>(out, a.bits);
        put<uint16_t>(out, a.lanes);
        for (const int64_t d : a.shape) put<int64_t>(out, d);
        put<int64_t>(out, a.size.value_or(static_cast<int64_t>(a.data.size())));
        out.insert(out.end(), a.data.begin(), a.data.end());
    }
    return out;
}

std::vector<uint8_t> write_tvm_params(const TvmParams& params) {
    std::vector<RawArray> arrays;
    for (const auto& [name, tensor] : params) arrays.push_back(float_array(name, tensor.shape, tensor.data));
    return write_tvm_params(arrays);
}

std::string tvm_graph_json(const std::vector<uint64_t>& input_shape, const std::vector<GraphLayer>& layers,
                           const TvmParams& params) {
    std::vector<std::string> nodes{R"({"op": "null", "name": "data", "inputs": []})"};
    // shapes grows in step with nodes, so shapes[i] belongs to nodes[i]. With one weighted layer
    // the order is data 0, weight 1, bias 2, operator 3, and the next layer reads node 3.
    std::vector<std::vector<uint64_t>> shapes{input_shape};
    std::vector<size_t> arg_nodes{0};
    size_t previous = 0;
    for (const GraphLayer& layer : layers) {
        std::string inputs = fmt::format("[{}, 0, 0]", previous);
        for (const auto* p : {&layer.weight, &layer.bias}) {
            if (!*p) continue;
            // A name the parameters lack still gets a node, for graphs that
            // refer to a missing array.
            const auto tensor = params.find(**p);
            // The size before the push is the index the new node will get, so both uses of it have
            // to come first.
            arg_nodes.push_back(nodes.size());
            inputs += fmt::format(", [{}, 0, 0]", nodes.size());
            nodes.push_back(fmt::format(R"({{"op": "null", "name": {}, "inputs": []}})", quoted(**p)));
            if (tensor == params.end())
                shapes.emplace_back();
            else
                shapes.emplace_back(tensor->second.shape.begin(), tensor->second.shape.end());
        }
        previous = nodes.size();
        nodes.push_back(fmt::format(
            R"({{"op": "tvm_op", "name": {}, "attrs": {{"flatten_data": "0", "func_name": {}, "num_inputs": "{}", "num_outputs": "1"}}, "inputs": [{}]}})",
            quoted(layer.name), quoted(layer.func_name), layer.weight ? 3 : 1, inputs));
        shapes.push_back(layer.shape);
    }
    std::vector<std::string> shape_texts;
    std::vector<size_t> rows;
    for (size_t i = 0; i < shapes.size(); ++i) {
        shape_texts.push_back(shape_json(shapes[i]));
        rows.push_back(i);
    }
    // Each node has one output, so row i starts at entry i, and one more entry closes the table: 4
    // nodes give 0, 1, 2, 3, 4.
    rows.push_back(shapes.size());
    return fmt::format(
        "{{\n  \"nodes\": [\n    {}\n  ],\n  \"arg_nodes\": [{}],\n  \"heads\": [[{}, 0, 0]],\n"
        "  \"attrs\": {{\n    \"dltype\": [\"list_str\", [{}]],\n    \"shape\": [\"list_shape\", [{}]]\n  }},\n"
        "  \"node_row_ptr\": [{}]\n}}\n",
        fmt::join(nodes, ",\n    "), fmt::join(arg_nodes, ", "), previous,
        fmt::join(std::vector<std::string>(shapes.size(), "\"float32\""), ", "), fmt::join(shape_texts, ", "),
        fmt::join(rows, ", "));
}

// The values come from one generator in the order of the add calls, so moving or resizing one
// array changes the values of those after it.
FixtureModel make_lip_fixture(uint32_t seed, uint64_t hidden) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    FixtureModel m;
    auto add = [&](const std::string& name, std::vector<int64_t> shape) {
        size_t n = 1;
        for (const int64_t d : shape) n *= static_cast<size_t>(d);
        TvmTensor t{std::move(shape), std::vector<float>(n)};
        for (float& v : t.data) v = uniform(rng);
        m.params.emplace(name, std::move(t));
    };
    const auto h = static_cast<int64_t>(hidden);
    add("p0", {8, 2, 5, 5});
    add("p1", {8});
    add("p2", {16, 8, 5, 5});
    add("p3", {16});
    // The flattened size: 100 - 4 = 96, halved to 48, then 48 - 4 = 44, halved to 22, over 16
    // channels, which makes 7744. It has to agree with the layer shapes listed below.
    add("p4", {h, 16 * 22 * 22});
    add("p5", {h});
    add("p6", {30, h});
    add("p7", {30});
    const std::vector<GraphLayer> layers{
        {"conv1", "fuse_conv2d_relu", {1, 8, 96, 96}, "p0", "p1"},
        {"pool1", "fuse_max_pool2d", {1, 8, 48, 48}, {}, {}},
        {"conv2", "fuse_conv2d_relu_1", {1, 16, 44, 44}, "p2", "p3"},
        {"pool2", "fuse_max_pool2d_1", {1, 16, 22, 22}, {}, {}},
        {"flatten", "fuse_flatten", {1, 16 * 22 * 22}, {}, {}},
        {"fc1", "fuse_dense_relu", {1, hidden}, "p4", "p5"},
        {"fc2", "fuse_dense", {1, 30}, "p6", "p7"},
    };
    m.graph_json = tvm_graph_json({1, 2, 100, 100}, layers, m.params);
    return m;
}

void write_install(const fs::path& install, const FixtureModel& model, bool utf16_graph) {
    const fs::path folder = install / "model" / "LPrediction";
    fs::create_directories(folder);
    // Binary mode keeps the bytes as given; newline translation would break up the two-byte units
    // of UTF-16.
    std::ofstream graph(folder / "lip_opencl.json", std::ios::binary);
    if (utf16_graph) {
        graph.put('\xFF').put('\xFE');
        for (const char c : model.graph_json) graph.put(c).put('\0');  // the JSON is ASCII
    } else {
        graph << model.graph_json;
    }
    const auto params = write_tvm_params(model.params);
    std::ofstream(folder / "lip_opencl.params", std::ios::binary)
        .write(reinterpret_cast<const char*>(params.data()), static_cast<std::streamsize>(params.size()));
}

std::vector<double> forward(const LipNetwork& network, const std::vector<float>& input) {
    std::vector<uint64_t> shape = network.input_shape;
    std::vector<double> x(input.begin(), input.end());
    // Position in a row-major [batch, channel, row, column] array: in shape [1, 8, 48, 48], (0, 1,
    // 0, 2) is at (1 × 48 + 0) × 48 + 2 = 2306.
    auto at4 = [](const std::vector<uint64_t>& s, uint64_t n, uint64_t c, uint64_t i, uint64_t j) {
        return ((n * s[1] + c) * s[2] + i) * s[3] + j;
    };
    for (const TvmLayer& layer : network.layers) {
        std::vector<double> y(std::accumulate(layer.shape.begin(), layer.shape.end(), uint64_t{1},
                                              std::multiplies<>()));
        const auto& s = shape;
        const auto& o = layer.shape;
        switch (layer.op) {
        case TvmOp::Conv2dRelu: {
            const TvmTensor& w = network.params.at(*layer.weight);
            const TvmTensor& b = network.params.at(*layer.bias);
            const auto kh = static_cast<uint64_t>(w.shape[2]), kw = static_cast<uint64_t>(w.shape[3]);
            for (uint64_t n = 0; n < o[0]; ++n)
                for (uint64_t m = 0; m < o[1]; ++m)
                    for (uint64_t i = 0; i < o[2]; ++i)
                        for (uint64_t j = 0; j < o[3]; ++j) {
                            // Stride 1 and no padding: with 100 input rows and a 5×5 kernel, the
                            // last output row, 95, reads up to row 95 + 4 = 99. A larger output
                            // shape would read past the end of x.
                            double sum = b.data[m];
                            for (uint64_t c = 0; c < s[1]; ++c)
                                for (uint64_t u = 0; u < kh; ++u)
                                    for (uint64_t v = 0; v < kw; ++v)
                                        sum += x[at4(s, n, c, i + u, j + v)] *
                                               w.data[((m * s[1] + c) * kh + u) * kw + v];
                            y[at4(o, n, m, i, j)] = std::max(sum, 0.0);
                        }
            break;
        }
        // 2×2 windows at stride 2. With an output size of half the input, rounded down, an odd
        // last row or column is left unread.
        case TvmOp::MaxPool2d:
            for (uint64_t n = 0; n < o[0]; ++n)
                for (uint64_t c = 0; c < o[1]; ++c)
                    for (uint64_t i = 0; i < o[2]; ++i)
                        for (uint64_t j = 0; j < o[3]; ++j)
                            y[at4(o, n, c, i, j)] =
                                std::max({x[at4(s, n, c, 2 * i, 2 * j)], x[at4(s, n, c, 2 * i, 2 * j + 1)],
                                          x[at4(s, n, c, 2 * i + 1, 2 * j)], x[at4(s, n, c, 2 * i + 1, 2 * j + 1)]});
            break;
        case TvmOp::Flatten: y = x; break;
        case TvmOp::Dense:
        case TvmOp::DenseRelu: {
            const TvmTensor& w = network.params.at(*layer.weight);
            const TvmTensor& b = network.params.at(*layer.bias);
            for (uint64_t n = 0; n < o[0]; ++n)
                for (uint64_t k = 0; k < o[1]; ++k) {
                    double sum = b.data[k];
                    // Weights are stored a row per output, so this entry ties input c to output k.
                    // The incoming shape has to be [batch, features], which is what a flatten
                    // layer before it provides.
                    for (uint64_t c = 0; c < s[1]; ++c) sum += x[n * s[1] + c] * w.data[k * s[1] + c];
                    y[n * o[1] + k] = layer.op == TvmOp::DenseRelu ? std::max(sum, 0.0) : sum;
                }
            break;
        }
        }
        // s refers to shape, so shape may change only once the layer is done.
        x = std::move(y);
        shape = layer.shape;
    }
    return x;
}

}  // namespace sranipal_testing
