#pragma once

// OSCQuery's two JSON documents: HOST_INFO and the nodes of the address tree.
// The service serves its own (a tree whose only leaf is "/avatar/change") and
// reads VRChat's. Peer documents are read leniently: a member of the wrong
// kind takes its default and never fails the document.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_consumers/oscquery/http.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_formats/json.hpp"

namespace mv_consumers::oscquery {

struct OscQueryNode {
    std::string full_path;
    uint8_t access = 0;
    // Absent on a leaf; present and empty is written as {}.
    std::optional<std::map<std::string, OscQueryNode>> contents;
    std::optional<std::string> type;
    std::optional<std::vector<mv_formats::JsonValue>> value;
    std::optional<std::string> description;
};

// The HOST_INFO document the service serves.
struct HostInfo {
    std::string name;
    std::string osc_ip;
    uint16_t osc_port = 0;
    std::string osc_transport;
    std::vector<std::pair<std::string, bool>> extensions;
};

// What a peer's HOST_INFO gives; the caller fills what is absent.
struct RemoteHostInfo {
    std::optional<std::string> name;
    std::optional<std::array<uint8_t, 4>> osc_ip;
    std::optional<uint16_t> osc_port;
    bool operator==(const RemoteHostInfo&) const = default;
};

HostInfo build_host_info(std::string name, uint16_t osc_port);
// Compact JSON, members NAME, OSC_IP, OSC_PORT, OSC_TRANSPORT, EXTENSIONS.
std::string write_host_info_json(const HostInfo& info);

// "/" → "avatar" → "change" (ACCESS 2, TYPE "s").
OscQueryNode served_node_tree();
// The node at `path` (trailing "/" ignored, segments compared exactly), or
// null.
const OscQueryNode* find_node(const OscQueryNode& root, std::string_view path);
// Compact JSON of the node and its descendants; absent fields left out.
std::string write_node_json(const OscQueryNode& node);

// What the service answers to a request target: HOST_INFO when the text after
// the first "?" holds "HOST_INFO", else the node at the path before it, else
// 404 "Not Found" with "{}".
struct OscQueryAnswer {
    uint16_t status = 200;
    std::string_view reason;
    std::string body;
    bool host_info = false;  // the peer asked for HOST_INFO
};
OscQueryAnswer answer_oscquery_request(std::string_view target, const HostInfo& info);

// Reads one request from an accepted connection and answers it. A request
// that cannot be read is logged at debug ("vrchat: bad OSCQuery request: {}")
// and gets no answer; nothing is returned then. Otherwise whether HOST_INFO
// was asked for.
std::optional<bool> serve_oscquery_connection(TcpStream& stream, const HostInfo& info,
                                              std::chrono::milliseconds timeout = kHttpTimeout);

// --- Peer documents --------------------------------------------------------------

// The whole body as one JSON object, read into a node whose full path
// defaults to `path`. Errors: "parse OSCQuery node" over the reader's error,
// "an OSCQuery node is a JSON object".
mv_base::Result<OscQueryNode> parse_oscquery_node(std::string_view body, std::string_view path);
OscQueryNode node_from_json_object(const mv_formats::JsonValue& object, std::string_view default_path);

// A member's text (exact name, else ASCII case-insensitive) when it is a
// string.
std::optional<std::string_view> json_text_member(const mv_formats::JsonValue& object, std::string_view key);

// Never fails: what does not read is absent.
RemoteHostInfo read_host_info(std::string_view body);

// "a.b.c.d" with each number 0–255 and no leading zeros.
std::optional<std::array<uint8_t, 4>> parse_dotted_quad(std::string_view text);

// GETs a document from VRChat with `http_get`. Failures of the connection
// (connecting, sending, receiving, the deadline) are returned; anything else
// (a bad status line, an unexpected status, an oversized response) is logged
// at debug "vrchat: {address}{path}: {error}" and gives nothing, as a 404
// does.
mv_base::Result<std::optional<std::string>> oscquery_get(const SocketAddress& address, std::string_view path,
                                                         std::chrono::milliseconds timeout = kHttpTimeout);

}  // namespace mv_consumers::oscquery
