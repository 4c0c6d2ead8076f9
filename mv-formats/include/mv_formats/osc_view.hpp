#pragma once

// Reads one received OSC 1.0 datagram in place: the address, type tags,
// strings and blobs are views into the datagram, values are read from it when
// asked for, and a bundle's elements are checked one at a time as they are
// iterated. Nothing is allocated, not even for a fault; the datagram must
// outlive every view of it. A pure function: no state, no logging, safe from
// any thread.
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
    std::string_view as_string() const { return {reinterpret_cast<const char*>(m_data), m_size}; }
    std::span<const uint8_t> as_blob() const { return {m_data + 4, m_size}; }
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
    size_t m_size = 0;  // of a string or blob
};

// Walks the arguments of a message that has been checked whole.
class OscArgIterator {
public:
    using value_type = OscArgView;
    using difference_type = std::ptrdiff_t;

    OscArgIterator() = default;
    OscArgIterator(const uint8_t* base, const char* tag, const char* tags_end, const uint8_t* data)
        : m_base(base), m_tag(tag), m_tags_end(tags_end) {
        m_arg.m_data = data;
        if (m_tag != m_tags_end) load();
    }

    const OscArgView& operator*() const { return m_arg; }
    const OscArgView* operator->() const { return &m_arg; }
    OscArgIterator& operator++() {
        m_arg.m_data += m_step;
        if (++m_tag != m_tags_end) load();
        return *this;
    }
    OscArgIterator operator++(int) {
        OscArgIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const OscArgIterator& other) const { return m_tag == other.m_tag; }

private:
    // The message was checked whole, so every length read here is known to
    // lie inside the datagram.
    void load() {
        const char tag = *m_tag;
        m_arg.m_tag = tag;
        switch (tag) {
        case 'i': case 'f': case 'c': case 'r': case 'm': m_step = 4; return;
        case 't': case 'h': case 'd': m_step = 8; return;
        case 's': {
            const size_t at = static_cast<size_t>(m_arg.m_data - m_base);
            m_arg.m_size = std::char_traits<char>::length(reinterpret_cast<const char*>(m_arg.m_data));
            m_step = ((at + m_arg.m_size + 1 + 3) & ~size_t{3}) - at;
            return;
        }
        case 'b': {
            const size_t at = static_cast<size_t>(m_arg.m_data - m_base);
            m_arg.m_size = OscArgView::be32(m_arg.m_data);
            m_step = ((at + 4 + m_arg.m_size + 3) & ~size_t{3}) - at;
            return;
        }
        default: m_step = 0; return;
        }
    }

    const uint8_t* m_base = nullptr;
    const char* m_tag = nullptr;
    const char* m_tags_end = nullptr;
    size_t m_step = 0;  // bytes the current argument takes
    OscArgView m_arg;
};

class OscMessageView {
public:
    OscMessageView() = default;

    std::string_view address() const { return m_address; }
    // The type-tag string as sent, normally starting with ','; the argument
    // tags follow its first character.
    std::string_view type_tags() const { return m_tags; }
    std::string_view arg_tags() const { return m_tags.empty() ? m_tags : m_tags.substr(1); }
    OscArgIterator begin() const {
        const std::string_view tags = arg_tags();
        return OscArgIterator(m_base, tags.data(), tags.data() + tags.size(), m_args);
    }
    OscArgIterator end() const {
        const char* end = m_tags.data() + m_tags.size();
        return OscArgIterator(m_base, end, end, nullptr);
    }
    // Where the bytes after the message start, from the datagram's first byte.
    size_t end_offset() const { return m_end; }

private:
    friend struct OscViewReader;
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
    OscElementIterator begin() const;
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
    bool m_is_bundle = false;
    OscMessageView m_message;
    OscBundleView m_bundle;
};

// Walks a bundle's elements; the walk ends at the end of the bundle or at the
// first element that is cut short, nested too deeply or not sound.
class OscElementIterator {
public:
    using value_type = OscPacketView;
    using difference_type = std::ptrdiff_t;

    // The end sentinel.
    OscElementIterator() = default;
    OscElementIterator(const uint8_t* base, size_t pos, size_t end, size_t depth)
        : m_base(base), m_pos(pos), m_end(end), m_depth(depth) {
        load();
    }

    const OscPacketView& operator*() const { return m_current; }
    const OscPacketView* operator->() const { return &m_current; }
    OscElementIterator& operator++() {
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
    void load();

    const uint8_t* m_base = nullptr;
    size_t m_pos = 0;
    size_t m_end = 0;
    size_t m_depth = 0;
    size_t m_next = 0;  // where the element after the current one starts
    bool m_done = true;
    OscPacketView m_current;
};

inline OscElementIterator OscBundleView::begin() const { return OscElementIterator(m_base, m_first, m_end, m_depth); }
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
