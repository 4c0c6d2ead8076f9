/*
 * Converts between RawMessage and ZeroMQ messages. A message is an encoded header, the package
 * declaration, and a body that is passed through undecoded. With SplitFrames they travel as two
 * frames; otherwise one frame holds a four-byte little-endian header length, the header and the
 * body. send_message and receive_message must be given the same framing as the peer uses. They
 * take a plain socket handle and do no locking, so the caller has to keep other threads off the
 * socket.
 */
#include "omnicept/framing.hpp"

#include <zmq.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "wire.hpp"

namespace omnicept {
namespace {

constexpr size_t kLengthPrefix = 4;

// Indexed by the message type's number, so the order is fixed: 3 is heartRate and 5 is
// sessionControlSignal. Numbers 7 and 8 have no name of their own but must keep their places.
constexpr std::array<std::string_view, 44> kTypeNames = {
    "null", "declaration", "testPackage", "heartRate", "heartRateFrame", "sessionControlSignal",
    "moduleControlSignal", "unknown", "unknown", "eyeTracking", "eyeTrackingFrame", "backpackColors",
    "battery", "sync", "eyePupillometry", "eyePupillometryFrame", "byteMessage", "ppg", "ppgFrame",
    "expression", "expressionFrame", "cognitiveLoad", "cognitiveLoadInputFeature", "timestamp",
    "subscriptionList", "connectionParameter", "facialEmg", "facialEmgFrame", "vsync", "sceneColor",
    "sceneColorFrame", "dataVaultAction", "dataVaultResult", "connectionStatusSignal", "connectionInfo",
    "connectionInfoQuery", "heartRateVariability", "cameraImage", "imu", "imuFrame", "audio", "audioFrame",
    "subscriptionResultList", "subscriptionAuth",
};

// Takes the error code as an argument because cleaning up after a failure can overwrite errno.
ClientError zmq_failure(const char* what, int code) {
    return {ClientErrorKind::Transport, fmt::format("{} failed: {}", what, zmq_strerror(code))};
}

// One received frame, released on every path.
class Frame {
public:
    Frame() { zmq_msg_init(&m_msg); }
    ~Frame() { zmq_msg_close(&m_msg); }
    // A zmq_msg_t must not be copied byte by byte: two owners would release the same content.
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    zmq_msg_t* get() { return &m_msg; }
    // The view points into the frame and ends with it, or as soon as the content is moved or
    // replaced.
    ByteView bytes() {
        return {static_cast<const uint8_t*>(zmq_msg_data(&m_msg)), zmq_msg_size(&m_msg)};
    }
    // Takes over the other frame's content, releasing this one's.
    void take(Frame& other) { zmq_msg_move(&m_msg, &other.m_msg); }

private:
    zmq_msg_t m_msg;
};

// Repeats a send that a signal interrupted. Other errors return with errno still set for the
// caller.
int send_retrying(zmq_msg_t* msg, void* socket, int flags) {
    for (;;) {
        const int rc = zmq_msg_send(msg, socket, flags);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

ClientResult<void> send_frame(void* socket, ByteView bytes, int flags) {
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, bytes.size()) != 0) return zmq_failure("send", errno);
    // The check keeps a null pointer from an empty view out of memcpy, which is undefined even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(zmq_msg_data(&msg), bytes.data(), bytes.size());
    if (send_retrying(&msg, socket, flags) < 0) {
        const int code = errno;
        // After a successful send ZeroMQ owns the content; after a failure it is still ours and
        // must be released here.
        zmq_msg_close(&msg);
        return zmq_failure("send", code);
    }
    return {};
}

long poll_milliseconds(std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return 0;  // a negative wait would block for ever
    // Rounds down: 1.9 ms becomes 1, and anything below 1 ms becomes 0, which polls without
    // waiting.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // long has 32 bits on Windows, so a very long timeout is capped there.
    return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

std::string_view message_type_name(int32_t message_type) {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (message_type < 0 || static_cast<size_t>(message_type) >= kTypeNames.size()) return "unknown";
    return kTypeNames[static_cast<size_t>(message_type)];
}

// message_length counts the body alone. The sensor and device parts are created even when their
// fields are empty, so the header has them in each message.
ProtoPackageDeclaration header_of(const RawMessage& message) {
    ProtoPackageDeclaration h;
    h.message_type = static_cast<uint32_t>(message.message_type);
    h.message_version = message.message_version;
    h.message_length = message.body.size();
    h.sender = message.sender;
    h.destination = message.destination;
    h.message_version_ex = message.message_version_ex;
    h.sensor_info.emplace();
    h.sensor_info->location = message.sensor.location;
    h.sensor_info->device_id.emplace();
    h.sensor_info->device_id->id = message.sensor.id;
    h.sensor_info->device_id->sub_id = message.sensor.sub_id;
    return h;
}

Bytes encode_header(const RawMessage& message) { return encode(header_of(message)); }

ClientResult<RawMessage> decode_header(ByteView bytes) {
    auto decoded = decode<ProtoPackageDeclaration>(bytes);
    if (!decoded)
        return ClientError{ClientErrorKind::Serialization,
                           fmt::format("could not parse PackageDeclaration: {}", decoded.error().message())};
    ProtoPackageDeclaration& h = *decoded;
    RawMessage out;
    // message_length is not trusted: the body is whatever the frame carries.
    out.message_type = is_known_message_type(h.message_type) ? static_cast<int32_t>(h.message_type)
                                                               : kUnknownMessageType;
    out.message_version = h.message_version;
    out.sender = std::move(h.sender);
    out.destination = std::move(h.destination);
    out.message_version_ex = std::move(h.message_version_ex);
    // Both levels are optional on the wire; where one is missing, the sensor fields below it keep
    // their initial values.
    if (h.sensor_info) {
        out.sensor.location = std::move(h.sensor_info->location);
        if (h.sensor_info->device_id) {
            out.sensor.id = std::move(h.sensor_info->device_id->id);
            out.sensor.sub_id = std::move(h.sensor_info->device_id->sub_id);
        }
    }
    return out;
}

// The parts are views into `frame`, which must outlive them. A 9-byte frame starting 03 00 00 00
// has a header in bytes 4 to 6 and a body in bytes 7 and 8. A length equal to all that follows the
// prefix gives an empty body.
ClientResult<FrameParts> split_frame(ByteView frame) {
    if (frame.size() < kLengthPrefix)
        return ClientError{ClientErrorKind::Protocol, "message shorter than its 4-byte header length"};
    const uint32_t n = static_cast<uint32_t>(frame[0]) | static_cast<uint32_t>(frame[1]) << 8 |
                       static_cast<uint32_t>(frame[2]) << 16 | static_cast<uint32_t>(frame[3]) << 24;
    // Compared against what follows the prefix, so nothing can wrap.
    if (n > frame.size() - kLengthPrefix)
        return ClientError{ClientErrorKind::Protocol,
                           fmt::format("header length {} exceeds message size {}", n, frame.size())};
    return FrameParts{frame.subspan(kLengthPrefix, n), frame.subspan(kLengthPrefix + n)};
}

ClientResult<void> send_message(void* socket, const RawMessage& message, Framing framing) {
    const ProtoPackageDeclaration header = header_of(message);
    if (framing == Framing::SplitFrames) {
        const Bytes encoded = encode(header);
        // ZMQ_SNDMORE joins the two frames into one message, so the receiver gets both or neither.
        MV_TRY(send_frame(socket, encoded, ZMQ_SNDMORE));
        return send_frame(socket, message.body, 0);
    }
    // The whole frame in one buffer of its final size, handed to ZeroMQ as is.
    const size_t header_size = wire::header_size(header);
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, kLengthPrefix + header_size + message.body.size()) != 0)
        return zmq_failure("send", errno);
    auto* out = static_cast<uint8_t*>(zmq_msg_data(&msg));
    const auto n = static_cast<uint32_t>(header_size);
    // Lowest byte first, as split_frame reads it: a header of 300 bytes gives 2C 01 00 00.
    out[0] = static_cast<uint8_t>(n);
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n >> 16);
    out[3] = static_cast<uint8_t>(n >> 24);
    // Returns the position after the header, where the body goes. The buffer has no spare room, so
    // header_size and write_header must agree exactly.
    out = wire::write_header(header, out + kLengthPrefix);
    if (!message.body.empty()) std::memcpy(out, message.body.data(), message.body.size());
    if (send_retrying(&msg, socket, 0) < 0) {
        const int code = errno;
        zmq_msg_close(&msg);
        return zmq_failure("send", code);
    }
    return {};
}

