// The Omnicept camera listener's conversion over arbitrary sizes, format codes
// and bytes: a frame only when the data covers it, exactly width × height
// pixels, and no buffer beyond what the image's bytes could fill.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mv_providers/omnicept.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    omnicept::CameraImage image;
    std::memcpy(&image.width, data, 4);
    std::memcpy(&image.height, data + 4, 4);
    std::memcpy(&image.format, data + 8, 4);
    image.image_data.assign(data + 12, data + size);
    const auto frame = mv_providers::omnicept_camera_frame(image);
    if (!frame) return 0;
    if (frame->width != image.width || frame->height != image.height) std::abort();
    if (!frame->is_consistent()) std::abort();
    if (frame->pixels.size() > image.image_data.size()) std::abort();
    return 0;
}
