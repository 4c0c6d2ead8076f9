#pragma once

// Records of the control connection: a u32 little-endian payload length, a
// kind byte and the payload. Reading is split into a pure step over the
// caller's buffer and the socket loop around it, so the framing can be tested
// and fuzzed without a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mv_link/messages.hpp"
#include "mv_platform/tcp_stream.hpp"

namespace mv_link {

namespace control {
struct Binary {
    std::vector<uint8_t> payload;
    bool operator==(const Binary&) const = default;
};
// A record of another kind: its payload is dropped.
struct Other {
    uint8_t kind = 0;
    uint64_t length = 0;
    bool operator==(const Other&) const = default;
};
}  // namespace control

// Message (kind 0), Binary (kind 1) or Other (kinds 2–255).
using ControlRecord = std::variant<ToPc, control::Binary, control::Other>;

class ControlError {
public:
    enum class Kind { Io, Closed, RecordTooLarge, BadMessage };

    // "control I/O: {}" with the system's description.
    static ControlError io(std::string description);
    static ControlError io_errno(int code);
    static ControlError closed();
    static ControlError record_too_large(uint8_t kind, uint64_t length, uint64_t limit);
    // "bad control message: {}" with the reader's text.
    static ControlError bad_message(std::string reader_text);

    Kind kind() const { return m_kind; }
    const std::string& text() const { return m_text; }
    // The error number behind an Io error, or 0.
    int os_code() const { return m_os_code; }

private:
    ControlError(Kind kind, std::string text, int os_code = 0)
        : m_kind(kind), m_text(std::move(text)), m_os_code(os_code) {}

    Kind m_kind;
    std::string m_text;
    int m_os_code = 0;
};

// How many more bytes the buffer needs before the next record is complete.
struct NeedBytes {
    size_t missing = 0;
    bool operator==(const NeedBytes&) const = default;
};

// Takes the next record from the front of `buffer`: the record (removed,
// bytes after it kept), or what is still missing (buffer untouched), or an
// error. A record over its kind's limit is refused as soon as its header is
// in, leaving the buffer as it is; a bad JSON record is removed and reported.
std::variant<ControlRecord, NeedBytes, ControlError> take_control_record(std::vector<uint8_t>& buffer);

// No complete record within the socket's receive time-out.
struct NoRecord {};

// One record from the connected socket `stream`, receiving into `buffer` (owned
// by the caller for the life of the connection) in chunks of 8,192 bytes.
// Without `wait`, only bytes that have already arrived are taken.
std::variant<ControlRecord, NoRecord, ControlError> read_control_record(mv_platform::TcpStream& stream,
                                                                        std::vector<uint8_t>& buffer,
                                                                        bool wait = true);

// Appends a record of `kind` to `out`, or refuses one over the kind's limit
// without touching `out`.
std::optional<ControlError> encode_control_record(uint8_t kind, std::string_view payload, std::vector<uint8_t>& out);

// Sends `message` as one kind-0 record, in one send where the system takes it.
std::optional<ControlError> write_control_record(mv_platform::TcpStream& stream, const ToHeadset& message);

}  // namespace mv_link
