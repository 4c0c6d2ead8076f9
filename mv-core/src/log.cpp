#include "mv_core/log.hpp"

#include <cstdio>

namespace mv_core::log {

// Until the application installs its configured sinks and filter, records at
// info and above go to standard error.
bool enabled(std::string_view, Level level) { return level <= Level::Info && level != Level::Off; }

void write(std::string_view target, Level level, std::string_view message) {
    static constexpr const char* names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::fprintf(stderr, "%5s %.*s: %.*s\n", names[static_cast<int>(level)],
                 static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
                 message.data());
}

}  // namespace mv_core::log
