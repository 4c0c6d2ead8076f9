#pragma once

// The program's one logging facility. Every record has a level and a target
// named after the code that writes it ("mirava::runtime", "mv_core::fusion").
// Which records are written is decided by a directive filter such as
// "warn,mirava::runtime=debug" (the longest matching target prefix wins).

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mv_core::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Cheap check, so callers can skip work whose only use is a log record.
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(target, level)) return;
    write(target, level, fmt::format(f, std::forward<Args>(args)...));
}

#define MV_LOG_FN(name, lvl)                                                               \
    template <class... Args>                                                               \
    void name(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {    \
        log(target, Level::lvl, f, std::forward<Args>(args)...);                           \
    }
MV_LOG_FN(error, Error)
MV_LOG_FN(warn, Warn)
MV_LOG_FN(info, Info)
MV_LOG_FN(debug, Debug)
MV_LOG_FN(trace, Trace)
#undef MV_LOG_FN

}  // namespace mv_core::log
