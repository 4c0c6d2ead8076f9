// Opens a scripted tracker and prints every extension-unit write and log
// record: the start-up and switch-off sequences as the device sees them.
//
//   xu_transcript            one tracker answering at the third poll
//   xu_transcript silent     a unit that goes silent after the second IR write
#include <cstdio>
#include <string_view>

#include "support/transcript.hpp"

int main(int argc, char** argv) {
    using vive_facial_tracker::testing::TranscriptScenario;
    auto scenario = TranscriptScenario::Startup;
    if (argc > 1) {
        if (std::string_view(argv[1]) != "silent") {
            std::fprintf(stderr, "usage: xu_transcript [silent]\n");
            return 2;
        }
        scenario = TranscriptScenario::SilentAfterSecondIrWrite;
    }
    const auto text = vive_facial_tracker::testing::run_transcript(scenario);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
