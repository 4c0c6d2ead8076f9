/*
 * Checks OSC datagrams in place and hands out views into them, with faults that are turned into
 * text only on request. A reader walks one level from its start to its end: it reads the first
 * string, then either checks a whole message or records where a bundle's elements begin. Those
 * elements are not checked at that point; each gets a reader of its own through
 * detail::view_element. The views point into the datagram, so its bytes must outlive them.
 */
#include "mv_formats/osc_view.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"

namespace mv_formats {

// The three Invalid kinds for packet, message and argument carry their own text, filled in by
// to_error; the other kinds get a sentence from the kind alone. The last return covers a value
// outside the enumeration.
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

// Formatting and copying wait until here, so a fault that nobody reports costs neither. The bytes
// of a bad string are copied because the fault only points into the datagram, which the error may
// outlive.
OscDecodeError OscViewFault::to_error() const {
    OscDecodeError e{kind, {}, {}, 0};
    switch (reason) {
    case Reason::None: break;
    case Reason::EmptyPacket: e.text = "Empty packet."; break;
    case Reason::NotAddressOrBundle: e.text = "Invalid message address or bundle tag"; break;
    case Reason::ArraysTooDeep: e.text = "Arrays nested too deeply"; break;
    case Reason::CloseOutsideArray: e.text = "Encountered ] outside array"; break;
    case Reason::UnclosedArray: e.text = "Array without closing ]"; break;
    case Reason::NotAChar: e.text = "Argument is not a char!"; break;
    case Reason::UnknownTypeTag: e.text = fmt::format("Type tag \"{}\" is not implemented!", tag); break;
    }
    if (kind == OscDecodeError::Kind::InvalidUtf8) {
        e.bytes.assign(bytes.begin(), bytes.end());
        e.valid_up_to = valid_up_to;
    }
    return e;
}

namespace {

using Kind = OscDecodeError::Kind;
using Reason = OscViewFault::Reason;

using detail::pad4;

OscViewFault make_fault(Kind kind, Reason reason = Reason::None) {
    OscViewFault f;
    f.kind = kind;
    f.reason = reason;
    return f;
}

}  // namespace

// Checks one level of a datagram: [pos, end) of it, with padding counted from
// the datagram's first byte.
struct OscViewReader {
    // pos and end are offsets from base, not from the start of the level, and pos never passes
    // end. A nested element therefore keeps the datagram's base and gets a narrower range.
    const uint8_t* base;
    size_t pos;
    size_t end;
    OscViewFault fault;

    size_t left() const { return end - pos; }

    // Replaces the whole fault, so extra details such as bytes or tag have to be set after this
    // call. It returns false so that callers can return its result directly.
    bool fail(Kind kind, Reason reason = Reason::None) {
        fault = make_fault(kind, reason);
        return false;
    }

    // Reads a string, its NUL and its padding, and moves pos only on success. "#bundle" at offset
    // 0 has 7 characters, so the NUL brings it to 8 and no padding follows; "/gain" has 5, needs 6
    // with the NUL and ends at 8. A missing NUL and padding that runs past the end are reported as
    // different kinds.
    [[gnu::always_inline]] bool string(std::string_view& out) {
        if (pos == end) return fail(Kind::MissingTerminator);
        const uint8_t* start = base + pos;
        const void* nul = std::memchr(start, 0, end - pos);
        if (!nul) return fail(Kind::MissingTerminator);
        const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
        const size_t after = pad4(pos + len + 1);
        if (after > end) return fail(Kind::OutOfData);
        out = std::string_view(reinterpret_cast<const char*>(start), len);
        // Pure ASCII is valid UTF-8 already, so the full validation runs only for strings with
        // other bytes.
        if (!detail::all_ascii(start, len)) {
            if (auto bad = mv_base::validate_utf8(out)) {
                fail(Kind::InvalidUtf8);
                fault.bytes = {start, len};
                fault.valid_up_to = bad->valid_up_to;
                return false;
            }
        }
        pos = after;
        return true;
    }

    // Steps over the next n bytes, or fails when fewer are left.
    [[gnu::always_inline]] bool take(size_t n) {
        // Comparing with what is left, rather than adding n to pos, cannot overflow whatever
        // length the packet claims.
        if (left() < n) return fail(Kind::OutOfData);
        pos += n;
        return true;
    }

