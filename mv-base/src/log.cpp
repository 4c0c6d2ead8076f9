#include "mv_base/log.hpp"
#include "mv_base/utf8.hpp"

#include "mv_base/log_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>

namespace mv_base::log {

namespace {

constexpr std::string_view kSelfTarget = "mv_base::log";
constexpr std::string_view kPanicTarget = "mirava";

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// Our level names ("WARN", not spdlog's "warning"), right-aligned in 5 columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelFlag>('L').set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%L%$ %n: %v");
    return f;
}

// Writes each record with one write(2), unbuffered, so a record is on disk
// before a crash can take it with it.
class FdFileSink final : public spdlog::sinks::sink {
public:
    explicit FdFileSink(int fd) : m_fd(fd), m_formatter(make_formatter()) {}
    ~FdFileSink() override { ::close(m_fd); }

    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(m_mutex);
        m_buf.clear();
        m_formatter->format(msg, m_buf);
        const char* p = m_buf.data();
        size_t left = m_buf.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses records, not the program
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
        std::lock_guard lock(m_mutex);
        m_formatter = std::make_unique<spdlog::pattern_formatter>(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
        std::lock_guard lock(m_mutex);
        m_formatter = std::move(f);
    }

private:
    int m_fd;
    std::mutex m_mutex;
    std::unique_ptr<spdlog::formatter> m_formatter;
    spdlog::memory_buf_t m_buf;
};

struct State {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    Output output = Output::Stderr;
};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(ColorStyle style) {
    auto mode = spdlog::color_mode::automatic;
    if (style == ColorStyle::Always) mode = spdlog::color_mode::always;
    if (style == ColorStyle::Never) mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    sink->set_formatter(make_formatter());
    return sink;
}

// Every state ever installed stays alive until the process ends: a thread may
// still be writing through an older one while `init` swaps in a new one.
std::mutex g_install_mutex;
std::vector<std::unique_ptr<State>>& installed_states() {
    static auto* states = new std::vector<std::unique_ptr<State>>();
    return *states;
}

std::atomic<const State*> g_state{nullptr};

const State& current() {
    if (const State* s = g_state.load(std::memory_order_acquire)) return *s;
    static const State* fallback = [] {
        auto* s = new State{Filter(), make_stderr_sink(ColorStyle::Auto), Output::Stderr};
        return s;
    }();
    return *fallback;
}

std::string thread_name() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

[[noreturn]] void terminate_hook() noexcept {
    const State& s = current();
    if (s.output == Output::File && s.filter.enabled(kPanicTarget, Level::Error)) {
        try {
            const std::exception_ptr e = std::current_exception();
            write(kPanicTarget, Level::Error,
                  e ? fmt::format("thread '{}' ended the program with an uncaught exception: {}", thread_name(),
                                  describe_exception(e))
                    : fmt::format("thread '{}' ended the program (std::terminate without an exception)",
                                  thread_name()));
        } catch (...) {
        }
    }
    if (std::terminate_handler previous = g_previous_terminate.load()) previous();
    std::abort();
}

void install_terminate_hook() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_terminate.store(std::set_terminate(terminate_hook)); });
}

// The log can quote configuration lines, so it is private, and it lies in a
// folder others may write to: a symlink at its name is never followed (it
// could point at any file of the user's), and a FIFO or device there is
// refused without blocking.
int open_log_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    // An older log made with wider permission bits becomes private too.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// What settings_from_env found wrong in the environment, said by the next
// init once records have their output, as a bad filter directive is.
std::mutex g_env_notes_mutex;
std::vector<std::string> g_env_notes;

void note_bad_style(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "auto" || parse_color_style(text) != ColorStyle::Auto) return;
    std::lock_guard lock(g_env_notes_mutex);
    g_env_notes.push_back(fmt::format("ignoring {}='{}': not always, never or auto; colour stays automatic",
                                      kStyleVariable, utf8_lossy(text)));
}

}  // namespace

bool enabled(std::string_view target, Level level) { return current().filter.enabled(target, level); }

void write(std::string_view target, Level level, std::string_view message) {
    if (level == Level::Off) return;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    // Each line escaped as text from outside is, whatever a caller forgot
    // (a name from the file, a peer's text): nothing raw reaches the
    // terminal. Continuation lines are indented so that a record stays one
    // block.
    thread_local std::string shown;
    shown.clear();
    append_escaped_lines(shown, message, "    ");
    message = shown;
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                       spdlog::string_view_t(message.data(), message.size()));
    try {
        current().sink->log(msg);
    } catch (...) {
        // A record that cannot be formatted or written is dropped.
    }
}

Settings settings_from_env(bool has_console, std::filesystem::path config_file) {
    Settings s;
    if (const char* filter = std::getenv(kFilterVariable)) s.filter = filter;
    if (const char* style = std::getenv(kStyleVariable)) {
        s.style = parse_color_style(style);
        note_bad_style(style);
    }
    s.has_console = has_console;
    s.config_file = std::move(config_file);
    return s;
}

std::filesystem::path log_file_path(const std::filesystem::path& config_file) {
    std::filesystem::path p = config_file;
    p.replace_filename("mirava.log");
    return p;
}

Output init(const Settings& settings) {
    std::vector<std::string> notes;
    auto state = std::make_unique<State>();
    state->filter = Filter::parse(settings.filter, &notes);
    {
        std::lock_guard lock(g_env_notes_mutex);
        notes.insert(notes.end(), g_env_notes.begin(), g_env_notes.end());
        g_env_notes.clear();
    }
    if (!settings.has_console) {
        const int fd = open_log_file(log_file_path(settings.config_file));
        if (fd >= 0) {
            state->sink = std::make_shared<FdFileSink>(fd);
            state->output = Output::File;
        }
    }
    if (!state->sink) state->sink = make_stderr_sink(settings.style);
    const Output output = state->output;
    {
        std::lock_guard lock(g_install_mutex);
        g_state.store(state.get(), std::memory_order_release);
        installed_states().push_back(std::move(state));
    }
    if (output == Output::File) install_terminate_hook();
    for (const auto& note : notes) write(kSelfTarget, Level::Warn, note);
    return output;
}

std::string describe_exception(std::exception_ptr e) {
    if (!e) return "no exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

void log_escaped_exception(std::string_view thread, std::exception_ptr e) noexcept {
    try {
        if (!enabled(kPanicTarget, Level::Error)) return;
        write(kPanicTarget, Level::Error,
              fmt::format("thread '{}' ended by an uncaught exception: {}", thread, describe_exception(e)));
    } catch (...) {
    }
}

}  // namespace mv_base::log
