// The probe's greeting and READY parsers over arbitrary bytes: the first byte
// picks the parser, the rest is its input.
#include <cstdint>
#include <cstdlib>

#include "omnicept/discovery.hpp"

// Runs one of three parsers on a view of the input and aborts when a result breaks a size rule; a
// parser that returns nothing is accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const omnicept::ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto mechanism = omnicept::greeting_mechanism(input);
        if (mechanism && input.size() != omnicept::kGreetingSize) std::abort();
        if (mechanism && omnicept::describe_probe({"tcp://h:1", true, true, *mechanism, ""}).empty()) std::abort();
        break;
    }
    case 1: {
        auto socket_type = omnicept::ready_socket_type(input);
        if (socket_type && input.size() < 6) std::abort();
        // The text may outgrow its source, up to three bytes for each input byte: 10 bytes allow
        // 30.
        if (socket_type && socket_type->size() > 3 * input.size()) std::abort();
        break;
    }
    default: {
        const size_t n = omnicept::frame_size_length(input.empty() ? 0 : input[0]);
        if (n != 1 && n != 8) std::abort();
        // Capped at what follows the flags byte: flags 0x02 in a 4-byte input call for 8 size
        // bytes, but 3 are passed. A lone flags byte is skipped.
        if (input.size() > 1) (void)omnicept::frame_size(input.subspan(1, std::min(n, input.size() - 1)));
        break;
    }
    }
    return 0;
}
