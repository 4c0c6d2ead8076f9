#pragma once

// Reads one received OSC 1.0 datagram in place: the address, type tags,
// strings and blobs are views into the datagram, values are read from it when
// asked for, and a bundle's elements are checked one at a time as they are
// iterated. Nothing is allocated, not even for a fault; the datagram must
// outlive every view of it. A pure function: no state, no logging, safe from
// any thread. Iterators hand out their views by value: a walk whose parts
// never escape stays in registers, which is most of its speed.
//
// Bounds beyond the OSC 1.0 text: bundles nest at most `kOscMaxBundleDepth`
// levels and arrays at most `kOscMaxArrayDepth`; a type-tag string that
// leaves an array open is refused; every declared length is checked against
// the bytes left before anything is read. Within a bundle, the first element
// that is cut short, nested too deeply or malformed ends the bundle: it and
// everything after it are left unread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv_formats {

inline constexpr size_t kOscMaxBundleDepth = 16;
inline constexpr size_t kOscMaxArrayDepth = 16;

struct OscTimeTag {
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    bool operator==(const OscTimeTag&) const = default;
};

struct OscChar {
    char32_t value = 0;
    bool operator==(const OscChar&) const = default;
};

struct OscColor {
    uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const OscColor&) const = default;
};

struct OscMidi {
    uint8_t port = 0, status = 0, data1 = 0, data2 = 0;
    bool operator==(const OscMidi&) const = default;
};

struct OscDecodeError {
    enum class Kind : uint8_t {
        InvalidUtf8,
        MissingTerminator,
        OutOfData,
        InvalidPacket,
        InvalidMessage,
        InvalidArgument,
    };

    Kind kind;
    std::string text;              // InvalidPacket, InvalidMessage, InvalidArgument
    std::vector<uint8_t> bytes;    // InvalidUtf8: the string's bytes
    size_t valid_up_to = 0;        // InvalidUtf8: where the first invalid sequence starts

    bool operator==(const OscDecodeError&) const = default;
};

// A readable one-line description of a decode failure.
std::string to_string(const OscDecodeError& error);

// A decode failure as found, before any text is made for it.
struct OscViewFault {
    enum class Reason : uint8_t {
        None,                // the kind says it all
        EmptyPacket,         // "Empty packet."
        NotAddressOrBundle,  // "Invalid message address or bundle tag"
        ArraysTooDeep,       // "Arrays nested too deeply"
        CloseOutsideArray,   // "Encountered ] outside array"
        UnclosedArray,       // "Array without closing ]"
        NotAChar,            // "Argument is not a char!"
        UnknownTypeTag,      // "Type tag \"<tag>\" is not implemented!"
    };

    OscDecodeError::Kind kind = OscDecodeError::Kind::InvalidPacket;
    Reason reason = Reason::None;
    char tag = 0;                     // UnknownTypeTag
    std::span<const uint8_t> bytes;   // InvalidUtf8: the string, in the datagram
    size_t valid_up_to = 0;           // InvalidUtf8

    // The owning form, with its text; allocates.
    OscDecodeError to_error() const;
};

// One argument of a message, or the '[' or ']' around an array's items.
// Read it with the accessor of its tag: 'i' `as_int32`, 'f' `as_float`,
// 's' `as_string`, 'b' `as_blob`, 't' `as_time_tag`, 'h' `as_int64`,
// 'd' `as_double`, 'c' `as_char`, 'r' `as_color`, 'm' `as_midi`, 'T'/'F'
// `as_bool`; 'N', 'I', '[' and ']' carry nothing.
class OscArgView {
public:
    char tag() const { return m_tag; }

    int32_t as_int32() const { return static_cast<int32_t>(be32(m_data)); }
    float as_float() const { return std::bit_cast<float>(be32(m_data)); }
    // Lengths are read when asked for, not when the argument is reached: a
    // walk over floats then makes no test of the tag per argument. The
    // message was checked whole, so the NUL and the blob's bytes lie inside
    // the datagram.
    std::string_view as_string() const { return {reinterpret_cast<const char*>(m_data)}; }
    std::span<const uint8_t> as_blob() const { return {m_data + 4, be32(m_data)}; }
    OscTimeTag as_time_tag() const { return {be32(m_data), be32(m_data + 4)}; }
    int64_t as_int64() const { return static_cast<int64_t>(be64(m_data)); }
    double as_double() const { return std::bit_cast<double>(be64(m_data)); }
    OscChar as_char() const { return {static_cast<char32_t>(be32(m_data))}; }
    OscColor as_color() const { return {m_data[0], m_data[1], m_data[2], m_data[3]}; }
    OscMidi as_midi() const { return {m_data[0], m_data[1], m_data[2], m_data[3]}; }
    bool as_bool() const { return m_tag == 'T'; }

