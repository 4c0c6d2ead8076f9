#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mv_consumers/oscquery/documents.hpp"

using namespace mv_consumers::oscquery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto node = parse_oscquery_node(body, "/avatar/parameters");
    if (!node) return 0;
    // What we write reads back as the same node.
    const std::string written = write_node_json(*node);
    auto again = parse_oscquery_node(written, "/elsewhere");
    if (!again || write_node_json(*again) != written) std::abort();
    // A child at its default path is found by that path.
    if (node->full_path == "/avatar/parameters" && node->contents)
        for (const auto& [name, child] : *node->contents) {
            if (name.empty() || name.find('/') != std::string::npos) continue;
            if (child.full_path != "/avatar/parameters/" + name) continue;
            if (find_node(*node, child.full_path) != &child) std::abort();
        }
    (void)find_node(*node, body);
    return 0;
}
