#pragma once

// The command transcript of a scripted tracker: every buffer written to the
// extension unit (its first 17 bytes) and every log record, in order.

#include <string>

namespace vive_facial_tracker::testing {

enum class TranscriptScenario {
    // One tracker answering at the third poll: open, three frames, close.
    Startup,
    // A tracker whose unit goes silent after the second IR LED write.
    SilentAfterSecondIrWrite,
};

std::string run_transcript(TranscriptScenario scenario);

}  // namespace vive_facial_tracker::testing
