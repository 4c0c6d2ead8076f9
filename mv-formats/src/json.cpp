/*
 * Turns JSON text into JsonValue trees with source positions, and reads typed values and records
 * out of such trees with errors that name those positions. Parser descends the text once and
 * stamps a begin and end on what it reads; the json_* helpers and visit_json_record use these
 * spans when something does not fit. read_json_document joins the two halves: after a syntax error
 * it still runs the caller's reader on the part already read, and returns whichever error comes
 * first in the text. For that comparison it parses positions back out of messages, so the wording
 * built by json_error_at and the parsing in json_error_pos have to stay in step.
 */
#include "mv_formats/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"

namespace mv_formats {

using namespace mv_base;

JsonValue::JsonValue() = default;
// Leaves m_v in its default state, the same one Parser::value returns for the word null.
JsonValue::JsonValue(std::nullptr_t) {}
JsonValue::JsonValue(bool b) : m_v(b) {}
JsonValue::JsonValue(uint64_t u) : m_v(u) {}
JsonValue::JsonValue(int64_t i) : m_v(i) {}
// Splits by sign as the parser does, so a 5 or -5 built in code gets the same kind as one read
// from text: unsigned for 5, signed for -5.
JsonValue::JsonValue(int i) {
    if (i >= 0) m_v = static_cast<uint64_t>(i);
    else m_v = static_cast<int64_t>(i);
}
JsonValue::JsonValue(double f) : m_v(f) {}
JsonValue::JsonValue(std::string s) : m_v(std::move(s)) {}
JsonValue::JsonValue(const char* s) : m_v(std::string(s)) {}
JsonValue::JsonValue(JsonArray a) : m_v(std::move(a)) {}
JsonValue::JsonValue(JsonObject o) : m_v(std::move(o)) {}
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// Integers above 2^53 may round here: 9007199254740993 comes back as 9007199254740992. Callers
// needing the exact integer use as_unsigned or as_signed.
std::optional<double> JsonValue::number() const {
    if (const auto* u = as_unsigned()) return static_cast<double>(*u);
    if (const auto* i = as_signed()) return static_cast<double>(*i);
    if (const auto* f = as_float()) return *f;
    return std::nullopt;
}

// Searches from the back so that the last of several equal keys wins: {"a":1,"a":2} gives 2. The
// pointer leads into this object and dies with it or when its members are changed; a value that is
// not an object gives null.
const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* obj = as_object();
    if (!obj) return nullptr;
    for (auto it = obj->rbegin(); it != obj->rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

namespace {

// Folds A-Z alone and independently of the locale; other bytes, including those of UTF-8
// sequences, have to match exactly.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// An exact match beats one that differs in case. Otherwise the first member that matches settles
// the spelling, and find then picks the last value under that spelling: looking up "key" in
// {"Key":1,"KEY":2,"Key":3} gives 3.
const JsonValue* JsonValue::find_ignore_ascii_case(std::string_view key) const {
    if (const auto* exact = find(key)) return exact;
    const auto* obj = as_object();
    if (!obj) return nullptr;
    for (const auto& m : *obj)
        if (equal_ignore_ascii_case(m.key, key)) return find(m.key);
    return nullptr;
}

// Keeps a repeated key at its first place but with its last value: {"a":1,"b":2,"a":3} becomes
// {"a":3,"b":2}. The surviving member also keeps the colon position of its first occurrence.
void JsonValue::collapse_repeated_keys() {
    if (auto* arr = as_array()) {
        for (auto& v : *arr) v.collapse_repeated_keys();
        return;
    }
    auto* obj = as_object();
    if (!obj) return;
    JsonObject out;
    // Reserved so the keys the index points into never move.
    out.reserve(obj->size());
    std::unordered_map<std::string_view, size_t> index;
    for (auto& m : *obj) {
        auto it = index.find(m.key);
        if (it != index.end()) {
            out[it->second].value = std::move(m.value);
            continue;
        }
        out.push_back(std::move(m));
        // The view must come from the stored key, because m.key has just been moved from.
        index.emplace(out.back().key, out.size() - 1);
    }
    *obj = std::move(out);
    // Descends after the duplicates are gone, so values that were overwritten are not walked.
    for (auto& m : *obj) m.value.collapse_repeated_keys();
}

// json_error_pos reads this suffix back, so a change to its wording or order has to be made there
// too.
Error json_error_at(std::string_view message, JsonPos pos) {
    return Error::of_kind(ErrorKind::Json,
                          fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

Error json_error(std::string message) { return Error::of_kind(ErrorKind::Json, std::move(message)); }

namespace {

// A float as plain decimal digits with at least one fractional digit
// ("7.0", "0.0000001", "1000000000000000000000.0"), never in exponent form.
std::string plain_float(double d) {
    // fmt's shortest digits may come in exponent form, so the digits are collected without their
    // point and the point is put back where the exponent moves it. NaN and the infinities have no
    // digits and leave early.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // signbit rather than a comparison with zero, so that negative zero prints as "-0.0".
    std::string out = std::signbit(d) ? "-" : "";
    const std::string shortest = fmt::format("{}", std::fabs(d));
    std::string digits;
    int point = -1;  // digits before the decimal point
    int exponent = 0;
    for (size_t k = 0; k < shortest.size(); ++k) {
        const char c = shortest[k];
        if (c == '.') {
            point = static_cast<int>(digits.size());
        } else if (c == 'e' || c == 'E') {
            // atoi takes the sign along: "1e+21" gives 21 and "1e-07" gives -7.
            exponent = std::atoi(shortest.c_str() + k + 1);
            break;
        } else {
            digits.push_back(c);
        }
    }
    // A mantissa without a point has its point after the last digit. "1e+21" thus starts at 1 and
    // moves to 22, which pads the single digit with 21 zeros.
    if (point < 0) point = static_cast<int>(digits.size());
    point += exponent;
    // For "1e-07" the point moves from 1 to -6, so six zeros go between "0." and the digit, giving
    // "0.0000001".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

void append_debug_escaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else
                out += c;
        }
    }
}

}  // namespace

// Describes the value that was found, for the "invalid type" and "invalid value" messages. The
// accessors can be dereferenced without a check because kind() has already picked the matching
// one.
std::string json_unexpected(const JsonValue& found) {
    switch (found.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return fmt::format("boolean `{}`", *found.as_bool());
    case JsonKind::Unsigned: return fmt::format("integer `{}`", *found.as_unsigned());
    case JsonKind::Signed: return fmt::format("integer `{}`", *found.as_signed());
    case JsonKind::Float: return fmt::format("floating point `{}`", plain_float(*found.as_float()));
    case JsonKind::String: {
        std::string out = "string \"";
        append_debug_escaped(out, *found.as_string());
        out += '"';
        return out;
    }
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    }
    return "value";
}

JsonPos json_value_error_pos(const JsonValue& value) {
    // The reader reports a scalar after reading it, a container before its bracket.
    return value.kind() == JsonKind::Array || value.kind() == JsonKind::Object ? value.begin() : value.end();
}

Error json_invalid_type(const JsonValue& found, std::string_view expected) {
    return json_error_at(fmt::format("invalid type: {}, expected {}", json_unexpected(found), expected),
                         json_value_error_pos(found));
}

Error json_invalid_value(const JsonValue& found, std::string_view expected) {
    return json_error_at(fmt::format("invalid value: {}, expected {}", json_unexpected(found), expected),
                         json_value_error_pos(found));
}

// Without a position in the message, read_json_document cannot place this error before a syntax
// error and returns the syntax error instead.
Error json_invalid_type_text(const JsonValue& found, std::string_view expected) {
    return json_error(fmt::format("invalid type: {}, expected {}", json_unexpected(found), expected));
}

Error json_invalid_value_text(const JsonValue& found, std::string_view expected) {
    return json_error(fmt::format("invalid value: {}, expected {}", json_unexpected(found), expected));
}

// Accepts a record as an object, matched by key, or as an array, matched by place. Fields are
// handed to visit as they come, so visit may already have stored some of them when a later
// duplicate, surplus or missing field makes the whole call fail.
Result<void> visit_json_record(const JsonValue& value, const JsonRecordShape& shape,
                               const std::function<Result<void>(size_t, const JsonValue&)>& visit) {
    const auto fail = [&](std::string message, JsonPos pos) {
        return shape.positions ? json_error_at(message, pos) : json_error(std::move(message));
    };
    const auto& fields = shape.fields;
    if (const auto* obj = value.as_object()) {
        // One mark per known field, used for both the duplicate and the missing check. Unknown
        // keys are skipped before they reach it, so repeating one is no error.
        std::vector<char> seen(fields.size(), 0);
        for (const auto& m : *obj) {
            size_t idx = 0;
            while (idx < fields.size() && fields[idx] != m.key) ++idx;
            if (idx == fields.size()) continue;
            // Refused before visit sees the second value. The colon is where a one-pass reader
            // stands once it knows the key, which lets this error come before a syntax error in
            // the value.
            if (seen[idx]) return fail(fmt::format("duplicate field `{}`", fields[idx]), m.colon);
            seen[idx] = 1;
            MV_TRY(visit(idx, m.value));
        }
        // Required fields are the first shape.required entries, and the first one missing in that
        // order is named. In an object cut off by a syntax error the end is kOpenEnd, so
        // read_json_document prefers the syntax error to a field that was not reached yet.
        for (size_t k = 0; k < shape.required && k < fields.size(); ++k)
            if (!seen[k]) return fail(fmt::format("missing field `{}`", fields[k]), value.end());
        return ok();
    }
    if (const auto* arr = value.as_array()) {
        for (size_t k = 0; k < arr->size(); ++k) {
            const JsonValue& element = (*arr)[k];
            // The surplus shows only after the known fields were visited. One style reports the
            // full length at the array's end, the other points at the extra element: with two
            // fields, the 3 in [1,2,3] begins at column 5 and is reported at column 6.
            if (k >= fields.size()) {
                if (shape.surplus == JsonRecordShape::Surplus::InvalidLength)
                    return fail(fmt::format("invalid length {}, expected {} element{} in sequence", arr->size(),
                                            fields.size(), fields.size() == 1 ? "" : "s"),
                                value.end());
                // Reported where the surplus value starts, as the reader would see it.
                const JsonPos at{element.begin().line, element.begin().column + 1};
                return fail("trailing characters", at);
            }
            MV_TRY(visit(k, element));
        }
        if (arr->size() < shape.required)
            return fail(fmt::format("invalid length {}, expected {} with {} element{}", arr->size(), shape.name,
                                    fields.size(), fields.size() == 1 ? "" : "s"),
                        value.end());
        return ok();
    }
    return shape.positions ? json_invalid_type(value, shape.name) : json_invalid_type_text(value, shape.name);
}

// The view points into the value's own string, so the value has to outlive it and stay unchanged.
Result<std::string_view> json_string(const JsonValue& value) {
    if (const auto* s = value.as_string()) return std::string_view(*s);
    return json_invalid_type(value, "a string");
}

Result<bool> json_bool(const JsonValue& value) {
    if (const auto* b = value.as_bool()) return *b;
    return json_invalid_type(value, "a boolean");
}

// The span borrows the array's elements under the same lifetime rule as json_string.
Result<std::span<const JsonValue>> json_sequence(const JsonValue& value) {
    if (const auto* a = value.as_array()) return std::span<const JsonValue>(*a);
    return json_invalid_type(value, "a sequence");
}

// null succeeds with no string, which stays distinct from an empty string; other kinds fail as in
// json_string.
Result<std::optional<std::string_view>> json_optional_string(const JsonValue& value) {
    if (value.is_null()) return std::optional<std::string_view>();
    auto s = MV_TRY(json_string(value));
    return std::optional<std::string_view>(s);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Overflow and underflow both report out of range; which one it was follows
// from the decimal exponent of the first significant digit.
bool decimal_overflows(std::string_view number) {
    // Computes `leading` so that the mantissa lies from 10^(leading-1) up to 10^leading: 123.4
    // gives 3 and 0.001 gives -2. Adding the exponent gives the scale of the whole number.
    size_t k = 0;
    if (k < number.size() && number[k] == '-') ++k;
    long long leading = 0;  // position of the first nonzero digit relative to the point
    bool found = false;
    long long int_digits = 0;
    for (; k < number.size() && is_digit(number[k]); ++k) {
        if (!found && number[k] != '0') { found = true; leading = 0; int_digits = 0; }
        if (found) ++int_digits;
    }
    if (found) leading = int_digits;
    if (k < number.size() && number[k] == '.') {
        ++k;
        long long zeros = 0;
        for (; k < number.size() && is_digit(number[k]); ++k) {
            if (!found) {
                if (number[k] == '0') ++zeros;
                else { found = true; leading = -zeros; }
            }
        }
    }
    // With no nonzero digit the number is zero, whatever its exponent.
    if (!found) return false;
    long long exp = 0;
    bool exp_negative = false;
    if (k < number.size() && (number[k] == 'e' || number[k] == 'E')) {
        ++k;
        if (k < number.size() && (number[k] == '+' || number[k] == '-')) exp_negative = number[k++] == '-';
        // Stops growing once past a thousand million, so a very long exponent cannot overflow the
        // counter. Its sign and rough size are enough here.
        for (; k < number.size() && is_digit(number[k]); ++k)
            if (exp < 1'000'000'000) exp = exp * 10 + (number[k] - '0');
    }
    // The sign suffices because the caller asks only after a conversion went out of range: 1e400
    // gives 401 and counts as overflow, 1e-400 gives -399 and counts as underflow.
    return leading + (exp_negative ? -exp : exp) > 0;
}

// Where an array or object still open at a syntax error ends: after every
// real position, so nothing reported at its close comes before the error.
constexpr JsonPos kOpenEnd{std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max()};

// A recursive descent reader for one text and one call of document, since the offset is not reset.
// It holds a view, so the text must outlive the parser, while the strings in the result are
// copies. Each reading method expects m_i on the first byte of its item and on success leaves it
// just past the last one.
class Parser {
public:
    explicit Parser(std::string_view text) : m_s(text) {}

    Result<JsonValue> document() {
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (m_i < m_s.size()) {
            // The root value was complete, so it is kept whole for read_json_document although the
            // text after it is wrong.
            m_partial = std::move(*v);
            return fail_peek("trailing characters");
        }
        return v;
    }

    // After a failed `document`: what was read before the error. Complete
    // values as they are; the arrays and objects open at the error with what
    // they held, ending at kOpenEnd; a member whose key was read but whose
    // value was not holds null ending at kOpenEnd.
    std::optional<JsonValue> take_partial() { return std::exchange(m_partial, std::nullopt); }

private:
    std::string_view m_s;
    size_t m_i = 0;
    // Lines count from 1, and m_line_start is the offset of the current line's first byte. skip_ws
    // alone advances them, which is enough because a raw line feed inside a token is an error.
    size_t m_line = 1;
    size_t m_line_start = 0;
    // Set only on failure. Each enclosing container takes out what its child left, puts it among
    // its own items and stores itself here, so the tree grows outward as the error travels up.
    std::optional<JsonValue> m_partial;

    // Records the container open at a failure, holding what the failed child
    // left (if it was a container itself).
    template <class Items>
    Error open_at_failure(Items&& items, JsonPos begin, Error error) {
        JsonValue open(std::forward<Items>(items));
        open.set_span(begin, kOpenEnd);
        m_partial = std::move(open);
        return error;
    }

    // Where the reader stands after consuming the bytes before offset `o`.
    JsonPos consumed(size_t o) const {
        // Covers a line feed that was consumed but not counted by skip_ws, such as a raw one
        // inside a string: the position is then column 0 of the next line. After skip_ws,
        // m_line_start equals `o` and the second return gives column 0 as well.
        if (o > m_line_start && m_s[o - 1] == '\n') return {m_line + 1, 0};
        return {m_line, o - m_line_start};
    }
    // Where the reader stands when it looks at the byte at `o`.
    JsonPos peeked(size_t o) const { return consumed(std::min(o + 1, m_s.size())); }

    // Use fail when the offending byte is already consumed and fail_peek while it is still at m_i;
    // both then count that byte in the column. In [1 2] the 2 sits at offset 3 and is reported at
    // column 4. At the end of the text the two agree.
    Error fail(std::string_view message) const { return json_error_at(message, consumed(m_i)); }
    Error fail_peek(std::string_view message) const { return json_error_at(message, peeked(m_i)); }

    // Only a line feed starts a new line; a carriage return counts as an ordinary column.
    void skip_ws() {
        while (m_i < m_s.size()) {
            const char c = m_s[m_i];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++m_i;
            } else if (c == '\n') {
                ++m_i;
                ++m_line;
                m_line_start = m_i;
            } else {
                break;
            }
        }
    }

    // `depth` is the number of containers already open around this value. It is checked before a
    // bracket is consumed, which bounds the recursion and with it the stack.
    Result<JsonValue> value(size_t depth) {
        skip_ws();
        if (m_i >= m_s.size()) return fail_peek("EOF while parsing a value");
        const JsonPos begin = consumed(m_i);
        JsonValue v;
        switch (m_s[m_i]) {
        // v is left as constructed, which is null.
        case 'n': MV_TRY(ident("null")); break;
        case 't': MV_TRY(ident("true")); v = JsonValue(true); break;
        case 'f': MV_TRY(ident("false")); v = JsonValue(false); break;
        case '"': {
            std::string s;
            MV_TRY(string(s));
            v = JsonValue(std::move(s));
            break;
        }
        case '[':
            if (depth >= kJsonMaxDepth) return fail_peek("recursion limit exceeded");
            v = MV_TRY(array(depth + 1, begin));
            break;
        case '{':
            if (depth >= kJsonMaxDepth) return fail_peek("recursion limit exceeded");
            v = MV_TRY(object(depth + 1, begin));
            break;
        default:
            if (m_s[m_i] == '-' || is_digit(m_s[m_i])) {
                v = MV_TRY(number());
                break;
            }
            return fail_peek("expected value");
        }
        // The sub-readers stop right after their last byte, so the end excludes trailing
        // whitespace.
        v.set_span(begin, consumed(m_i));
        return v;
    }

    // The caller has matched the first letter, so comparison starts at the second. What follows
    // the word is not looked at: in nullx the word reads fine and the x is reported by whoever
    // continues.
    Result<void> ident(std::string_view word) {
        ++m_i;
        for (size_t k = 1; k < word.size(); ++k) {
            if (m_i >= m_s.size()) return fail("EOF while parsing a value");
            if (m_s[m_i++] != word[k]) return fail("expected ident");
        }
        return ok();
    }

    // Text with a fraction or exponent becomes a float even when whole, so 1.0 and 1e2 are floats.
    // Plain integers become unsigned, or signed when negative, and fall back to a float when 64
    // bits do not hold them.
    Result<JsonValue> number() {
        const size_t start = m_i;
        const bool negative = m_s[m_i] == '-';
        if (negative) ++m_i;
        if (m_i >= m_s.size()) return fail("EOF while parsing a value");
        const char first = m_s[m_i++];
        // A zero may not be followed by another digit, so 01 fails at column 2.
        if (first == '0') {
            if (m_i < m_s.size() && is_digit(m_s[m_i])) return fail_peek("invalid number");
        } else if (is_digit(first)) {
            while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
        } else {
            return fail("invalid number");
        }
        bool fractional = false;
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            if (m_i >= m_s.size()) return fail_peek("EOF while parsing a value");
            if (!is_digit(m_s[m_i])) return fail_peek("invalid number");
            while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
            fractional = true;
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (m_i >= m_s.size()) return fail("EOF while parsing a value");
            if (!is_digit(m_s[m_i++])) return fail("invalid number");
            while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
            fractional = true;
        }
        const std::string_view text = m_s.substr(start, m_i - start);
        if (!fractional) {
            const std::string_view digits = negative ? text.substr(1) : text;
            uint64_t magnitude = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (ec == std::errc() && end == digits.data() + digits.size()) {
                if (!negative) return JsonValue(magnitude);
                constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
                // An integer cannot hold the sign of -0, so it becomes the float -0.0.
                if (magnitude == 0) return JsonValue(-0.0);
                if (magnitude < kMinMagnitude) return JsonValue(-static_cast<int64_t>(magnitude));
                // 2^63 is valid as a negative number but has no positive int64_t to negate, so it
                // gets its own case.
                if (magnitude == kMinMagnitude) return JsonValue(std::numeric_limits<int64_t>::min());
            }
            // Beyond both 64-bit ranges: read as a float.
        }
        double d = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // from_chars reports too large and too small alike. 1e400 is refused, while 1e-400 is read
        // as zero with its sign kept.
        if (ec == std::errc::result_out_of_range) {
            if (decimal_overflows(text)) return fail("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != text.data() + text.size()) {
            return fail("invalid number");
        }
        if (std::isinf(d)) return fail("number out of range");
        return JsonValue(d);
    }

    Result<uint16_t> hex4() {
        // m_i does not exceed the text's size, so the subtraction cannot wrap. Moving to the end
        // puts the error where the text stops.
        if (m_s.size() - m_i < 4) {
            m_i = m_s.size();
            return fail("EOF while parsing a string");
        }
        int v = 0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(m_s[m_i + static_cast<size_t>(k)]);
            if (h < 0) valid = false;
            v = v * 16 + (h < 0 ? 0 : h);
        }
        // The four characters are consumed before a bad digit is reported, so the error stands
        // after the whole group, whichever digit was wrong.
        m_i += 4;
        if (!valid) return fail("invalid escape");
        return static_cast<uint16_t>(v);
    }

    Result<void> unicode_escape(std::string& out) {
        const uint16_t n1 = MV_TRY(hex4());
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(out, n1);
            return ok();
        }
        for (const char expected : {'\\', 'u'}) {
            if (m_i >= m_s.size()) return fail("EOF while parsing a string");
            if (m_s[m_i++] != expected) return fail("unexpected end of hex escape");
        }
        const uint16_t n2 = MV_TRY(hex4());
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((char32_t{n1} - 0xD800) << 10) + (char32_t{n2} - 0xDC00));
        return ok();
    }

    // Appends to `out`, so callers pass an empty string. Stretches without escapes are copied in
    // one piece.
    Result<void> string(std::string& out) {
        ++m_i;  // the opening quote
        for (;;) {
            const size_t run = m_i;
            while (m_i < m_s.size()) {
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would be taken for control characters.
                const auto c = static_cast<unsigned char>(m_s[m_i]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++m_i;
            }
            out.append(m_s.data() + run, m_i - run);
            if (m_i >= m_s.size()) return fail("EOF while parsing a string");
            const char c = m_s[m_i++];
            if (c == '"') {
                // Raw bytes above 0x7F were copied unchecked, so validity is tested once here on
                // the decoded text, and the error stands after the closing quote. validate_utf8
                // tests true when it finds a problem.
                if (validate_utf8(out)) return fail("invalid unicode code point");
                return ok();
            }
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (m_i >= m_s.size()) return fail("EOF while parsing a string");
            switch (m_s[m_i++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': MV_TRY(unicode_escape(out)); break;
            default: return fail("invalid escape");
            }
        }
    }

    Result<JsonValue> array(size_t depth, JsonPos begin) {
        ++m_i;  // '['
        JsonArray items;
        // Moves the items out, so its result has to be returned at once. The error argument is
        // already built by then, with the position still at the failure.
        const auto failed = [&](Error error) { return open_at_failure(std::move(items), begin, std::move(error)); };
        skip_ws();
        if (m_i >= m_s.size()) return failed(fail_peek("EOF while parsing a list"));
        if (m_s[m_i] == ']') {
            ++m_i;
            return JsonValue(std::move(items));
        }
        for (;;) {
            auto item = value(depth);
            if (!item) {
                // Only a failed container leaves something behind; a failed scalar is dropped. The
                // text [1, [2, x therefore leaves [1, [2]].
                if (auto child = take_partial()) items.push_back(std::move(*child));
                return failed(item.release_error());
            }
            items.push_back(std::move(*item));
            skip_ws();
            if (m_i >= m_s.size()) return failed(fail_peek("EOF while parsing a list"));
            const char c = m_s[m_i];
            if (c == ']') {
                ++m_i;
                return JsonValue(std::move(items));
            }
            if (c != ',') return failed(fail_peek("expected `,` or `]`"));
            ++m_i;
            skip_ws();
            if (m_i >= m_s.size()) return failed(fail_peek("EOF while parsing a value"));
            // Checked here because value would otherwise call the bracket "expected value".
            if (m_s[m_i] == ']') return failed(fail_peek("trailing comma"));
        }
    }

    Result<JsonValue> object(size_t depth, JsonPos begin) {
        ++m_i;  // '{'
        JsonObject members;
        const auto failed = [&](Error error) { return open_at_failure(std::move(members), begin, std::move(error)); };
        // A member whose key was read: a one-pass reader has seen the key (and
        // may refuse it as a repeat) before it fails on the rest.
        const auto failed_after_key = [&](JsonMember member, Error error) {
            if (auto child = take_partial()) {
                member.value = std::move(*child);
            } else {
                // The null stands in for a value that was not read. Its end at kOpenEnd makes a
                // type complaint about it lose to the syntax error, while a duplicate-key
                // complaint, placed at the colon, can still win.
                member.value = JsonValue();
                member.value.set_span(member.colon, kOpenEnd);
            }
            members.push_back(std::move(member));
            return failed(std::move(error));
        };
        skip_ws();
        if (m_i >= m_s.size()) return failed(fail_peek("EOF while parsing an object"));
        if (m_s[m_i] == '}') {
            ++m_i;
            return JsonValue(std::move(members));
        }
        bool first = true;
        for (;;) {
            // Reading m_s[m_i] is in bounds because the checks before the loop and at its bottom
            // both refuse the end of the text.
            if (m_s[m_i] != '"')
                return failed(fail_peek(!first && m_s[m_i] == '}' ? "trailing comma" : "key must be a string"));
            first = false;
            JsonMember member;
            // A key that fails midway is not recorded, as no reader could have recognised it yet.
            if (auto key = string(member.key); !key) return failed(key.release_error());
            skip_ws();
            // Taken after whitespace and before the colon is checked, so that failed_after_key has
            // a position even when the colon is missing.
            member.colon = consumed(m_i);
            if (m_i >= m_s.size()) return failed_after_key(std::move(member), fail_peek("EOF while parsing an object"));
            if (m_s[m_i] != ':') return failed_after_key(std::move(member), fail_peek("expected `:`"));
            ++m_i;
            auto value_read = value(depth);
            if (!value_read) return failed_after_key(std::move(member), value_read.release_error());
            member.value = std::move(*value_read);
            // Repeated keys are kept in text order; whether they are an error, or the last one
            // wins, is left to visit_json_record, find and collapse_repeated_keys.
            members.push_back(std::move(member));
            skip_ws();
            if (m_i >= m_s.size()) return failed(fail_peek("EOF while parsing an object"));
            const char c = m_s[m_i];
            if (c == '}') {
                ++m_i;
                return JsonValue(std::move(members));
            }
            if (c != ',') return failed(fail_peek("expected `,` or `}`"));
            ++m_i;
            skip_ws();
            if (m_i >= m_s.size()) return failed(fail_peek("EOF while parsing a value"));
        }
    }
};

}  // namespace

// What was read before a syntax error is discarded here; read_json_document is the entry that uses
// it.
Result<JsonValue> parse_json(std::string_view text) { return Parser(text).document(); }

namespace {

bool before_or_at(JsonPos a, JsonPos b) { return a.line < b.line || (a.line == b.line && a.column <= b.column); }

// The position in the reader's " at line L column C" suffix of the deepest
// JSON entry of a chain; none when no entry has one.
std::optional<JsonPos> json_error_pos(const Error& error) {
    const auto chain = error.chain();
    for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
        if (e->kind != ErrorKind::Json) continue;
        const std::string_view m = e->message;
        // The last occurrence is taken because quoted input earlier in the message may contain the
        // same words.
        const size_t at = m.rfind(" at line ");
        if (at == std::string_view::npos) continue;
        JsonPos pos;
        const char* p = m.data() + at + 9;
        const char* end = m.data() + m.size();
        auto [q, ec] = std::from_chars(p, end, pos.line);
        if (ec != std::errc() || std::string_view(q, static_cast<size_t>(end - q)).substr(0, 8) != " column ") continue;
        auto [r, ec2] = std::from_chars(q + 8, end, pos.column);
        if (ec2 != std::errc() || r != end) continue;
        return pos;
    }
    return std::nullopt;
}

}  // namespace

// Gives the error a one-pass reader would have met first. With a field `a`, the text {"a":1,"a" x
// yields the duplicate at column 11 rather than the missing colon at column 12. `read` runs at
// most once, but possibly on an incomplete tree whose outcome is then thrown away, so its side
// effects must not be relied on when this call fails.
Result<void> read_json_document(std::string_view text, const std::function<Result<void>(const JsonValue&)>& read) {
    Parser parser(text);
    auto parsed = parser.document();
    if (parsed) return read(*parsed);
    Error syntax = parsed.release_error();
    const auto partial = parser.take_partial();
    if (!partial) return syntax;
    auto early = read(*partial);
    // The reader accepting the partial tree does not make the text valid, so the syntax error
    // stands.
    if (early) return syntax;
    const auto early_pos = json_error_pos(early.error());
    const auto syntax_pos = json_error_pos(syntax);
    // A tie goes to the reader's error; if either error has no position, the syntax error is
    // returned.
    if (early_pos && syntax_pos && before_or_at(*early_pos, *syntax_pos)) return early.release_error();
    return syntax;
}

}  // namespace mv_formats