    // Steps over the data of one type tag. open_arrays carries the nesting from tag to tag,
    // because brackets occupy no argument bytes and only the tag string shows them.
    [[gnu::always_inline]] bool argument(char tag, size_t& open_arrays) {
        switch (tag) {
        case 'i':
        case 'f':
        case 'r':
        case 'm': return take(4);
        case 't':
        case 'h':
        case 'd': return take(8);
        case 's': {
            std::string_view s;
            return string(s);
        }
        case 'b': {
            if (left() < 4) return fail(Kind::OutOfData);
            const uint32_t len = OscArgView::be32(base + pos);
            pos += 4;
            // Checked before anything is read: the length comes from the peer.
            if (!take(len)) return false;
            // With the length field at offset 12 and a length of 5, the data runs from 16 to 21
            // and the next argument starts at 24.
            const size_t after = pad4(pos);
            if (after > end) return fail(Kind::OutOfData);
            pos = after;
            return true;
        }
        case 'c': {
            if (left() < 4) return fail(Kind::OutOfData);
            const uint32_t v = OscArgView::be32(base + pos);
            // Only Unicode scalar values pass: 0x10FFFF is accepted, while 0xD800 is refused as a
            // surrogate.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return fail(Kind::InvalidArgument, Reason::NotAChar);
            pos += 4;
            return true;
        }
        case 'T':
        case 'F':
        case 'N':
        case 'I': return true;
        case '[':
            if (open_arrays == kOscMaxArrayDepth) return fail(Kind::InvalidMessage, Reason::ArraysTooDeep);
            ++open_arrays;
            return true;
        case ']':
            if (open_arrays == 0) return fail(Kind::InvalidMessage, Reason::CloseOutsideArray);
            --open_arrays;
            return true;
        default:
            fail(Kind::InvalidArgument, Reason::UnknownTypeTag);
            fault.tag = tag;
            return false;
        }
    }

    // Called with pos just after the address. The view is filled in only once every argument has
    // passed, so a failed message leaves out untouched.
    [[gnu::always_inline]] bool message(std::string_view address, OscPacketView& out) {
        std::string_view tags;
        if (!string(tags)) return false;
        const size_t args = pos;
        size_t open_arrays = 0;
        for (size_t i = 1; i < tags.size(); ++i)
            if (!argument(tags[i], open_arrays)) return false;
        // A peer that leaves an array open is refused rather than guessed at.
        if (open_arrays != 0) return fail(Kind::InvalidMessage, Reason::UnclosedArray);
        out.m_is_bundle = false;
        out.m_message.m_base = base;
        out.m_message.m_address = address;
        out.m_message.m_tags = tags;
        out.m_message.m_args = base + args;
        out.m_message.m_end = pos;
        return true;
    }

    // The first string decides the kind of packet: a leading '/' makes it a message, exactly
    // "#bundle" a bundle, and anything else is refused.
    [[gnu::always_inline]] bool level(size_t depth, OscPacketView& out) {
        if (pos == end) return fail(Kind::InvalidPacket, Reason::EmptyPacket);
        std::string_view first;
        if (!string(first)) return false;
        if (first.empty()) return fail(Kind::InvalidPacket, Reason::NotAddressOrBundle);
        if (first[0] == '/') return message(first, out);
        if (first != "#bundle") return fail(Kind::InvalidPacket, Reason::NotAddressOrBundle);
        if (left() < 8) return fail(Kind::OutOfData);
        out.m_is_bundle = true;
        out.m_bundle.m_base = base;
        out.m_bundle.m_time_tag = {OscArgView::be32(base + pos), OscArgView::be32(base + pos + 4)};
        // In a top-level bundle the tag ends at 8 and the time tag at 16, which is where the first
        // element's bytes start.
        out.m_bundle.m_first = pos + 8;
        out.m_bundle.m_end = end;
        out.m_bundle.m_depth = depth;
        return true;
    }

    [[gnu::always_inline]] static bool element(const uint8_t* base, size_t pos, size_t end, size_t depth, OscPacketView& out) {
        OscViewReader r{base, pos, end, {}};
        return r.level(depth, out);
    }
};

bool detail::view_element(const uint8_t* base, size_t pos, size_t end, size_t depth, OscPacketView& out) {
    return OscViewReader::element(base, pos, end, depth, out);
}

// An empty span may have a null data pointer; level returns its fault before anything is read from
// it.
OscViewResult view_osc_packet(std::span<const uint8_t> datagram) {
    OscViewReader r{datagram.data(), 0, datagram.size(), {}};
    OscPacketView packet;
    if (!r.level(0, packet)) return r.fault;
    return packet;
}

}  // namespace mv_formats