    static uint32_t be32(const uint8_t* p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    }
    static uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

private:
    friend class OscArgIterator;
    char m_tag = 0;
    const uint8_t* m_data = nullptr;
};

// Walks the arguments of a message that has been checked whole.
class OscArgIterator {
public:
    using value_type = OscArgView;
    using reference = OscArgView;
    using difference_type = std::ptrdiff_t;

    struct Arrow {
        OscArgView arg;
        const OscArgView* operator->() const { return &arg; }
    };

    OscArgIterator() = default;
    OscArgIterator(const uint8_t* base, const char* tag, const uint8_t* data) : m_base(base), m_tag(tag), m_data(data) {}

    OscArgView operator*() const {
        OscArgView arg;
        arg.m_tag = *m_tag;
        arg.m_data = m_data;
        return arg;
    }
    Arrow operator->() const { return {**this}; }
    OscArgIterator& operator++() {
        m_data += step();
        ++m_tag;
        return *this;
    }
    OscArgIterator operator++(int) {
        OscArgIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const OscArgIterator& other) const { return m_tag == other.m_tag; }

private:
    // Bytes the current argument takes. The message was checked whole, so
    // every length read here is known to lie inside the datagram.
    size_t step() const {
        const char tag = *m_tag;
        if (tag == 'f') return 4;  // by far the most common
        switch (tag) {
        case 'i': case 'c': case 'r': case 'm': return 4;
        case 't': case 'h': case 'd': return 8;
        case 's': {
            const size_t at = static_cast<size_t>(m_data - m_base);
            const size_t length = std::char_traits<char>::length(reinterpret_cast<const char*>(m_data));
            return ((at + length + 1 + 3) & ~size_t{3}) - at;
        }
        case 'b': {
            const size_t at = static_cast<size_t>(m_data - m_base);
            return ((at + 4 + OscArgView::be32(m_data) + 3) & ~size_t{3}) - at;
        }
        default: return 0;
        }
    }

    const uint8_t* m_base = nullptr;
    const char* m_tag = nullptr;
    const uint8_t* m_data = nullptr;
};

class OscMessageView {
public:
    OscMessageView() = default;

    std::string_view address() const { return m_address; }
    // The type-tag string as sent, normally starting with ','; the argument
    // tags follow its first character.
    std::string_view type_tags() const { return m_tags; }
    std::string_view arg_tags() const { return m_tags.empty() ? m_tags : m_tags.substr(1); }
    OscArgIterator begin() const { return OscArgIterator(m_base, arg_tags().data(), m_args); }
    OscArgIterator end() const { return OscArgIterator(m_base, m_tags.data() + m_tags.size(), nullptr); }
    // Where the bytes after the message start, from the datagram's first byte.
    size_t end_offset() const { return m_end; }

private:
    friend struct OscViewReader;
    friend class OscElementIterator;
    const uint8_t* m_base = nullptr;
    std::string_view m_address;
    std::string_view m_tags;
    const uint8_t* m_args = nullptr;
    size_t m_end = 0;
};

class OscElementIterator;

class OscBundleView {
public:
    OscBundleView() = default;

    OscTimeTag time_tag() const { return m_time_tag; }
    // Each element is checked when the walk reaches it.
    [[gnu::always_inline]] OscElementIterator begin() const;
    OscElementIterator end() const;

private:
    friend struct OscViewReader;
    const uint8_t* m_base = nullptr;
    OscTimeTag m_time_tag;
    size_t m_first = 0;  // where the first element starts
    size_t m_end = 0;
    size_t m_depth = 0;
};

class OscPacketView {
public:
    OscPacketView() = default;

    bool is_message() const { return !m_is_bundle; }
    bool is_bundle() const { return m_is_bundle; }
    const OscMessageView& message() const { return m_message; }
    const OscBundleView& bundle() const { return m_bundle; }

private:
    friend struct OscViewReader;
    friend class OscElementIterator;
    bool m_is_bundle = false;
    OscMessageView m_message;
    OscBundleView m_bundle;
};

