#pragma once

// The error value every fallible operation returns: one owned chain of
// messages, outermost first. Move-only; a copy is an explicit `clone()`.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mv_base {

// What kind of failure one entry of a chain is. Callers ask "is any entry of
// this chain an OS failure" and the like; new kinds are added as needed.
enum class ErrorKind {
    Message,  // a fixed or formatted text where the failure was detected
    Context,  // a context added by a caller on the way out
    Os,       // a refusal by the operating system
    Toml,     // the TOML reader's message
    Json,     // the JSON reader's message
    CtrlC,    // installing the Ctrl+C facility failed
    Io,       // a short read/write or a stream failure
    Onnx,     // ONNX Runtime's message; the code is its OrtErrorCode
};

class [[nodiscard]] Error {
public:
    struct Entry {
        ErrorKind kind;
        std::string message;
        int code = 0;  // the OS error number for ErrorKind::Os, ONNX Runtime's code for Onnx
    };

    static Error message(std::string text) { return Error(ErrorKind::Message, std::move(text)); }
    static Error of_kind(ErrorKind kind, std::string text, int code = 0) {
        return Error(kind, std::move(text), code);
    }
    template <class... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return message(fmt::format(f, std::forward<Args>(args)...));
    }
    // "<system text> (os error N)".
    static Error from_errno(int code);
    static Error from_error_code(const std::error_code& ec);

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() = default;

    Error clone() const;

    // Wraps this error as the first cause of a new context entry.
    Error context(std::string text) &&;

    const std::string& message() const { return m_chain->front().message; }
    ErrorKind kind() const { return m_chain->front().kind; }
    std::span<const Entry> chain() const { return *m_chain; }
    std::span<const Entry> causes() const { return chain().subspan(1); }
    bool has_kind(ErrorKind kind) const;
    // The OS error number of the first OS entry, or 0.
    int os_code() const;

private:
    Error(ErrorKind kind, std::string text, int code = 0);
    std::unique_ptr<std::vector<Entry>> m_chain;
};

// "a: b: c".
std::string format_error_chain(const Error& error);
// The multi-line form written after "Error: " on a fatal exit.
std::string format_error_report(const Error& error);

// A path as text; bytes that are not valid UTF-8 show as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace mv_base

template <>
struct fmt::formatter<mv_base::Error> : fmt::formatter<std::string_view> {
    auto format(const mv_base::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(mv_base::format_error_chain(e), ctx);
    }
};
