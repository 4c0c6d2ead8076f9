// The single-frame split over arbitrary bytes, then the header it finds.
#include <cstdint>
#include <cstdlib>

#include "omnicept/framing.hpp"

// Checks that a split accounts for every byte of the frame, then decodes the header it found.
// Either step may refuse the input, but only with its own error kind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const omnicept::ByteView frame(data, size);
    auto parts = omnicept::split_frame(frame);
    if (!parts) {
        if (parts.error().kind != omnicept::ClientErrorKind::Protocol) std::abort();
        return 0;
    }
    // The 4 is the length prefix: a 10-byte frame with a 3-byte header leaves 3 for the body.
    if (parts->header.size() + parts->body.size() + 4 != size) std::abort();
    if (parts->header.data() != data + 4) std::abort();
    auto header = omnicept::decode_header(parts->header);
    if (!header && header.error().kind != omnicept::ClientErrorKind::Serialization) std::abort();
    return 0;
}
