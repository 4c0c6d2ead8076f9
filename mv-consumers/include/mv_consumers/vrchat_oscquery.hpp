#pragma once

// The `vrchat_oscquery` consumer: the `vrchat` send loop without a configured
// address. It runs an OSCQuery service of its own, sends to the OSC address
// VRChat announced, with the layout of the avatar VRChat wears, and follows
// VRChat as it moves, changes avatar, leaves and comes back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_consumers/oscquery/service.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_core/module.hpp"

namespace mv_consumers {

// Starts the OSCQuery service on the given token; tests hand in a service
// without sockets.
using OscQueryStarter = std::function<mv_base::Result<oscquery::OscQueryHandle>(mv_base::CancelToken)>;

// What the loop knows of the published target.
struct OscQueryTargetState {
    uint64_t version = 0;
    std::optional<OscOutput> output;
};

// Takes up a newly published target: none drops the output, the first one
// opens it (error context "bind OSC socket"), a moved one re-aims it; every
// new target brings its layout (or the default one) and clears the slots.
// Gives whether a frame with every value is due.
mv_base::Result<bool> take_oscquery_target(const oscquery::OscQueryTargetWatch& watch, OscQueryTargetState& state,
                                           const OscSender& sender, std::string_view name);

class VrchatOscQueryConsumer final : public mv_core::Consumer {
public:
    VrchatOscQueryConsumer(OscSender sender, float rate_hz, VrchatTiming timing = {},
                           OscQueryStarter start = oscquery::start_oscquery_service)
        : m_sender(std::move(sender)), m_rate_hz(rate_hz), m_timing(timing), m_start(std::move(start)) {}

    std::string name() const override { return "vrchat_oscquery"; }
    // Ends with an error only when the service cannot start, the socket
    // cannot be bound; the service is stopped before it returns either way.
    mv_base::Result<void> run(mv_core::ConsumerContext context) override;

    const OscSender& sender() const { return m_sender; }
    float rate_hz() const { return m_rate_hz; }

private:
    mv_base::Result<void> apply_settings(const mv_formats::TomlTable& table);

    OscSender m_sender;
    float m_rate_hz;
    VrchatTiming m_timing;
    OscQueryStarter m_start;
};

}  // namespace mv_consumers
