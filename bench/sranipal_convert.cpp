// The lip-model conversion on a synthetic network the size of SRanipal's
// (a 5 MB parameter file). Targets: reading and checking under 50 ms; writing
// the model under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "mv_base/file_write.hpp"
#include "sranipal_convert/convert.hpp"
#include "support/tvm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sranipal_convert;

struct Input {
    std::string graph_json;
    std::vector<uint8_t> params;
};

const Input& input() {
    // 162 hidden units: 1.26 M weights, 5.0 MB of parameters.
    static const Input in = [] {
        const auto model = sranipal_testing::make_lip_fixture(3, 162);
        return Input{model.graph_json, sranipal_testing::write_tvm_params(model.params)};
    }();
    return in;
}

// Decoding and parsing the graph text, reading the parameters, the name check
// and the shape walk.
void BM_ReadAndCheck(benchmark::State& state) {
    const Input& in = input();
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(in.graph_json.data()), in.graph_json.size());
    for (auto _ : state) {
        auto doc = mv_formats::parse_json(decode_graph_text(text).value());
        auto network = build_lip_network(doc.value(), in.params);
        benchmark::DoNotOptimize(network.ok());
    }
    state.counters["param_bytes"] = static_cast<double>(in.params.size());
}
BENCHMARK(BM_ReadAndCheck)->Unit(benchmark::kMillisecond);

void BM_EncodeModel(benchmark::State& state) {
    const Input& in = input();
    const auto network = build_lip_network(mv_formats::parse_json(in.graph_json).value(), in.params).value();
    for (auto _ : state) benchmark::DoNotOptimize(encode_onnx_model(network).size());
}
BENCHMARK(BM_EncodeModel)->Unit(benchmark::kMillisecond);

// Encoding plus the durable write: temporary file, flush to the disk, rename.
void BM_EncodeAndWrite(benchmark::State& state) {
    const Input& in = input();
    const auto network = build_lip_network(mv_formats::parse_json(in.graph_json).value(), in.params).value();
    std::string folder = (fs::temp_directory_path() / "mirava-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path out = fs::path(folder) / "lip.onnx";
    for (auto _ : state) benchmark::DoNotOptimize(mv_base::write_file_replacing(out, encode_onnx_model(network)).ok());
    fs::remove_all(folder);
}
BENCHMARK(BM_EncodeAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
