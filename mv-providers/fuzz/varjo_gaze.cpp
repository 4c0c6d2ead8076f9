// Any settings and any gaze and measurement records, as the runtime library
// (native code outside this program) may hand them over, through the gaze
// mapping. Nothing may crash; every value of every sample is finite; the only
// heap allocation is the text of a Degraded status.
//
// Input: 18 bytes of settings (stabilising cycles u32, squeeze, widen and
// max-speed f32, a flag byte, a strategy byte), then records of 216 + 56
// bytes, one sample each; a short last record is padded with zeros.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mv_providers/varjo/gaze.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
// The fuzzing driver allocates through these too; every form that frees with
// free() must allocate with malloc().
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace mv_providers::varjo;

void require(bool condition) {
    if (!condition) std::abort();
}

template <class T>
T take(const uint8_t*& data, size_t& size) {
    T value{};
    const size_t n = size < sizeof value ? size : sizeof value;
    if (n) std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

bool finite(const mv_core::EyeState& eye) {
    return std::isfinite(eye.gaze_x) && std::isfinite(eye.gaze_y) && std::isfinite(eye.openness) &&
           std::isfinite(eye.pupil);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GazeMapping settings;
    settings.stabilizing_cycles = take<uint32_t>(data, size) % 1024;
    settings.squeeze_threshold = take<float>(data, size);
    settings.widen_threshold = take<float>(data, size);
    settings.max_open_speed = take<float>(data, size);
    const auto flags = take<uint8_t>(data, size);
    settings.hz200 = flags & 1;
    settings.picky_tracking = flags & 2;
    settings.untracked_eye_follows = flags & 4;
    settings.follow_combined_gaze = flags & 8;
    settings.openness = OpennessStrategy(take<uint8_t>(data, size) % 5);

    VarjoGazeMapper mapper(settings);
    VarjoGazeRecord gaze;
    VarjoMeasurementRecord measurement;
    // A few hundred samples reach the unusable-run limits at either rate.
    for (int n = 0; n < 400 && size > 0; ++n) {
        gaze = take<VarjoGazeRecord>(data, size);
        measurement = take<VarjoMeasurementRecord>(data, size);
        g_allocations = 0;
        g_counting = true;
        const mv_core::EyeSample sample = mapper.map_gaze(gaze, measurement);
        const mv_core::ModuleStatus status = mapper.gaze_status(gaze);
        g_counting = false;
        require(finite(sample.left) && finite(sample.right));
        for (float v : sample.expressions) require(std::isfinite(v));
        require(status.kind == mv_core::ModuleStatus::Kind::Active ||
                status.kind == mv_core::ModuleStatus::Kind::Degraded);
        require(g_allocations == 0 || status.kind == mv_core::ModuleStatus::Kind::Degraded);
    }
    return 0;
}
