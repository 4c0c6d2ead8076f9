// test-labels: peer
#include <gtest/gtest.h>

#include <fstream>

#include "mirava_testing/support.hpp"
#include "omnicept/framing.hpp"
#include "omnicept/typed.hpp"
#include "protoc_tool.hpp"

// protoc, an independent encoder and decoder of the same schema.

namespace omnicept {
namespace {

using namespace omnicept::testing;
namespace fs = std::filesystem;

// Each text fixture is encoded afresh by protoc and compared byte for byte with the .bin file
// beside it, so a schema or fixture edit without a regenerated binary fails here.
TEST(OmniceptProtoc, CheckedInFixturesMatchWhatProtocEncodes) {
    if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
    size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(kDataDir + "/fixtures")) {
        if (entry.path().extension() != ".txt") continue;
        const std::string text = mirava_testing::read_file(entry.path());
        // The first line of a fixture names its message after a two-character prefix. For "# Foo"
        // the newline is at index 5, so the count is 3 and "Foo" remains. The whole file, that
        // line included, then goes to protoc as text format, so the prefix has to start a comment
        // there.
        const std::string message = text.substr(2, text.find('\n') - 2);
        auto encoded = run_shell(protoc_command("--encode=" + message) + " < '" + entry.path().string() + "'");
        ASSERT_TRUE(encoded) << entry.path();
        fs::path bin = entry.path();
        bin.replace_extension(".bin");
        EXPECT_EQ(*encoded, mirava_testing::read_file(bin)) << bin << " is stale: run fixtures/regenerate.sh";
        ++checked;
    }
    // With an empty directory or a changed extension the loop would compare nothing and still
    // pass, so at least 21 fixtures must have been seen.
    EXPECT_GT(checked, 20u);
}

// The bytes reach protoc through a temporary file and a shell redirect. The stream is an unnamed
// temporary, so it is flushed and closed at the end of its statement, before the command opens the
// file. A failed run yields a marker that matches none of the expected texts.
std::string protoc_decode(const std::string& message, const Bytes& bytes) {
    TempDir dir;
    const fs::path file = dir.path() / "message.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return run_shell(protoc_command("--decode=" + message) + " < '" + file.string() + "'").value_or("(protoc failed)");
}

TEST(OmniceptProtoc, DecodesWhatWeEncode) {
    if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";

    RawMessage m;
    m.message_type = 24;
    m.message_version = 1;
    m.message_version_ex = "1.0.0";
    m.sender = "mirava";
    m.destination = "runtime";
    m.sensor = {"eye", "", "Headset"};
    // The three bytes here are the source of "message_length: 3" below; the test itself sets no
    // length.
    m.body = {1, 2, 3};
    EXPECT_EQ(protoc_decode("ProtoPackageDeclaration", encode_header(m)),
              "message_type: 24\n"
              "message_version: 1\n"
              "message_length: 3\n"
              "sender: \"mirava\"\n"
              "destination: \"runtime\"\n"
              "sensor_info {\n"
              "  device_id {\n"
              "    id: \"eye\"\n"
              "  }\n"
              "  location: \"Headset\"\n"
              "}\n"
              "message_version_ex: \"1.0.0\"\n");

    ProtoSessionControlSignal s;
    s.signal = -7;
    // protoc prints bytes outside ASCII in octal: ü is C3 BC, shown as \303\274, and ß is C3 9F,
    // shown as \303\237.
    s.connection_name = "grüße";
    s.handshake_versions = {1, 2, 70000};
    s.endpoint_abi_version = "1.1.0";
    EXPECT_EQ(protoc_decode("ProtoSessionControlSignal", encode(s)),
              "signal: -7\n"
              "connection_name: \"gr\\303\\274\\303\\237e\"\n"
              "handshake_versions: 1\n"
              "handshake_versions: 2\n"
              "handshake_versions: 70000\n"
              "endpoint_abi_version: \"1.1.0\"\n");

    EXPECT_EQ(protoc_decode("ProtoModuleControlSignal", encode(ProtoModuleControlSignal{-1})), "signal: -1\n");

    // Neither subscription names a sensor, yet both print an empty device_id inside sensor_info,
    // because the encoder writes these two wrappers even when their texts are empty.
    Subscription eye;
    eye.message_type = 9;
    Subscription camera;
    camera.message_type = 37;
    camera.sender = "mirava";
    EXPECT_EQ(protoc_decode("ProtoSubscriptionList", encode_subscription_list({eye, camera})),
              "subscriptions {\n"
              "  message_type: 9\n"
              "  sensor_info {\n"
              "    device_id {\n"
              "    }\n"
              "  }\n"
              "}\n"
              "subscriptions {\n"
              "  message_type: 37\n"
              "  sensor_info {\n"
              "    device_id {\n"
              "    }\n"
              "  }\n"
              "  sender: \"mirava\"\n"
              "}\n");
}

}  // namespace
}  // namespace omnicept