namespace detail {

constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Whether n bytes are all ASCII, as addresses and type tags nearly always
// are: 8-byte words, the last one overlapping, decide it.
[[gnu::always_inline]] inline bool all_ascii(const uint8_t* p, size_t n) {
    uint64_t high = 0;
    uint64_t word;
    if (n >= 8) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            uint64_t second;
            std::memcpy(&word, p + i, 8);
            std::memcpy(&second, p + i + 8, 8);
            high |= word | second;
        }
        if (i + 8 <= n) {
            std::memcpy(&word, p + i, 8);
            high |= word;
        }
        std::memcpy(&word, p + n - 8, 8);
        high |= word;
    } else {
        for (size_t i = 0; i < n; ++i) high |= p[i];
    }
    return (high & 0x8080808080808080ull) == 0;
}

inline constexpr size_t kNotAscii = ~size_t{0};

// The length of the ASCII string at p, found in the same pass that checks
// its bytes: 16 bytes at a time where SSE2 is at hand, else 8-byte words
// (a zero-byte test and a 0x80 mask), then single bytes. `kNotAscii` when a
// byte with its high bit set comes before the NUL or no NUL lies in the
// first `limit` bytes. Reads at most `readable` (at least `limit`) bytes:
// past the NUL, bytes are read but never judged.
[[gnu::always_inline]] inline size_t ascii_length(const uint8_t* p, size_t limit, size_t readable) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i < limit && readable - i >= 16; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const auto zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
        if (zero == 0) {
            if (high != 0) return kNotAscii;
            continue;
        }
        const unsigned at = static_cast<unsigned>(std::countr_zero(zero));
        if ((high & ((1u << at) - 1)) != 0 || i + at >= limit) return kNotAscii;
        return i + at;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; i < limit && readable - i >= 8; i += 8) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            // Only a zero byte borrows, so the lowest bit set marks the first NUL.
            const uint64_t zero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
            if (zero == 0) {
                if ((word & 0x8080808080808080ull) != 0) return kNotAscii;
                continue;
            }
            const int bits = std::countr_zero(zero);  // 8 * at + 7
            const uint64_t before = bits == 7 ? 0 : (~uint64_t{0} >> (64 - (bits - 7)));
            const size_t at = static_cast<size_t>(bits) / 8;
            if ((word & before & 0x8080808080808080ull) != 0 || i + at >= limit) return kNotAscii;
            return i + at;
        }
    }
    for (; i < limit; ++i) {
        if (p[i] == 0) return i;
        if (p[i] & 0x80) return kNotAscii;
    }
    return kNotAscii;
}

// Bytes each fixed-size argument takes, by type tag; 0xFF for any other tag.
struct OscFixedSizes {
    uint8_t of[256];
    constexpr OscFixedSizes() : of{} {
        for (auto& size : of) size = 0xFF;
        for (const unsigned char tag : {'i', 'f', 'r', 'm'}) of[tag] = 4;
        for (const unsigned char tag : {'h', 'd', 't'}) of[tag] = 8;
        for (const unsigned char tag : {'T', 'F', 'N', 'I'}) of[tag] = 0;
    }
};
inline constexpr OscFixedSizes kOscFixedSizes;

// Checks one bundle element in [pos, end) of the datagram, every rule applied.
bool view_element(const uint8_t* base, size_t pos, size_t end, size_t depth, OscPacketView& out);

}  // namespace detail

// Walks a bundle's elements; the walk ends at the end of the bundle or at the
// first element that is cut short, nested too deeply or not sound.
class OscElementIterator {
public:
    using value_type = OscPacketView;
    using reference = OscPacketView;
    using difference_type = std::ptrdiff_t;

    // The end sentinel.
    OscElementIterator() = default;
    [[gnu::always_inline]] OscElementIterator(const uint8_t* base, size_t pos, size_t end, size_t depth)
        : m_base(base), m_pos(pos), m_end(end), m_depth(depth) {
        load();
    }

    struct Arrow {
        OscPacketView packet;
        const OscPacketView* operator->() const { return &packet; }
    };

    OscPacketView operator*() const { return m_current; }
    Arrow operator->() const { return {m_current}; }
    [[gnu::always_inline]] OscElementIterator& operator++() {
        m_pos = m_next;
        load();
        return *this;
    }
    // Equal when both are done or both are not: meant for comparing with end().
    bool operator==(const OscElementIterator& other) const { return m_done == other.m_done; }

