/*
 * Times typed decoding of a synthetic eye-tracking message, and sending and receiving a
 * camera-sized message over ZeroMQ. The small writers append protobuf wire format to a byte vector
 * by hand, innermost message first, because a nested message needs its finished length in front of
 * it. The socket benchmarks run both ends on one thread through an in-process pair and keep the
 * opposite end's work out of the timing.
 */
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "omnicept/framing.hpp"
#include "omnicept/typed.hpp"

namespace {

using omnicept::Bytes;

// Base-128 varint, low seven bits first, with the top bit set on each byte but the last. The cast
// keeps the low eight bits: 300 gives 0xAC, then 300 >> 7 = 2 gives 0x02.
void put_varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

void put_float(Bytes& out, uint32_t tag, float v) {
    // Wire type 5 is a fixed 32-bit value. From tag 16 on the key takes two bytes: 16 << 3 | 5 =
    // 133, written 0x85 0x01.
    put_varint(out, tag << 3 | 5);
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

void put_message(Bytes& out, uint32_t tag, const Bytes& body) {
    put_varint(out, tag << 3 | 2);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

Bytes xyz(float x, float y, float z) {
    Bytes b;
    put_float(b, 1, x);
    put_float(b, 2, y);
    put_float(b, 3, z);
    return b;
}

Bytes clock_at(int64_t seconds, int32_t nanos) {
    Bytes b;
    put_varint(b, 1 << 3);
    put_varint(b, static_cast<uint64_t>(seconds));
    put_varint(b, 2 << 3);
    // Widening through int64_t sign-extends a negative value, as protobuf does for int32.
    put_varint(b, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
    return b;
}

// Every field of an EyeTracking message and all three clocks.
Bytes full_eye_tracking() {
    Bytes b;
    put_message(b, 1, xyz(-0.1f, 0.2f, 0.97f));
    put_float(b, 2, 0.9f);
    put_message(b, 3, xyz(0.1f, 0.2f, 0.97f));
    put_float(b, 4, 0.9f);
    put_message(b, 5, xyz(0.0f, 0.2f, 0.98f));
    put_float(b, 6, 0.95f);
    for (uint32_t tag = 13; tag <= 16; ++tag) put_float(b, tag, 3.5f);
    put_message(b, 17, xyz(0.4f, 0.5f, 0.0f));
    put_float(b, 18, 0.8f);
    put_message(b, 19, xyz(0.6f, 0.5f, 0.0f));
    put_float(b, 20, 0.8f);
    for (uint32_t tag = 25; tag <= 28; ++tag) put_float(b, tag, 0.9f);
    Bytes t;
    put_message(t, 1, clock_at(1'700'000'000, 123'456'789));
    put_message(t, 2, clock_at(123'456, 987'654'321));
    put_message(t, 3, clock_at(1'700'000'000, 123'000'000));
    put_message(b, 100, t);
    return b;
}

void BM_EyeTrackingDecodeTyped(benchmark::State& state) {
    omnicept::RawMessage m;
    m.message_type = omnicept::EyeTracking::kMessageType;
    m.sensor = {"eye-tracker", "0", "Headset"};
    m.body = full_eye_tracking();
    for (auto _ : state) {
        auto typed = omnicept::decode_typed(m);
        benchmark::DoNotOptimize(typed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.body.size()));
}
BENCHMARK(BM_EyeTrackingDecodeTyped);

// The receiver binds before the sender connects, and both sockets close before the context ends,
// since zmq_ctx_term blocks while a socket is open. The endpoint name can be fixed because inproc
// names belong to one context and each pair makes its own.
class InprocPair {
public:
    InprocPair() {
        m_context = zmq_ctx_new();
        sender = zmq_socket(m_context, ZMQ_PAIR);
        receiver = zmq_socket(m_context, ZMQ_PAIR);
        zmq_bind(receiver, "inproc://omnicept-bench");
        zmq_connect(sender, "inproc://omnicept-bench");
    }
    ~InprocPair() {
        zmq_close(sender);
        zmq_close(receiver);
        zmq_ctx_term(m_context);
    }
    void* sender;
    void* receiver;

private:
    void* m_context;
};

omnicept::RawMessage camera_message() {
    omnicept::RawMessage m;
    m.message_type = omnicept::CameraImage::kMessageType;
    m.sender = "runtime";
    m.sensor = {"camera", "0", "Headset"};
    m.body.assign(640 * 480 + 32, 0x7F);
    return m;
}

// One frame of the whole image: built in one buffer, handed to ZeroMQ as is.
void BM_SingleFrameSendCameraImage(benchmark::State& state) {
    InprocPair pair;
    const omnicept::RawMessage m = camera_message();
    zmq_msg_t drained;
    zmq_msg_init(&drained);
    for (auto _ : state) {
        if (!omnicept::send_message(pair.sender, m, omnicept::Framing::SingleFrame).ok()) {
            state.SkipWithError("send failed");
            break;
        }
        // Emptying the queue after each send keeps it from reaching its high-water mark. The
        // receive also frees the frame that drained held from the round before.
        state.PauseTiming();
        zmq_msg_recv(&drained, pair.receiver, 0);
        state.ResumeTiming();
    }
    zmq_msg_close(&drained);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.body.size()));
}
BENCHMARK(BM_SingleFrameSendCameraImage);

void BM_SingleFrameReceiveCameraImage(benchmark::State& state) {
    InprocPair pair;
    const omnicept::RawMessage m = camera_message();
    for (auto _ : state) {
        // The message is queued while the clock is stopped, so the time covers the receive alone.
        state.PauseTiming();
        (void)omnicept::send_message(pair.sender, m, omnicept::Framing::SingleFrame);
        state.ResumeTiming();
        auto got = omnicept::receive_message(pair.receiver, std::chrono::seconds(1), omnicept::Framing::SingleFrame);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.body.size()));
}
BENCHMARK(BM_SingleFrameReceiveCameraImage);

}  // namespace
