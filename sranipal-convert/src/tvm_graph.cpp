/*
 * Reads the JSON graph of a TVM-compiled network into an input shape and a list of layers in node
 * order. Nodes with the op "null" are inputs and parameters: only "data" is kept from them, and
 * the others matter when a layer refers to them by index. Every other node must match a known
 * fused function, which decides its kind and whether it needs a weight and a bias. The lookup
 * helpers pass null along, so a missing step in a path shows up once, at the end. Tensor values
 * and agreement between layers are not looked at here.
 */
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "sranipal_convert/tvm.hpp"

namespace sranipal_convert {

using mv_base::Error;
using mv_base::Result;
using mv_formats::JsonArray;
using mv_formats::JsonValue;

namespace {

struct OpPrefix {
    std::string_view prefix;
    TvmOp op;
};

// In this order: "fuse_dense_relu" must be tried before "fuse_dense".
constexpr std::array kOpPrefixes{
    OpPrefix{"fuse_conv2d_relu", TvmOp::Conv2dRelu}, OpPrefix{"fuse_max_pool2d", TvmOp::MaxPool2d},
    OpPrefix{"fuse_flatten", TvmOp::Flatten},        OpPrefix{"fuse_dense_relu", TvmOp::DenseRelu},
    OpPrefix{"fuse_dense", TvmOp::Dense},
};

// Accepts null so that lookups can be nested: member(member(&document, "attrs"), "shape") is null
// when either key is missing, and one check at the end is enough.
const JsonValue* member(const JsonValue* value, std::string_view key) {
    return value ? value->find(key) : nullptr;
}

const std::string* text_member(const JsonValue* value, std::string_view key) {
    const JsonValue* m = member(value, key);
    return m ? m->as_string() : nullptr;
}

// Every dimension must be an unsigned number; a negative or textual one is an error. An empty list
// is accepted and gives a shape with no dimensions.
Result<std::vector<uint64_t>> read_shape(const JsonValue& entry) {
    const JsonArray* dims = entry.as_array();
    if (!dims) return Error::message("a shape isn't a list");
    std::vector<uint64_t> shape;
    shape.reserve(dims->size());  // bounded by the document, not by a number in it
    for (const JsonValue& d : *dims) {
        const uint64_t* v = d.as_unsigned();
        if (!v) return Error::message("a shape has a non-number");
        shape.push_back(*v);
    }
    return shape;
}

Result<std::vector<std::string>> resolve_inputs(const JsonValue& node, const JsonArray& nodes) {
    std::vector<std::string> names;
    // A node without an input list yields no names rather than an error. The caller checks the
    // count for the kinds that need inputs.
    const JsonArray* inputs = node.find("inputs") ? node.find("inputs")->as_array() : nullptr;
    if (!inputs) return names;
    for (const JsonValue& entry : *inputs) {
        const JsonArray* e = entry.as_array();
        // Only the first element of an entry is used, the index of the source node. An entry [3,
        // 0, 0] resolves to the name of nodes[3]. The index is checked against the node count
        // before use, since it comes from the file.
        const uint64_t* index = e && !e->empty() ? (*e)[0].as_unsigned() : nullptr;
        const std::string* name = index && *index < nodes.size() ? text_member(&nodes[*index], "name") : nullptr;
        if (!name) return Error::message("the graph refers to a node it doesn't have");
        names.push_back(*name);
    }
    return names;
}

}  // namespace

Result<TvmGraph> read_tvm_graph(const JsonValue& document) {
    const JsonValue* nodes_value = member(&document, "nodes");
    const JsonArray* nodes = nodes_value ? nodes_value->as_array() : nullptr;
    if (!nodes) return Error::message("the graph has no nodes");

    const JsonValue* shape_value = member(member(&document, "attrs"), "shape");
    const JsonArray* shape_pair = shape_value ? shape_value->as_array() : nullptr;
    // The attribute is a pair whose second element holds the list of shapes, so at least two
    // elements are needed before [1] is read.
    const JsonArray* shapes = shape_pair && shape_pair->size() >= 2 ? (*shape_pair)[1].as_array() : nullptr;
    if (!shapes) return Error::message("the graph has no shapes");

    // Maps a node to its first entry in the shape list, which differs from the node's index once a
    // node has several outputs. With [0, 1, 3], node 1 owns entries 1 and 2, and node 2 starts at
    // 3.
    std::vector<uint64_t> rows;
    const JsonValue* row_value = member(&document, "node_row_ptr");
    if (const JsonArray* row_ptr = row_value ? row_value->as_array() : nullptr) {
        for (const JsonValue& r : *row_ptr) rows.push_back(r.as_unsigned() ? *r.as_unsigned() : 0);
    } else {
        // Without the table each node is taken to have one output, so row i is i. The extra last
        // entry follows the table's usual form, one longer than the node list.
        for (uint64_t i = 0; i <= nodes->size(); ++i) rows.push_back(i);
    }

    TvmGraph graph;
    bool have_input = false;
    for (size_t i = 0; i < nodes->size(); ++i) {
        const JsonValue& node = (*nodes)[i];
        const std::string* name_text = text_member(&node, "name");
        const std::string name = name_text ? *name_text : std::string();

        // Both indexes come from the document: the table may be shorter than the node list, and a
        // row may point past the shapes.
        if (i >= rows.size() || rows[i] >= shapes->size()) return Error::format("{}: no shape", name);
        std::vector<uint64_t> shape = MV_TRY(read_shape((*shapes)[rows[i]]));

        const std::string* op = text_member(&node, "op");
        if (op && *op == "null") {
            if (name == "data") {
                graph.input_shape = std::move(shape);
                have_input = true;
            }
            // Parameter nodes produce no layer; their names reach the layers through
            // resolve_inputs.
            continue;
        }

        const std::string* func_name = text_member(member(&node, "attrs"), "func_name");
        if (!func_name) return Error::format("{}: no func_name", name);
        std::vector<std::string> inputs = MV_TRY(resolve_inputs(node, *nodes));

        const OpPrefix* kind = nullptr;
        // Only the start has to match, so a name with a suffix such as "fuse_dense_relu_1" is
        // still recognised. The first match wins.
        for (const OpPrefix& p : kOpPrefixes)
            if (func_name->starts_with(p.prefix)) {
                kind = &p;
                break;
            }
        if (!kind) return Error::format("unsupported TVM op '{}' in node '{}'", *func_name, name);

        TvmLayer layer{name, std::move(shape), std::nullopt, std::nullopt, kind->op};
        if (kind->op != TvmOp::MaxPool2d && kind->op != TvmOp::Flatten) {
            // Input 0 is the data from the layer before, 1 the weight and 2 the bias. From here
            // on, these kinds always have both names set, which the shape check and the encoder
            // rely on when they dereference them.
            if (inputs.size() < 3) return Error::format("{}: expected a weight and a bias input", name);
            layer.weight = std::move(inputs[1]);
            layer.bias = std::move(inputs[2]);
        }
        graph.layers.push_back(std::move(layer));
    }
    // Checked after the loop because "data" may stand anywhere among the nodes. Later steps depend
    // on both checks: the shape chain starts at the input, and the encoder takes the last layer's
    // shape.
    if (!have_input) return Error::message("the graph has no 'data' input");
    if (graph.layers.empty()) return Error::message("the graph has no layers");
    return graph;
}

std::string shape_text(std::span<const uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }
// The params file keeps signed dimensions and the graph unsigned ones, hence two overloads with
// the same text form, such as [1, 32, 5, 5].
std::string shape_text(std::span<const int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace sranipal_convert
