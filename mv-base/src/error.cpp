/*
 * Builds errors as a chain of entries and turns them into text for people. A chain starts with one
 * entry, and each added context goes in front of it, so the searches by kind and OS code run from
 * the newest context towards the root cause.
 */
#include "mv_base/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mv_base/result.hpp"
#include "mv_base/utf8.hpp"

namespace mv_base {

Error::Error(ErrorKind kind, std::string text, int code)
    : m_chain(std::make_unique<std::vector<Entry>>()) {
    m_chain->push_back(Entry{kind, std::move(text), code});
}

Error Error::from_errno(int code) {
    return Error(ErrorKind::Os, fmt::format("{} (os error {})", std::strerror(code), code), code);
}

Error Error::from_error_code(const std::error_code& ec) {
    // Both categories carry errno values here, so the number is kept and os_code can still find
    // it; other categories keep only their text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return Error(ErrorKind::Message, ec.message());
}

Error Error::clone() const {
    // The placeholder entry is overwritten by the assignment, which leaves the copy with a vector
    // of its own.
    Error copy(ErrorKind::Message, {});
    *copy.m_chain = *m_chain;
    return copy;
}

Error Error::context(std::string text) && {
    m_chain->insert(m_chain->begin(), Entry{ErrorKind::Context, std::move(text), 0});
    return std::move(*this);
}

bool Error::has_kind(ErrorKind kind) const {
    for (const auto& e : *m_chain)
        if (e.kind == kind) return true;
    return false;
}

int Error::os_code() const {
    for (const auto& e : *m_chain)
        if (e.kind == ErrorKind::Os) return e.code;
    return 0;
}

std::string format_error_chain(const Error& error) {
    std::string out = error.message();
    for (const auto& cause : error.causes()) {
        out += ": ";
        out += cause.message;
    }
    return out;
}

std::string format_error_report(const Error& error) {
    std::string out = error.message();
    const auto causes = error.causes();
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    const bool numbered = causes.size() >= 2;
    // Matches the prefix width: "    0: " takes seven columns, a lone cause's indent four.
    const std::string_view continuation = numbered ? "       " : "    ";
    for (size_t i = 0; i < causes.size(); ++i) {
        out += '\n';
        out += numbered ? fmt::format("{:>5}: ", i) : std::string("    ");
        const std::string& msg = causes[i].message;
        for (size_t k = 0; k < msg.size(); ++k) {
            out += msg[k];
            // A newline that ends the message gets no indent, so no trailing blanks are written.
            if (msg[k] == '\n' && k + 1 < msg.size()) out += continuation;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

}  // namespace mv_base

namespace mv_base::detail {

void abort_on_failed_result(std::string_view error_text) {
    std::fputs("internal error: the value of a failed result was read: ", stderr);
    // Written by length, since a string_view need not end in a NUL.
    std::fwrite(error_text.data(), 1, error_text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace mv_base::detail
