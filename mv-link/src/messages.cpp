/*
 * Turns the JSON text of a control record into a `ToPc` message and a `ToHeadset` message into
 * JSON text. Reading goes in two steps: the "type" member is found and mapped to a number, then
 * the remaining members are handed to the builder of that alternative. A message may come as an
 * object or as an array whose first element is the type. An unfamiliar type is not an error but
 * becomes `to_pc::Unknown`, whereas a missing, repeated or non-string one fails the read. Writing
 * visits the variant and assembles the text directly, with "type" as the first member.
 */
#include "mv_link/messages.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "mv_base/utf8.hpp"

namespace mv_link {

using mv_base::Error;
using mv_base::Result;
using mv_formats::JsonArray;
using mv_formats::JsonObject;
using mv_formats::JsonRecordShape;
using mv_formats::JsonValue;

namespace {

// The position in this list is the tag number that `build` switches on, so the order here and the
// case labels there must change together.
constexpr std::string_view kTags[] = {"hello", "pair_ok", "pair_fail", "auth_ok", "auth_fail",
                                      "configured", "status", "log", "bye"};
// Has to equal the length of `kTags`: one past the last tag, it falls to the default case of
// `build`.
constexpr size_t kUnknown = 9;

// The members of a message other than "type": an object's members in their
// order, or an array's elements after the tag.
using Members = std::variant<JsonObject, JsonArray>;

JsonValue as_value(Members members) {
    return std::visit([](auto&& m) { return JsonValue(std::move(m)); }, std::move(members));
}

// Reads the members of a simple alternative by the visitor's rules: unknown
// keys skipped, repeats refused, the array form by position.
Result<void> read_members(const Members& members, std::span<const std::string_view> fields,
                          const std::function<Result<void>(size_t, const JsonValue&)>& visit) {
    // No member is required, so a field whose member is absent keeps the value it was initialised
    // with. The visitor gets the index into `fields`, which makes the order of each `kFields` list
    // below the order of the array form as well.
    const JsonRecordShape shape{.name = "",
                                .fields = fields,
                                .required = 0,
                                .surplus = JsonRecordShape::Surplus::InvalidLength,
                                .positions = false};
    return mv_formats::visit_json_record(as_value(members), shape, visit);
}

// `tag` is an index into `kTags` or `kUnknown`. The type itself must already be taken out of
// `members`, since in the array form the first element left is field 0.
Result<ToPc> build(size_t tag, Members members) {
    switch (tag) {
    case 0: return ToPc(to_pc::Hello{MV_TRY(headset_hello_from_json(as_value(std::move(members))))});
    case 1: {
        static constexpr std::string_view kFields[] = {"token"};
        to_pc::PairOk out;
        MV_TRY(read_members(members, kFields, [&](size_t, const JsonValue& v) -> Result<void> {
            out.token = MV_TRY(read::fixed_bytes<32>(v));
            return mv_base::ok();
        }));
        return ToPc(out);
    }
    case 2:
    case 4: {
        static constexpr std::string_view kFields[] = {"reason"};
        std::string reason;
        MV_TRY(read_members(members, kFields, [&](size_t, const JsonValue& v) -> Result<void> {
            reason = MV_TRY(read::text(v));
            return mv_base::ok();
        }));
        if (tag == 2) return ToPc(to_pc::PairFail{std::move(reason)});
        return ToPc(to_pc::AuthFail{std::move(reason)});
    }
    case 3: {
        static constexpr std::string_view kFields[] = {"session_id"};
        to_pc::AuthOk out;
        MV_TRY(read_members(members, kFields, [&](size_t, const JsonValue& v) -> Result<void> {
            out.session_id = static_cast<uint32_t>(MV_TRY(read::unsigned_up_to(v, UINT32_MAX, "u32")));
            // The reader refuses anything above UINT32_MAX, so the cast loses nothing.
            return mv_base::ok();
        }));
        return ToPc(out);
    }
    case 5: {
        static constexpr std::string_view kFields[] = {"streams"};
        to_pc::Configured out;
        MV_TRY(read_members(members, kFields, [&](size_t, const JsonValue& v) -> Result<void> {
            out.streams = MV_TRY(collect_configured_stream_list(v));
            return mv_base::ok();
        }));
        return ToPc(std::move(out));
    }
    case 6: {
        // A status has no fixed fields: its members are kept as they came. Without names to match
        // by position the array form cannot be read, so it is refused.
        auto* object = std::get_if<JsonObject>(&members);
        if (!object) return mv_formats::json_invalid_type_text(JsonValue(JsonArray{}), "a map");
        JsonValue status(std::move(*object));
        // Here a repeated key is collapsed, whereas the alternatives with fixed fields refuse it.
        status.collapse_repeated_keys();
        return ToPc(to_pc::Status{std::move(*status.as_object())});
    }
    case 7: {
        static constexpr std::string_view kFields[] = {"level", "msg"};
        to_pc::Log out;
        MV_TRY(read_members(members, kFields, [&](size_t field, const JsonValue& v) -> Result<void> {
            (field == 0 ? out.level : out.msg) = MV_TRY(read::text(v));
            return mv_base::ok();
        }));
        return ToPc(std::move(out));
    }
    case 8: {
        static constexpr std::string_view kFields[] = {"reason"};
        to_pc::Bye out;
        MV_TRY(read_members(members, kFields, [&](size_t, const JsonValue& v) -> Result<void> {
            out.reason = MV_TRY(read::optional_text(v));
            return mv_base::ok();
        }));
        return ToPc(std::move(out));
    }
    default:
        // Its members were read (so they are valid JSON) and are dropped; the
        // array form takes no element.
        MV_TRY(read_members(members, {}, [](size_t, const JsonValue&) { return mv_base::ok(); }));
        return ToPc(to_pc::Unknown{});
    }
}

// The tag's value: a string, else the reader's invalid type at the value.
Result<size_t> read_tag(const JsonValue& value) {
    const auto* text = value.as_string();
    if (!text) return mv_formats::json_invalid_type(value, "variant identifier");
    // Any string passes, as one not in the list maps to `kUnknown`; only a value of another type
    // is an error.
    return to_pc_tag_from_str(*text);
}

// The message's shape as the text is read (positioned errors), then the
// alternative built from the stored members (errors without a position).
Result<ToPc> read_message(const JsonValue& root) {
    if (const auto* object = root.as_object()) {
        std::optional<size_t> tag;
        // The type may stand anywhere in the object, so the other members are collected until the
        // whole object has been seen. For {"level":"info","type":"log","msg":"ready"} the tag is 7
        // and `members` holds level and msg.
        JsonObject members;
        for (const auto& member : *object) {
            if (member.key != "type") {
                members.push_back(member);
                continue;
            }
            // Tested before the value is read, so a second "type" is reported as a duplicate
            // whatever its value is.
            if (tag) return mv_formats::json_error_at("duplicate field `type`", member.colon);
            tag = MV_TRY(read_tag(member.value));
        }
        if (!tag) return mv_formats::json_error_at("missing field `type`", root.end());
        return build(*tag, std::move(members));
    }
    if (const auto* array = root.as_array()) {
        if (array->empty()) return mv_formats::json_error_at("missing field `type`", root.end());
        const size_t tag = MV_TRY(read_tag(array->front()));
        // The elements after the tag move to the front: ["log","info","ready"] gives tag 7 with
        // "info" as field 0, the level, and "ready" as field 1, the message.
        return build(tag, JsonArray(array->begin() + 1, array->end()));
    }
    return mv_formats::json_invalid_type(root, "internally tagged enum ToPc");
}

// --- Writing -------------------------------------------------------------------

class JsonWriter {
public:
    // Writes the first member at once, which lets `key` put a comma before each later one without
    // asking whether it is the first. The object stays open until `finish`.
    explicit JsonWriter(std::string_view type) {
        m_out = "{\"type\":";
        string(type);
    }

