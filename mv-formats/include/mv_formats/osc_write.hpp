#pragma once

// Writes one frame's OSC messages into "#bundle" packets of at most 1200 bytes
// (time tag 1), dropping every message whose value equals the one it had in
// the previous frame unless the frame is forced.
//
// Two ways in. A planned frame (`OscFramePlan`) is the hot path: the messages
// of a layout are laid out once, each as its whole bundle element, and a frame
// hands over only their values as a flat array of 32-bit words; a message is
// copied in, with its value, only when its words changed. A pushed message
// (`push_message`) is for anything else: change detection then keeps one
// 64-bit hash per message position and compares addresses by the identity of
// their stored text, never by characters.
//
// Owners: pushed addresses belong to whoever built them (an avatar layout);
// `OscChangeSlots` keeps that owner alive while its slots point into it, and
// forgets every slot the moment another owner is bound, so no slot can ever
// refer to freed or reused memory. A plan copies its texts but keeps its owner
// alive too, so that a new owner can never be taken for the old one.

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

// One packet's bytes, in storage that keeps its capacity from frame to frame:
// filling it within the capacity never reallocates nor zeroes anything.
// Reads like a byte container; copies out as one.
class OscPacketBuffer {
public:
    using value_type = uint8_t;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const uint8_t&;
    using const_reference = const uint8_t&;
    using pointer = const uint8_t*;
    using const_pointer = const uint8_t*;
    using iterator = const uint8_t*;
    using const_iterator = const uint8_t*;

    OscPacketBuffer() = default;
    explicit OscPacketBuffer(size_t capacity);

    const uint8_t* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    const uint8_t* begin() const { return m_data.get(); }
    const uint8_t* end() const { return m_data.get() + m_size; }
    const uint8_t& operator[](size_t i) const { return m_data[i]; }
    operator std::vector<uint8_t>() const { return {begin(), end()}; }

    void clear() { m_size = 0; }
    // Adds n bytes at the end and returns where they start; their content is
    // unspecified until written. Grows, by copying, only past the capacity.
    uint8_t* extend(size_t n) {
        if (n > m_capacity - m_size) grow(m_size + n);
        uint8_t* at = m_data.get() + m_size;
        m_size += n;
        return at;
    }

private:
    void grow(size_t needed);

    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// The packet buffers that persist from frame to frame. Buffers are never freed
// while this lives; `in_use` counts those holding a packet of this frame.
struct OscPacketBuffers {
    std::vector<OscPacketBuffer> buffers;
    size_t in_use = 0;

    std::span<const OscPacketBuffer> packets() const { return {buffers.data(), in_use}; }
};

// The value words of a planned frame: a float takes its bit pattern, a bool 0
// or 1, a blob its bytes in order in ceil(size / 4) words with the tail zero.
inline uint32_t osc_float_word(float value) { return std::bit_cast<uint32_t>(value); }
inline uint32_t osc_bool_word(bool value) { return value ? 1u : 0u; }
inline constexpr size_t osc_blob_words(size_t size) { return (size + 3) / 4; }

// The messages of a frame whose order and shape stay the same from frame to
// frame, each kept as its whole bundle element (length, padded address and
// type tags, room for the value) from the moment it is added. Each message
// takes the next value words, in the order added.
class OscFramePlan {
public:
    // A message of `count` floats (",f…").
    void add_floats(std::string_view address, size_t count);
    // A message of one bool (",T" or ",F": the value is its type tag).
    void add_bool(std::string_view address);
    // A message of one blob of exactly `size` bytes.
    void add_blob(std::string_view address, size_t size);

    void clear();
    size_t size() const { return m_slots.size(); }
    size_t words() const { return m_words; }

private:
    friend class OscBundleWriter;
    enum class ValueKind : uint8_t { Floats, Bool, Blob };
    struct Slot {
        uint32_t element;     // where its element starts in `m_elements`
        uint32_t size;        // of the element, its length field included
        uint32_t word;        // its first value word
        uint32_t words;       // how many value words it takes
        uint32_t value_at;    // where in the element the value goes; a bool's type tag
        uint32_t value_size;  // a blob's bytes
        ValueKind kind;
    };

    uint8_t* add(std::string_view address, std::string_view tags, size_t value_bytes, ValueKind kind,
                 size_t words, size_t value_size);

    std::vector<uint8_t> m_elements;
    std::vector<Slot> m_slots;
    size_t m_words = 0;
};

// The change slots that persist from frame to frame, with the owners of the
// address texts they point at (pushed messages) or were planned from.
class OscChangeSlots {
public:
    // Binds the slots to the owner of the texts the next frame pushes; a
    // different owner than before clears every slot, so the next frame writes
    // every message. The owner is kept alive until it is replaced or cleared.
    template <class T>
    void bind(const std::shared_ptr<T>& texts_owner) {
        if (static_cast<const void*>(texts_owner.get()) != m_owner.get()) rebind(texts_owner);
    }
    // Forgets every slot, the plan and the owners: the next frame writes every
    // message.
    void clear();

    // Positions of the last frame: pushed messages and planned ones.
    size_t size() const { return m_slots.size() + m_plan.size(); }
    std::span<const OscChangeSlot> slots() const { return m_slots; }

private:
    friend class OscBundleWriter;
    void rebind(std::shared_ptr<const void> texts_owner);

    std::vector<OscChangeSlot> m_slots;
    std::shared_ptr<const void> m_owner;

    OscFramePlan m_plan;
    std::shared_ptr<const void> m_plan_owner;
    uint64_t m_plan_key = 0;
    std::vector<uint32_t> m_values;    // this frame's
    std::vector<uint32_t> m_previous;  // as last written
    bool m_previous_valid = false;     // false: the next planned frame writes every message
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

    // A planned frame: binds the plan to its owner and to a key for whatever
    // else decides which messages a frame has. True when the plan made for
    // them is still bound: fill in `plan_values` and call `write_plan`. False
    // when either changed: the plan is then empty, the caller adds this
    // frame's messages to `plan()` first, and every message is written.
    template <class T>
    bool bind_plan(const std::shared_ptr<T>& owner, uint64_t key) {
        if (static_cast<const void*>(owner.get()) == m_slots.m_plan_owner.get() && key == m_slots.m_plan_key)
            return true;
        rebind_plan(owner, key);
        return false;
    }
    OscFramePlan& plan() { return m_slots.m_plan; }
    // This frame's value words, one run per message in the plan's order.
    // Every word must be filled in each frame.
    std::span<uint32_t> plan_values();
    // Writes every planned message whose words differ from those last written
    // (every one in a forced frame, after a new plan, or after a frame that
    // wrote no plan).
    void write_plan();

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
    std::span<const OscPacketBuffer> finish();

    size_t cursor() const { return m_cursor; }
    bool forced() const { return m_forced; }

private:
    void rebind_texts(std::shared_ptr<const void> texts_owner);
    void rebind_plan(std::shared_ptr<const void> owner, uint64_t key);

    OscPacketBuffers& m_packets;
    OscChangeSlots& m_slots;
    size_t m_cursor = 0;
    bool m_forced;
    bool m_plan_written = false;
};

}  // namespace mv_formats
