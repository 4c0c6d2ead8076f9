/*
 * Builds OSC bundles in reusable packet buffers, starting a new packet when an element would
 * exceed the size limit. Messages are either encoded one by one or laid out ahead in a plan, whose
 * elements are copied and patched with the current values. OscBundleWriter drives a frame: its
 * constructor resets the packets, plan_values gives the words to fill, write_plan emits the slots
 * that changed, and finish returns the packets. OscChangeSlots outlives the writer and holds what
 * the next frame is compared with.
 */
#include "mv_formats/osc_write.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <string>
#include <utility>

namespace mv_formats {

namespace {

// The address of no caller's text: slots that must never match point here.
const char kNoAddress = 0;

// Copied whole to the front of each packet: the bundle tag with its NUL, then an eight-byte time
// tag. Elements are appended after it.
constexpr uint8_t kBundleHeader[kOscBundleHeaderSize] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0,
                                                         0,   0,   0,   0,   0,   0,   0,   1};

constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

inline void put_be32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// Zeroes the last word of a padded field of n bytes, so that whatever is
// copied over its start leaves the padding zero.
inline void zero_tail(uint8_t* field, size_t padded) {
    if (padded >= 4) std::memset(field + padded - 4, 0, 4);
}

// Buffers past in_use are left from earlier frames and keep their memory, so one is allocated only
// when none is spare. Adding one can move the others, so references to earlier buffers must not be
// held across this call.
OscPacketBuffer& start_packet(OscPacketBuffers& packets) {
    if (packets.in_use == packets.buffers.size()) packets.buffers.emplace_back(kOscBufferCapacity);
    auto& buf = packets.buffers[packets.in_use++];
    buf.clear();
    std::memcpy(buf.extend(kOscBundleHeaderSize), kBundleHeader, kOscBundleHeaderSize);
    return buf;
}

// The packet an element of `size` bytes (its length field included) goes into.
inline OscPacketBuffer& packet_for(OscPacketBuffers& packets, size_t size) {
    if (packets.in_use == 0) return start_packet(packets);
    OscPacketBuffer& packet = packets.buffers[packets.in_use - 1];
    // A packet with only its header accepts an element of any size. One larger than kOscMaxPacket
    // thus travels alone instead of leaving an empty bundle behind.
    if (packet.size() > kOscBundleHeaderSize && packet.size() + size > kOscMaxPacket) return start_packet(packets);
    return packet;
}

}  // namespace

// Must agree byte for byte with encode_bundle_message, which reserves this size and then writes
// without bounds checks. For "/gain" with one float it is 8 for the address, 4 for ",f" and its
// padding, and 4 for the value: 16. The 2 added to the argument count stands for the comma and the
// NUL.
size_t osc_message_size(size_t address_length, std::span<const OscOutArg> args) {
    size_t size = pad4(address_length + 1) + pad4(args.size() + 2);
    for (const auto& a : args) {
        switch (a.kind()) {
        case OscOutArg::Kind::Float: size += 4; break;
        case OscOutArg::Kind::Bool: break;
        case OscOutArg::Kind::Blob: size += 4 + pad4(a.as_blob().size()); break;
        }
    }
    return size;
}

OscPacketBuffer::OscPacketBuffer(size_t capacity)
    : m_data(std::make_unique_for_overwrite<uint8_t[]>(capacity)), m_capacity(capacity) {}

// Doubling keeps repeated appends cheap, and needed wins when one append asks for more than that.
// Pointers into the old storage are invalid afterwards.
void OscPacketBuffer::grow(size_t needed) {
    const size_t capacity = std::max(needed, m_capacity * 2);
    auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (m_size) std::memcpy(data.get(), m_data.get(), m_size);
    m_data = std::move(data);
    m_capacity = capacity;
}

