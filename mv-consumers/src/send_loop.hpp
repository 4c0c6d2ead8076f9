#pragma once

// The send loop both VRChat consumers run on their own thread: new settings,
// the consumer's target, then wait, decide and send as the pacer says.

#include <string_view>

#include "mv_base/result.hpp"
#include "mv_consumers/send_pacer.hpp"
#include "mv_consumers/vrchat.hpp"
#include "mv_core/module.hpp"

namespace mv_consumers::detail {

// What a consumer adds to the loop.
class SendLoopTarget {
public:
    virtual ~SendLoopTarget() = default;
    // Reads a new settings table and hands the new sender to the output;
    // gives the new rate. On failure nothing has changed.
    virtual mv_base::Result<float> apply_settings(const mv_formats::TomlTable& table) = 0;
    // Where this pass sends, or none while there is nowhere to send. Sets
    // `full_frame_due` when the output was just made or re-aimed. An error
    // ends the run.
    virtual mv_base::Result<OscOutput*> output(bool& full_frame_due) = 0;
};

// Blocks until the token is cancelled (success) or `target` fails.
mv_base::Result<void> run_send_loop(std::string_view name, mv_core::ConsumerContext& context, float rate_hz,
                                    VrchatTiming timing, SendLoopTarget& target);

}  // namespace mv_consumers::detail
