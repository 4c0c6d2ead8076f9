/*
 * Checks the two filters applied to a headset's answer about streams: collect_configured_streams
 * keeps the accepted entries, and requests_without_face_frames keeps the requests that have an
 * accepted entry of the same name, except "face". An entry is refused as soon as its error holds a
 * value, even an empty string. Both tests walk a table of cases built with the small helpers below
 * and compare the kept names in order.
 */
#include "mv_providers/mvruntime/streams.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using mv_link::ConfiguredStream;
using mv_link::StreamRequest;

// Left out, `error` stays without a value and the stream counts as accepted; passing "" sets it
// and makes a refusal.
ConfiguredStream stream(std::string name, std::optional<std::string> error = std::nullopt) {
    ConfiguredStream s;
    s.name = std::move(name);
    s.error = std::move(error);
    return s;
}

StreamRequest request(std::string name, uint8_t quality = 80) {
    StreamRequest r;
    r.name = std::move(name);
    r.codec = "jpeg";
    r.quality = quality;
    return r;
}

std::vector<std::string> names(const auto& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.name);
    return out;
}

TEST(CollectConfiguredStreams, KeepsTheAcceptedInOrder) {
    struct Case {
        std::vector<ConfiguredStream> configured;
        std::vector<std::string> kept;
    };
    // In the last row "eyes" appears twice: the refused entry goes and the accepted one stays,
    // which leaves face, eyes.
    const std::vector<Case> cases = {
        {{}, {}},
        {{stream("eyes", "busy"), stream("face", "")}, {}},
        {{stream("eyes"), stream("face"), stream("face_params")}, {"eyes", "face", "face_params"}},
        {{stream("face"), stream("eyes", "no camera"), stream("eyes")}, {"face", "eyes"}},
    };
    for (const auto& c : cases) {
        const auto kept = collect_configured_streams(c.configured);
        EXPECT_EQ(names(kept), c.kept);
        for (const auto& s : kept) EXPECT_FALSE(s.error.has_value());
    }
}

TEST(RequestsWithoutFaceFrames, DropsFaceAndWhatTheHeadsetRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> requested;
        std::vector<ConfiguredStream> configured;
        std::vector<std::string> kept;
    };
    // In the first row only face_params survives: eyes was refused, and face goes although it was
    // accepted.
    const std::vector<Case> cases = {
        {"face always goes; refused eyes go",
         {"eyes", "face", "face_params"},
         {stream("eyes", "busy"), stream("face"), stream("face_params")},
         {"face_params"}},
        {"an accepted entry of the name counts past a refused one",
         {"eyes"},
         {stream("eyes", "busy"), stream("eyes")},
         {"eyes"}},
        {"an empty error is a refusal", {"eyes"}, {stream("eyes", "")}, {}},
        {"nothing configured", {"eyes", "face_params"}, {}, {}},
        {"names match byte for byte", {"FACE", "eyes "}, {stream("FACE"), stream("eyes")}, {"FACE"}},
        {"request order, not the headset's", {"b", "a"}, {stream("a"), stream("b")}, {"b", "a"}},
    };
    for (const auto& c : cases) {
        const auto requested = [&] {
            std::vector<StreamRequest> out;
            for (const auto& n : c.requested) out.push_back(request(n));
            return out;
        }();
        // Copies taken before the call, to show below that filtering leaves both inputs as they
        // were.
        const auto before_requested = requested;
        const auto before_configured = c.configured;
        const auto kept = requests_without_face_frames(requested, c.configured);
        EXPECT_EQ(names(kept), c.kept) << c.what;
        EXPECT_EQ(requested, before_requested) << c.what;
        EXPECT_EQ(c.configured, before_configured) << c.what;
    }
    // Each kept request is a whole copy.
    const auto kept = requests_without_face_frames({request("eyes", 42)}, {stream("eyes")});
    ASSERT_EQ(kept.size(), 1u);
    // Quality 42 differs from the helper's default of 80, so a request rebuilt from its name alone
    // would fail here.
    EXPECT_EQ(kept[0], request("eyes", 42));
}

}  // namespace
}  // namespace mv_providers
