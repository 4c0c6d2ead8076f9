// Any bytes as a graph file: the encoding choice and the strict decoders
// never read outside the input, and what they give back is valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "mv_base/utf8.hpp"
#include "sranipal_convert/tvm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = sranipal_convert::decode_graph_text(std::span(data, size));
    if (text.ok() && mv_base::validate_utf8(*text)) std::abort();
    return 0;
}