// Writes the length, address, type tags and values in one pass over a reserved range. A bool has
// no value bytes; its tag says it all.
void encode_bundle_message(OscPacketBuffers& packets, std::string_view address,
                           std::span<const OscOutArg> args) {
    const size_t size = osc_message_size(address.size(), args);
    // An element larger than 4 GiB cannot be framed by OSC at all; such a
    // message cannot arise from a layout, so its size is simply truncated.
    uint8_t* out = packet_for(packets, 4 + size).extend(4 + size);
    put_be32(out, static_cast<uint32_t>(size));
    out += 4;
    const size_t address_field = pad4(address.size() + 1);
    // For "/gain" in an 8-byte field this clears bytes 4 to 7, and the copy then overwrites byte
    // 4, leaving the NUL and two padding bytes zero. Padding never spans more than the last word,
    // so clearing that word is enough.
    zero_tail(out, address_field);
    if (!address.empty()) std::memcpy(out, address.data(), address.size());
    out += address_field;
    const size_t tags_field = pad4(args.size() + 2);
    zero_tail(out, tags_field);
    out[0] = ',';
    for (size_t i = 0; i < args.size(); ++i) {
        switch (args[i].kind()) {
        case OscOutArg::Kind::Float: out[1 + i] = 'f'; break;
        case OscOutArg::Kind::Bool: out[1 + i] = args[i].as_bool() ? 'T' : 'F'; break;
        case OscOutArg::Kind::Blob: out[1 + i] = 'b'; break;
        }
    }
    out += tags_field;
    for (const auto& a : args) {
        switch (a.kind()) {
        case OscOutArg::Kind::Float:
            put_be32(out, std::bit_cast<uint32_t>(a.as_float()));
            out += 4;
            break;
        case OscOutArg::Kind::Bool: break;
        case OscOutArg::Kind::Blob: {
            auto blob = a.as_blob();
            put_be32(out, static_cast<uint32_t>(blob.size()));
            const size_t field = pad4(blob.size());
            zero_tail(out + 4, field);
            if (!blob.empty()) std::memcpy(out + 4, blob.data(), blob.size());
            out += 4 + field;
            break;
        }
        }
    }
}

// Appends one finished element with zero values and records a slot for it. Slots hold offsets, not
// pointers, because m_elements moves as it grows; for the same reason the returned pointer is good
// only until the next add.
uint8_t* OscFramePlan::add(std::string_view address, std::string_view tags, size_t value_bytes, ValueKind kind,
                           size_t words, size_t value_size) {
    const size_t address_field = pad4(address.size() + 1);
    const size_t tags_field = pad4(tags.size() + 1);
    const size_t size = 4 + address_field + tags_field + value_bytes;
    const size_t at = m_elements.size();
    m_elements.resize(at + size);  // zeroed: every padding byte
    uint8_t* out = m_elements.data() + at;
    put_be32(out, static_cast<uint32_t>(size - 4));
    if (!address.empty()) std::memcpy(out + 4, address.data(), address.size());
    std::memcpy(out + 4 + address_field, tags.data(), tags.size());
    const size_t value_at = 4 + address_field + tags_field;
    m_slots.push_back(Slot{static_cast<uint32_t>(at), static_cast<uint32_t>(size), static_cast<uint32_t>(m_words),
                           static_cast<uint32_t>(words), static_cast<uint32_t>(value_at),
                           static_cast<uint32_t>(value_size), kind});
    m_words += words;
    return out;
}

// Three floats give the tags ",fff", which take 8 bytes with the NUL and padding, followed by 12
// bytes of values.
void OscFramePlan::add_floats(std::string_view address, size_t count) {
    std::string tags(count + 1, 'f');
    tags[0] = ',';
    add(address, tags, 4 * count, ValueKind::Floats, count, 4 * count);
}

void OscFramePlan::add_bool(std::string_view address) {
    add(address, ",F", 0, ValueKind::Bool, 1, 0);
    // The value is the type tag itself.
    m_slots.back().value_at -= 4 - 1;
}

void OscFramePlan::add_blob(std::string_view address, size_t size) {
    uint8_t* out = add(address, ",b", 4 + pad4(size), ValueKind::Blob, osc_blob_words(size), size);
    Slot& slot = m_slots.back();
    // The blob's length is fixed by the plan, so it is written once here and value_at moves past
    // it to the data.
    put_be32(out + slot.value_at, static_cast<uint32_t>(size));
    slot.value_at += 4;
}

void OscFramePlan::clear() {
    m_elements.clear();
    m_slots.clear();
    m_words = 0;
}

void OscChangeSlots::rebind(std::shared_ptr<const void> texts_owner) {
    // Slots first, then the old owner: nothing may point into freed texts.
    m_slots.clear();
    m_owner = std::move(texts_owner);
}

void OscChangeSlots::clear() {
    m_slots.clear();
    m_owner.reset();
    m_plan.clear();
    m_plan_owner.reset();
    m_plan_key = 0;
    m_previous_valid = false;
}

