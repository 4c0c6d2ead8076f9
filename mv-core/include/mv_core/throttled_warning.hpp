#pragma once

// A warning from a loop that would otherwise repeat it every pass (a send
// that keeps failing, a lip model that fails on every frame): said at most
// once per period, with a count of the ones held back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "mv_core/tracking.hpp"

namespace mv_core {

// A warning that repeats at most once per period, counting the ones held
// back in between.
class ThrottledWarning {
public:
    explicit ThrottledWarning(std::string_view target) : m_target(target) {}

    template <class... Args>
    void warn(Instant now, fmt::format_string<Args...> f, Args&&... args) {
        if (m_last && now - *m_last < kPeriod) {
            ++m_held_back;
            return;
        }
        const std::string text = fmt::format(f, std::forward<Args>(args)...);
        if (m_held_back > 0)
            mv_base::log::warn(m_target, "{} ({} more since the last warning)", text, m_held_back);
        else
            mv_base::log::warn(m_target, "{}", text);
        m_last = now;
        m_held_back = 0;
    }

private:
    static constexpr auto kPeriod = std::chrono::seconds(5);
    std::string_view m_target;
    std::optional<Instant> m_last;
    uint64_t m_held_back = 0;
};

}  // namespace mv_core
