#include "mv_formats/osc_decode.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include "mv_base/utf8.hpp"

namespace mv_formats {

using namespace mv_base;

bool OscArray::operator==(const OscArray& other) const { return items == other.items; }
bool OscBundle::operator==(const OscBundle& other) const {
    return time_tag == other.time_tag && content == other.content;
}

std::string to_string(const OscDecodeError& error) {
    using Kind = OscDecodeError::Kind;
    switch (error.kind) {
    case Kind::InvalidUtf8:
        return fmt::format("OSC string is not valid UTF-8 (invalid sequence at byte {})", error.valid_up_to);
    case Kind::MissingTerminator: return "OSC string has no terminating NUL byte";
    case Kind::OutOfData: return "OSC packet ends in the middle of a field";
    case Kind::InvalidPacket:
    case Kind::InvalidMessage:
    case Kind::InvalidArgument: return error.text;
    }
    return "invalid OSC packet";
}

namespace {

using Kind = OscDecodeError::Kind;

OscDecodeError fail(Kind kind, std::string text = {}) { return OscDecodeError{kind, std::move(text), {}, 0}; }

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// Reads one level of a datagram: [pos, end) of it, with padding counted from
// the datagram's first byte.
class Reader {
public:
    Reader(const uint8_t* base, size_t pos, size_t end) : m_base(base), m_pos(pos), m_end(end) {}

    size_t pos() const { return m_pos; }
    size_t left() const { return m_end - m_pos; }

    std::optional<OscDecodeError> string(std::string& out) {
        if (m_pos == m_end) return fail(Kind::MissingTerminator);
        const uint8_t* start = m_base + m_pos;
        const void* nul = std::memchr(start, 0, m_end - m_pos);
        if (!nul) return fail(Kind::MissingTerminator);
        const size_t len = static_cast<const uint8_t*>(nul) - start;
        const size_t after = (m_pos + len + 1 + 3) & ~size_t{3};
        if (after > m_end) return fail(Kind::OutOfData);
        std::string_view text(reinterpret_cast<const char*>(start), len);
        if (auto bad = validate_utf8(text)) {
            OscDecodeError e = fail(Kind::InvalidUtf8);
            e.bytes.assign(start, start + len);
            e.valid_up_to = bad->valid_up_to;
            return e;
        }
        out.assign(text);
        m_pos = after;
        return std::nullopt;
    }

    // Views the next n bytes, or nothing when fewer are left.
    const uint8_t* take(size_t n) {
        if (left() < n) return nullptr;
        const uint8_t* p = m_base + m_pos;
        m_pos += n;
        return p;
    }

    bool skip_padding() {
        const size_t after = (m_pos + 3) & ~size_t{3};
        if (after > m_end) return false;
        m_pos = after;
        return true;
    }

private:
    const uint8_t* m_base;
    size_t m_pos;
    size_t m_end;
};

struct Level {
    OscPacket packet;
    size_t rest;  // offset where the unconsumed rest starts
};

using LevelResult = std::variant<Level, OscDecodeError>;

std::optional<OscDecodeError> read_argument(Reader& r, char tag, std::vector<OscArg>& out) {
    auto need = [&](size_t n) { return r.take(n); };
    switch (tag) {
    case 'i': {
        auto p = need(4);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{static_cast<int32_t>(be32(p))});
        return std::nullopt;
    }
    case 'f': {
        auto p = need(4);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{std::bit_cast<float>(be32(p))});
        return std::nullopt;
    }
    case 's': {
        std::string s;
        if (auto e = r.string(s)) return e;
        out.push_back(OscArg{std::move(s)});
        return std::nullopt;
    }
    case 'b': {
        auto p = need(4);
        if (!p) return fail(Kind::OutOfData);
        const uint32_t len = be32(p);
        // Checked before anything is reserved: the length comes from the peer.
        auto body = need(len);
        if (!body) return fail(Kind::OutOfData);
        if (!r.skip_padding()) return fail(Kind::OutOfData);
        out.push_back(OscArg{OscBlob(body, body + len)});
        return std::nullopt;
    }
    case 't': {
        auto p = need(8);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{OscTimeTag{be32(p), be32(p + 4)}});
        return std::nullopt;
    }
    case 'h': {
        auto p = need(8);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{static_cast<int64_t>(be64(p))});
        return std::nullopt;
    }
    case 'd': {
        auto p = need(8);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{std::bit_cast<double>(be64(p))});
        return std::nullopt;
    }
    case 'c': {
        auto p = need(4);
        if (!p) return fail(Kind::OutOfData);
        const uint32_t v = be32(p);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return fail(Kind::InvalidArgument, "Argument is not a char!");
        out.push_back(OscArg{OscChar{static_cast<char32_t>(v)}});
        return std::nullopt;
    }
    case 'r': {
        auto p = need(4);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{OscColor{p[0], p[1], p[2], p[3]}});
        return std::nullopt;
    }
    case 'm': {
        auto p = need(4);
        if (!p) return fail(Kind::OutOfData);
        out.push_back(OscArg{OscMidi{p[0], p[1], p[2], p[3]}});
        return std::nullopt;
    }
    case 'T': out.push_back(OscArg{true}); return std::nullopt;
    case 'F': out.push_back(OscArg{false}); return std::nullopt;
    case 'N': out.push_back(OscArg{OscNil{}}); return std::nullopt;
    case 'I': out.push_back(OscArg{OscInfinitum{}}); return std::nullopt;
    default: return fail(Kind::InvalidArgument, fmt::format("Type tag \"{}\" is not implemented!", tag));
    }
}

