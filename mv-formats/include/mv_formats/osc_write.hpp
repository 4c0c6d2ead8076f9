#pragma once

// Writes one frame's OSC messages into "#bundle" packets of at most 1200 bytes
// (time tag 1), dropping every message whose arguments equal those of the
// previous frame at the same position unless the frame is forced.
//
// Change detection keeps one 64-bit hash per message position and compares
// addresses by the identity of their stored text, never by characters. The
// texts belong to whoever built them (an avatar layout); `OscChangeSlots`
// keeps that owner alive while its slots point into it, and forgets every
// slot the moment another owner is bound, so no slot can ever refer to freed
// or reused memory.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace mv_formats {

// One argument of an outgoing message. A blob is a view: the bytes stay with
// the caller until the message is pushed.
class OscOutArg {
public:
    enum class Kind : uint8_t { Float = 0, Bool = 1, Blob = 2 };

    static constexpr OscOutArg from_float(float value) {
        OscOutArg a(Kind::Float);
        a.m_float = value;
        return a;
    }
    static constexpr OscOutArg from_bool(bool value) {
        OscOutArg a(Kind::Bool);
        a.m_bool = value ? 1 : 0;
        return a;
    }
    static constexpr OscOutArg from_blob(std::span<const uint8_t> bytes) {
        OscOutArg a(Kind::Blob);
        a.m_blob = bytes.data();
        a.m_blob_size = bytes.size();
        return a;
    }

    constexpr Kind kind() const { return m_kind; }
    constexpr float as_float() const { return m_float; }
    constexpr bool as_bool() const { return m_bool != 0; }
    constexpr std::span<const uint8_t> as_blob() const { return {m_blob, m_blob_size}; }

private:
    constexpr explicit OscOutArg(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    uint8_t m_bool = 0;
    float m_float = 0.0f;
    const uint8_t* m_blob = nullptr;
    size_t m_blob_size = 0;
};

// What a message at one position of the last frame looked like.
struct OscChangeSlot {
    const char* address;  // identity of the stored text, never dereferenced
    uint64_t address_length;
    uint64_t hash;
};

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline constexpr size_t kOscMaxPacket = 1200;
inline constexpr size_t kOscBufferCapacity = 1264;
inline constexpr size_t kOscBundleHeaderSize = 16;

// FNV-1a over the arguments: a float is one step of its 32-bit pattern, a bool
// one step of (value | 2), a blob one step per byte.
inline uint64_t osc_args_hash(std::span<const OscOutArg> args) {
    uint64_t h = kFnvOffsetBasis;
    for (const auto& a : args) {
        switch (a.kind()) {
        case OscOutArg::Kind::Float: h = (h ^ std::bit_cast<uint32_t>(a.as_float())) * kFnvPrime; break;
        case OscOutArg::Kind::Bool: h = (h ^ (uint64_t{a.as_bool()} | 2u)) * kFnvPrime; break;
        case OscOutArg::Kind::Blob:
            for (uint8_t b : a.as_blob()) h = (h ^ b) * kFnvPrime;
            break;
        }
    }
    return h;
}

// Bytes of one message: padded address, padded type tags, arguments.
size_t osc_message_size(size_t address_length, std::span<const OscOutArg> args);

// The packet buffers that persist from frame to frame. Buffers are never freed
// while this lives; `in_use` counts those holding a packet of this frame.
struct OscPacketBuffers {
    std::vector<std::vector<uint8_t>> buffers;
    size_t in_use = 0;

    std::span<const std::vector<uint8_t>> packets() const { return {buffers.data(), in_use}; }
};

// The change slots that persist from frame to frame, with the owner of the
// address texts they point at.
class OscChangeSlots {
public:
    // Binds the slots to the owner of the texts the next frame pushes; a
    // different owner than before clears every slot, so the next frame writes
    // every message. The owner is kept alive until it is replaced or cleared.
    template <class T>
    void bind(const std::shared_ptr<T>& texts_owner) {
        if (static_cast<const void*>(texts_owner.get()) != m_owner.get()) rebind(texts_owner);
    }
    // Forgets every slot and the owner.
    void clear();

    size_t size() const { return m_slots.size(); }
    std::span<const OscChangeSlot> slots() const { return m_slots; }

private:
    friend class OscBundleWriter;
    void rebind(std::shared_ptr<const void> texts_owner);

    std::vector<OscChangeSlot> m_slots;
    std::shared_ptr<const void> m_owner;
};

// Appends one message as a bundle element to the current packet, starting a
// new packet when none is in use or the element would take the packet past
// 1200 bytes (a packet holding only its header takes any element).
void encode_bundle_message(OscPacketBuffers& packets, std::string_view address,
                           std::span<const OscOutArg> args);

enum class OscFrameKind : uint8_t { Changes, Forced };

// The writer of one frame over the owner's persistent parts. Making one starts
// the frame (no packet in use); `finish` ends it and cuts the slot list to the
// messages of this frame.
class OscBundleWriter {
public:
    OscBundleWriter(OscPacketBuffers& packets, OscChangeSlots& slots, OscFrameKind kind);

    OscBundleWriter(const OscBundleWriter&) = delete;
    OscBundleWriter& operator=(const OscBundleWriter&) = delete;

    // Binds the slots to the owner of this frame's address texts (see
    // `OscChangeSlots::bind`). Call before the first push of a frame.
    template <class T>
    void bind_texts(const std::shared_ptr<T>& texts_owner) {
        if (static_cast<const void*>(texts_owner.get()) != m_slots.m_owner.get()) rebind_texts(texts_owner);
    }

    // `address` must stay alive and unmoved while its owner is bound (or, for
    // a constant text, for the program's life).
    // Inline, since most messages of most frames stop at the comparison.
    void push_message(std::string_view address, std::span<const OscOutArg> args) {
        const OscChangeSlot now{address.data(), address.size(), osc_args_hash(args)};
        auto& slots = m_slots.m_slots;
        if (m_cursor < slots.size()) {
            OscChangeSlot& slot = slots[m_cursor++];
            const bool unchanged = slot.address == now.address && slot.address_length == now.address_length &&
                                   slot.hash == now.hash;
            slot = now;
            if (unchanged && !m_forced) return;
        } else {
            slots.push_back(now);
            ++m_cursor;
        }
        encode_bundle_message(m_packets, address, args);
    }
    void push_message(std::string_view address, std::initializer_list<OscOutArg> args) {
        push_message(address, std::span<const OscOutArg>(args.begin(), args.size()));
    }

    // Cuts the slot list to this frame's messages; returns the packets to send.
    std::span<const std::vector<uint8_t>> finish();

    size_t cursor() const { return m_cursor; }
    bool forced() const { return m_forced; }

private:
    void rebind_texts(std::shared_ptr<const void> texts_owner);

    OscPacketBuffers& m_packets;
    OscChangeSlots& m_slots;
    size_t m_cursor = 0;
    bool m_forced;
};

}  // namespace mv_formats
