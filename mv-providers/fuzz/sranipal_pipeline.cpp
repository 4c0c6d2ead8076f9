// Any sequence of raw network outputs through the SRanipal lip pipeline, not
// numbers and infinities included: nothing may crash, and a step's shapes are
// all zero whenever it reports the frame as not processed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mv_providers/engines/sranipal_net.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mv_providers;
    SranipalPipeline pipeline;
    std::array<float, kSranipalRawOutputs> raw{};
    constexpr size_t kFrame = sizeof(raw);
    // Each 120-byte block is one frame; a short input repeats its block so
    // the warm-up is passed.
    const size_t frames = size / kFrame;
    for (size_t f = 0; f < std::max<size_t>(frames, 1) * (frames < 2 ? 40 : 1); ++f) {
        const size_t at = frames == 0 ? 0 : (f % frames) * kFrame;
        std::memset(raw.data(), 0, kFrame);
        if (const size_t n = std::min(kFrame, size - at)) std::memcpy(raw.data(), data + at, n);
        const auto r = pipeline.step(raw);
        if (!r.processed)
            for (float v : r.shapes) require(v == 0.0f);
        const auto w = shapes_to_expressions(r.shapes);
        (void)w;
    }
    return 0;
}
