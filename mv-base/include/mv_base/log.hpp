#pragma once

// The program's one logging facility. Every record has a level and a target
// named after the code that writes it ("mirava::runtime", "mv_core::fusion").
// Which records are written is decided by a directive filter such as
// "warn,mirava::runtime=debug" (the longest matching target prefix wins).
//
// Directive syntax, comma-separated:
//   LEVEL          the level of every target no other directive names
//   TARGET=LEVEL   the level of TARGET and of every TARGET::...
//   TARGET         as TARGET=trace
// LEVEL is off, error, warn, info, debug or trace (any case). Without a bare
// LEVEL the base level is info. A directive that does not read is skipped
// with a note; a later directive for the same target replaces an earlier one.

#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mv_base::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Cheap check, so callers can skip work whose only use is a log record.
bool enabled(std::string_view target, Level level);
// Writes one record whatever the filter says; `log` and the level functions
// below are the filtered way in.
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(target, level)) return;
    // Short records format on the stack.
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
    write(target, level, std::string_view(buf.data(), buf.size()));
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

// "off", "error", "warn" (or "warning"), "info", "debug", "trace", any case.
std::optional<Level> parse_level(std::string_view text);

// A parsed directive string.
class Filter {
public:
    struct Directive {
        std::string target;
        Level level;
    };

    // Everything at info and above.
    Filter() = default;

    // Bad directives are skipped; a note saying why is appended to `notes`
    // for each when it is given.
    static Filter parse(std::string_view directives, std::vector<std::string>* notes = nullptr);

    Level level_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const {
        return level != Level::Off && level <= max_level() && level <= level_for(target);
    }
    // The most verbose level any target can have.
    Level max_level() const { return m_max; }
    Level base_level() const { return m_base; }
    // Longest target first.
    const std::vector<Directive>& directives() const { return m_directives; }

private:
    Level m_base = Level::Info;
    Level m_max = Level::Info;
    std::vector<Directive> m_directives;
};

enum class ColorStyle {
    Auto,    // colour only on a terminal
    Always,
    Never,
};

// "always" and "never" (any case); anything else is automatic.
ColorStyle parse_color_style(std::string_view text);

inline constexpr const char* kFilterVariable = "MIRAVA_LOG";
inline constexpr const char* kStyleVariable = "MIRAVA_LOG_STYLE";

struct Settings {
    std::string filter = "info";
    ColorStyle style = ColorStyle::Auto;
    // Without a console records go to the log file next to `config_file`.
    bool has_console = true;
    std::filesystem::path config_file;
};

// Settings with the filter and colour style taken from the environment.
Settings settings_from_env(bool has_console, std::filesystem::path config_file);

// The configuration file's path with its file name replaced by "mirava.log".
std::filesystem::path log_file_path(const std::filesystem::path& config_file);

enum class Output { Stderr, File };

// Installs the filter and the output. Without a console the log file is
// created or truncated; when that fails records go to standard error without
// a word. While records go to the file, std::terminate logs the escaped
// exception at error level (target "mirava") before the handler that was
// installed before it runs. The program calls this once at start-up; a later
// call replaces the filter and the output.
Output init(const Settings& settings);

// The text of an escaped exception: its what() or a note that it was not a
// std::exception.
std::string describe_exception(std::exception_ptr e);

// For a thread's catch-all: logs at error level (target "mirava") that the
// exception ended the thread, the same way the terminate hook does.
void log_escaped_exception(std::string_view thread, std::exception_ptr e) noexcept;

}  // namespace mv_base::log
