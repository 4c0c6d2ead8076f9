// The slider's step over random bounds, pointers, grab offsets, values and
// keys: no crash, and every value it gives lies within the field's range and
// is its neutral value or a multiple of its step.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "mv_gui/adjust_handlers.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace mv_gui;

using mv_gui::fuzzing::check;

template <class T>
T take(const uint8_t*& data, size_t& size) {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    if (n == 0) return value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

void check_value(const SliderRange& range, std::optional<double> value) {
    if (!value) return;
    check(*value >= range.minimum && *value <= range.maximum);
    if (*value == range.neutral) return;
    // A multiple of the step, written as the nearest double to it.
    const double steps = *value / range.step;
    check(std::abs(steps - std::round(steps)) < 1e-6);
    check(snap_to_step(*value, range.step) == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto kind = static_cast<AdjustField::Kind>(take<uint8_t>(data, size) % 4);
    const SliderRange range = slider_range(kind);
    const mv_ui::Bounds track{take<float>(data, size), take<float>(data, size), take<float>(data, size),
                              take<float>(data, size)};
    const float pointer = take<float>(data, size);
    const float fraction = take<float>(data, size);
    const float grab = slider_grab_offset(track, fraction, pointer);
    check(std::abs(grab) <= 10.0f);
    check_value(range, slider_drag_value(range, track, pointer, grab));
    check_value(range, slider_drag_value(range, track, pointer, take<float>(data, size)));

    static constexpr std::string_view kKeys[] = {"up", "right", "left", "down", "home", "end", "x"};
    double current = take<double>(data, size);
    while (size > 0) {
        const std::string_view key = kKeys[take<uint8_t>(data, size) % 7];
        const auto next = slider_key_value(range, current, key);
        check(next.has_value() == (key != "end" && key != "x"));
        check_value(range, next);
        if (next) current = *next;
    }
    const float t = slider_fraction(current, range);
    check(t >= 0.0f && t <= 1.0f);
    return 0;
}
