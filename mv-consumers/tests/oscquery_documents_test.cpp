/*
 * Tests the OSCQuery documents in both directions: the ones served to others and the ones read
 * from a peer. On the serving side a fixed node tree is searched by path and written as JSON, and
 * a request target selects between a node, the HOST_INFO document and a 404. On the reading side
 * the same text is parsed once as a node and once as HOST_INFO, and writing the node back shows
 * what survived. Comparisons are made on exact text, so the order of members and the form of
 * numbers matter.
 */
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_consumers/oscquery/documents.hpp"

namespace mv_consumers::oscquery {
namespace {

using ::testing::HasSubstr;

// The /avatar document contains this one unchanged, so a change to the served change node has to
// be made in both constants.
constexpr std::string_view kChange = R"({"FULL_PATH":"/avatar/change","ACCESS":2,"TYPE":"s"})";
constexpr std::string_view kAvatar = R"({"FULL_PATH":"/avatar","ACCESS":0,"CONTENTS":{"change":)"
                                     R"({"FULL_PATH":"/avatar/change","ACCESS":2,"TYPE":"s"}}})";

TEST(HostInfo, ServedMembersInOrderWithThePortAsANumber) {
    EXPECT_EQ(write_host_info_json(build_host_info("mirava-abc123", 50000)),
              R"({"NAME":"mirava-abc123","OSC_IP":"127.0.0.1","OSC_PORT":50000,"OSC_TRANSPORT":"UDP",)"
              R"("EXTENSIONS":{"ACCESS":true,"CLIPMODE":false,"RANGE":true,"TYPE":true,"VALUE":true}})");
}

TEST(ServedTree, FindNodeByPath) {
    const OscQueryNode tree = served_node_tree();
    struct Case {
        std::string_view path;
        std::optional<std::string_view> full_path;
    };
    // Slashes at the end are ignored, which also turns "" and "///" into the root. Elsewhere a
    // doubled slash is an empty segment that matches nothing, so "//avatar" and "/avatar//change"
    // fail. Matching is by whole, case-sensitive segments.
    const Case cases[] = {
        {"/", "/"},
        {"", "/"},
        {"///", "/"},
        {"/avatar", "/avatar"},
        {"/avatar/", "/avatar"},
        {"/avatar/change", "/avatar/change"},
        {"/avatar/change//", "/avatar/change"},
        {"/Avatar", std::nullopt},
        {"/avatar/Change", std::nullopt},
        {"//avatar", std::nullopt},
        {"/avatar//change", std::nullopt},
        {"/avatar/change/x", std::nullopt},
        {"/avatarx", std::nullopt},
        {"avatar", std::nullopt},
    };
    for (const auto& c : cases) {
        const OscQueryNode* node = find_node(tree, c.path);
        if (c.full_path) {
            // Asserting here stops the test before the next line would dereference a null pointer.
            ASSERT_NE(node, nullptr) << c.path;
            EXPECT_EQ(node->full_path, *c.full_path) << c.path;
        } else {
            EXPECT_EQ(node, nullptr) << c.path;
        }
    }
}

TEST(WriteNodeJson, AbsentFieldsLeftOutEmptyContentsAsObject) {
    EXPECT_EQ(write_node_json(served_node_tree()),
              fmt::format(R"({{"FULL_PATH":"/","ACCESS":0,"CONTENTS":{{"avatar":{}}}}})", kAvatar));

    OscQueryNode node;
    node.full_path = "/a\"b\\c\n\x01";
    node.access = 3;
    // Creates a CONTENTS that is present but empty, which is written as {}; a node that has none
    // leaves the member out.
    node.contents.emplace();
    node.type = "f";
    // The double 1.0 keeps its fraction in the output while the integer 1 has none, so a reader
    // can still tell the two types apart.
    node.value = std::vector<mv_formats::JsonValue>{1, -2, 0.5, 1.0, true, nullptr, "x", mv_formats::JsonArray{}};
    node.description = "d";
    EXPECT_EQ(write_node_json(node), R"({"FULL_PATH":"/a\"b\\c\n\u0001","ACCESS":3,"CONTENTS":{},"TYPE":"f",)"
                                     R"("VALUE":[1,-2,0.5,1.0,true,null,"x",[]],"DESCRIPTION":"d"})");
}

TEST(AnswerOscQueryRequest, HostInfoNodeOrNotFound) {
    const HostInfo info = build_host_info("mirava-abc123", 50000);
    const std::string host_info = write_host_info_json(info);
    struct Case {
        std::string_view target;
        uint16_t status;
        std::string body;
        bool host_info;
    };
    // HOST_INFO is recognised before the path is looked up, so even the unknown path /x gets it,
    // and other text may stand around it in the query. Any other query is dropped: "/avatar?VALUE"
    // answers with the whole node, not with its value alone.
    const Case cases[] = {
        {"/?HOST_INFO", 200, host_info, true},
        {"/avatar?HOST_INFO", 200, host_info, true},
        {"/x?HOST_INFO&y", 200, host_info, true},
        {"/?a?HOST_INFO", 200, host_info, true},
        {"/avatar/change", 200, std::string(kChange), false},
        {"/avatar?VALUE", 200, std::string(kAvatar), false},
        {"/avatar/change/", 200, std::string(kChange), false},
        // Case-sensitive, and only after a "?".
        {"/?host_info", 200, write_node_json(served_node_tree()), false},
        {"/HOST_INFO", 404, "{}", false},
        {"/Avatar", 404, "{}", false},
        {"*", 404, "{}", false},
    };
    for (const auto& c : cases) {
        const OscQueryAnswer a = answer_oscquery_request(c.target, info);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.reason, c.status == 200 ? "OK" : "Not Found") << c.target;
        EXPECT_EQ(a.body, c.body) << c.target;
        EXPECT_EQ(a.host_info, c.host_info) << c.target;
    }
}

