/*
 * Reads and writes the JSON that OSCQuery peers exchange over HTTP. When serving, a request is
 * read from a connection, matched against HOST_INFO or a small fixed node tree, and answered with
 * JSON written straight into a string. When reading, a peer's body becomes a node tree or a host
 * description, and members of an unexpected type are passed over instead of failing the document.
 * The functions share no mutable state and need no order among themselves. System and I/O failures
 * of a fetch stay errors, while its other failures become an empty result.
 */
#include "mv_consumers/oscquery/documents.hpp"

#include <cmath>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "oscquery/whitespace.hpp"

namespace mv_consumers::oscquery {

using namespace mv_base;
using mv_formats::JsonKind;
using mv_formats::JsonValue;

namespace {

constexpr std::string_view kTarget = "mv_consumers::oscquery";

// Drops all slashes at the end, so "/avatar//" gives "/avatar" and the root "/" gives an empty
// view. Callers rely on the latter: adding "/" and a name to the result never doubles the slash.
// The view points into the caller's text.
std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// --- Compact JSON writing ----------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
}

// Calls itself for nested arrays and objects, appending to the one output string. Each accessor is
// dereferenced unchecked because the kind has already chosen the matching case.
void write_value(std::string& out, const JsonValue& v) {
    switch (v.kind()) {
        case JsonKind::Null: out += "null"; break;
        case JsonKind::Bool: out += *v.as_bool() ? "true" : "false"; break;
        case JsonKind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", *v.as_unsigned()); break;
        case JsonKind::Signed: fmt::format_to(std::back_inserter(out), "{}", *v.as_signed()); break;
        case JsonKind::Float: {
            const double f = *v.as_float();
            // JSON has no infinities; a number too large to read came in as one.
            if (!std::isfinite(f)) {
                out += "null";
                break;
            }
            // Marks where this number begins, so that the search below does not find a dot or an
            // "e" in text written earlier.
            const size_t start = out.size();
            fmt::format_to(std::back_inserter(out), "{}", f);
            // Keeps a float recognisable as one: 1.0 is formatted as "1" and gets ".0" added,
            // while "0.5" and "1e+20" stay as they are.
            if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
            break;
        }
        case JsonKind::String: write_string(out, *v.as_string()); break;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : *v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& m : *v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, m.key);
                out.push_back(':');
                write_value(out, m.value);
            }
            out.push_back('}');
            break;
        }
    }
}

// Path and access are written for each node, the other members only when set. A set but empty map
// still gives "CONTENTS":{}, which keeps an empty container apart from a node without children.
// Children are written by recursion.
void write_node(std::string& out, const OscQueryNode& node) {
    out += "{\"FULL_PATH\":";
    write_string(out, node.full_path);
    fmt::format_to(std::back_inserter(out), ",\"ACCESS\":{}", node.access);
    if (node.contents) {
        out += ",\"CONTENTS\":{";
        bool first = true;
        for (const auto& [name, child] : *node.contents) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, name);
            out.push_back(':');
            write_node(out, child);
        }
        out.push_back('}');
    }
    if (node.type) {
        out += ",\"TYPE\":";
        write_string(out, *node.type);
    }
    // Values go out as an array even when there is just one, which is the form OSCQuery uses.
    if (node.value) {
        out += ",\"VALUE\":[";
        bool first = true;
        for (const auto& v : *node.value) {
            if (!first) out.push_back(',');
            first = false;
            write_value(out, v);
        }
        out.push_back(']');
    }
    if (node.description) {
        out += ",\"DESCRIPTION\":";
        write_string(out, *node.description);
    }
    out.push_back('}');
}

// Peer documents are searched through this helper, so "full_path" is found as well as "FULL_PATH".
// Callers must handle a null result for a missing key.
const JsonValue* member(const JsonValue& object, std::string_view key) {
    return object.find_ignore_ascii_case(key);
}

}  // namespace

// --- Served documents --------------------------------------------------------------

HostInfo build_host_info(std::string name, uint16_t osc_port) {
    // Only the name and the port vary; the advertised address is always loopback and the transport
    // always UDP.
    return HostInfo{std::move(name),
                    "127.0.0.1",
                    osc_port,
                    "UDP",
                    {{"ACCESS", true}, {"CLIPMODE", false}, {"RANGE", true}, {"TYPE", true}, {"VALUE", true}}};
}

std::string write_host_info_json(const HostInfo& info) {
    std::string out = "{\"NAME\":";
    write_string(out, info.name);
    out += ",\"OSC_IP\":";
    write_string(out, info.osc_ip);
    fmt::format_to(std::back_inserter(out), ",\"OSC_PORT\":{},\"OSC_TRANSPORT\":", info.osc_port);
    write_string(out, info.osc_transport);
    out += ",\"EXTENSIONS\":{";
    bool first = true;
    for (const auto& [name, on] : info.extensions) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, name);
        out += on ? ":true" : ":false";
    }
    out += "}}";
    return out;
}

