// test-labels: unit
#include "sranipal_convert/tvm.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tvm_fixture.hpp"

namespace {

using namespace sranipal_convert;
using sranipal_testing::float_array;
using sranipal_testing::RawArray;
using sranipal_testing::write_tvm_params;

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

std::string error_chain(const mv_base::Error& e) { return mv_base::format_error_chain(e); }

// --- Graph text -----------------------------------------------------------

TEST(GraphText, TheEncodingFollowsTheMarkElseTheZeroBytes) {
    struct Case {
        std::vector<uint8_t> in;
        std::string text;
    };
    // The cases without a mark show how close the patterns are: 7B 00 00 00 is one UTF-32
    // character, 7B 00 00 0A is two UTF-16 ones, and 00 00 7B 7D stays UTF-8, zeros included.
    // Expected texts with zeros are built with their length, since a plain literal would end at
    // the first one. A mark is not part of the text.
    const std::vector<Case> cases{
        // Marks: the UTF-32 little-endian mark wins over the UTF-16 one it begins with.
        {bytes({0xFF, 0xFE, 0, 0, 0x7B, 0, 0, 0}), "{"},
        {bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x7B}), "{"},
        {bytes({0xEF, 0xBB, 0xBF, 0x7B, 0x7D}), "{}"},
        {bytes({0xFE, 0xFF, 0, 0x7B}), "{"},
        {bytes({0xFF, 0xFE, 0x7B, 0}), "{"},
        {bytes({0xFF, 0xFE, 0x7B, 0, 0x7D}), "{"},  // odd tail ignored
        // No mark: where the zero bytes lie.
        {bytes({0x7B, 0, 0x0A, 0}), "{\n"},
        {bytes({0, 0x7B, 0, 0x0A}), "{\n"},
        {bytes({0x7B, 0, 0, 0x0A}), "{\xE0\xA8\x80"},  // UTF-16LE: 7B 00 | 00 0A = '{', U+0A00
        {bytes({0x7B, 0, 0, 0}), "{"},
        {bytes({0, 0, 0, 0x7B}), "{"},
        {bytes({0, 0, 0, 0}), std::string(4, '\0')},
        {bytes({0, 0, 0x7B, 0x7D}), std::string("\0\0{}", 4)},
        {bytes({0x7B, 0x7D, 0, 0}), std::string("{}\0\0", 4)},
        {bytes({0x7B, 0, 0, 0, 0x7D, 0, 0}), "{"},  // UTF-32LE: three bytes left over
        {bytes({0, 0x7B}), "{"},
        {bytes({0x7B, 0, 0x7D}), "{"},
        {bytes({0x7B, 0x7D}), "{}"},
        {bytes({0x7B}), "{"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        auto text = decode_graph_text(c.in);
        // The cases have no labels, so the input bytes are printed to tell which one failed.
        ASSERT_TRUE(text.ok()) << ::testing::PrintToString(c.in) << ": " << error_chain(text.error());
        EXPECT_EQ(*text, c.text) << ::testing::PrintToString(c.in);
    }
}

TEST(GraphText, InvalidTextIsRefusedInItsEncoding) {
    struct Case {
        std::vector<uint8_t> in;
        std::string message;
        bool has_cause;
    };
    // The message has to name the encoding that was chosen. UTF-8 and UTF-16 errors carry a cause,
    // UTF-32 ones none. 0x110000 is one past the last code point, and the last case holds 0xD800,
    // a surrogate, which is not a character in UTF-32.
    const std::vector<Case> cases{
        {bytes({0x7B, 0xFF, 0x7D, 0x20}), "the graph file isn't valid UTF-8", true},
        {bytes({0xEF, 0xBB, 0xBF, 0xC3}), "the graph file isn't valid UTF-8", true},
        {bytes({0xFF, 0xFE, 0x00, 0xDC, 0x7B, 0x00}), "the graph file isn't valid UTF-16", true},  // lone low surrogate
        {bytes({0x7B, 0x00, 0x00, 0xD8}), "the graph file isn't valid UTF-16", true},  // unpaired high at the end
        {bytes({0xFF, 0xFE, 0, 0, 0, 0, 0x11, 0}), "the graph file isn't valid UTF-32", false},  // 0x110000
        {bytes({0, 0, 0xFE, 0xFF, 0, 0, 0xD8, 0}), "the graph file isn't valid UTF-32", false},
    };
    for (const Case& c : cases) {
        auto text = decode_graph_text(c.in);
        ASSERT_FALSE(text.ok()) << ::testing::PrintToString(c.in);
        EXPECT_EQ(text.error().message(), c.message);
        EXPECT_EQ(text.error().causes().empty(), !c.has_cause) << error_chain(text.error());
    }
}

