/*
 * Turns a TVM-compiled lip network, stored as a JSON graph and a params file, into an ONNX model
 * file. The two inputs are read under size limits, parsed into layers and named tensors, and
 * accepted only when a shape carried from layer to layer agrees with the shape the graph records
 * for each one. The accepted network is then encoded and written out. Errors travel back as Result
 * values, with the path or layer added where it helps, so a failed step ends the conversion before
 * the output is replaced.
 */
#include "sranipal_convert/convert.hpp"


#include <array>
#include <cerrno>
#include <system_error>

#include "mv_base/file_write.hpp"
#include "mv_base/text.hpp"
#include "mv_platform/file_status.hpp"

namespace sranipal_convert {

namespace fs = std::filesystem;
using mv_base::Error;
using mv_base::Result;

namespace {

// "not found" only for a file that is not there; anything else that keeps
// it from being reached (a symlink loop, no permission, a file where a
// folder should be) is said as what it is.
Result<void> check_reachable(const std::string& path) {
    auto status = mv_platform::file_status(path);
    if (!status.ok()) return status.release_error().context("reading " + path);
    if (!*status) return Error::format("{} not found", path);
    return {};
}

// Has to run before the shapes are computed and the model is encoded, because both look tensors up
// with at() and count on the names being there. Layers without a weight and bias, such as pooling,
// hold empty optionals and are passed over.
Result<void> check_names(const std::vector<TvmLayer>& layers, const TvmParams& params) {
    for (const TvmLayer& layer : layers)
        for (const auto* name : {&layer.weight, &layer.bias})
            if (*name && !params.contains(**name))
                return Error::format("{}: the params file has no '{}'", layer.name, **name);
    return {};
}

// The output shape of one layer from the shape before it, as TVM compiled the
// network: convolutions of stride 1 without padding, 2 × 2 max-pooling of
// stride 2, weights [out, in, kh, kw] and [outputs, inputs].
Result<std::vector<uint64_t>> layer_output(const TvmLayer& layer, const std::vector<uint64_t>& in,
                                           const TvmParams& params) {
    switch (layer.op) {
    case TvmOp::Conv2dRelu: {
        const auto& w = params.at(*layer.weight).shape;
        // The kernel's height and width must not exceed the input's, or the unsigned subtraction
        // below would wrap round to a huge size.
        const bool fits = in.size() == 4 && w.size() == 4 && static_cast<uint64_t>(w[1]) == in[1] &&
                          static_cast<uint64_t>(w[2]) <= in[2] && static_cast<uint64_t>(w[3]) <= in[3];
        if (!fits)
            return Error::format("{}: a {} kernel doesn't fit a {} input", layer.name, shape_text(w), shape_text(in));
        // Input [1, 1, 28, 28] with weight [8, 1, 5, 5] gives [1, 8, 24, 24]: the channels come
        // from w[0], and each side is 28 - 5 + 1.
        return std::vector<uint64_t>{in[0], static_cast<uint64_t>(w[0]), in[2] - static_cast<uint64_t>(w[2]) + 1,
                                     in[3] - static_cast<uint64_t>(w[3]) + 1};
    }
    case TvmOp::MaxPool2d:
        if (in.size() != 4) return Error::format("{}: max-pool needs a 4-D input, got {}", layer.name, shape_text(in));
        // Odd sides round down, so a side of 7 becomes 3; the leftover row or column is dropped.
        return std::vector<uint64_t>{in[0], in[1], in[2] / 2, in[3] / 2};
    case TvmOp::Flatten: {
        if (in.empty()) return Error::format("{}: can't flatten a shape with no dimensions", layer.name);
        // The first dimension is kept and the rest are multiplied together: [2, 3, 4] becomes [2,
        // 12], and a lone [5] becomes [5, 1] because the product starts at 1.
        uint64_t product = 1;
        for (size_t i = 1; i < in.size(); ++i)
            if (__builtin_mul_overflow(product, in[i], &product))
                return Error::format("{}: shape {} is too large", layer.name, shape_text(in));
        return std::vector<uint64_t>{in[0], product};
    }
    case TvmOp::Dense:
    case TvmOp::DenseRelu: {
        const auto& w = params.at(*layer.weight).shape;
        if (in.size() != 2 || w.size() != 2 || static_cast<uint64_t>(w[1]) != in[1])
            return Error::format("{}: a {} weight doesn't fit a {} input", layer.name, shape_text(w), shape_text(in));
        return std::vector<uint64_t>{in[0], static_cast<uint64_t>(w[0])};
    }
    }
    return Error::format("{}: unknown layer", layer.name);
}

}  // namespace

Result<LipNetwork> build_lip_network(const mv_formats::JsonValue& graph_document, std::span<const uint8_t> params_bytes) {
    // The parameters first: a damaged parameter file is reported even when
    // the graph is wrong too.
    TvmParams params = MV_TRY(read_tvm_params(params_bytes));
    TvmGraph graph = MV_TRY(read_tvm_graph(graph_document));
    MV_TRY(check_names(graph.layers, params));

    // Layers are treated as one straight chain in graph order: each takes the output shape of the
    // one before it, and the first takes the shape of the graph's input.
    std::vector<uint64_t> shape = graph.input_shape;
    for (const TvmLayer& layer : graph.layers) {
        std::vector<uint64_t> out = MV_TRY(layer_output(layer, shape, params));
        // A mismatch means the layer works differently from what layer_output assumes, for example
        // with padding or another stride, so the ONNX attributes written later would not describe
        // it.
        if (out != layer.shape)
            return Error::format("{}: computes shape {}, the graph says {}", layer.name, shape_text(out),
                                 shape_text(layer.shape));
        shape = std::move(out);
    }
    return LipNetwork{std::move(graph.input_shape), std::move(graph.layers), std::move(params)};
}

Result<LipNetwork> load_lip_network(const fs::path& model_base) {
    std::string base = mv_base::path_text(model_base);
    // The caller may name either model file, the DLL beside them, or the bare base. At most one
    // ending is removed, and the match is case-sensitive: "lip.params" becomes "lip", from which
    // both input paths are built.
    for (const std::string_view ending : {".json", ".params", ".dll"})
        if (base.ends_with(ending)) {
            base.resize(base.size() - ending.size());
            break;
        }
    const std::string graph_path = base + ".json";
    const std::string params_path = base + ".params";
    // Both files are checked before either is read, so a missing params file is reported without
    // parsing the graph first.
    for (const std::string* path : {&graph_path, &params_path}) MV_TRY(check_reachable(*path));

    const auto graph_bytes = MV_TRY_CONTEXT(
        mv_base::read_file_bytes(graph_path, mv_base::FileReadLimits{.regular_only = true, .max_bytes = kMaxGraphBytes}),
        "reading " + graph_path);
    const std::string text = MV_TRY(decode_graph_text(graph_bytes));
    const mv_formats::JsonValue graph = MV_TRY_CONTEXT(mv_formats::parse_json(text), "parsing " + graph_path);
    const auto params_bytes = MV_TRY_CONTEXT(
        mv_base::read_file_bytes(params_path,
                                 mv_base::FileReadLimits{.regular_only = true, .max_bytes = kMaxParamsBytes}),
        "reading " + params_path);
    return MV_TRY_CONTEXT(build_lip_network(graph, params_bytes), "converting " + graph_path);
}

Result<LipNetwork> convert_model_to_file(const fs::path& model_base, const fs::path& output) {
    // Loading comes first, so a model that can't be converted leaves no new output folder behind.
    LipNetwork network = MV_TRY(load_lip_network(model_base));
    const fs::path folder = output.parent_path();
    // A bare file name has an empty parent path, and there is then no folder to create.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        // The error code decides, not the return value, which is also false when the folder
        // already exists.
        if (ec) return Error::from_error_code(ec).context("creating " + mv_base::path_text(folder));
    }
    const Bytes model = encode_onnx_model(network);
    MV_TRY(mv_base::write_file_replacing(output, model));
    return network;
}

Result<fs::path> convert_sranipal_model(const std::optional<fs::path>& install_folder, const fs::path& output,
                                        const InstallSearchEnv& env) {
    // The result is the folder that was found, not the output path, so a caller that gave no
    // folder can learn which install was used.
    fs::path install = MV_TRY(find_sranipal_install(install_folder, env));
    (void)MV_TRY(convert_model_to_file(install / kModelBase, output));
    return install;
}

}  // namespace sranipal_convert
