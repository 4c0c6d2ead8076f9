/*
 * Decoding pulls bytes through one Reader: merge_until takes a key, hands the field to
 * merge_field, and the read overloads chosen by the destination's type check the wire type before
 * they consume the value. A failure comes back as false through each caller, while the Reader
 * keeps the cause and collects the field names on the way out. Nested messages share the same
 * cursor and budget, so a limit pointer marks where each one must stop. Encoding works in two
 * steps: the size functions give the byte count, then the write functions fill a buffer of that
 * size. Both must leave out the same default values, because Writer checks no bounds.
 */
#pragma once

// The Protocol Buffers wire format as the Omnicept messages use it: a reader
// that keeps the first failure's cause and the field path it passed through,
// and an exact-size writer.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"
#include "omnicept/messages.hpp"

namespace omnicept::wire {

// These numbers are the low three bits of a field key, which lets key() cast a checked value
// straight to this type. The values 6 and 7 have no entry and are refused there.
enum class WireType : uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type);

// Each nested sub-message and each skipped group takes one level.
inline constexpr int kRecursionBudget = 100;

class Reader {
public:
    // Just two pointers are kept, so the bytes behind the view must outlive the reader.
    explicit Reader(ByteView bytes) : pos(bytes.data()), end(bytes.data() + bytes.size()) {}

    const uint8_t* pos;
    const uint8_t* end;
    // One level is taken on entry to a nested message or skipped group and given back on leaving,
    // so the budget limits depth and not the total number of sub-messages.
    int budget = kRecursionBudget;
    std::string cause;
    std::vector<const char*> path;  // "Msg.field", innermost first

    size_t remaining() const { return static_cast<size_t>(end - pos); }

    // Returning false lets a caller record the cause and leave in a single return statement.
    bool fail(std::string text) {
        cause = std::move(text);
        return false;
    }

    // With path {"Inner.x", "Outer.inner"} and cause "buffer underflow", the text ends in
    // "Inner.x: Outer.inner: buffer underflow".
    std::string error_text() const {
        std::string text = "failed to decode Protobuf message: ";
        for (const char* p : path) {
            text += p;
            text += ": ";
        }
        text += cause;
        return text;
    }

    // At most ten bytes, the tenth holding only the top bit.
    bool varint(uint64_t& out) {
        // Groups of seven bits arrive lowest first. The bytes 0xAC 0x02 give 0x2C, which is 44,
        // plus 2 << 7, which is 256: together 300.
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos == end) return fail("invalid varint");
            const uint8_t b = *pos++;
            // The tenth byte is shifted by 63, so a value above 1 would either lose bits or ask
            // for an eleventh byte.
            if (i == 9 && b > 1) return fail("invalid varint");
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                out = v;
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool fixed32(uint32_t& out) {
        if (remaining() < 4) return fail("buffer underflow");
        // Shifting the bytes together gives the little-endian value on any host, and needs no
        // alignment: 00 00 80 3F becomes 0x3F800000, the bits of 1.0f.
        out = static_cast<uint32_t>(pos[0]) | static_cast<uint32_t>(pos[1]) << 8 |
              static_cast<uint32_t>(pos[2]) << 16 | static_cast<uint32_t>(pos[3]) << 24;
        pos += 4;
        return true;
    }

    // A length prefix that must fit in what is left of the input.
    bool length(size_t& out) {
        uint64_t n = 0;
        if (!varint(n)) return false;
        // The comparison is made in 64 bits, before the cast to size_t, so a huge length can't
        // shrink into an acceptable one where size_t is narrower.
        if (n > remaining()) return fail("buffer underflow");
        out = static_cast<size_t>(n);
        return true;
    }