// --- Parameter file ---------------------------------------------------------

std::vector<uint8_t> le64(uint64_t v) {
    // Low byte first, as the file stores its 64-bit words: 0x1234 becomes 34 12 and six zeros.
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// Joins byte runs, so a file can be written as the sum of its fields from left to right. The left
// side is a copy, so named pieces such as head can be used again.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Params, ShortFilesEndEarlyAtTheFieldThatDoesNotFit) {
    const auto magic = le64(kTvmListMagic);
    // 24 bytes hold the magic, the reserved word and the name count, so each shorter length has to
    // fail inside one of the three.
    for (size_t n = 0; n < 24; ++n) {
        // Up to 8 bytes of the right magic, then anything: a wrong magic is
        // only seen once the reserved word is in.
        std::vector<uint8_t> file = magic + std::vector<uint8_t>(16, 0xAB);
        file.resize(n);
        auto read = read_tvm_params(file);
        ASSERT_FALSE(read.ok()) << n;
        // The error gives the start of the field that doesn't fit, not the end of the file: 13
        // bytes hold the magic but only 5 bytes of the reserved word, so it says byte 8.
        const size_t at = n < 8 ? 0 : n < 16 ? 8 : 16;
        EXPECT_EQ(read.error().message(), fmt::format("the params file ends early (at byte {})", at)) << n;
    }
    // Even a wrong magic is reported as an early end here, because 12 bytes cut off the reserved
    // word, which is read before the magic is judged.
    std::vector<uint8_t> wrong = le64(0x1234) + le64(0);
    wrong.resize(12);
    EXPECT_EQ(read_tvm_params(wrong).error().message(), "the params file ends early (at byte 8)");
}

TEST(Params, FileLevelFaults) {
    const auto head = le64(kTvmListMagic) + le64(0);
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        std::string message;
    };
    // Positions count from the start of the file: 16 for the head, 8 for the count and 8 for the
    // name's length put the cut-off name at byte 32. The count of 2^64 - 1 must fail at the first
    // missing name length, byte 24; a reader that made room for that many names beforehand would
    // fail another way.
    const std::vector<Case> cases{
        {"wrong magic", le64(0x00000000DEADBEEF) + le64(0) + le64(0) + le64(0),
         "not a TVM params file (magic 0xdeadbeef)"},
        {"name past the end", head + le64(1) + le64(5) + bytes({'a', 'b'}), "the params file ends early (at byte 32)"},
        {"huge name count", head + le64(~0ULL), "the params file ends early (at byte 24)"},
        {"counts differ", head + le64(1) + le64(1) + bytes({'w'}) + le64(2), "1 names but 2 arrays"},
        {"trailing byte", head + le64(0) + le64(0) + bytes({0}), "trailing 1 bytes in the params file"},
    };
    for (const Case& c : cases) {
        auto read = read_tvm_params(c.file);
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.error().message(), c.message) << c.what;
    }
    // C3 opens a two-byte sequence that 28 can't finish. The file also lacks its one array, so the
    // test expects the name to be refused before the arrays are reached.
    auto bad_name = read_tvm_params(head + le64(1) + le64(2) + bytes({0xC3, 0x28}) + le64(1));
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error().message(), "a tensor name isn't UTF-8");
    EXPECT_EQ(bad_name.error().causes().size(), 1u);

    auto empty = read_tvm_params(head + le64(0) + le64(0));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

