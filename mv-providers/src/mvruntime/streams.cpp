/*
 * Narrows what a session asked for to what it was granted: one function drops the configured
 * streams that carry an error, the other keeps the requests that still have a working stream.
 */
#include "mv_providers/mvruntime/streams.hpp"

#include <algorithm>

namespace mv_providers {

using mv_link::ConfiguredStream;
using mv_link::StreamRequest;

std::vector<ConfiguredStream> collect_configured_streams(std::vector<ConfiguredStream> configured) {
    std::erase_if(configured, [](const ConfiguredStream& stream) { return stream.error.has_value(); });
    return configured;
}

// Keeps the order of the requests. With face, eye and hand requested and hand configured with an
// error, only eye is left; an empty configured list leaves nothing.
std::vector<StreamRequest> requests_without_face_frames(const std::vector<StreamRequest>& requested,
                                                        const std::vector<ConfiguredStream>& configured) {
    std::vector<StreamRequest> kept;
    for (const StreamRequest& request : requested) {
        if (request.name == "face") continue;
        const bool accepted = std::any_of(configured.begin(), configured.end(), [&](const ConfiguredStream& s) {
            return !s.error && s.name == request.name;
        });
        if (accepted) kept.push_back(request);
    }
    return kept;
}

}  // namespace mv_providers
