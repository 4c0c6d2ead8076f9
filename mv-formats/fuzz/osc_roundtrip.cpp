/*
 * Turns the input bytes into at most 64 messages holding floats, bools and blobs, pushes them
 * through one bundle writer, then decodes each packet and compares it with the messages it came
 * from. One index into the messages runs on across packets, so a lost, extra or swapped message
 * shows wherever the writer split them. Any mismatch aborts.
 */
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "mv_formats/osc_decode.hpp"
#include "mv_formats/osc_write.hpp"

namespace {

struct Input {
    const uint8_t* p;
    size_t left;

    // Gives zeros once the input is used up, so a message already begun can still be completed:
    // the single byte 41 gives length 1, then 'a', then no arguments, which is "/a".
    uint8_t byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
};

struct Message {
    std::string address;
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<mv_formats::OscOutArg> args;
};

}  // namespace

// Messages made from the input, written as bundles and decoded again, come
// back unchanged, in order, in packets no larger than the split rule allows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    std::vector<Message> messages;
    while (in.left && messages.size() < 64) {
        Message m;
        m.address.push_back('/');
        const size_t len = in.byte() % 40;
        for (size_t i = 0; i < len; ++i) m.address.push_back(static_cast<char>('a' + in.byte() % 26));
        const size_t argc = in.byte() % 6;
        m.blobs.reserve(argc);
        for (size_t i = 0; i < argc; ++i) {
            switch (in.byte() % 3) {
            case 0: {
                uint32_t bits = 0;
                for (int k = 0; k < 4; ++k) bits = bits << 8 | in.byte();
                m.args.push_back(mv_formats::OscOutArg::from_float(std::bit_cast<float>(bits)));
                break;
            }
            case 1: m.args.push_back(mv_formats::OscOutArg::from_bool(in.byte() & 1)); break;
            default: {
                // Sizes run from 0 to 1498: byte 214 gives 1498, while 215 gives 1505 and wraps to
                // 5.
                auto& blob = m.blobs.emplace_back(in.byte() * 7u % 1500u);
                for (auto& b : blob) b = in.byte();
                m.args.push_back(mv_formats::OscOutArg::from_blob(blob));
            }
            }
        }
        // The move hands over the vectors' storage, so blob bytes keep their addresses for any
        // argument that points at them.
        messages.push_back(std::move(m));
    }

    mv_formats::OscPacketBuffers packets;
    mv_formats::OscChangeSlots slots;
    mv_formats::OscBundleWriter writer(packets, slots, mv_formats::OscFrameKind::Changes);
    for (const auto& m : messages) writer.push_message(m.address, m.args);

    size_t next = 0;
    for (const auto& packet : writer.finish()) {
        auto r = mv_formats::decode_osc_packet(packet);
        if (!r.ok() || !r.value().rest.empty() || !r.value().packet.is_bundle()) std::abort();
        const auto& content = r.value().packet.bundle().content;
        // A packet may exceed the limit only when it holds a single element, which could not be
        // split further.
        if (packet.size() > mv_formats::kOscMaxPacket && content.size() != 1) std::abort();
        for (const auto& p : content) {
            if (next == messages.size() || !p.is_message()) std::abort();
            const auto& want = messages[next++];
            const auto& got = p.message();
            if (got.address != want.address || got.args.size() != want.args.size()) std::abort();
            for (size_t i = 0; i < want.args.size(); ++i) {
                const auto& w = want.args[i];
                const auto& g = got.args[i].value;
                switch (w.kind()) {
                case mv_formats::OscOutArg::Kind::Float: {
                    auto* f = std::get_if<float>(&g);
                    // Compared as bits, since the input can form a NaN, which never equals itself,
                    // and 0.0 would equal -0.0.
                    if (!f || std::bit_cast<uint32_t>(*f) != std::bit_cast<uint32_t>(w.as_float())) std::abort();
                    break;
                }
                case mv_formats::OscOutArg::Kind::Bool: {
                    auto* b = std::get_if<bool>(&g);
                    if (!b || *b != w.as_bool()) std::abort();
                    break;
                }
                case mv_formats::OscOutArg::Kind::Blob: {
                    auto* b = std::get_if<mv_formats::OscBlob>(&g);
                    auto blob = w.as_blob();
                    // An empty blob may have a null data pointer, which memcmp must not be given
                    // even for zero bytes.
                    if (!b || b->size() != blob.size() ||
                        (!blob.empty() && std::memcmp(b->data(), blob.data(), blob.size()) != 0))
                        std::abort();
                    break;
                }
                }
            }
        }
    }
    // The loop catches surplus messages; this catches ones that never came back.
    if (next != messages.size()) std::abort();
    return 0;
}