using Ip = std::array<uint8_t, 4>;

// Each peer document read both as a node (requested as "/p") and as HOST_INFO.
TEST(PeerDocuments, NodesAndHostInfoReadLeniently) {
    struct Case {
        std::string body;
        std::string node;  // the node written back, or the error
        RemoteHostInfo host;
    };
    // Reading is lenient: a member that cannot be used is treated as absent and the rest is kept.
    // Lower-case names are accepted, though TYPE wins over type here, and a single VALUE is
    // wrapped in a list. A child without FULL_PATH gets its parent's path less any trailing
    // slashes, so "/x//" and "c" give "/x/c". Ports may be numbers or text, with spaces or a plus
    // sign, but 0, 70000 and 9001.0 are refused, as is the octet "01".
    const Case cases[] = {
        {R"({"value":5})", R"({"FULL_PATH":"/p","ACCESS":0,"VALUE":[5]})", {}},
        {R"({"VALUE":null,"TYPE":5,"DESCRIPTION":"d"})",
         R"({"FULL_PATH":"/p","ACCESS":0,"VALUE":[null],"DESCRIPTION":"d"})", {}},
        {R"({"VALUE":[1,"a"],"type":"i","TYPE":"f"})",
         R"({"FULL_PATH":"/p","ACCESS":0,"TYPE":"f","VALUE":[1,"a"]})", {}},
        {R"({"ACCESS":3.0})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"ACCESS":-1})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"ACCESS":300})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"ACCESS":"3"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"access":3})", R"({"FULL_PATH":"/p","ACCESS":3})", {}},
        {R"({"CONTENTS":{"n":1,"e":{}}})",
         R"({"FULL_PATH":"/p","ACCESS":0,"CONTENTS":{"e":{"FULL_PATH":"/p/e","ACCESS":0}}})", {}},
        {R"({"FULL_PATH":"/x//","CONTENTS":{"c":{"CONTENTS":{"d":{}}}}})",
         R"({"FULL_PATH":"/x//","ACCESS":0,"CONTENTS":{"c":{"FULL_PATH":"/x/c","ACCESS":0,)"
         R"("CONTENTS":{"d":{"FULL_PATH":"/x/c/d","ACCESS":0}}}}})",
         {}},
        {R"({"CONTENTS":[{}]})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"( {"FULL_PATH":7} )", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {"[1]", "an OSCQuery node is a JSON object", {}},
        {"", "parse OSCQuery node: EOF while parsing a value at line 1 column 0", {}},
        {R"({"a":1,"a":2})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},

        {R"({"NAME":" VRChat-Client-1 ","OSC_IP":"127.0.0.1","OSC_PORT":9001})", R"({"FULL_PATH":"/p","ACCESS":0})",
         {"VRChat-Client-1", Ip{127, 0, 0, 1}, 9001}},
        {R"({"OSC_PORT":" 9001 "})", R"({"FULL_PATH":"/p","ACCESS":0})", {{}, {}, 9001}},
        {R"({"osc_port":"+9001"})", R"({"FULL_PATH":"/p","ACCESS":0})", {{}, {}, 9001}},
        {R"({"OSC_PORT":0})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_PORT":70000})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_PORT":"70000"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_PORT":9001.0})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_PORT":"-9001"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_IP":"127.0.0.01"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_IP":" 10.0.0.255\t"})", R"({"FULL_PATH":"/p","ACCESS":0})", {{}, Ip{10, 0, 0, 255}, {}}},
        {R"({"OSC_IP":"256.0.0.1"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_IP":"1.2.3"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_IP":"1.2.3.4.5"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"OSC_IP":"localhost"})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"NAME":"   "})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
        {R"({"NAME":7})", R"({"FULL_PATH":"/p","ACCESS":0})", {}},
    };
    for (const auto& c : cases) {
        auto node = parse_oscquery_node(c.body, "/p");
        EXPECT_EQ(node ? write_node_json(*node) : fmt::format("{}", node.error()), c.node) << c.body;
        // Reading HOST_INFO reports no error: text that fails as a node, such as "[1]", gives an
        // empty result here.
        EXPECT_EQ(read_host_info(c.body), c.host) << c.body;
    }
}