template <class T>
std::vector<uint8_t> raw(std::initializer_list<T> values) {
    // Copies the values as they lie in memory, which is the file's byte order on a little-endian
    // machine.
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(Params, EveryDtypeTheNetworkUsesBecomesFloats) {
    struct Case {
        uint8_t code, bits;
        std::vector<uint8_t> data;
    };
    // Codes 0, 1 and 2 are signed, unsigned and float. The values show up a wrong reading: -3
    // needs the sign, 70000 doesn't fit in 16 bits, and 255 would turn into -1 if the byte were
    // taken as signed.
    const std::vector<Case> cases{
        {0, 32, raw<int32_t>({-3, 70000})},
        {0, 64, raw<int64_t>({-3, 70000})},
        {1, 8, bytes({0, 255})},
        {2, 32, raw<float>({-3.0f, 70000.0f})},
        {2, 64, raw<double>({-3.0, 70000.0})},
    };
    const std::vector<std::vector<float>> expected{{-3, 70000}, {-3, 70000}, {0, 255}, {-3, 70000}, {-3, 70000}};
    for (size_t i = 0; i < cases.size(); ++i) {
        RawArray a{.name = "w", .shape = {2}, .data = cases[i].data, .code = cases[i].code, .bits = cases[i].bits};
        auto read = read_tvm_params(write_tvm_params({a}));
        ASSERT_TRUE(read.ok()) << i << ": " << error_chain(read.error());
        EXPECT_EQ(read->at("w"), (TvmTensor{{2}, expected[i]})) << i;
    }
    // The double 0.1 has no exact float, so the reader has to round it to the nearest one, which
    // is 0.1f. The empty shape stands for a single value.
    RawArray rounded{.name = "d", .shape = {}, .data = raw<double>({0.1}), .bits = 64};
    EXPECT_EQ(read_tvm_params(write_tvm_params({rounded}))->at("d").data, std::vector<float>{0.1f});
}

TEST(Params, ArrayFaults) {
    // Starts each case from the same valid array of two floats, so what the case changes is what
    // the reader has to object to.
    auto with = [](auto change) {
        RawArray a = float_array("w", {2}, {1, 2});
        change(a);
        return write_tvm_params({a});
    };
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        std::string message;
    };
    // Array errors begin with the array's name, except for an early end, which gives a position.
    // In the overflow case the product is 2^80, which 64 bits can't hold; wrapped around it would
    // be 0, and the message is expected to show the two dimensions as they were written.
    const std::vector<Case> cases{
        {"magic", with([](RawArray& a) { a.magic = 0x42; }), "w: bad NDArray magic 0x42"},
        {"ndim 9", with([](RawArray& a) { a.ndim = 9; }), "w: 9 dimensions"},
        {"ndim -1", with([](RawArray& a) { a.ndim = -1; }), "w: -1 dimensions"},
        {"negative dim", with([](RawArray& a) { a.shape = {2, -1}; }), "w: a negative dimension"},
        {"negative size", with([](RawArray& a) { a.size = -4; }), "w: a negative size"},
        {"lanes", with([](RawArray& a) { a.lanes = 4; }), "w: vector dtype lanes=4 unsupported"},
        {"int8", with([](RawArray& a) { a.code = 0, a.bits = 8; }), "w: dtype code=0 bits=8 unsupported"},
        {"uint16", with([](RawArray& a) { a.code = 1, a.bits = 16; }), "w: dtype code=1 bits=16 unsupported"},
        {"too few values", with([](RawArray& a) { a.shape = {3}; }), "w: 2 values for shape [3]"},
        {"shape overflows", with([](RawArray& a) { a.shape = {1LL << 40, 1LL << 40}; }),
         "w: 2 values for shape [1099511627776, 1099511627776]"},
        // 16 + 8 + 8 + 1 (names) + 8 (count) + 8 + 8 + 4 + 4 + 4 + 1 + 1 + 2 + 8 (one dim) + 8 (size) = 89
        {"data past the end", with([](RawArray& a) { a.size = 100; }), "the params file ends early (at byte 89)"},
    };
    for (const Case& c : cases) {
        auto read = read_tvm_params(c.file);
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.error().message(), c.message) << c.what;
    }
}

TEST(Params, ShapesPartialValuesAndRepeatedNames) {
    RawArray scalar = float_array("s", {}, {7});
    RawArray ten_bytes = float_array("t", {2}, {1, 2});
    // Ten bytes make two whole floats and two bytes over, which the reader is expected to ignore
    // instead of refusing the array.
    ten_bytes.data.insert(ten_bytes.data.end(), {0xAA, 0xBB});
    auto read = read_tvm_params(write_tvm_params(
        {scalar, ten_bytes, float_array("dup", {1}, {1}), float_array("dup", {2}, {5, 6})}));
    ASSERT_TRUE(read.ok()) << error_chain(read.error());
    EXPECT_EQ(read->at("s"), (TvmTensor{{}, {7}}));
    EXPECT_EQ(read->at("t"), (TvmTensor{{2}, {1, 2}}));
    // Of two arrays with one name the later wins, shape and data together, so four arrays leave
    // three entries.
    EXPECT_EQ(read->at("dup"), (TvmTensor{{2}, {5, 6}}));
    EXPECT_EQ(read->size(), 3u);
}

