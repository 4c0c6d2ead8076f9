#pragma once

// Result<T, E>: a value or an error (an Error unless a library has its own
// error type), and the propagation macros.

#include <cassert>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "mv_base/error.hpp"

namespace mv_base {

namespace detail {

// Reading the value of a failed Result is a bug: the program ends here,
// naming the error, in every build (std::get's exception would say nothing).
[[noreturn]] void abort_on_failed_result(std::string_view error_text);

template <class E>
std::string failed_result_text(const E& error) {
    if constexpr (requires { format_error_chain(error); })
        return format_error_chain(error);
    else if constexpr (requires { std::string(error.text()); })
        return std::string(error.text());
    else
        return "an error of a type with no text";
}

}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, E> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : m_v(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(E error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(); return *std::get_if<0>(&m_v); }
    const T& value() const& { check(); return *std::get_if<0>(&m_v); }
    T&& value() && { check(); return std::move(*std::get_if<0>(&m_v)); }
    T release_value() { check(); return std::move(*std::get_if<0>(&m_v)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(m_v); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(m_v)); }
    E release_error() { return std::get<1>(std::move(m_v)); }

    template <class U>
    T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

private:
    void check() const {
        if (!ok()) [[unlikely]]
            detail::abort_on_failed_result(detail::failed_result_text(*std::get_if<1>(&m_v)));
    }

    std::variant<T, E> m_v;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : m_error(std::make_unique<E>(std::move(error))) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (!ok()) [[unlikely]]
            detail::abort_on_failed_result(detail::failed_result_text(*m_error));
    }
    void release_value() { value(); }

    const E& error() const& { assert(!ok()); return *m_error; }
    E&& error() && { assert(!ok()); return std::move(*m_error); }
    E release_error() { return std::move(*m_error); }

private:
    std::unique_ptr<E> m_error;
};

inline Result<void> ok() { return {}; }

// Adds a context to a failed result; the text is built only on failure.
template <class T, class F>
Result<T> with_context(Result<T>&& r, F&& make_text) {
    if (r.ok()) return std::move(r);
    return r.release_error().context(std::string(make_text()));
}

template <class T>
Result<T> with_static_context(Result<T>&& r, const char* text) {
    if (r.ok()) return std::move(r);
    return r.release_error().context(text);
}

#define MV_PATH_CONTEXT(fn, phrase)                                                       \
    template <class T>                                                                    \
    Result<T> fn(Result<T>&& r, const std::filesystem::path& path) {                      \
        if (r.ok()) return std::move(r);                                                  \
        return r.release_error().context(std::string(phrase " ") + path_text(path));      \
    }
MV_PATH_CONTEXT(with_parsing_context, "parsing")
MV_PATH_CONTEXT(with_creating_context, "creating")
MV_PATH_CONTEXT(with_backup_context, "backing up to")
MV_PATH_CONTEXT(with_writing_context, "writing")
MV_PATH_CONTEXT(with_replacing_context, "replacing")
MV_PATH_CONTEXT(with_reading_context, "reading")
#undef MV_PATH_CONTEXT

}  // namespace mv_base

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. The expression must be a temporary (a call, or
// std::move of a named Result): both paths move out of it.
#define MV_TRY(expr)                                                                \
    __extension__({                                                                 \
        auto&& mv_try_result_ = (expr);                                             \
        static_assert(!std::is_lvalue_reference_v<decltype(mv_try_result_)>,        \
                      "MV_TRY moves out of its Result: pass a temporary");          \
        if (!mv_try_result_.ok()) [[unlikely]]                                      \
            return mv_try_result_.release_error();                                  \
        mv_try_result_.release_value();                                             \
    })

// As MV_TRY, adding a context (any expression convertible to std::string)
// that is evaluated only on failure.
#define MV_TRY_CONTEXT(expr, ...)                                                   \
    __extension__({                                                                 \
        auto&& mv_try_result_ = (expr);                                             \
        static_assert(!std::is_lvalue_reference_v<decltype(mv_try_result_)>,        \
                      "MV_TRY_CONTEXT moves out of its Result: pass a temporary");  \
        if (!mv_try_result_.ok()) [[unlikely]]                                      \
            return mv_try_result_.release_error().context(std::string(__VA_ARGS__)); \
        mv_try_result_.release_value();                                             \
    })
