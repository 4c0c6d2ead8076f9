// The extension-unit exchanges against a scripted unit and a clock that only
// moves when the code sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "support/scripted_driver.hpp"
#include "vive_facial_tracker/protocol.hpp"

namespace vive_facial_tracker {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ScriptedUnit;
using testing::UnitScript;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    // Steps by three, for two digits and one separator: "50 14" is read at offsets 0 and 3 and
    // ends at 6. The text must use single separators, and std::stoul throws where no hex digit is
    // found.
    for (size_t i = 0; i < text.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Sets only the control length; the other script fields keep their defaults, with which a command
// is answered at the first poll.
std::shared_ptr<UnitScript> unit_of(size_t length) {
    auto script = std::make_shared<UnitScript>();
    script->length = length;
    return script;
}

std::string protocol_error_text(const mv_base::Error& e) { return mv_base::format_error_chain(e); }

TEST(ByteList, ReadsAsBracketedLowerCaseHex) {
    EXPECT_EQ(byte_list({}), "[]");
    EXPECT_EQ(byte_list(kTrackingOnCommand), "[50, 14, 00, 01, 00]");
    const std::vector<uint8_t> high = {0xAB, 0xFF, 0x0E};
    EXPECT_EQ(byte_list(high), "[ab, ff, 0e]");
}

TEST(XuCommand, WritesTheCommandPaddedOrCutToTheControlLength) {
    struct Case {
        size_t length;
        std::vector<uint8_t> command;
        std::vector<uint8_t> written_start;  // then zeros up to the length
    };
    // A register write is 17 bytes long, with the register in byte 8 (0e) and the value in byte 16
    // (ff).
    const auto reg = register_write_command(0x0E, 0xFF);
    const std::vector<uint8_t> reg_bytes(reg.begin(), reg.end());
    // The lengths lie on both sides of the 17-byte command: 17 fits exactly, 20 adds three zeros
    // and 3 keeps only the first three bytes. An empty command is still written, as a buffer of
    // zeros.
    const Case cases[] = {
        {384, {kTrackingOnCommand.begin(), kTrackingOnCommand.end()}, hex("50 14 00 01 00")},
        {5, {kTrackingOffCommand.begin(), kTrackingOffCommand.end()}, hex("50 14 00 00 00")},
        {17, reg_bytes, hex("50 ab 60 01 01 00 00 00 0e 90 01 00 01 00 00 00 ff")},
        {20, reg_bytes, hex("50 ab 60 01 01 00 00 00 0e 90 01 00 01 00 00 00 ff")},
        {3, reg_bytes, hex("50 ab 60")},
        {2, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto script = unit_of(c.length);
        ScriptedUnit unit(script);
        FakeClock clock;
        auto reply = xu_command(unit, c.command, clock);
        ASSERT_TRUE(reply) << protocol_error_text(reply.error());
        ASSERT_EQ(script->sets.size(), 1u);
        std::vector<uint8_t> expected = c.written_start;
        // written_start is never longer than the control, so this only appends the padding zeros.
        expected.resize(c.length, 0);
        EXPECT_EQ(script->sets[0], expected);
        // The payload is the reply after its "V": the scripted unit writes i at byte i.
        ASSERT_EQ(reply->size(), c.length - 1);
        // The cast matters for the 384-byte control: the scripted bytes wrap at 256, so payload
        // index 255 holds 0.
        for (size_t i = 0; i < reply->size(); ++i) EXPECT_EQ((*reply)[i], static_cast<uint8_t>(i + 1));
    }
}

TEST(XuCommand, PollsOnAClearedBufferUntilTheDeviceAnswers) {
    struct Case {
        int answer_at_poll;
        std::string debug_line;  // empty: none
        // No sleep follows the poll that brings the answer, so this is one less than the number of
        // polls.
        size_t sleeps;
    };
    // The wait is 1 ms after each of the first 121 polls and 5 ms after later ones. An answer at
    // poll 130 follows 129 sleeps: 121 * 1 + 8 * 5 = 161 ms. An answer at the first poll logs
    // nothing.
    const Case cases[] = {
        {1, "", 0},
        {2, "reply to [50, 14, 00, 01, 00] after 2 polls, 1.0 ms", 1},
        {5, "reply to [50, 14, 00, 01, 00] after 5 polls, 4.0 ms", 4},
        {130, "reply to [50, 14, 00, 01, 00] after 130 polls, 161.0 ms", 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer_at_poll);
        // Debug output is enabled for the tracker's targets, since the line that reports the polls
        // is logged at that level.
        mirava_testing::LogCapture log("info,vive_facial_tracker=debug");
        auto script = unit_of(64);
        script->answer_at_poll = c.answer_at_poll;
        // A unit that leaves garbage behind shows whether each poll starts from zeros.
        script->reply = [&](std::span<uint8_t> reply, int, int poll) -> mv_base::Result<void> {
            std::fill(reply.begin(), reply.end(), 0xEE);
            if (poll >= c.answer_at_poll) reply[0] = 'V';
            return {};
        };
        ScriptedUnit unit(script);
        FakeClock clock;
        auto reply = xu_command(unit, kTrackingOnCommand, clock);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 63u);
        EXPECT_EQ(script->gets_in.size(), static_cast<size_t>(c.answer_at_poll));
        // gets_in holds each buffer as it was handed to the unit. A buffer reused without clearing
        // would show the 0xEE left by the previous poll.
        for (const auto& in : script->gets_in) EXPECT_EQ(in, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(clock.sleeps.size(), c.sleeps);
        if (c.debug_line.empty())
            EXPECT_THAT(log.text(), Not(HasSubstr("reply to")));
        else
            EXPECT_THAT(log.text(), HasSubstr("DEBUG vive_facial_tracker::protocol: " + c.debug_line + "\n"));
    }
}

TEST(XuCommand, TimesOutAfterMoreThan120PollsAndOneSecond) {
    struct Case {
        const char* name;
        size_t length;
        std::optional<std::string> get_error;
        std::string error;
    };
    // The message quotes the command as it was written, so a 4-byte control shows four of its five
    // bytes. The last reply is shown up to eight bytes.
    const Case cases[] = {
        {"zeros", 384, std::nullopt,
         "no reply to command [50, 14, 00, 01, 00] after 1001 ms (last GET: [00, 00, 00, 00, 00, 00, 00, 00])"},
        {"failing get", 384, "device gone (os error 19)",
         "no reply to command [50, 14, 00, 01, 00] after 1001 ms (last GET: error: device gone (os error 19))"},
        {"short control", 4, std::nullopt, "no reply to command [50, 14, 00, 01] after 1001 ms (last GET: [00, 00, 00, 00])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = unit_of(c.length);
        // Zero stands for a unit that never answers.
        script->answer_at_poll = 0;
        script->get_error = c.get_error;
        ScriptedUnit unit(script);
        FakeClock clock;
        auto reply = xu_command(unit, kTrackingOnCommand, clock);
        ASSERT_FALSE(reply);
        EXPECT_EQ(protocol_error_text(reply.error()), c.error);
        // 1 ms after polls 1–121, 5 ms after the later ones; poll 298 is the
        // first at one second (121 + 176 × 5 = 1001 ms) and is not followed by a sleep.
        EXPECT_EQ(script->gets_in.size(), 298u);
        ASSERT_EQ(clock.sleeps.size(), 297u);
        for (size_t i = 0; i < clock.sleeps.size(); ++i)
            ASSERT_EQ(clock.sleeps[i], i < 121 ? 1ms : 5ms) << "after poll " << i + 1;
    }
}

TEST(XuCommand, ASecondWithoutMoreThan120PollsIsNoTimeOut) {
    // A slow transfer: every get takes 100 ms, so the second passes at poll 10.
    auto script = unit_of(384);
    script->answer_at_poll = 0;
    FakeClock clock;
    script->reply = [&](std::span<uint8_t> reply, int, int) -> mv_base::Result<void> {
        std::fill(reply.begin(), reply.end(), 0);
        // Time passes inside the get, on the same clock that xu_command measures with.
        clock.sleep_for(100ms);
        return {};
    };
    ScriptedUnit unit(script);
    auto reply = xu_command(unit, kTrackingOffCommand, clock);
    ASSERT_FALSE(reply);
    EXPECT_EQ(script->gets_in.size(), 121u);
    // Both limits must be passed, so polling goes on to poll 121. That makes 121 gets of 100 ms
    // and 120 sleeps of 1 ms: 12100 + 120 = 12220 ms.
    EXPECT_THAT(protocol_error_text(reply.error()), HasSubstr("after 12220 ms"));
}

TEST(XuCommand, RetriesAFailingSetElevenTimesWithoutEverPolling) {
    struct Case {
        int failing_sets;
        std::string outcome;
        size_t sets;
    };
    // Eleven attempts are the limit: with ten failures the last attempt succeeds, with eleven it
    // does not. A unit that would fail 1000 times sees no twelfth write.
    const Case cases[] = {
        {11, "set refused 11", 11},
        {10, "ok", 11},
        {1000, "set refused 11", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing_sets);
        auto script = unit_of(384);
        script->failing_sets = c.failing_sets;
        ScriptedUnit unit(script);
        FakeClock clock;
        auto reply = xu_command(unit, kTrackingOnCommand, clock);
        EXPECT_EQ(reply ? "ok" : protocol_error_text(reply.error()), c.outcome);
        EXPECT_EQ(script->sets.size(), c.sets);
        // A command that was never accepted is not polled; an accepted one is answered by the
        // first get.
        EXPECT_EQ(script->gets_in.size(), reply ? 1u : 0u);
        // Every failed set is followed by a 1 ms sleep, including the eleventh. The successful set
        // in the second case adds none.
        const size_t failed = std::min(c.failing_sets, 11);
        EXPECT_EQ(clock.sleeps, std::vector<std::chrono::microseconds>(failed, 1ms));
    }
}

TEST(ExtensionUnit, AControlShorterThanTwoBytesIsRefused) {
    for (size_t length : {size_t{0}, size_t{1}}) {
        auto script = unit_of(length);
        ScriptedUnit unit(script);
        FakeClock clock;
        // Both entry points share this text and refuse the control before any transfer, as the
        // empty lists below confirm. Two bytes is the smallest length accepted.
        const std::string expected = fmt::format("extension-unit control of {} bytes is too short", length);
        auto reply = xu_command(unit, kTrackingOnCommand, clock);
        ASSERT_FALSE(reply);
        EXPECT_EQ(protocol_error_text(reply.error()), expected);
        auto probe = probe_extension_unit(unit);
        ASSERT_FALSE(probe);
        EXPECT_EQ(protocol_error_text(probe.error()), expected);
        EXPECT_TRUE(script->sets.empty());
        EXPECT_TRUE(script->gets_in.empty());
    }
}

TEST(Probe, WritesQRAndSTOnlyOnControlsLongerThan255Bytes) {
    // 255 and 256 lie on either side of the boundary: the second marker ends at byte 255, which
    // exists only from length 256 on.
    for (size_t length : {size_t{2}, size_t{255}, size_t{256}, size_t{384}}) {
        SCOPED_TRACE(length);
        auto script = unit_of(length);
        script->reply = [](std::span<uint8_t> reply, int, int) -> mv_base::Result<void> {
            reply[reply.size() - 1] ^= 0x01;  // the reply comes back whole, whatever it holds
            return {};
        };
        ScriptedUnit unit(script);
        auto reply = probe_extension_unit(unit);
        ASSERT_TRUE(reply);

        // probe is what the unit should be sent; pattern is what the get buffer should hold before
        // the unit fills it.
        std::vector<uint8_t> probe(length, 0), pattern(length, 0);
        probe[0] = 'Q', probe[1] = 'R';
        pattern[0] = 0xA1, pattern[1] = 0xA2;
        if (length > 255) {
            probe[254] = 'S', probe[255] = 'T';
            pattern[254] = 0xA3, pattern[255] = 0xA4;
        }
        ASSERT_EQ(script->sets.size(), 1u);
        EXPECT_EQ(script->sets[0], probe);
        ASSERT_EQ(script->gets_in.size(), 1u);
        EXPECT_EQ(script->gets_in[0], pattern);
        auto expected_reply = pattern;
        // The unit flipped one bit of the last byte. The reply is returned at full length without
        // looking for a leading 'V', unlike a command's reply.
        expected_reply.back() ^= 0x01;
        EXPECT_EQ(*reply, expected_reply);
    }
}

TEST(Probe, IgnoresSetFailuresAndGivesTheLastGetErrorAfterElevenAttempts) {
    struct Case {
        const char* name;
        int failing_sets;
        int failing_gets;
        std::string outcome;
        size_t attempts;
    };
    // A failed set does not stop an attempt: the get still runs, and its success alone ends the
    // probe. With three failing gets the fourth attempt succeeds, so both counts are 4.
    const Case cases[] = {
        {"set always fails", 1000, 0, "ok", 1},
        {"get answers at the fourth attempt", 0, 3, "ok", 4},
        {"get never answers", 0, 1000, "get refused 11", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = unit_of(384);
        script->failing_sets = c.failing_sets;
        int gets = 0;
        script->reply = [&](std::span<uint8_t>, int, int) -> mv_base::Result<void> {
            // The number in the text shows which failure is returned: "get refused 11" is that of
            // the last attempt, not the first.
            if (++gets <= c.failing_gets) return mv_base::Error::format("get refused {}", gets);
            return {};
        };
        ScriptedUnit unit(script);
        auto reply = probe_extension_unit(unit);
        EXPECT_EQ(reply ? "ok" : protocol_error_text(reply.error()), c.outcome);
        EXPECT_EQ(script->sets.size(), c.attempts);
        EXPECT_EQ(script->gets_in.size(), c.attempts);
        // Every attempt starts from the pattern, not from what the last get left.
        for (const auto& in : script->gets_in) EXPECT_EQ(in[0], 0xA1);
    }
}

TEST(IrLeds, OnWritesTheElevenRegistersInOrder) {
    // Seventeen bytes is exactly one register write, so the recorded sets can be compared without
    // padding.
    auto script = unit_of(17);
    ScriptedUnit unit(script);
    FakeClock clock;
    ASSERT_TRUE(ir_leds_on(unit, clock));
    const char* expected[] = {
        "50 ab 60 01 01 00 00 00 00 90 01 00 01 00 00 00 40", "50 ab 60 01 01 00 00 00 08 90 01 00 01 00 00 00 01",
        "50 ab 60 01 01 00 00 00 70 90 01 00 01 00 00 00 00", "50 ab 60 01 01 00 00 00 02 90 01 00 01 00 00 00 ff",
        "50 ab 60 01 01 00 00 00 03 90 01 00 01 00 00 00 ff", "50 ab 60 01 01 00 00 00 04 90 01 00 01 00 00 00 ff",
        "50 ab 60 01 01 00 00 00 0e 90 01 00 01 00 00 00 ff", "50 ab 60 01 01 00 00 00 05 90 01 00 01 00 00 00 b2",
        "50 ab 60 01 01 00 00 00 06 90 01 00 01 00 00 00 b2", "50 ab 60 01 01 00 00 00 07 90 01 00 01 00 00 00 b2",
        "50 ab 60 01 01 00 00 00 0f 90 01 00 01 00 00 00 03",
    };
    ASSERT_EQ(script->sets.size(), 11u);
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(script->sets[i], hex(expected[i])) << "write " << i + 1;

    // Cleared so that the single write of ir_leds_off can be checked on its own. It sets register
    // 0x00 back to 0, the register that the on sequence wrote first with 0x40.
    script->sets.clear();
    ASSERT_TRUE(ir_leds_off(unit, clock));
    ASSERT_EQ(script->sets.size(), 1u);
    EXPECT_EQ(script->sets[0], hex("50 ab 60 01 01 00 00 00 00 90 01 00 01 00 00 00 00"));
}

TEST(IrLeds, OnStopsAtTheFirstWriteWithoutAnAnswer) {
    auto script = unit_of(384);
    // The first two writes are answered and the third is left to time out.
    script->answered_commands = 2;
    ScriptedUnit unit(script);
    FakeClock clock;
    auto on = ir_leds_on(unit, clock);
    ASSERT_FALSE(on);
    EXPECT_EQ(protocol_error_text(on.error()),
              "no reply to command [50, ab, 60, 01, 01] after 1001 ms (last GET: [00, 00, 00, 00, 00, 00, 00, 00])");
    ASSERT_EQ(script->sets.size(), 3u);
    // The third register of the sequence is 0x70. With only three sets recorded, none of the
    // remaining eight registers was written.
    EXPECT_EQ(script->sets[2][8], 0x70);
}

TEST(TrackerShutdown, SendsTrackingOffThenIrOff) {
    mirava_testing::LogCapture log("info,vive_facial_tracker=debug");
    auto script = unit_of(384);
    ScriptedUnit unit(script);
    FakeClock clock;
    tracker_shutdown(unit, clock);
    ASSERT_EQ(script->sets.size(), 2u);
    // Six bytes take in the five of the command and the first padding zero.
    EXPECT_THAT(std::vector<uint8_t>(script->sets[0].begin(), script->sets[0].begin() + 6),
                ElementsAreArray(hex("50 14 00 00 00 00")));
    EXPECT_EQ(std::vector<uint8_t>(script->sets[1].begin(), script->sets[1].begin() + 17),
              hex("50 ab 60 01 01 00 00 00 00 90 01 00 01 00 00 00 00"));
    EXPECT_THAT(log.text(), HasSubstr("DEBUG vive_facial_tracker: IR LEDs off\n"));
    EXPECT_THAT(log.text(), Not(HasSubstr("WARN")));
}

TEST(TrackerShutdown, TriesBothStepsAndOnlyLogsTheirFailures) {
    mirava_testing::LogCapture log("info");
    auto script = unit_of(384);
    // Enough to refuse every attempt of both steps, which need eleven each.
    script->failing_sets = 1000;
    ScriptedUnit unit(script);
    FakeClock clock;
    tracker_shutdown(unit, clock);
    // Two commands of eleven attempts each. The IR step runs in full although the tracking-off
    // step has already failed.
    EXPECT_EQ(script->sets.size(), 22u);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(" WARN vive_facial_tracker: tracking-off command: set refused 11\n"));
    // The unit's failure number runs on across commands, so 22 is the last attempt of the IR step.
    // This failure is logged at INFO, while a failed tracking-off is a WARN.
    EXPECT_THAT(text, HasSubstr(" INFO vive_facial_tracker: IR LEDs off: set refused 22 (expected where it powers "
                                "the adapter down, as on the Steam Frame)\n"));
    EXPECT_THAT(text, Not(HasSubstr("DEBUG")));
}

}  // namespace
}  // namespace vive_facial_tracker