// --- Graph document ---------------------------------------------------------

mv_base::Result<TvmGraph> graph(std::string_view json) {
    auto doc = mv_formats::parse_json(json);
    if (!doc) return doc.release_error();
    return read_tvm_graph(*doc);
}

// data, two parameters and one operator node of the given func_name.
std::string one_op(std::string_view func_name, std::string_view inputs = "[[0,0,0],[1,0,0],[2,0,0]]",
                   std::string_view rows = "") {
    // Nodes 0 to 3 are data, w, b and L, and the shape list follows that order, so L gets [1, 3].
    // The rows text goes in right after attrs and has to begin with its own comma. Doubled braces
    // are how fmt writes single ones.
    return fmt::format(R"({{"nodes": [
        {{"op": "null", "name": "data"}}, {{"op": "null", "name": "w"}}, {{"op": "null", "name": "b"}},
        {{"op": "tvm_op", "name": "L", "attrs": {{"func_name": "{}"}}, "inputs": {}}}],
      "attrs": {{"shape": ["list_shape", [[1, 4], [3, 4], [3], [1, 3]]]}}{}}})",
                       func_name, inputs, rows);
}

TEST(Graph, FuncNamePrefixesChooseTheOpInOrder) {
    struct Case {
        std::string func_name;
        TvmOp op;
    };
    // fuse_dense_relu_2 also begins with fuse_dense, so the longer prefix has to be tried first or
    // the layer would lose its ReLU. A number at the end makes no difference.
    const std::vector<Case> cases{
        {"fuse_conv2d_relu", TvmOp::Conv2dRelu}, {"fuse_conv2d_relu_1", TvmOp::Conv2dRelu},
        {"fuse_max_pool2d_3", TvmOp::MaxPool2d}, {"fuse_flatten", TvmOp::Flatten},
        {"fuse_dense_relu_2", TvmOp::DenseRelu}, {"fuse_dense", TvmOp::Dense},
        {"fuse_dense_7", TvmOp::Dense},
    };
    for (const Case& c : cases) {
        auto g = graph(one_op(c.func_name));
        ASSERT_TRUE(g.ok()) << c.func_name << ": " << error_chain(g.error());
        ASSERT_EQ(g->layers.size(), 1u);
        const TvmLayer& l = g->layers[0];
        EXPECT_EQ(l.op, c.op) << c.func_name;
        // one_op gives the node the same three inputs whatever its operator; pool and flatten
        // layers must leave weight and bias unset all the same.
        const bool weighted = c.op != TvmOp::MaxPool2d && c.op != TvmOp::Flatten;
        EXPECT_EQ(l.weight, weighted ? std::optional<std::string>("w") : std::nullopt) << c.func_name;
        EXPECT_EQ(l.bias, weighted ? std::optional<std::string>("b") : std::nullopt) << c.func_name;
        EXPECT_EQ(l.shape, (std::vector<uint64_t>{1, 3}));
        EXPECT_EQ(g->input_shape, (std::vector<uint64_t>{1, 4}));
    }
}

TEST(Graph, RowTableEntriesThatAreNotCountsPointAtTheFirstShape) {
    // -1 and 2.5 read as entry 0, so L gets [1, 4].
    for (const char* rows : {", \"node_row_ptr\": [0, 1, 2, -1, 4]", ", \"node_row_ptr\": [0, 1, 2, 2.5, 4]"}) {
        // L is node 3, so the fourth entry of the table picks its shape; a 3 there would give [1,
        // 3]. The empty input list is accepted for a flatten layer.
        auto g = graph(one_op("fuse_flatten", "[]", rows));
        ASSERT_TRUE(g.ok()) << error_chain(g.error());
        EXPECT_EQ(g->layers[0].shape, (std::vector<uint64_t>{1, 4})) << rows;
    }
}

