// Seen-range lines from random ranges, NaN and infinities included: no
// crash; the line starts with the provider and the channel's name and ends
// in " learning" exactly when the span is below the threshold or not a
// number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mv_gui/rule_card.hpp"
#include "fuzz_support.hpp"

using mv_gui::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<mv_core::ObservedRange> ranges;
    while (size >= 10) {
        mv_core::ObservedRange range;
        range.channel = mv_core::AdjustChannel::from_ordinal(data[0] % mv_core::kAdjustChannelCount);
        range.rule = data[1] % 2 ? "jaw" : "other";
        range.provider = data[1] % 3 ? "" : "demo";
        std::memcpy(&range.min, data + 2, 4);
        std::memcpy(&range.max, data + 6, 4);
        data += 10;
        size -= 10;
        const std::string line = mv_gui::seen_range_line(range);
        const std::string head = (range.provider.empty() ? "" : range.provider + " ") +
                                 std::string(mv_core::channel_name(range.channel));
        check(line.starts_with(head));
        const float span = range.max - range.min;
        const bool learning = !(span >= mv_gui::learning_threshold(range.channel));
        check(line.ends_with(" learning") == learning);
        ranges.push_back(std::move(range));
    }
    const std::string text = mv_gui::seen_ranges_text("jaw", ranges);
    check(!text.empty());
    return 0;
}