// Builds the tree afresh on each call, from the leaf up, because a child has to be complete before
// it is moved into its parent.
OscQueryNode served_node_tree() {
    // In OSCQuery, access 2 means write-only and type "s" a string: peers may send an avatar id
    // here, but no value is offered for reading.
    OscQueryNode change{"/avatar/change", 2, std::nullopt, "s", std::nullopt, std::nullopt};
    // The map is given empty instead of left unset, since the emplace below dereferences it.
    OscQueryNode avatar{"/avatar", 0, std::map<std::string, OscQueryNode>{}, std::nullopt, std::nullopt, std::nullopt};
    avatar.contents->emplace("change", std::move(change));
    OscQueryNode root{"/", 0, std::map<std::string, OscQueryNode>{}, std::nullopt, std::nullopt, std::nullopt};
    root.contents->emplace("avatar", std::move(avatar));
    return root;
}

// Walks down one path segment at a time. For "/avatar/change/" the end slash goes first, then the
// root leads to "avatar" and that to "change", whose full path equals the request. Each turn
// descends or returns, so the loop ends. The result points into the given tree and lives no longer
// than it.
const OscQueryNode* find_node(const OscQueryNode& root, std::string_view path) {
    path = without_trailing_slashes(path);
    const OscQueryNode* current = &root;
    if (path.empty()) return current;
    for (;;) {
        if (path == current->full_path) return current;
        const std::string_view base = without_trailing_slashes(current->full_path);
        // The slash test after the prefix stops "/avatarx" from being looked up below "/avatar".
        // At the root the base is empty, so it also turns down a path without a leading slash.
        if (path.size() <= base.size() || !path.starts_with(base) || path[base.size()] != '/') return nullptr;
        std::string_view segment = path.substr(base.size() + 1);
        segment = segment.substr(0, segment.find('/'));
        // An empty segment comes from a doubled slash, as in "/avatar//change", and finds nothing.
        if (segment.empty() || !current->contents) return nullptr;
        const auto it = current->contents->find(std::string(segment));
        if (it == current->contents->end()) return nullptr;
        current = &it->second;
    }
}

std::string write_node_json(const OscQueryNode& node) {
    std::string out;
    write_node(out, node);
    return out;
}

// HOST_INFO is looked for before the path, so it is answered on whatever path it is asked. The
// last member of the answer records that case for the caller.
OscQueryAnswer answer_oscquery_request(std::string_view target, const HostInfo& info) {
    const size_t query = target.find('?');
    if (query != std::string_view::npos && target.substr(query + 1).find("HOST_INFO") != std::string_view::npos)
        return OscQueryAnswer{200, "OK", write_host_info_json(info), true};
    const OscQueryNode tree = served_node_tree();
    // Without a query the position is npos, and substr then yields the whole target. The node
    // points into the local tree, so it is turned into text before returning.
    if (const OscQueryNode* node = find_node(tree, target.substr(0, query)))
        return OscQueryAnswer{200, "OK", write_node_json(*node), false};
    return OscQueryAnswer{404, "Not Found", "{}", false};
}

// Handles one request. The result is empty when no request could be read, true for HOST_INFO and
// false for other answers, a 404 included.
std::optional<bool> serve_oscquery_connection(TcpStream& stream, const HostInfo& info,
                                              std::chrono::milliseconds timeout) {
    auto request = read_http_request(stream, timeout);
    if (!request) {
        log::debug(kTarget, "vrchat: bad OSCQuery request: {}", request.error());
        return std::nullopt;
    }
    const OscQueryAnswer answer = answer_oscquery_request(request->target, info);
    // The peer may have gone; it asks again if it still wants the answer.
    (void)write_http_response(stream, answer.status, answer.reason, answer.body, timeout);
    // Reports what was asked, whether or not the answer could be delivered.
    return answer.host_info;
}

// --- Peer documents --------------------------------------------------------------

Result<OscQueryNode> parse_oscquery_node(std::string_view body, std::string_view path) {
    const JsonValue value = MV_TRY_CONTEXT(mv_formats::parse_json(body), "parse OSCQuery node");
    if (!value.as_object()) return Error::message("an OSCQuery node is a JSON object");
    return node_from_json_object(value, path);
}

