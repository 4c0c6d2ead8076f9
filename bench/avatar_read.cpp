// Taking a 300-parameter "/avatar/parameters" document from VRChat: parsing
// it, collecting the parameters and building the avatar's layout. The
// service thread does this while mDNS and HTTP wait, so the target is under
// 2 ms per document.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mv_consumers/layout.hpp"
#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/service.hpp"

namespace {

using namespace mv_consumers;

// 300 leaves in three groups, as avatars declare them: v2 face tracking
// floats, binary bits and the avatar's own parameters.
std::string parameters_document() {
    std::string leaves;
    const auto add = [&](const std::string& name, char type) {
        if (!leaves.empty()) leaves += ',';
        leaves += fmt::format(R"("{0}":{{"FULL_PATH":"/avatar/parameters/{0}","ACCESS":3,"TYPE":"{1}","VALUE":[0]}})",
                              name, type);
    };
    const char* v2[] = {"JawOpen", "EyeLeftX", "EyeRightX", "EyeY", "MouthClosed", "TongueOut", "CheekPuffLeft",
                        "CheekPuffRight", "BrowInnerUp", "MouthSmileLeft"};
    for (int i = 0; i < 100; ++i) add(fmt::format("FT/v2/{}{}", v2[i % 10], i / 10 ? std::to_string(i / 10) : ""), 'f');
    for (int i = 0; i < 100; ++i) add(fmt::format("FT/v2/{}{}", v2[i % 10], 1 << (i / 10 % 4)), 'T');
    for (int i = 0; i < 100; ++i) add(fmt::format("Custom/Toggle{}", i), i % 2 ? 'i' : 'F');
    return fmt::format(R"({{"FULL_PATH":"/avatar/parameters","ACCESS":0,"CONTENTS":{{{}}}}})", leaves);
}

void BM_ParametersDocumentToLayout(benchmark::State& state) {
    const std::string body = parameters_document();
    for (auto _ : state) {
        auto node = oscquery::parse_oscquery_node(body, "/avatar/parameters");
        const AvatarConfig config = oscquery::collect_avatar_parameters(node.value());
        const AvatarLayout layout = build_layout_from_avatar(config);
        benchmark::DoNotOptimize(layout);
    }
    state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParametersDocumentToLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