    bool done() const { return m_done; }
    // Where the walk stands, from the datagram's first byte; once done, where
    // the bytes the bundle did not use start.
    size_t offset() const { return m_pos; }

private:
    // The common element, a message with an ASCII address and up to six
    // fixed-size arguments, is checked inline; anything else, sound or not,
    // takes the full check, which alone decides what is refused.
    [[gnu::always_inline]] bool fast_message(size_t pos, size_t end);
    [[gnu::always_inline]] void load() {
        m_done = true;
        if (m_end - m_pos < 4) return;
        const uint32_t size = OscArgView::be32(m_base + m_pos);
        if (m_end - m_pos - 4 < size) return;
        if (m_depth + 1 > kOscMaxBundleDepth) return;
        if (!fast_message(m_pos + 4, m_pos + 4 + size)) {
            OscPacketView other;
            if (!detail::view_element(m_base, m_pos + 4, m_pos + 4 + size, m_depth + 1, other)) return;
            m_current = other;
        }
        m_next = m_pos + 4 + size;
        m_done = false;
    }

    const uint8_t* m_base = nullptr;
    size_t m_pos = 0;
    size_t m_end = 0;
    size_t m_depth = 0;
    size_t m_next = 0;  // where the element after the current one starts
    bool m_done = true;
    OscPacketView m_current;
};

[[gnu::always_inline]] inline bool OscElementIterator::fast_message(size_t pos, size_t end) {
    using detail::pad4;
    const uint8_t* base = m_base;
    if (pos == end || base[pos] != '/') return false;
    const size_t address_length = detail::ascii_length(base + pos, end - pos, m_end - pos);
    if (address_length == detail::kNotAscii) return false;
    const size_t tags_at = pad4(pos + address_length + 1);
    // Type tags of up to 7 characters, found within one 8-byte word; the
    // bytes past this element up to the bundle's end may be read, but the
    // NUL must lie inside the element.
    if (tags_at >= end || m_end - tags_at < 8 || std::endian::native != std::endian::little) return false;
    const uint8_t* tags = base + tags_at;
    uint64_t word;
    std::memcpy(&word, tags, 8);
    const uint64_t zero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
    if (!zero) return false;
    const size_t tags_length = static_cast<size_t>(std::countr_zero(zero)) / 8;
    if (tags_length >= end - tags_at) return false;
    const size_t args_at = pad4(tags_at + tags_length + 1);
    if (args_at > end) return false;
    // The tags after the first are ASCII once the table knows them all (it
    // marks every other byte); the first is checked here.
    if ((tags[0] & 0x80) != 0) return false;
    size_t at = args_at;
    uint8_t other = 0;
    for (size_t i = 1; i < tags_length; ++i) {
        const uint8_t size = detail::kOscFixedSizes.of[tags[i]];
        other |= size;
        at += size;
    }
    if ((other & 0x80) != 0 || at > end) return false;
    m_current.m_is_bundle = false;
    OscMessageView& m = m_current.m_message;
    m.m_base = base;
    m.m_address = std::string_view(reinterpret_cast<const char*>(base + pos), address_length);
    m.m_tags = std::string_view(reinterpret_cast<const char*>(tags), tags_length);
    m.m_args = base + args_at;
    m.m_end = at;
    return true;
}

[[gnu::always_inline]] inline OscElementIterator OscBundleView::begin() const {
    return OscElementIterator(m_base, m_first, m_end, m_depth);
}
inline OscElementIterator OscBundleView::end() const { return {}; }

// The top-level packet of a datagram, or why it cannot be read.
class [[nodiscard]] OscViewResult {
public:
    OscViewResult(OscPacketView packet) : m_packet(packet), m_ok(true) {}
    OscViewResult(OscViewFault fault) : m_fault(fault), m_ok(false) {}

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const OscPacketView& value() const { return m_packet; }
    const OscViewFault& fault() const { return m_fault; }

private:
    OscPacketView m_packet;
    OscViewFault m_fault;
    bool m_ok;
};

// Checks the datagram's first packet: a message whole, a bundle up to its
// time tag (its elements are checked as they are iterated).
OscViewResult view_osc_packet(std::span<const uint8_t> datagram);

}  // namespace mv_formats