// Cannot fail: a member that is missing or of an unusable type leaves its field as it was, so one
// odd node does not cost the whole tree.
OscQueryNode node_from_json_object(const JsonValue& object, std::string_view default_path) {
    OscQueryNode node;
    const JsonValue* full_path = member(object, "FULL_PATH");
    // The peer's own path wins over the default, and children without one take theirs from it.
    node.full_path = full_path && full_path->as_string() ? *full_path->as_string() : std::string(default_path);

    if (const JsonValue* contents = member(object, "CONTENTS"); contents && contents->as_object()) {
        const std::string parent(without_trailing_slashes(node.full_path));
        // Set even if no child survives the loop, because the presence of contents is what marks a
        // node as a container.
        auto& children = node.contents.emplace();
        for (const auto& m : *contents->as_object()) {
            if (!m.value.as_object()) continue;
            // If a name occurs twice, the later child replaces the earlier. Under "/" the parent
            // is empty, so "avatar" gets the path "/avatar".
            children.insert_or_assign(m.key, node_from_json_object(m.value, parent + "/" + m.key));
        }
    }

    // A bare value is wrapped, so 5 is stored as [5] and readers can take the front element in
    // both forms. An empty array stays empty, which they have to check for.
    if (const JsonValue* value = member(object, "VALUE")) {
        if (const auto* array = value->as_array())
            node.value.emplace(*array);
        else
            node.value.emplace(std::vector<JsonValue>{*value});
    }

    if (const JsonValue* access = member(object, "ACCESS"); access && access->as_unsigned()) {
        // Tested before narrowing: 256 would otherwise wrap to 0. A larger number leaves the
        // default access.
        if (*access->as_unsigned() < 256) node.access = static_cast<uint8_t>(*access->as_unsigned());
    }
    if (const JsonValue* type = member(object, "TYPE"); type && type->as_string()) node.type = *type->as_string();
    if (const JsonValue* description = member(object, "DESCRIPTION"); description && description->as_string())
        node.description = *description->as_string();
    return node;
}

// The view points into the object's own string, so the parsed document must outlive it.
std::optional<std::string_view> json_text_member(const JsonValue& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    if (!value || !value->as_string()) return std::nullopt;
    return std::string_view(*value->as_string());
}

// Accepts exactly four numbers from 0 to 255 with single dots between them, and nothing before or
// after.
std::optional<std::array<uint8_t, 4>> parse_dotted_quad(std::string_view text) {
    std::array<uint8_t, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // At most three digits keeps the value at or below 999, so the sum cannot overflow. "0"
        // passes but "01" does not, as some parsers read a leading zero as octal.
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
        unsigned value = 0;
        for (size_t d = 0; d < digits; ++d) value = value * 10 + static_cast<unsigned>(text[d] - '0');
        if (value > 255) return std::nullopt;
        out[i] = static_cast<uint8_t>(value);
        text.remove_prefix(digits);
    }
    // Leftover text, as in "1.2.3.4.5", makes the whole address invalid.
    if (!text.empty()) return std::nullopt;
    return out;
}

// Fills each field on its own, so a bad port does not lose a good name. A body that is no JSON
// object gives a result with nothing filled in.
RemoteHostInfo read_host_info(std::string_view body) {
    RemoteHostInfo info;
    auto parsed = mv_formats::parse_json(body);
    if (!parsed || !parsed->as_object()) return info;
    const JsonValue& object = *parsed;

    if (const auto name = json_text_member(object, "NAME")) {
        const std::string_view trimmed = detail::trim_white_space(*name);
        if (!trimmed.empty()) info.name = std::string(trimmed);
    }
    if (const auto ip = json_text_member(object, "OSC_IP")) {
        const std::string_view trimmed = detail::trim_white_space(*ip);
        if (trimmed.size() < 16) info.osc_ip = parse_dotted_quad(trimmed);
    }
    // The port may come as a number or as text, 9000 or "9000". Both ways require 1 to 65535
    // before the cast, since 65537 would wrap to 1.
    if (const JsonValue* port = member(object, "OSC_PORT")) {
        unsigned long value = 0;
        if (const auto* number = port->as_unsigned()) {
            if (*number >= 1 && *number <= 65535) info.osc_port = static_cast<uint16_t>(*number);
        } else if (const auto* text = port->as_string()) {
            if (detail::parse_decimal(detail::trim_white_space(*text), 65535, value) && value >= 1)
                info.osc_port = static_cast<uint16_t>(value);
        }
    }
    return info;
}

// Has three outcomes: a body, an empty optional for "nothing there", and an error.
Result<std::optional<std::string>> oscquery_get(const SocketAddress& address, std::string_view path,
                                                std::chrono::milliseconds timeout) {
    auto got = http_get(path, address, timeout);
    if (got) return got;
    const Error& error = got.error();
    // Only system and I/O errors are passed on, because the avatar read takes an error from its
    // getter to mean that VRChat cannot be reached. Other failures are logged and end as an empty
    // optional.
    if (error.has_kind(ErrorKind::Os) || error.has_kind(ErrorKind::Io)) return got.release_error();
    log::debug(kTarget, "vrchat: {}{}: {}", address, path, error);
    return std::optional<std::string>();
}

}  // namespace mv_consumers::oscquery
