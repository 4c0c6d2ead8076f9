// Any bytes as a parameter file: every field is checked before it is read,
// nothing is reserved from a count in the file, and every array read holds
// exactly as many values as its shape says.
#include <cstdint>
#include <cstdlib>

#include "sranipal_convert/tvm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto params = sranipal_convert::read_tvm_params(std::span(data, size));
    if (!params.ok()) return 0;
    for (const auto& [name, tensor] : *params) {
        uint64_t n = 1;
        for (const int64_t d : tensor.shape) n *= static_cast<uint64_t>(d);
        if (tensor.shape.size() > 8 || n != tensor.data.size() || tensor.data.size() > size) std::abort();
    }
    return 0;
}
