// Any text as a graph file over a fixed small parameter set: reading the
// graph, checking the network and writing the model never crash, and a model
// that is written reads back as well-formed Protocol Buffers, message by
// message.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "sranipal_convert/convert.hpp"

namespace {

using namespace sranipal_convert;

// Which length-delimited fields of each message are messages themselves.
enum class Msg { Model, Graph, Node, Attribute, Tensor, ValueInfo, Type, TensorType, Shape, Dim, Opset, Leaf };

// Maps a length-delimited field to the message type inside it. Leaf marks content that is skipped,
// such as strings and raw data; Attribute and Tensor have their own fields walked, but nothing
// below them.
Msg child(Msg m, uint64_t field) {
    switch (m) {
    case Msg::Model: return field == 7 ? Msg::Graph : field == 8 ? Msg::Opset : Msg::Leaf;
    case Msg::Graph:
        return field == 1 ? Msg::Node : field == 5 ? Msg::Tensor : (field == 11 || field == 12) ? Msg::ValueInfo : Msg::Leaf;
    case Msg::Node: return field == 5 ? Msg::Attribute : Msg::Leaf;
    case Msg::ValueInfo: return field == 2 ? Msg::Type : Msg::Leaf;
    case Msg::Type: return field == 1 ? Msg::TensorType : Msg::Leaf;
    case Msg::TensorType: return field == 2 ? Msg::Shape : Msg::Leaf;
    case Msg::Shape: return field == 1 ? Msg::Dim : Msg::Leaf;
    default: return Msg::Leaf;
    }
}

// Takes one varint off the front of the view: AC 02 gives 44 + (2 << 7) = 300. Fails when the
// input ends early or a tenth byte still has its high bit set.
bool varint(std::string_view& in, uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const auto b = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
        out |= uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// A tag holds the field number above three bits of wire type: 0x3A is field 7, type 2, which in a
// Model leads into the Graph. Only types 0 and 2 pass, the two that the encoders write.
bool walk(std::string_view in, Msg m) {
    while (!in.empty()) {
        uint64_t tag = 0, value = 0;
        if (!varint(in, tag) || tag >> 3 == 0) return false;
        if ((tag & 7) == 0) {
            if (!varint(in, value)) return false;
        } else if ((tag & 7) == 2) {
            // The length is compared with what is left after the varint, which keeps the substr
            // and remove_prefix below within the view.
            if (!varint(in, value) || value > in.size()) return false;
            const Msg sub = child(m, tag >> 3);
            if (sub != Msg::Leaf && !walk(in.substr(0, value), sub)) return false;
            in.remove_prefix(value);
        } else {
            return false;
        }
    }
    return true;
}

// Built on the first call and reused by later runs, so only the graph text varies between inputs.
const std::vector<uint8_t>& params_file() {
    static const std::vector<uint8_t> bytes = [] {
        // Two convolution kernels, a dense weight and a bias, the
        // way write_tvm_params lays them out.
        std::map<std::string, std::pair<std::vector<int64_t>, size_t>> arrays{
            {"k", {{2, 1, 3, 3}, 18}}, {"d", {{3, 8}, 24}}, {"b", {{2}, 2}}};
        std::vector<uint8_t> out;
        // Appends the low n bytes of v, lowest first.
        auto put = [&](uint64_t v, int n) {
            for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        put(kTvmListMagic, 8);
        put(0, 8);
        put(arrays.size(), 8);
        for (const auto& [name, a] : arrays) {
            put(name.size(), 8);
            out.insert(out.end(), name.begin(), name.end());
        }
        put(arrays.size(), 8);
        // The arrays carry no names of their own, so this loop must follow the same map order as
        // the names above.
        for (const auto& [name, a] : arrays) {
            put(kTvmArrayMagic, 8);
            put(0, 8);
            put(1, 4);
            put(0, 4);
            put(a.first.size(), 4);
            put(2, 1);
            put(32, 1);
            put(1, 2);
            for (const int64_t d : a.first) put(static_cast<uint64_t>(d), 8);
            // Length in bytes, four per float: "k" has 2 × 1 × 3 × 3 = 18 values, so 72. The count
            // in the table must stay the product of its shape.
            put(a.second * 4, 8);
            for (size_t i = 0; i < a.second; ++i) put(0x3F800000, 4);  // 1.0f
        }
        return out;
    }();
    return bytes;
}

}  // namespace

// Input refused by the decoder, the JSON parser or the network checks is a normal outcome and
// returns 0; only a malformed written model aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = decode_graph_text(std::span(data, size));
    if (!text.ok()) return 0;
    auto doc = mv_formats::parse_json(*text);
    if (!doc.ok()) return 0;
    auto network = build_lip_network(*doc, params_file());
    if (!network.ok()) return 0;
    const Bytes model = encode_onnx_model(*network);
    if (!walk(std::string_view(reinterpret_cast<const char*>(model.data()), model.size()), Msg::Model)) std::abort();
    return 0;
}
