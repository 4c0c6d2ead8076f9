#pragma once

// Which streams the headset runtime provider keeps after the headset has
// answered its stream requests.

#include <vector>

#include "mv_link/messages.hpp"
#include "mv_link/records.hpp"

namespace mv_providers {

// The streams the headset accepted (no error, not even an empty one), in
// their order.
std::vector<mv_link::ConfiguredStream> collect_configured_streams(std::vector<mv_link::ConfiguredStream> configured);

// The requests to send again without camera frames: every request but the
// one named exactly "face", kept only when the headset accepted a stream of
// exactly its name. In request order; neither list is changed.
std::vector<mv_link::StreamRequest> requests_without_face_frames(const std::vector<mv_link::StreamRequest>& requested,
                                                                 const std::vector<mv_link::ConfiguredStream>& configured);

}  // namespace mv_providers