TEST(PeerDocuments, NestingPastTheReaderLimitIsAnErrorNotACrash) {
    std::string deep;
    // Each step opens two objects, the node and its CONTENTS, and the innermost {} adds one, so 64
    // steps nest 129 levels deep.
    for (int i = 0; i < 64; ++i) deep += R"({"CONTENTS":{"c":)";
    deep += "{}";
    for (int i = 0; i < 64; ++i) deep += "}}";
    auto node = parse_oscquery_node(deep, "/");
    ASSERT_FALSE(node);
    EXPECT_THAT(fmt::format("{}", node.error()), HasSubstr("parse OSCQuery node: recursion limit exceeded"));
    EXPECT_EQ(read_host_info(deep), RemoteHostInfo{});

    // 63 levels of nodes are 127 levels of JSON: still read.
    std::string fits;
    for (int i = 0; i < 63; ++i) fits += R"({"CONTENTS":{"c":)";
    fits += "{}";
    for (int i = 0; i < 63; ++i) fits += "}}";
    auto read = parse_oscquery_node(fits, "");
    ASSERT_TRUE(read);
    // The pointer walks inside the parsed tree, so read has to stay alive until the last check.
    const OscQueryNode* leaf = &*read;
    while (leaf->contents && !leaf->contents->empty()) leaf = &leaf->contents->begin()->second;
    // The root was requested with an empty path and each level adds "/c", two characters, which
    // makes 126 for 63 levels.
    EXPECT_EQ(leaf->full_path.size(), 63u * 2);

    // Arrays count towards the same limit as objects, so a deep VALUE is refused even though the
    // node itself has no children.
    const std::string arrays = R"({"VALUE":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_FALSE(parse_oscquery_node(arrays, "/"));
}

}  // namespace
}  // namespace mv_consumers::oscquery