// Returns an empty optional if nothing arrives in time. The timeout covers the wait for the
// message to start; ZeroMQ delivers the parts of a message together, so reading the rest needs no
// limit of its own.
ClientResult<std::optional<RawMessage>> receive_message(void* socket, std::chrono::nanoseconds timeout,
                                                        Framing framing) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::max(timeout, std::chrono::nanoseconds::zero()));
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    for (long wait = poll_milliseconds(timeout);;) {
        const int rc = zmq_poll(&item, 1, wait);
        if (rc >= 0) break;
        // A signal is not a failure of the socket: poll again for what is left.
        if (errno != EINTR) return zmq_failure("poll", errno);
        // Uses the deadline and not the original timeout, so repeated signals can't extend the
        // wait.
        wait = poll_milliseconds(deadline - Clock::now());
    }
    if (!(item.revents & ZMQ_POLLIN)) return std::optional<RawMessage>{};

    // Every part of the message is read; only the last one or two are used.
    Frame last, before_last, part;
    size_t count = 0;
    for (int more = 1; more;) {
        while (zmq_msg_recv(part.get(), socket, 0) < 0) {
            if (errno != EINTR) return zmq_failure("receive", errno);
        }
        size_t size = sizeof more;
        if (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &size) != 0) return zmq_failure("receive", errno);
        // The order matters: the old last part is saved before the new one replaces it. After
        // parts A, B and C, before_last holds B and last holds C.
        before_last.take(last);
        last.take(part);
        ++count;
    }

    ByteView header_bytes, body_bytes;
    if (framing == Framing::SplitFrames) {
        // Further frames in front of these two are ignored.
        if (count < 2) return ClientError{ClientErrorKind::Protocol, "expected header and body frames"};
        header_bytes = before_last.bytes();
        body_bytes = last.bytes();
    } else {
        const FrameParts parts = MV_TRY(split_frame(last.bytes()));
        header_bytes = parts.header;
        body_bytes = parts.body;
    }
    RawMessage message = MV_TRY(decode_header(header_bytes));
    // Copies the body out, because the view points into a frame that is released on return.
    message.body.assign(body_bytes.begin(), body_bytes.end());
    return std::optional<RawMessage>(std::move(message));
}

}  // namespace omnicept