    JsonWriter& text(std::string_view name, std::string_view value) {
        key(name);
        string(value);
        return *this;
    }
    JsonWriter& number(std::string_view name, uint64_t value) {
        key(name);
        fmt::format_to(std::back_inserter(m_out), "{}", value);
        return *this;
    }
    JsonWriter& f32(std::string_view name, float value) {
        key(name);
        append_f32(m_out, value);
        return *this;
    }
    // `json` goes in unquoted and unchecked, so the caller must pass one complete JSON value.
    JsonWriter& raw(std::string_view name, std::string_view json) {
        key(name);
        m_out += json;
        return *this;
    }
    // Closes the object and moves the text out, so it is the last call on a writer.
    std::string finish() {
        m_out += '}';
        return std::move(m_out);
    }

    // Quoted with the standard escapes; text that is not valid UTF-8 is
    // written with U+FFFD, so the record stays valid JSON.
    static void append_string(std::string& out, std::string_view value) {
        // Declared outside the branch because `value` may be pointed at it and is read until the
        // end of the function.
        std::string repaired;
        if (mv_base::validate_utf8(value)) {
            repaired = mv_base::utf8_lossy(value);
            value = repaired;
        }
        out += '"';
        for (const char c : value) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                else out += c;
            }
        }
        out += '"';
    }

