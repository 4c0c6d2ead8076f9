#pragma once

// SRanipal's lip network as TVM compiled it: the graph JSON
// (`lip_opencl.json`) and the saved parameters (`lip_opencl.params`), read
// into plain values. Only what that network uses is accepted: five fused
// operators and 32/64-bit integer, 8-bit unsigned and 32/64-bit float arrays.
// Pure functions over bytes and values; nothing here touches files.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_formats/json.hpp"

namespace sranipal_convert {

enum class TvmOp : uint8_t { Conv2dRelu = 0, MaxPool2d = 1, Flatten = 2, Dense = 3, DenseRelu = 4 };

// One fused operator node. Conv2dRelu, Dense and DenseRelu always carry a
// weight and a bias name; MaxPool2d and Flatten never do.
struct TvmLayer {
    std::string name;
    std::vector<uint64_t> shape;  // the node's output shape as the graph records it
    std::optional<std::string> weight;
    std::optional<std::string> bias;
    TvmOp op = TvmOp::Flatten;

    bool operator==(const TvmLayer&) const = default;
};

struct TvmGraph {
    std::vector<uint64_t> input_shape;  // of the input node "data"
    std::vector<TvmLayer> layers;       // in the file's node order; never empty
};

struct TvmTensor {
    std::vector<int64_t> shape;  // at most 8 dimensions, none negative
    std::vector<float> data;     // product(shape) values (1 for no dimensions)

    bool operator==(const TvmTensor&) const = default;
};

// By name in byte order; a name stored twice keeps the array read last.
using TvmParams = std::map<std::string, TvmTensor>;

inline constexpr uint64_t kTvmListMagic = 0xF7E58D4F05049CB7ULL;
inline constexpr uint64_t kTvmArrayMagic = 0xDD5E40F096B4A13FULL;

// The graph file's text: a byte-order mark decides the encoding, else where
// the first bytes hold zeros; UTF-8, UTF-16 or UTF-32, decoded strictly
// ("the graph file isn't valid UTF-8" and the like).
mv_base::Result<std::string> decode_graph_text(std::span<const uint8_t> bytes);

// The input shape and the fused layers of a parsed TVM graph document.
mv_base::Result<TvmGraph> read_tvm_graph(const mv_formats::JsonValue& document);

// Every array of a TVM parameter file, converted to 32-bit floats. Each field
// is checked against the bytes left before it is read.
mv_base::Result<TvmParams> read_tvm_params(std::span<const uint8_t> bytes);

// "[1, 32, 48, 48]".
std::string shape_text(std::span<const uint64_t> shape);
std::string shape_text(std::span<const int64_t> shape);

}  // namespace sranipal_convert
