/*
 * Turns parsed JSON values into the link's records and converts bytes to and from hex text. A
 * record reader hands a table of field names and a callback to visit_json_record; the callback
 * gets a position in that table and passes the value to a reader for its type. Lists run one
 * reader per element, which is how a hello comes to hold capabilities. An error at any depth
 * travels up through MV_TRY, so a half-filled record is never returned.
 */
#include "mv_link/records.hpp"

#include <fmt/format.h>

namespace mv_link {

using mv_base::Error;
using mv_base::Result;
using mv_formats::JsonKind;
using mv_formats::JsonRecordShape;
using mv_formats::JsonValue;

namespace {

// Takes both letter cases: 'c' and 'C' give 12. The -1 for other characters lets callers detect a
// bad digit by its sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The shape is built from views of `name` and `fields`, so both must outlive its use. The callers
// here pass string literals and static tables.
JsonRecordShape shape(std::string_view name, std::span<const std::string_view> fields) {
    return JsonRecordShape{.name = name,
                           .fields = fields,
                           .required = 0,
                           .surplus = JsonRecordShape::Surplus::InvalidLength,
                           .positions = false};
}

// Null gives none for the optional members; anything else is read as `read`.
template <class T, class Read>
Result<std::optional<T>> optional_of(const JsonValue& value, Read read) {
    if (value.is_null()) return std::optional<T>();
    // The integer readers return uint64_t, so this cast narrows. `read` must already have limited
    // the value to what T can hold, as u32 does for uint32_t.
    return std::optional<T>(static_cast<T>(MV_TRY(read(value))));
}

// Keeps the order of the array and stops at the first element that fails, dropping those already
// read. An empty array gives an empty vector.
template <class T, class Read>
Result<std::vector<T>> collect_list(const JsonValue& value, Read read) {
    const auto* array = value.as_array();
    if (!array) return mv_formats::json_invalid_type_text(value, "a sequence");
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(MV_TRY(read(element)));
    return out;
}

// These three bound the value but still return uint64_t, leaving the cast to the caller. With u8,
// 256 is an error instead of wrapping to 0.
Result<uint64_t> u32(const JsonValue& v) { return read::unsigned_up_to(v, UINT32_MAX, "u32"); }
Result<uint64_t> u16(const JsonValue& v) { return read::unsigned_up_to(v, UINT16_MAX, "u16"); }
Result<uint64_t> u8(const JsonValue& v) { return read::unsigned_up_to(v, UINT8_MAX, "u8"); }

}  // namespace

// Writes the high four bits first: the byte 0x3F becomes "3f". Empty input gives an empty string.
std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Wants exactly `count` bytes, so both shorter and longer text fail. For count 1, "3f" gives 3 <<
// 4 | 15, which is 63.
Result<std::vector<uint8_t>> hex_bytes(std::string_view text, size_t count) {
    const auto fail = [&] { return mv_formats::json_error(fmt::format("expected {} hex-encoded bytes", count)); };
    // Checked before the loop, because the loop indexes up to 2 * count - 1 without a further
    // test.
    if (text.size() != count * 2) return fail();
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        // Must come before the digits are combined: a -1 would otherwise be folded into a byte
        // that looks valid.
        if (hi < 0 || lo < 0) return fail();
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

namespace read {

Result<std::string> text(const JsonValue& value) {
    const auto* s = value.as_string();
    if (!s) return mv_formats::json_invalid_type_text(value, "a string");
    return *s;
}

// An empty JSON string stays a present, empty value and is not turned into none.
Result<std::optional<std::string>> optional_text(const JsonValue& value) {
    return optional_of<std::string>(value, text);
}

// Separates two kinds of error. With a limit of 255, 300 is an invalid value, as is an integer
// held as signed, while a string or a boolean is an invalid type.
Result<uint64_t> unsigned_up_to(const JsonValue& value, uint64_t max, std::string_view expected) {
    if (const auto* u = value.as_unsigned()) {
        if (*u > max) return mv_formats::json_invalid_value_text(value, expected);
        return *u;
    }
    if (value.as_signed()) return mv_formats::json_invalid_value_text(value, expected);
    return mv_formats::json_invalid_type_text(value, expected);
}

Result<float> f32(const JsonValue& value) {
    const auto number = value.number();
    if (!number) return mv_formats::json_invalid_type_text(value, "f32");
    // Narrows to float, so a fraction such as 59.94 is kept as a nearby float, not exactly.
    return static_cast<float>(*number);
}

Result<bool> boolean(const JsonValue& value) {
    const auto* b = value.as_bool();
    if (!b) return mv_formats::json_invalid_type_text(value, "a boolean");
    return *b;
}

// N counts bytes, not characters: a Bytes16 needs 32 hex digits. hex_bytes has enforced that
// length, so the copy fills `out` completely.
template <size_t N>
Result<std::array<uint8_t, N>> fixed_bytes(const JsonValue& value) {
    const std::string s = MV_TRY(text(value));
    const auto bytes = MV_TRY(hex_bytes(s, N));
    std::array<uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The template's body is in this source file, so the sizes that other files use have to be
// instantiated here. Another N would fail at link time.
template Result<Bytes16> fixed_bytes<16>(const JsonValue&);
template Result<Bytes32> fixed_bytes<32>(const JsonValue&);

}  // namespace read

// The case numbers are positions in kFields, and `default` stands for the last one, "codecs".
// Adding or moving a name means renumbering the cases with it. A field that is not visited keeps
// the value Capability starts with.
Result<Capability> capability_from_json(const JsonValue& value) {
    static constexpr std::string_view kFields[] = {"name",  "kind",   "width",  "height",
                                                   "fps",   "schema", "engine", "codecs"};
    Capability out;
    MV_TRY(mv_formats::visit_json_record(
        value, shape("struct Capability", kFields), [&](size_t field, const JsonValue& v) -> Result<void> {
            switch (field) {
            case 0: out.name = MV_TRY(read::text(v)); break;
            case 1: out.kind = MV_TRY(read::text(v)); break;
            case 2: out.width = MV_TRY(optional_of<uint32_t>(v, u32)); break;
            case 3: out.height = MV_TRY(optional_of<uint32_t>(v, u32)); break;
            case 4: out.fps = MV_TRY(optional_of<float>(v, read::f32)); break;
            case 5: out.schema = MV_TRY(optional_of<uint16_t>(v, u16)); break;
            case 6: out.engine = MV_TRY(read::optional_text(v)); break;
            default: out.codecs = MV_TRY(collect_string_list(v)); break;
            }
            return mv_base::ok();
        }));
    return out;
}

// Numbered like capability_from_json, with `default` standing for "capabilities" at position 8.
// One bad capability fails the entire hello, since its error is passed straight up.
Result<HeadsetHello> headset_hello_from_json(const JsonValue& value) {
    static constexpr std::string_view kFields[] = {"proto",    "v",         "name", "version",     "sid",
                                                   "nonce_hs", "paired_to", "busy", "capabilities"};
    HeadsetHello out;
    MV_TRY(mv_formats::visit_json_record(
        value, shape("struct HeadsetHello", kFields), [&](size_t field, const JsonValue& v) -> Result<void> {
            switch (field) {
            case 0: out.proto = MV_TRY(read::text(v)); break;
            case 1: out.v = static_cast<uint32_t>(MV_TRY(u32(v))); break;
            case 2: out.name = MV_TRY(read::text(v)); break;
            case 3: out.version = MV_TRY(read::text(v)); break;
            case 4: out.sid = MV_TRY(read::text(v)); break;
            case 5: out.nonce_hs = MV_TRY(read::fixed_bytes<16>(v)); break;
            case 6: out.paired_to = MV_TRY(read::optional_text(v)); break;
            case 7: out.busy = MV_TRY(read::boolean(v)); break;
            default: out.capabilities = MV_TRY(collect_capability_list(v)); break;
            }
            return mv_base::ok();
        }));
    return out;
}

Result<ConfiguredStream> configured_stream_from_json(const JsonValue& value) {
    static constexpr std::string_view kFields[] = {"name",  "channel", "kind", "codec",  "quality", "region",
                                                   "width", "height",  "fps",  "schema", "error"};
    ConfiguredStream out;
    MV_TRY(mv_formats::visit_json_record(
        value, shape("struct ConfiguredStream", kFields), [&](size_t field, const JsonValue& v) -> Result<void> {
            switch (field) {
            case 0: out.name = MV_TRY(read::text(v)); break;
            // u8 has refused anything above 255, so the cast loses nothing. The same holds for
            // `quality` below.
            case 1: out.channel = static_cast<uint8_t>(MV_TRY(u8(v))); break;
            case 2: out.kind = MV_TRY(read::text(v)); break;
            case 3: out.codec = MV_TRY(read::text(v)); break;
            case 4: out.quality = static_cast<uint8_t>(MV_TRY(u8(v))); break;
            case 5: out.region = MV_TRY(read::text(v)); break;
            case 6: out.width = MV_TRY(optional_of<uint32_t>(v, u32)); break;
            case 7: out.height = MV_TRY(optional_of<uint32_t>(v, u32)); break;
            case 8: out.fps = MV_TRY(optional_of<float>(v, read::f32)); break;
            case 9: out.schema = MV_TRY(optional_of<uint16_t>(v, u16)); break;
            default: out.error = MV_TRY(read::optional_text(v)); break;
            }
            return mv_base::ok();
        }));
    return out;
}

// The template behind this is local to this file, so these named functions are how other code
// reaches it.
Result<std::vector<Capability>> collect_capability_list(const JsonValue& value) {
    return collect_list<Capability>(value, capability_from_json);
}

Result<std::vector<ConfiguredStream>> collect_configured_stream_list(const JsonValue& value) {
    return collect_list<ConfiguredStream>(value, configured_stream_from_json);
}

// A mixed list such as ["a", 5] fails as a whole, because read::text refuses the number.
Result<std::vector<std::string>> collect_string_list(const JsonValue& value) {
    return collect_list<std::string>(value, read::text);
}

}  // namespace mv_link