    // The shortest form that reads back to the same f32; null when not finite.
    static void append_f32(std::string& out, float value) {
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
        char buf[32];
        // The float overload is what keeps the text short: 0.1f gives 0.1, but widened to double
        // first it would give 0.10000000149011612.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
    }

private:
    void key(std::string_view name) {
        m_out += ',';
        string(name);
        m_out += ':';
    }
    void string(std::string_view value) { append_string(m_out, value); }

    std::string m_out;
};

// Name and channel are written in every case; the other members are left out when empty or 0. A
// request with only the name "left" and channel 1 becomes {"name":"left","channel":1}, so an
// explicit 0 cannot be told from an unset value in the text.
std::string stream_request_json(const StreamRequest& r) {
    std::string out = "{\"name\":";
    JsonWriter::append_string(out, r.name);
    fmt::format_to(std::back_inserter(out), ",\"channel\":{}", r.channel);
    if (!r.codec.empty()) {
        out += ",\"codec\":";
        JsonWriter::append_string(out, r.codec);
    }
    if (r.quality != 0) fmt::format_to(std::back_inserter(out), ",\"quality\":{}", r.quality);
    if (!r.region.empty()) {
        out += ",\"region\":";
        JsonWriter::append_string(out, r.region);
    }
    if (r.max_fps != 0) fmt::format_to(std::back_inserter(out), ",\"max_fps\":{}", r.max_fps);
    out += '}';
    return out;
}

}  // namespace

// The match is exact, including case: "bye" gives 8, "Bye" gives `kUnknown`.
size_t to_pc_tag_from_str(std::string_view tag) {
    for (size_t i = 0; i < std::size(kTags); ++i)
        if (kTags[i] == tag) return i;
    return kUnknown;
}

Result<ToPc> parse_to_pc(std::string_view record) {
    // Filled from inside the callback, because the document reader hands back only success or an
    // error. A failure in `read_message` leaves through `MV_TRY`, so the dereference at the end is
    // reached only after the message was set.
    std::optional<ToPc> message;
    MV_TRY(mv_formats::read_json_document(record, [&](const JsonValue& root) -> Result<void> {
        message = MV_TRY(read_message(root));
        return mv_base::ok();
    }));
    return std::move(*message);
}

std::string to_headset_json(const ToHeadset& message) {
    // One overload per alternative: `std::visit` does not compile for a message type that none of
    // them accepts, so a new one cannot be forgotten here.
    struct Write {
        std::string operator()(const to_headset::Hello& m) const {
            return JsonWriter("hello")
                .text("proto", m.proto)
                .number("v", m.v)
                .text("name", m.name)
                .text("pc_id", m.pc_id)
                .text("nonce_pc", hex_lower(m.nonce_pc))
                .finish();
        }
        std::string operator()(const to_headset::Pair& m) const { return JsonWriter("pair").text("code", m.code).finish(); }
        std::string operator()(const to_headset::Auth& m) const {
            return JsonWriter("auth").text("proof", hex_lower(m.proof)).finish();
        }
        std::string operator()(const to_headset::Configure& m) const {
            std::string list = "[";
            for (size_t i = 0; i < m.streams.size(); ++i) {
                // A comma goes before each element but the first; no streams at all gives an empty
                // list, and the member is still written.
                if (i) list += ',';
                list += stream_request_json(m.streams[i]);
            }
            list += ']';
            return JsonWriter("configure").raw("streams", list).finish();
        }
        std::string operator()(const to_headset::Stats& m) const {
            JsonWriter w("stats");
            w.number("frames_ok", m.frames_ok)
                .number("frames_dropped", m.frames_dropped)
                .number("loss_permille", m.loss_permille)
                .f32("rtt_ms", m.rtt_ms);
            // These three are left out when not set, so a measured 0 stays distinct from no
            // measurement.
            if (m.fps) w.f32("fps", *m.fps);
            if (m.kbps) w.f32("kbps", *m.kbps);
            if (m.latency_ms) w.f32("latency_ms", *m.latency_ms);
            return std::move(w).finish();
        }
        std::string operator()(const to_headset::Bye& m) const {
            JsonWriter w("bye");
            if (m.reason) w.text("reason", *m.reason);
            return std::move(w).finish();
        }
    };
    return std::visit(Write{}, message);
}

}  // namespace mv_link
