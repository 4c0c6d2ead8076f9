/*
 * Renders a client error as a single piece of text: the kind's name, then the message in
 * parentheses and quotes.
 */
#include "omnicept/client_error.hpp"

namespace omnicept {

std::string_view client_error_kind_name(ClientErrorKind kind) {
    switch (kind) {
    case ClientErrorKind::Handshake: return "Handshake";
    case ClientErrorKind::Transport: return "Transport";
    case ClientErrorKind::Protocol: return "Protocol";
    case ClientErrorKind::Serialization: return "Serialization";
    case ClientErrorKind::Connection: return "Connection";
    case ClientErrorKind::InvalidArgument: return "InvalidArgument";
    }
    // Reached when the value matches none of the cases, for example after a cast from an integer.
    return "?";
}

// Escapes what would break the quoting or the line: kind Protocol with message a"b gives
// Protocol("a\"b"). Other bytes pass unchanged.
std::string ClientError::diagnostic() const {
    std::string out(client_error_kind_name(kind));
    out += "(\"";
    for (char c : message) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    out += "\")";
    return out;
}

}  // namespace omnicept