LevelResult decode_message(Reader& r, std::string address) {
    std::string tags;
    if (auto e = r.string(tags)) return std::move(*e);
    OscMessage msg{std::move(address), {}};
    if (tags.size() > 1) {
        std::vector<OscArg> current;
        current.reserve(tags.size() - 1);
        // Enclosing lists of the open arrays; their count is bounded, so
        // releasing the result never recurses deeply.
        std::vector<std::vector<OscArg>> open;
        for (size_t i = 1; i < tags.size(); ++i) {
            const char tag = tags[i];
            if (tag == '[') {
                if (open.size() == kOscMaxArrayDepth)
                    return fail(Kind::InvalidMessage, "Arrays nested too deeply");
                open.push_back(std::move(current));
                current = {};
                continue;
            }
            if (tag == ']') {
                if (open.empty()) return fail(Kind::InvalidMessage, "Encountered ] outside array");
                OscArray array{std::move(current)};
                current = std::move(open.back());
                open.pop_back();
                current.push_back(OscArg{std::move(array)});
                continue;
            }
            if (auto e = read_argument(r, tag, current)) return std::move(*e);
        }
        // Returning the innermost open list would silently drop the arguments
        // before it; a peer that leaves an array open is refused instead.
        if (!open.empty()) return fail(Kind::InvalidMessage, "Array without closing ]");
        msg.args = std::move(current);
    }
    const size_t rest = r.pos();
    return Level{OscPacket{std::move(msg)}, rest};
}

LevelResult decode_level(const uint8_t* base, size_t pos, size_t end, size_t depth);

LevelResult decode_bundle(Reader& r, const uint8_t* base, size_t end, size_t depth) {
    auto tt = r.take(8);
    if (!tt) return fail(Kind::OutOfData);
    OscBundle bundle{OscTimeTag{be32(tt), be32(tt + 4)}, {}};
    bundle.content.reserve(4);
    size_t pos = r.pos();
    for (;;) {
        if (end - pos < 4) break;
        const uint32_t size = be32(base + pos);
        if (end - pos - 4 < size) break;  // "Bundle shorter than expected!"
        if (depth + 1 > kOscMaxBundleDepth) break;
        auto element = decode_level(base, pos + 4, pos + 4 + size, depth + 1);
        if (element.index() != 0) break;
        bundle.content.push_back(std::move(std::get<Level>(element).packet));
        pos += 4 + size;
    }
    return Level{OscPacket{std::move(bundle)}, pos};
}

LevelResult decode_level(const uint8_t* base, size_t pos, size_t end, size_t depth) {
    if (pos == end) return fail(Kind::InvalidPacket, "Empty packet.");
    Reader r(base, pos, end);
    std::string first;
    if (auto e = r.string(first)) return std::move(*e);
    if (first.empty()) return fail(Kind::InvalidPacket, "Invalid message address or bundle tag");
    if (first[0] == '#') {
        if (first != "#bundle") return fail(Kind::InvalidPacket, "Invalid message address or bundle tag");
        return decode_bundle(r, base, end, depth);
    }
    if (first[0] == '/') return decode_message(r, std::move(first));
    return fail(Kind::InvalidPacket, "Invalid message address or bundle tag");
}

}  // namespace

OscDecodeResult decode_osc_packet(std::span<const uint8_t> datagram) {
    auto level = decode_level(datagram.data(), 0, datagram.size(), 0);
    if (level.index() != 0) return std::get<OscDecodeError>(std::move(level));
    auto& l = std::get<Level>(level);
    return OscDecoded{std::move(l.packet), datagram.subspan(l.rest)};
}

}  // namespace mv_formats