    // The key 0x0A is 10: its low three bits give type 2, length-delimited, and 10 >> 3 gives tag
    // 1. The 32-bit limit on the key leaves at most 29 bits for the tag.
    bool key(uint32_t& tag, WireType& type) {
        uint64_t k = 0;
        if (!varint(k)) return false;
        if (k > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", k));
        const auto w = static_cast<uint32_t>(k & 7);
        if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
        tag = static_cast<uint32_t>(k >> 3);
        if (tag == 0) return fail("invalid tag value: 0");
        type = static_cast<WireType>(w);
        return true;
    }

    // Steps over a field the message does not define.
    bool skip(uint32_t tag, WireType type) {
        switch (type) {
        case WireType::Varint: {
            uint64_t ignored = 0;
            return varint(ignored);
        }
        case WireType::SixtyFourBit: return advance(8);
        case WireType::ThirtyTwoBit: return advance(4);
        case WireType::LengthDelimited: {
            size_t n = 0;
            if (!length(n)) return false;
            pos += n;
            return true;
        }
        // A group has no length, so its end is found by stepping over its fields until an end key
        // with the same tag turns up. Inner groups recurse and meet their own end keys first.
        case WireType::StartGroup: {
            if (budget == 0) return fail("recursion limit reached");
            --budget;
            for (;;) {
                uint32_t inner_tag = 0;
                WireType inner_type{};
                if (!key(inner_tag, inner_type)) return false;
                if (inner_type == WireType::EndGroup) {
                    if (inner_tag != tag) return fail("unexpected end group tag");
                    break;
                }
                if (!skip(inner_tag, inner_type)) return false;
            }
            // Failure paths leave the level taken, which does no harm because a failure ends the
            // whole decode.
            ++budget;
            return true;
        }
        // The loop above consumes the end key of an open group, so one that arrives here has no
        // matching start.
        case WireType::EndGroup: return fail("unexpected end group tag");
        }
        return fail("unexpected end group tag");
    }

private:
    bool advance(size_t n) {
        // Comparing with what remains avoids forming a pointer past the end of the input.
        if (remaining() < n) return fail("buffer underflow");
        pos += n;
        return true;
    }
};

// Adds the field to the failure's path on the way out.
inline bool at(bool ok, Reader& r, const char* field) {
    // The innermost call returns first, so its name is pushed first.
    if (!ok) r.path.push_back(field);
    return ok;
}

inline bool expect(Reader& r, WireType got, WireType want) {
    if (got == want) return true;
    return r.fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(want)));
}

inline bool read(Reader& r, WireType w, uint64_t& out) {
    return expect(r, w, WireType::Varint) && r.varint(out);
}

inline bool read(Reader& r, WireType w, int64_t& out) {
    uint64_t v = 0;
    if (!read(r, w, v)) return false;
    // Negative numbers arrive as their 64-bit two's complement pattern: ten bytes holding all ones
    // read as -1.
    out = static_cast<int64_t>(v);
    return true;
}

