/*
 * Cuts the control connection's byte stream into records and builds the records sent the other
 * way. A record is a header, four length bytes with the low byte first and then a kind byte,
 * followed by that many payload bytes. Reading keeps unfinished bytes in a buffer the caller owns,
 * so the same buffer has to come back on each call for one connection. JSON payloads pass through
 * `parse_to_pc` on the way in and `to_headset_json` on the way out.
 */
#include "mv_link/control.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mv_link/protocol.hpp"

namespace mv_link {

ControlError ControlError::io(std::string description) {
    return ControlError(Kind::Io, "control I/O: " + description);
}

ControlError ControlError::io_errno(int code) {
    return ControlError(Kind::Io, std::string("control I/O: ") + std::strerror(code), code);
}

ControlError ControlError::closed() { return ControlError(Kind::Closed, "control connection closed"); }

ControlError ControlError::record_too_large(uint8_t kind, uint64_t length, uint64_t limit) {
    return ControlError(Kind::RecordTooLarge, fmt::format("control frame type {} of {} bytes exceeds {}", kind, length, limit));
}

ControlError ControlError::bad_message(std::string reader_text) {
    return ControlError(Kind::BadMessage, "bad control message: " + reader_text);
}

// Tries to take one record off the front. `NeedBytes` and an oversized length leave the buffer as
// it was, so the latter comes back on every further call; a bad JSON payload is removed, and the
// next call goes on with the record behind it.
std::variant<ControlRecord, NeedBytes, ControlError> take_control_record(std::vector<uint8_t>& buffer) {
    if (buffer.size() < kControlHeaderSize) return NeedBytes{kControlHeaderSize - buffer.size()};
    const uint64_t length = uint64_t{buffer[0]} | uint64_t{buffer[1]} << 8 | uint64_t{buffer[2]} << 16 |
                            uint64_t{buffer[3]} << 24;
    const uint8_t kind = buffer[4];
    const uint64_t limit = control_limit(kind);
    // Checked as soon as the header is there, before any payload is waited for, so a huge
    // announced length cannot make the buffer grow towards it.
    if (length > limit) return ControlError::record_too_large(kind, length, limit);
    const uint64_t total = kControlHeaderSize + length;
    if (buffer.size() < total) return NeedBytes{static_cast<size_t>(total - buffer.size())};

    const auto payload_begin = buffer.begin() + kControlHeaderSize;
    const auto payload_end = buffer.begin() + static_cast<ptrdiff_t>(total);
    std::variant<ControlRecord, NeedBytes, ControlError> out = NeedBytes{};
    if (kind == kControlKindJson) {
        const std::string_view text(reinterpret_cast<const char*>(buffer.data()) + kControlHeaderSize,
                                    static_cast<size_t>(length));
        auto message = parse_to_pc(text);
        if (message) out = ControlRecord(std::move(*message));
        else out = ControlError::bad_message(mv_base::format_error_chain(message.error()));
    } else if (kind == kControlKindBinary) {
        out = ControlRecord(control::Binary{std::vector<uint8_t>(payload_begin, payload_end)});
    } else {
        out = ControlRecord(control::Other{kind, length});
    }
    // Last, because the payload was read in place through iterators and a view that this
    // invalidates.
    buffer.erase(buffer.begin(), payload_end);
    return out;
}

std::variant<ControlRecord, NoRecord, ControlError> read_control_record(mv_platform::TcpStream& stream,
                                                                        std::vector<uint8_t>& buffer, bool wait) {
    for (;;) {
        // Buffered bytes come first: records that arrived together are handed out one per call
        // without touching the socket.
        auto step = take_control_record(buffer);
        if (auto* record = std::get_if<ControlRecord>(&step)) return std::move(*record);
        if (auto* error = std::get_if<ControlError>(&step)) return std::move(*error);

        const size_t held = buffer.size();
        buffer.resize(held + kControlReceiveChunk);
        const std::span<uint8_t> chunk(buffer.data() + held, kControlReceiveChunk);
        size_t n = 0;
        int code = 0;
        if (wait) {
            auto got = stream.read_some(chunk);
            if (got) n = *got;
            else code = got.error().os_code();
        } else {
            auto got = stream.try_read_some(chunk);
            if (!got) code = got.error().os_code();
            else if (!*got) code = EAGAIN;
            else n = **got;
        }
        // Cut back to what really arrived, on failure too; otherwise the zeros added by the resize
        // would be parsed as record bytes. With 10 held and 3 read, the buffer ends at 13.
        buffer.resize(held + n);
        if (n > 0) continue;
        // No bytes and no error is the end of the stream. It counts as a plain close only between
        // records; with part of one held it is an I/O error.
        if (code == 0 || code == EPIPE || code == ESHUTDOWN) {
            if (buffer.empty()) return ControlError::closed();
            return ControlError::io("unexpected end of file");
        }
        if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) return NoRecord{};
        return ControlError::io_errno(code);
    }
}

std::optional<ControlError> encode_control_record(uint8_t kind, std::string_view payload, std::vector<uint8_t>& out) {
    const uint64_t limit = control_limit(kind);
    if (payload.size() > limit) return ControlError::record_too_large(kind, payload.size(), limit);
    const auto length = static_cast<uint32_t>(payload.size());
    const uint8_t header[kControlHeaderSize] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                                static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
                                                kind};
    out.insert(out.end(), header, header + kControlHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
    return std::nullopt;
}

// The record is encoded in full first, so a message over the limit is refused before a byte of it
// reaches the socket.
std::optional<ControlError> write_control_record(mv_platform::TcpStream& stream, const ToHeadset& message) {
    const std::string json = to_headset_json(message);
    std::vector<uint8_t> record;
    record.reserve(kControlHeaderSize + json.size());
    if (auto error = encode_control_record(kControlKindJson, json, record)) return error;
    if (auto written = stream.write_all(record); !written) return ControlError::io_errno(written.error().os_code());
    return std::nullopt;
}

}  // namespace mv_link
