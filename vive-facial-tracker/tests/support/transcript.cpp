/*
 * Runs a tracker's open, three reads and close against the scripted driver and returns what
 * happened as one text. Callbacks on the camera script append each unit write and stream event as
 * it occurs, and each first drains the log records written so far. That draining is what puts log
 * lines and device calls in their true order.
 */
#include "support/transcript.hpp"

#include <fmt/format.h>

#include "mirava_testing/support.hpp"
#include "support/scripted_driver.hpp"

namespace vive_facial_tracker::testing {

namespace {

// Hands out the log records written since the last call, without their time
// stamps, so they can be interleaved with the writes they came between.
class LogTail {
public:
    // Takes complete lines only: a last line without its newline is left, and m_seen stays at its
    // start so the next call picks it up whole.
    std::string take() {
        const std::string text = m_capture.text();
        std::string out;
        size_t pos = m_seen;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) break;
            std::string_view line(text.data() + pos, end - pos);
            // "2026-01-01T00:00:00.000  INFO target: message"
            if (size_t space = line.find(' '); space != std::string_view::npos) line.remove_prefix(space + 1);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            out += "log ";
            out += line;
            out += '\n';
            pos = end + 1;
        }
        m_seen = pos;
        return out;
    }

private:
    mirava_testing::LogCapture m_capture{"info,vive_facial_tracker=debug"};
    size_t m_seen = 0;
};

std::string hex17(std::span<const uint8_t> bytes) {
    std::string out = "set";
    for (size_t i = 0; i < bytes.size() && i < 17; ++i) out += fmt::format(" {:02x}", bytes[i]);
    return out;
}

}  // namespace

std::string run_transcript(TranscriptScenario scenario) {
    // The callbacks below hold tail and out by reference and still run while the camera closes, so
    // both must outlive the camera.
    LogTail tail;
    std::string out;
    FakeClock clock;

    auto camera = std::make_shared<CameraScript>();
    // Two replies of zeros come before the answer, so the polling itself is exercised.
    camera->unit->answer_at_poll = 3;
    // The probe's write counts as a command: the probe and two IR LED writes
    // are answered, then nothing.
    if (scenario == TranscriptScenario::SilentAfterSecondIrWrite) camera->unit->answered_commands = 3;
    camera->unit->on_set = [&](std::span<const uint8_t> bytes) {
        out += tail.take();
        out += hex17(bytes) + "\n";
    };
    camera->on_stream_event = [&](const std::string& event) {
        out += tail.take();
        out += event + "\n";
    };
    // One frame for each of the three reads below.
    for (int i = 0; i < 3; ++i) camera->frames.emplace_back(std::optional(patterned(kFrameBytes)));

    ScriptedProvider drivers;
    drivers.add(tracker("/dev/video2", "VIVE Facial Tracker"), camera);

    {
        // The inner scope destroys the opened camera before the function returns, so the writes
        // and events of closing still reach the text.
        out += "open\n";
        auto opened = open_tracker(drivers, std::nullopt, TrackerOpenOptions{}, clock);
        out += tail.take();
        if (!opened) {
            out += "open failed: " + mv_base::format_error_chain(opened.error()) + "\n";
        } else {
            auto& cam = opened.value();
            for (int i = 0; i < 3; ++i) {
                auto frame = cam.read_tracker_frame(std::chrono::milliseconds(200));
                out += tail.take();
                if (!frame)
                    out += "read failed: " + mv_base::format_error_chain(frame.error()) + "\n";
                else if (!*frame)
                    out += "no frame\n";
                else
                    out += fmt::format("frame {}: {} bytes\n", (*frame)->sequence, (*frame)->bytes.size());
            }
            // Written while the camera is still open, so the closing sequence follows this line.
            out += "close\n";
        }
    }
    // Collects records logged after the last write or event, which no callback would drain.
    out += tail.take();
    return out;
}

}  // namespace vive_facial_tracker::testing