// uint32, int32 and varint32 all keep the low 32 bits.
inline bool read(Reader& r, WireType w, uint32_t& out) {
    uint64_t v = 0;
    if (!read(r, w, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

inline bool read(Reader& r, WireType w, int32_t& out) {
    uint64_t v = 0;
    if (!read(r, w, v)) return false;
    // A sign-extended -20 arrives as 0xFFFFFFFFFFFFFFEC; its low half, 0xFFFFFFEC, is -20 again.
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

inline bool read(Reader& r, WireType w, float& out) {
    uint32_t bits = 0;
    if (!expect(r, w, WireType::ThirtyTwoBit) || !r.fixed32(bits)) return false;
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

inline bool read(Reader& r, WireType w, Bytes& out) {
    size_t n = 0;
    if (!expect(r, w, WireType::LengthDelimited) || !r.length(n)) return false;
    // Assigning replaces earlier content, so the last occurrence of a repeated singular field
    // wins.
    out.assign(r.pos, r.pos + n);
    r.pos += n;
    return true;
}

inline bool read(Reader& r, WireType w, std::string& out) {
    size_t n = 0;
    if (!expect(r, w, WireType::LengthDelimited) || !r.length(n)) return false;
    const std::string_view text(reinterpret_cast<const char*>(r.pos), n);
    // A true result means the text was refused. The check comes before the assignment, so the old
    // string survives a failure.
    if (mv_base::validate_utf8(text)) return r.fail("invalid string value: data is not UTF-8 encoded");
    out.assign(text);
    r.pos += n;
    return true;
}

// A repeated scalar: one value per occurrence, or a packed run; any mix.
template <class T>
bool read_repeated(Reader& r, WireType w, WireType own, std::vector<T>& out) {
    // Elements of a packed run carry no keys, so `own` supplies the wire type that the element
    // read expects.
    if (w == WireType::LengthDelimited) {
        size_t n = 0;
        if (!r.length(n)) return false;
        const uint8_t* limit = r.pos + n;
        while (r.pos < limit) {
            T v{};
            if (!read(r, own, v)) return false;
            out.push_back(v);
        }
        // Element reads are bounded by the whole input and not by the run, so one that crosses the
        // limit shows up here.
        if (r.pos != limit) return r.fail("delimited length exceeded");
        return true;
    }
    T v{};
    if (!read(r, w, v)) return false;
    out.push_back(v);
    return true;
}

inline bool read(Reader& r, WireType w, std::vector<uint32_t>& out) {
    return read_repeated(r, w, WireType::Varint, out);
}
inline bool read(Reader& r, WireType w, std::vector<float>& out) {
    return read_repeated(r, w, WireType::ThirtyTwoBit, out);
}

// Fields of a message up to `limit`; merge_field is defined per message.
template <class M>
bool merge_until(Reader& r, M& m, const uint8_t* limit) {
    while (r.pos < limit) {
        uint32_t tag = 0;
        WireType type{};
        if (!r.key(tag, type)) return false;
        if (!merge_field(r, m, tag, type)) return false;
    }
    // A field may likewise run past a nested message's limit into its parent's bytes. An empty
    // body skips the loop and succeeds, leaving the defaults.
    if (r.pos != limit) return r.fail("delimited length exceeded");
    return true;
}

template <class M>
bool read_nested(Reader& r, WireType w, M& m) {
    if (!expect(r, w, WireType::LengthDelimited)) return false;
    if (r.budget == 0) return r.fail("recursion limit reached");
    size_t n = 0;
    if (!r.length(n)) return false;
    --r.budget;
    const bool ok = merge_until(r, m, r.pos + n);
    ++r.budget;
    return ok;
}

// A later occurrence of an optional sub-message merges into the earlier one.
template <class M>
bool read(Reader& r, WireType w, std::optional<M>& out) {
    // Creating the value before reading makes a zero-length sub-message count as present.
    if (!out) out.emplace();
    return read_nested(r, w, *out);
}

// Numeric element types are kept out, so a vector of numbers without its own overload fails to
// compile instead of being read as messages.
template <class M>
    requires(!std::is_arithmetic_v<M>)
bool read(Reader& r, WireType w, std::vector<M>& out) {
    out.emplace_back();
    return read_nested(r, w, out.back());
}

// ---- writing ----

inline size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The type bits can't change the length, so they are left out. Tags 1 to 15 take one byte; 16 << 3
// is 128 and takes two.
inline size_t key_size(uint32_t tag) { return varint_size(static_cast<uint64_t>(tag) << 3); }

// The caller must supply room for the full computed size; the pointer just moves forward.
class Writer {
public:
    explicit Writer(uint8_t* out) : m_p(out) {}
    uint8_t* position() const { return m_p; }

    void varint(uint64_t v) {
        while (v >= 0x80) {
            *m_p++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *m_p++ = static_cast<uint8_t>(v);
    }
    void key(uint32_t tag, WireType type) { varint(static_cast<uint64_t>(tag) << 3 | static_cast<uint8_t>(type)); }
    void raw(const void* data, size_t n) {
        // An empty source may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(m_p, data, n);
        m_p += n;
    }

private:
    uint8_t* m_p;
};

// Field sizes and writers; defaults are left out.
inline size_t size_varint_field(uint32_t tag, uint64_t v) { return v ? key_size(tag) + varint_size(v) : 0; }
inline void write_varint_field(Writer& w, uint32_t tag, uint64_t v) {
    // This test has to agree with size_varint_field, or the length announced for a message would
    // differ from the bytes written.
    if (!v) return;
    w.key(tag, WireType::Varint);
    w.varint(v);
}
// An int32 goes on the wire sign-extended to 64 bits.
inline uint64_t int32_bits(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

inline size_t size_string_field(uint32_t tag, const std::string& s) {
    return s.empty() ? 0 : key_size(tag) + varint_size(s.size()) + s.size();
}
inline void write_string_field(Writer& w, uint32_t tag, const std::string& s) {
    if (s.empty()) return;
    w.key(tag, WireType::LengthDelimited);
    w.varint(s.size());
    w.raw(s.data(), s.size());
}

// An empty body still costs its key and a zero length, two bytes for tag 1, so a present but empty
// sub-message is kept.
inline size_t size_delimited(uint32_t tag, size_t body) { return key_size(tag) + varint_size(body) + body; }

// The header straight into a caller's buffer (the single-frame send).
size_t header_size(const ProtoPackageDeclaration& header);
uint8_t* write_header(const ProtoPackageDeclaration& header, uint8_t* out);

}  // namespace omnicept::wire
