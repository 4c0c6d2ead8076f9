#pragma once

// ClientError, the error of every fallible operation of the Omnicept client,
// and ClientResult<T>, a value or that error. MV_TRY works on ClientResult.

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace omnicept {

enum class ClientErrorKind : uint8_t {
    Handshake,        // the runtime refused the handshake or did not finish it
    Transport,        // creating, connecting, polling, writing or reading a socket failed
    Protocol,         // a frame or handshake message that breaks the protocol
    Serialization,    // a body or header that does not decode
    Connection,       // an operation on a connection whose socket is already closed
    InvalidArgument,  // a bad argument from the caller
};

std::string_view client_error_kind_name(ClientErrorKind kind);

struct ClientError {
    ClientErrorKind kind;
    std::string message;

    // The text form is the message alone.
    const std::string& text() const { return message; }
    // The kind's name, then the message quoted in parentheses: Transport("…").
    std::string diagnostic() const;

    friend bool operator==(const ClientError&, const ClientError&) = default;
};

template <class T>
class [[nodiscard]] ClientResult {
public:
    using value_type = T;

    ClientResult(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, ClientError> &&
                 !std::is_same_v<std::remove_cvref_t<U>, ClientResult>)
    ClientResult(U&& value) : m_v(std::in_place_index<0>, T(std::forward<U>(value))) {}
    ClientResult(ClientError error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T release_value() { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const ClientError& error() const& { assert(!ok()); return std::get<1>(m_v); }
    ClientError release_error() { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, ClientError> m_v;
};

template <>
class [[nodiscard]] ClientResult<void> {
public:
    ClientResult() = default;
    ClientResult(ClientError error) : m_error(std::make_unique<ClientError>(std::move(error))) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    void release_value() {}
    const ClientError& error() const& { assert(!ok()); return *m_error; }
    ClientError release_error() { return std::move(*m_error); }

private:
    std::unique_ptr<ClientError> m_error;
};

}  // namespace omnicept

template <>
struct fmt::formatter<omnicept::ClientError> : fmt::formatter<std::string_view> {
    auto format(const omnicept::ClientError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