TEST(Graph, Faults) {
    struct Case {
        std::string what;
        std::string json;
        std::string message;
    };
    const std::string shapes = R"("attrs": {"shape": ["list_shape", [[1, 4], [1, 4]]]})";
    // Some cases depend on the order of the checks: an empty node list passes, and the missing
    // shapes are what gets reported. The 7 in place of a node reads as one with an empty name,
    // hence the message that begins with a colon. Bad input numbers are refused even for a flatten
    // layer, which has no use for a weight.
    const std::vector<Case> cases{
        {"not an object", "[]", "the graph has no nodes"},
        {"nodes not an array", R"({"nodes": {}})", "the graph has no nodes"},
        {"no attrs", R"({"nodes": []})", "the graph has no shapes"},
        {"shape of one element", R"({"nodes": [], "attrs": {"shape": [[]]}})", "the graph has no shapes"},
        {"second not a list", R"({"nodes": [], "attrs": {"shape": ["list_shape", 3]}})", "the graph has no shapes"},
        {"parameter without shape", R"({"nodes": [{"op": "null", "name": "data"}, {"op": "null", "name": "w"},
            {"op": "null", "name": "x"}], )" + shapes + "}",
         "x: no shape"},
        {"row table too short", R"({"nodes": [{"op": "null", "name": "data"}], "node_row_ptr": [], )" + shapes + "}",
         "data: no shape"},
        {"shape not a list", R"({"nodes": [{"op": "null", "name": "data"}], "attrs": {"shape": ["s", [5]]}})",
         "a shape isn't a list"},
        {"negative dim", R"({"nodes": [{"op": "null", "name": "data"}], "attrs": {"shape": ["s", [[1, -4]]]}})",
         "a shape has a non-number"},
        {"fractional dim", R"({"nodes": [{"op": "null", "name": "data"}], "attrs": {"shape": ["s", [[1.5]]]}})",
         "a shape has a non-number"},
        {"no func_name", R"({"nodes": [{"op": "null", "name": "data"}, {"op": "tvm_op", "name": "L"}], )" + shapes + "}",
         "L: no func_name"},
        {"node that is not an object", R"({"nodes": [{"op": "null", "name": "data"}, 7], )" + shapes + "}",
         ": no func_name"},
        {"input out of range", one_op("fuse_flatten", "[[9, 0, 0]]"), "the graph refers to a node it doesn't have"},
        {"empty input entry", one_op("fuse_flatten", "[[]]"), "the graph refers to a node it doesn't have"},
        {"negative input", one_op("fuse_flatten", "[[-1, 0, 0]]"), "the graph refers to a node it doesn't have"},
        {"plain conv", one_op("fuse_conv2d"), "unsupported TVM op 'fuse_conv2d' in node 'L'"},
        {"two-input conv", one_op("fuse_conv2d_relu", "[[0,0,0],[1,0,0]]"), "L: expected a weight and a bias input"},
        {"no data node", R"({"nodes": [{"op": "null", "name": "input"},
            {"op": "x", "name": "f", "attrs": {"func_name": "fuse_flatten"}}], )" + shapes + "}",
         "the graph has no 'data' input"},
        {"only data", R"({"nodes": [{"op": "null", "name": "data"}], )" + shapes + "}", "the graph has no layers"},
    };
    for (const Case& c : cases) {
        auto g = graph(c.json);
        ASSERT_FALSE(g.ok()) << c.what;
        // The whole chain is compared, so an unexpected cause would fail the case too.
        EXPECT_EQ(error_chain(g.error()), c.message) << c.what;
    }
}

TEST(Graph, TheLastDataNodeGivesTheInputAndLayersKeepFileOrder) {
    // Two nodes are called data, with shapes [1] and [4, 4], so the expected input shape tells
    // them apart. The layer called second reads node 3, which comes after it in the list, and is
    // still expected first: layers are not sorted by what they read.
    auto g = graph(R"({"nodes": [
        {"op": "null", "name": "data"},
        {"op": "x", "name": "second", "attrs": {"func_name": "fuse_flatten"}, "inputs": [[3, 0, 0]]},
        {"op": "x", "name": "first", "attrs": {"func_name": "fuse_max_pool2d"}, "inputs": [[0, 0, 0]]},
        {"op": "null", "name": "data"}],
      "attrs": {"shape": ["list_shape", [[1], [2], [3], [4, 4]]]}})");
    ASSERT_TRUE(g.ok()) << error_chain(g.error());
    EXPECT_EQ(g->input_shape, (std::vector<uint64_t>{4, 4}));
    ASSERT_EQ(g->layers.size(), 2u);
    EXPECT_EQ(g->layers[0].name, "second");
    EXPECT_EQ(g->layers[1].name, "first");
}

}  // namespace
