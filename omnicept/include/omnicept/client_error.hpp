#pragma once

// ClientError, the error of every fallible operation of the Omnicept client,
// and ClientResult<T>, a value or that error. MV_TRY works on ClientResult.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_base/result.hpp"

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

// A value or a ClientError.
template <class T>
using ClientResult = mv_base::Result<T, ClientError>;

}  // namespace omnicept

template <>
struct fmt::formatter<omnicept::ClientError> : fmt::formatter<std::string_view> {
    auto format(const omnicept::ClientError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
