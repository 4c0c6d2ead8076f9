// The device handle over a scripted driver: choosing a tracker, the start-up
// sequence and its retry, reading and cutting frames, and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "support/scripted_driver.hpp"
#include "support/transcript.hpp"
#include "vive_facial_tracker/device.hpp"

namespace vive_facial_tracker {
namespace {

using namespace std::chrono_literals;
using testing::CameraScript;
using testing::FakeClock;
using testing::patterned;
using testing::ScriptedProvider;
using testing::tracker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string error_text(const mv_base::Error& e) { return mv_base::format_error_chain(e); }

// Expected both when no tracker is listed and when trackers exist but the selector matches none of
// them, as with "Focus" below.
const char* kNotFound = "no VIVE Facial Tracker found (USB 0bb4:0321 or 05a9:0581). Is it plugged in?";

// Two trackers; the second's name alone holds "Pro".
struct TwoTrackers {
    // The order of the two adds is the listing order, so opening without a selector is expected to
    // take /dev/video0.
    TwoTrackers() {
        drivers.add(tracker("/dev/video0", "VIVE Facial Tracker"), first);
        drivers.add(tracker("/dev/video4", "VIVE Facial Tracker Pro"), second);
    }
    // The script is shared with the provider, so a test can still read its events after the camera
    // has been destroyed.
    std::shared_ptr<CameraScript> first = std::make_shared<CameraScript>();
    std::shared_ptr<CameraScript> second = std::make_shared<CameraScript>();
    ScriptedProvider drivers;
    FakeClock clock;
};

TEST(SelectTrackerDevice, TakesTheFirstDeviceWhoseLinkOrNameHoldsTheSelector) {
    const std::vector<TrackerDevice> devices = {
        tracker("/dev/video0", "VIVE Facial Tracker"),
        tracker("/dev/video4", "VIVE Facial Tracker Pro"),
        tracker("/dev/video6 Pro", "Other camera"),
    };
    struct Case {
        std::optional<std::string_view> selector;
        // An index into devices; no value means that the selector must match nothing.
        std::optional<size_t> chosen;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {"video4", 1},
        {"Pro", 1},  // the second device's name wins over the third device's link: list order
        {"Other", 2},
        {"pro", std::nullopt},  // exact case
        {"/dev/video9", std::nullopt},
        {"", 0},
    };
    for (const auto& c : cases) {
        // An absent selector is shown as "(none)" so that a failure in the first case can be told
        // from the others.
        SCOPED_TRACE(std::string(c.selector.value_or("(none)")));
        const auto chosen = select_tracker_device(devices, c.selector);
        if (!c.chosen)
            EXPECT_FALSE(chosen);
        else
            EXPECT_EQ(chosen, devices[*c.chosen]);
    }
    // With nothing listed there is no default to fall back on, even when no selector is given.
    EXPECT_FALSE(select_tracker_device({}, std::nullopt));
}

TEST(OpenTracker, OpensTheSelectedDevice) {
    struct Case {
        std::optional<std::string_view> selector;
        std::string outcome;
    };
    const Case cases[] = {
        {std::nullopt, "/dev/video0"},
        {"Pro", "/dev/video4"},
        {"Focus", kNotFound},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so the list of opened devices starts empty and the count below
        // belongs to this case alone.
        TwoTrackers t;
        auto camera = open_tracker(t.drivers, c.selector, TrackerOpenOptions{}, t.clock);
        // One string covers both results: the path of the opened device, or the whole error chain.
        EXPECT_EQ(camera ? camera->device().symbolic_link : error_text(camera.error()), c.outcome);
        // A selector that matches nothing must fail before the driver is asked to open a device,
        // and a match must open exactly one.
        EXPECT_EQ(t.drivers.opened.size(), camera ? 1u : 0u);
    }
}

TEST(OpenTracker, BackendsAndTheirTexts) {
    struct Case {
        std::optional<CaptureBackend> backend;
        bool with_tracker;
        std::string outcome;  // the error, or the info line naming the backend
        // How often devices were listed. Zero for usbfs and mediafoundation shows that an
        // unavailable backend is refused before any device is looked for, even though a tracker is
        // present.
        int enumerations;
    };
    const Case cases[] = {
        {std::nullopt, true, "/dev/video0: v4l2 backend (Linux)", 1},
        {CaptureBackend::V4l2, true, "/dev/video0: v4l2 backend (forced by the caller)", 1},
        {CaptureBackend::Usbfs, true, "the usbfs backend is not available on this platform", 0},
        {CaptureBackend::MediaFoundation, true, "the mediafoundation backend is not available on this platform", 0},
        {std::nullopt, false, kNotFound, 1},
        {CaptureBackend::V4l2, false,
         "no VIVE Facial Tracker found for the v4l2 backend (USB 0bb4:0321 or 05a9:0581). Is it plugged in?", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // Created before the opening, since the backend line checked below is logged during it.
        mirava_testing::LogCapture log;
        ScriptedProvider drivers;
        if (c.with_tracker) drivers.add(tracker("/dev/video0", "VIVE Facial Tracker"));
        FakeClock clock;
        TrackerOpenOptions options;
        options.capture_backend = c.backend;
        auto camera = open_tracker(drivers, std::nullopt, options, clock);
        // The trailing newline pins the end of the log line, so extra text after the reason in
        // brackets would fail the match.
        if (camera)
            EXPECT_THAT(log.text(), HasSubstr(" INFO vive_facial_tracker: " + c.outcome + "\n"));
        else
            EXPECT_EQ(error_text(camera.error()), c.outcome);
        EXPECT_EQ(drivers.enumerations, c.enumerations);
    }
}

TEST(OpenTracker, DriverErrorsComeBackUnchanged) {
    ScriptedProvider drivers;
    drivers.add(tracker("/dev/video0", "VIVE Facial Tracker"));
    FakeClock clock;
    // Set after the tracker is added, so listing and selection succeed and the failure comes from
    // the open step.
    drivers.open_error = "activating the camera (in use by SRanipal?)";
    auto opened = open_tracker(drivers, std::nullopt, {}, clock);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_text(opened.error()), "activating the camera (in use by SRanipal?)");

    // open_error is still set here. Getting the listing error shows that devices are listed before
    // one is opened, and that a failed listing ends the attempt.
    drivers.enumerate_error = "listing video devices";
    opened = open_tracker(drivers, std::nullopt, {}, clock);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_text(opened.error()), "listing video devices");
}

TEST(OpenTracker, RunsTheStartUpSequenceAroundTheStreamStart) {
    mirava_testing::LogCapture log;
    TwoTrackers t;
    {
        // The inner scope destroys the camera, so the stop and shutdown events are already
        // recorded when the list is checked.
        auto camera = open_tracker(t.drivers, std::nullopt, {}, t.clock);
        ASSERT_TRUE(camera);
        // A YUYV pixel takes two bytes, so a packed row of 400 pixels is 800 bytes.
        EXPECT_EQ(camera->stride(), 800u);
        EXPECT_EQ(camera->frames_read(), 0u);
    }
    const auto& e = t.first->events;
    // One probe, eleven IR writes, then six events from stream start to close: 1 + 11 + 6 = 18. It
    // is an ASSERT because the indexing below would run past a shorter list.
    ASSERT_EQ(e.size(), 18u);
    EXPECT_EQ(e[0], "set [51, 52, 00, 00, 00]");
    // Events show only the first five bytes of a command. The eleven register writes differ in
    // later bytes, so they look alike here; IrLeds.OnWritesTheElevenRegistersInOrder checks their
    // full contents.
    for (size_t i = 1; i <= 11; ++i) EXPECT_EQ(e[i], "set [50, ab, 60, 01, 01]");
    EXPECT_THAT(std::vector(e.begin() + 12, e.end()),
                ElementsAre("start_stream", "set [50, 14, 00, 01, 00]", "stop_stream", "set [50, 14, 00, 00, 00]",
                            "set [50, ab, 60, 01, 01]", "closed"));
    // The tracker that was not selected must receive no call at all, not even a close.
    EXPECT_TRUE(t.second->events.empty());
    EXPECT_THAT(log.text(), HasSubstr(" INFO vive_facial_tracker: extension unit answered (control length 384)\n"));
}


// The driver's calls in order, runs of the same call shown once with "x N".
std::string summary(const std::vector<std::string>& events) {
    std::string out;
    // There is no increment: i jumps to j, the end of the current run. An event equals itself, so
    // j is at least i + 1 and the loop ends. For example, the events a, a, b become "a x2, b".
    for (size_t i = 0; i < events.size();) {
        size_t j = i;
        while (j < events.size() && events[j] == events[i]) ++j;
        if (!out.empty()) out += ", ";
        out += events[i];
        if (j - i > 1) out += fmt::format(" x{}", j - i);
        i = j;
    }
    return out;
}

// Yes is a reply starting with 'V', Silent a get that succeeds but returns zeros, and Fail a get
// that returns an error. Silent and Fail both keep a command polling until it times out, but they
// show up differently in the "last GET" part of the message.
enum class Answer { Yes, Silent, Fail };

bool starts_with(const std::vector<uint8_t>& bytes, std::span<const uint8_t> prefix) {
    // The size is tested first because std::equal reads prefix.size() bytes from the command
    // without checking its end.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

TEST(OpenTracker, StartUpFailuresAndTheTrackingOnRetry) {
    // The events of an undisturbed start up to the stream: one probe and eleven IR writes.
    const std::string ir_on = "set [51, 52, 00, 00, 00], set [50, ab, 60, 01, 01] x11, ";
    // Only the cases that end in "ok" use this. An opening that fails after the device was opened
    // ends in "closed" without sending the tracking-off and IR-off commands.
    const std::string close = "stop_stream, set [50, 14, 00, 00, 00], set [50, ab, 60, 01, 01], closed";
    struct Case {
        const char* name;
        // How the unit treats the command last written; `on` counts tracking-on writes.
        std::function<Answer(const std::vector<uint8_t>& command, int on)> answer;
        // Which stream start the driver refuses, counted from one: 1 is the first start, 2 the
        // restart after tracking-on was retried.
        std::optional<int> failing_start;
        // Either "ok" or the complete error chain.
        std::string outcome;
        std::string events;
        std::vector<std::string> logs;
    };
    // The lambdas recognise commands by their bytes. A first byte of 'Q' is the probe, and byte 8
    // of a register write is the register, 0x08 in the second IR write. A refused probe is sent
    // eleven times and then costs only a warning, while an unanswered IR write ends the opening. A
    // tracking-on without an answer is tried once more with the stream stopped, and the stream is
    // restarted only if that succeeds.
    const Case cases[] = {
        {"probe refused", [](const auto& c, int) { return c[0] == 'Q' ? Answer::Fail : Answer::Yes; }, std::nullopt,
         "ok",
         "set [51, 52, 00, 00, 00] x11, set [50, ab, 60, 01, 01] x11, start_stream, set [50, 14, 00, 01, 00], " +
             close,
         {" WARN vive_facial_tracker: extension-unit handshake failed: refused"}},
        {"second IR write unanswered", [](const auto& c, int) { return c[8] == 0x08 ? Answer::Silent : Answer::Yes; },
         std::nullopt,
         "switching the IR LEDs on: no reply to command [50, ab, 60, 01, 01] after 1001 ms (last GET: [00, 00, 00, "
         "00, 00, 00, 00, 00])",
         "set [51, 52, 00, 00, 00], set [50, ab, 60, 01, 01] x2, closed",
         {}},
        {"tracking on answered only with the stream stopped",
         [](const auto& c, int on) { return starts_with(c, kTrackingOnCommand) && on == 1 ? Answer::Fail : Answer::Yes; },
         std::nullopt, "ok",
         ir_on + "start_stream, set [50, 14, 00, 01, 00], stop_stream, set [50, 14, 00, 01, 00], start_stream, " +
             close,
         {" WARN vive_facial_tracker: tracking-on while streaming: no reply to command [50, 14, 00, 01, 00] after "
          "1001 ms (last GET: error: refused); retrying with the stream stopped",
          " INFO vive_facial_tracker: tracking-on answered with the stream stopped; restarting the stream"}},
        {"tracking on never answered",
         [](const auto& c, int) { return starts_with(c, kTrackingOnCommand) ? Answer::Fail : Answer::Yes; },
         std::nullopt,
         "tracking-on command (stream stopped): no reply to command [50, 14, 00, 01, 00] after 1001 ms (last GET: "
         "error: refused)",
         ir_on + "start_stream, set [50, 14, 00, 01, 00], stop_stream, set [50, 14, 00, 01, 00], closed",
         {}},
        {"stream refused", [](const auto&, int) { return Answer::Yes; }, 1, "start refused",
         ir_on + "start_stream, closed", {}},
        {"restart refused",
         [](const auto& c, int on) { return starts_with(c, kTrackingOnCommand) && on == 1 ? Answer::Fail : Answer::Yes; },
         2, "start refused",
         ir_on + "start_stream, set [50, 14, 00, 01, 00], stop_stream, set [50, 14, 00, 01, 00], start_stream, closed",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirava_testing::LogCapture log;
        TwoTrackers t;
        auto& unit = *t.first->unit;
        t.first->failing_start = c.failing_start;
        // Captures by reference hold because c and the script outlive the camera, which is
        // destroyed in the inner scope below.
        unit.reply = [&](std::span<uint8_t> reply, int, int) -> mv_base::Result<void> {
            // A command is written before it is polled, so the last recorded set is the one this
            // get belongs to.
            const auto& command = unit.sets.back();
            // Counts writes, not polls, so the number stays the same while one command is polled.
            // With on == 1 failing, every poll of the first tracking-on fails and the second write
            // is answered at once.
            const int on = static_cast<int>(std::count_if(unit.sets.begin(), unit.sets.end(), [](const auto& s) {
                return starts_with(s, kTrackingOnCommand);
            }));
            // Cleared first, so that the first byte alone tells an answer from silence.
            std::fill(reply.begin(), reply.end(), 0);
            switch (c.answer(command, on)) {
                case Answer::Yes: reply[0] = 'V'; return {};
                case Answer::Silent: return {};
                case Answer::Fail: return mv_base::Error::message("refused");
            }
            return {};
        };
        {
            // Scoped so that a successful opening is also closed before the events are compared.
            auto camera = open_tracker(t.drivers, std::nullopt, {}, t.clock);
            EXPECT_EQ(camera ? "ok" : error_text(camera.error()), c.outcome);
        }
        EXPECT_EQ(summary(t.first->events), c.events);
        // Each entry must appear as the end of a log line; a case with an empty list makes no
        // claim about the log.
        for (const auto& line : c.logs) EXPECT_THAT(log.text(), HasSubstr(line + "\n"));
    }
}

TEST(OpenTracker, WithoutActivationSendsNoCommandAndTheCloseFlagStillDecides) {
    struct Case {
        // The two flags are independent. Without activation no probe, IR or tracking-on command is
        // sent, yet the off commands still go out when deactivate_on_close is set. With activation
        // alone, closing only stops the stream.
        bool activate;
        bool deactivate_on_close;
        std::string events;
    };
    const Case cases[] = {
        {false, false, "start_stream, stop_stream, closed"},
        {false, true, "start_stream, stop_stream, set [50, 14, 00, 00, 00], set [50, ab, 60, 01, 01], closed"},
        {true, false,
         "set [51, 52, 00, 00, 00], set [50, ab, 60, 01, 01] x11, start_stream, set [50, 14, 00, 01, 00], "
         "stop_stream, closed"},
    };
    for (const auto& c : cases) {
        TwoTrackers t;
        {
            // The third option, the capture backend, is left unset so that the platform's own is
            // used.
            auto camera = open_tracker(t.drivers, std::nullopt, TrackerOpenOptions{c.activate, c.deactivate_on_close, {}},
                                       t.clock);
            ASSERT_TRUE(camera);
        }
        EXPECT_EQ(summary(t.first->events), c.events);
    }
}

TEST(ReadTrackerFrame, UsesTheDriversBufferInPlaceOrRepacksIt) {
    struct Case {
        // The row step the driver reports; zero is treated as a packed row of 800 bytes.
        uint32_t stride;
        size_t size;
        std::string outcome;  // "in place", "repacked" or the error
    };
    // A buffer needs 399 full strides plus one 800-byte row, as the last row may lack its padding.
    // At stride 840 that is 335160 + 800 = 335960 bytes, so 335959 is one short. At stride 800 it
    // is 320000, and a longer buffer is cut to that size without moving. A stride of 799 cannot
    // hold a row, so even 400000 bytes are refused.
    const Case cases[] = {
        {800, 320000, "in place"},
        {0, 320000, "in place"},
        {800, 330000, "in place"},
        {840, 336000, "repacked"},
        {840, 840 * 399 + 800, "repacked"},
        {840, 840 * 399 + 799, "unexpected buffer size 335959 (stride 840); expected 800x400 bytes"},
        {800, 319999, "unexpected buffer size 319999 (stride 800); expected 800x400 bytes"},
        {799, 400000, "unexpected buffer size 400000 (stride 799); expected 800x400 bytes"},
        {800, 0, "unexpected buffer size 0 (stride 800); expected 800x400 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes at stride {}", c.size, c.stride));
        TwoTrackers t;
        t.first->stride = c.stride;
        const auto buffer = patterned(c.size);
        // The copy goes to the driver, while buffer stays behind as the reference for the row
        // comparison.
        auto queued = buffer;
        // Moving a vector keeps its heap block, so this address still identifies the driver's
        // buffer after the moves below.
        const uint8_t* storage = queued.data();
        t.first->frames.emplace_back(std::optional(std::move(queued)));
        // Activation and deactivation are both off, so no commands are exchanged and only the
        // frame path is under test.
        auto camera = open_tracker(t.drivers, std::nullopt, {false, false, {}}, t.clock);
        ASSERT_TRUE(camera);
        auto frame = camera->read_tracker_frame(200ms);
        if (!frame) {
            EXPECT_EQ(error_text(frame.error()), c.outcome);
            // A buffer that is refused must not advance the count of frames read.
            EXPECT_EQ(camera->frames_read(), 0u);
            continue;
        }
        ASSERT_TRUE(*frame);
        const auto& bytes = (*frame)->bytes;
        ASSERT_EQ(bytes.size(), kFrameBytes);
        // The same address means that no copy was made. Repacking has to produce a different
        // block.
        EXPECT_EQ(c.outcome, bytes.data() == storage ? "in place" : "repacked");
        // The row step in the driver's buffer, whereas the result always steps by 800. At stride
        // 840, row 1 starts at byte 840 of the source and at byte 800 of the result.
        const size_t pitch = c.stride == 0 ? 800 : c.stride;
        for (size_t row = 0; row < 400; ++row)
            ASSERT_TRUE(std::equal(bytes.begin() + row * 800, bytes.begin() + row * 800 + 800,
                                   buffer.begin() + row * pitch))
                << "row " << row;
    }
}

TEST(ReadTrackerFrame, SequenceNumbersCountDeliveredFrames) {
    TwoTrackers t;
    auto& frames = t.first->frames;
    frames.emplace_back(std::optional(patterned(kFrameBytes)));
    // A read that succeeds without a picture, reported as "none". It takes no sequence number, so
    // the next picture is frame 1.
    frames.emplace_back(std::optional<std::vector<uint8_t>>());
    frames.emplace_back(std::optional(patterned(kFrameBytes)));
    frames.emplace_back(std::optional(patterned(100)));
    // An error from the driver does not end the handle: the read after it delivers frame 2.
    frames.emplace_back(mv_base::Error::message("camera stream ended (flags 0x2)"));
    frames.emplace_back(std::optional(patterned(kFrameBytes)));
    auto camera = open_tracker(t.drivers, std::nullopt, {false, false, {}}, t.clock);
    ASSERT_TRUE(camera);
    std::vector<std::string> outcomes;
    // One read for each queued entry, so the outcomes line up with the six entries above.
    for (int i = 0; i < 6; ++i) {
        auto frame = camera->read_tracker_frame(200ms);
        if (!frame)
            outcomes.push_back(error_text(frame.error()));
        else
            outcomes.push_back(*frame ? fmt::format("frame {}", (*frame)->sequence) : "none");
    }
    EXPECT_THAT(outcomes, ElementsAre("frame 0", "none", "frame 1",
                                      "unexpected buffer size 100 (stride 800); expected 800x400 bytes",
                                      "camera stream ended (flags 0x2)", "frame 2"));
    // Three pictures were delivered; the empty read, the short buffer and the driver error are not
    // counted.
    EXPECT_EQ(camera->frames_read(), 3u);
}

TEST(ViveTrackerCamera, AMovedHandleClosesTheTrackerOnce) {
    TwoTrackers t;
    {
        auto opened = open_tracker(t.drivers, std::nullopt, {false, true, {}}, t.clock);
        ASSERT_TRUE(opened);
        // Two moves in a row leave two emptied handles behind, and neither may close the tracker
        // when it is destroyed.
        ViveTrackerCamera camera = std::move(opened.value());
        ViveTrackerCamera other = std::move(camera);
        // The moves themselves must not cause any driver call.
        EXPECT_EQ(summary(t.first->events), "start_stream");
        // Assigning over an open handle closes the one it held.
        auto second = open_tracker(t.drivers, "Pro", {false, false, {}}, t.clock);
        ASSERT_TRUE(second);
        other = std::move(second.value());
        // Checked inside the scope, so the close can only come from the assignment. The off
        // commands appear because the first tracker was opened with deactivate_on_close.
        EXPECT_EQ(summary(t.first->events),
                  "start_stream, stop_stream, set [50, 14, 00, 00, 00], set [50, ab, 60, 01, 01], closed");
    }
    // Leaving the scope closes the second tracker through the one handle that still owns it. Its
    // flags ask for no deactivation, hence no off commands.
    EXPECT_EQ(summary(t.second->events), "start_stream, stop_stream, closed");
}

TEST(TrackerView, ParsesTheAcceptedNamesExactly) {
    struct Case {
        std::string_view text;
        std::string outcome;
    };
    // Three names select Both. Matching neither folds case nor trims, so "Left" and "left " are
    // refused, and the message quotes the text as it was given.
    const Case cases[] = {
        {"both", "Both"},   {"sbs", "Both"}, {"stereo", "Both"},
        {"left", "Left"},   {"right", "Right"}, {"raw", "Raw"},
        {"Left", "unknown view 'Left' (both, left, right, raw)"},
        {"auto", "unknown view 'auto' (both, left, right, raw)"},
        {"", "unknown view '' (both, left, right, raw)"},
        {"left ", "unknown view 'left ' (both, left, right, raw)"},
    };
    for (const auto& c : cases) {
        auto view = parse_tracker_view(c.text);
        // The display name stands for the parsed view, which lets names and error texts share one
        // expected column.
        EXPECT_EQ(view ? std::string(tracker_view_display_name(*view)) : error_text(view.error()), c.outcome);
    }
}

TEST(TrackerView, CutsTheLeftAndRightHalvesOfEachRow) {
    const auto frame = patterned(kFrameBytes);
    for (auto view : {TrackerView::Left, TrackerView::Right, TrackerView::Both, TrackerView::Raw}) {
        SCOPED_TRACE(tracker_view_display_name(view));
        const auto picture = extract_tracker_view(frame, view);
        // Left and Right are 400 bytes wide; Both and Raw are expected to give the same full
        // 800-byte rows.
        const bool half = view == TrackerView::Left || view == TrackerView::Right;
        // The right half begins 400 bytes into each row. For Right, the first pixel of row 1 is
        // frame byte 800 + 400 = 1200 and picture byte 400.
        const size_t first = view == TrackerView::Right ? 400 : 0;
        const uint32_t width = half ? 400 : 800;
        ASSERT_EQ(picture.width, width);
        ASSERT_EQ(picture.height, 400u);
        ASSERT_TRUE(picture.is_consistent());
        for (size_t row = 0; row < 400; ++row)
            for (size_t x = 0; x < width; ++x)
                ASSERT_EQ(picture.pixels[row * width + x], frame[row * 800 + first + x]) << row << "," << x;
    }
    // A frame that is one byte short yields an empty picture rather than a partial one.
    const auto short_frame = patterned(kFrameBytes - 1);
    EXPECT_EQ(extract_tracker_view(short_frame, TrackerView::Right), mv_core::GrayFrame{});
}

TEST(XuTranscript, MatchesTheCheckedInSequences) {
    using testing::TranscriptScenario;
    // The directory of the recorded sequences is supplied as a macro when the tests are built.
    const std::string dir = MIRAVA_TEST_DATA;
    // The whole text is compared, so a change to the commands or their order needs a matching
    // change in the recorded file.
    EXPECT_EQ(testing::run_transcript(TranscriptScenario::Startup),
              mirava_testing::read_file(dir + "/xu_transcript_startup.txt"));
    EXPECT_EQ(testing::run_transcript(TranscriptScenario::SilentAfterSecondIrWrite),
              mirava_testing::read_file(dir + "/xu_transcript_silent.txt"));
}

}  // namespace
}  // namespace vive_facial_tracker
