#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_consumers/layout.hpp"
#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/service.hpp"

using namespace mv_consumers;
using namespace mv_consumers::oscquery;

// A peer's parameters document all the way to a layout, as the avatar reader
// takes it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto node = parse_oscquery_node(body, "/avatar/parameters");
    if (!node) return 0;
    const AvatarConfig config = collect_avatar_parameters(*node);
    for (const auto& [name, type] : config.parameters) {
        (void)type;
        // Every name came from a path under the parameters prefix.
        if (name.empty() && !node->contents) std::abort();
    }
    const AvatarLayout layout = build_layout_from_avatar(config);
    (void)describe_layout(layout);
    return 0;
}
