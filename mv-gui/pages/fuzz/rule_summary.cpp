// Target lists through the rule card's summary: the input is split into
// targets at newlines. No crash; no targets gives the fixed line; otherwise
// the text is empty or counts n values, lists at most six and names the
// rest, matching the deduplicated channels.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mv_gui/rule_card.hpp"
#include "fuzz_support.hpp"

using mv_gui::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> targets;
    size_t start = 0;
    while (start <= input.size() && targets.size() < 64) {
        const size_t end = input.find('\n', start);
        targets.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (input.empty()) targets.clear();

    mv_core::TrackingSnapshot snapshot = mv_core::TrackingSnapshot::initial(mv_core::Instant{});
    for (size_t i = 0; i < mv_core::kExpressionCount; ++i) snapshot.expressions[i] = static_cast<float>(i) / 100.0f;
    const std::string summary = mv_gui::rule_summary(targets, snapshot);
    if (targets.empty()) {
        check(summary == mv_gui::kNoTargetsYet);
        return 0;
    }
    const auto channels = mv_gui::rule_channels(targets);
    for (size_t i = 0; i < channels.size(); ++i)
        for (size_t j = i + 1; j < channels.size(); ++j) check(!(channels[i] == channels[j]));
    if (channels.empty()) {
        check(summary.empty());
        return 0;
    }
    const size_t n = channels.size();
    check(summary.starts_with(fmt::format("Changes {} value{}. Now ", n, n == 1 ? "" : "s")));
    check(summary.ends_with(" more") == (n > 6));
    return 0;
}