OscBundleWriter::OscBundleWriter(OscPacketBuffers& packets, OscChangeSlots& slots, OscFrameKind kind)
    : m_packets(packets), m_slots(slots), m_forced(kind == OscFrameKind::Forced) {
    // The buffers are kept for reuse, so packets returned by an earlier finish on the same set are
    // overwritten from here on.
    m_packets.in_use = 0;
}

void OscBundleWriter::rebind_texts(std::shared_ptr<const void> texts_owner) {
    m_slots.rebind(std::move(texts_owner));
    // Mid-frame, the positions already pushed keep their place but can never
    // count as unchanged in the next frame.
    m_slots.m_slots.assign(m_cursor, OscChangeSlot{&kNoAddress, 0, 0});
}

void OscBundleWriter::rebind_plan(std::shared_ptr<const void> owner, uint64_t key) {
    m_slots.m_plan.clear();
    m_slots.m_plan_owner = std::move(owner);
    m_slots.m_plan_key = key;
    // The new plan may have as many words as the old one, in which case the size check in
    // plan_values would not notice the change. Clearing the flag keeps values of one plan from
    // being compared with those of another.
    m_slots.m_previous_valid = false;
}

std::span<uint32_t> OscBundleWriter::plan_values() {
    const size_t words = m_slots.m_plan.words();
    // Sized once per plan: a frame over a bound plan allocates nothing.
    if (m_slots.m_values.size() != words) {
        m_slots.m_values.assign(words, 0);
        m_slots.m_previous.assign(words, 0);
        m_slots.m_previous_valid = false;
    }
    return m_slots.m_values;
}

// Call it after filling the span from plan_values. A forced frame, or one without valid previous
// values, sends every slot.
void OscBundleWriter::write_plan() {
    const OscFramePlan& plan = m_slots.m_plan;
    const size_t words = plan.words();
    if (m_slots.m_values.size() != words) return;  // no values were filled in
    m_plan_written = true;
    const uint32_t* now = m_slots.m_values.data();
    uint32_t* before = m_slots.m_previous.data();
    const bool all = m_forced || !m_slots.m_previous_valid;
    // The common frame: nothing moved.
    // (A plan without values has no buffers: memcmp and memcpy take no null pointer.)
    if (!all && (words == 0 || std::memcmp(now, before, words * sizeof(uint32_t)) == 0)) return;

    const uint8_t* elements = plan.m_elements.data();
    for (const OscFramePlan::Slot& slot : plan.m_slots) {
        const uint32_t* value = now + slot.word;
        // Values are compared as raw words: going from 0.0 to -0.0 counts as a change, while a NaN
        // with the same bits does not. For a blob this includes any unused bytes of its last word.
        if (!all) {
            const bool same = slot.words == 1 ? *value == before[slot.word]
                                              : std::memcmp(value, before + slot.word, slot.words * 4) == 0;
            if (same) continue;
        }
        uint8_t* out = packet_for(m_packets, slot.size).extend(slot.size);
        std::memcpy(out, elements + slot.element, slot.size);
        switch (slot.kind) {
        case OscFramePlan::ValueKind::Floats:
            // Float words hold host-order bit patterns and are turned big-endian here; blob bytes
            // are already in wire order and are copied as they are.
            for (uint32_t i = 0; i < slot.words; ++i) put_be32(out + slot.value_at + 4 * i, value[i]);
            break;
        case OscFramePlan::ValueKind::Bool: out[slot.value_at] = *value ? 'T' : 'F'; break;
        case OscFramePlan::ValueKind::Blob: std::memcpy(out + slot.value_at, value, slot.value_size); break;
        }
    }
    // Copied after the loop, since each slot is still compared with the old values while it runs.
    if (words) std::memcpy(before, now, words * sizeof(uint32_t));
    m_slots.m_previous_valid = true;
}

std::span<const OscPacketBuffer> OscBundleWriter::finish() {
    // A frame that wrote no plan leaves the last values unknown to the next.
    if (!m_plan_written) m_slots.m_previous_valid = false;
    // Drops slots beyond the positions this frame reached, so a shorter frame leaves no stale
    // entries for the next one.
    m_slots.m_slots.resize(m_cursor);
    return m_packets.packets();
}

}  // namespace mv_formats
