// Camera frames reassembled from scripted fragment sequences: what is handed
// out, and what the counters say about everything else.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mv_link/frames.hpp"
#include "mv_link/protocol.hpp"

namespace mv_link {
namespace {

// Scripts of hand-made fragments go through a Stream into a Reassembler, and one summary string
// tells what came of them. frag cuts a frame as the headset would, and a test may then bend single
// fields of the result. Stream::feed fills the payload from pattern and keeps whatever frame comes
// back; summary compares those bytes with pattern again and lists the counters. The clock is
// passed in as a plain number with each call, so ages and lateness are exact to the microsecond
// and nothing waits.
constexpr uint32_t kMiB8 = 8 * 1024 * 1024;

// The byte at `pos` of frame `id`: every frame and place differs.
uint8_t pattern(uint32_t id, size_t pos) { return uint8_t(id * 31 + pos * 7 + pos / 251); }

// The fields stay independent of each other, so a test can make count, index or payload contradict
// total.
struct Frag {
    uint32_t id = 0;
    uint16_t index = 0;
    uint32_t total = 0;
    uint16_t count = 0;
    size_t payload = 0;
    // Capture time in microseconds on the headset's clock, while `now` in feed is the PC's; the
    // offset passed to feed relates the two.
    uint64_t ts = 0;
    uint8_t flags = 0;
};

// Fragment `index` of a frame of `total` bytes, shaped as the headset cuts it.
Frag frag(uint32_t id, uint16_t index, uint32_t total) {
    // Rounds up, and an empty frame still needs one fragment to announce it. With 1352-byte
    // fragments, 1353 bytes give (1353 + 1351) / 1352 = 2.
    const uint32_t count = total == 0 ? 1 : (total + kFragmentBytes - 1) / kFragmentBytes;
    const size_t start = size_t{index} * kFragmentBytes;
    // The comparison with total comes first because total - start would wrap for an index past the
    // end. For 1353 bytes, index 1 starts at 1352 and carries 1 byte.
    const size_t payload = start < total ? std::min<size_t>(kFragmentBytes, total - start) : 0;
    return {id, index, total, uint16_t(count), payload};
}

class Stream {
public:
    explicit Stream(ReassemblerLimits limits = {}) : r(limits) {}

    // With the default arguments the time stands still and no offset is known, so neither age nor
    // lateness plays a part unless a test asks for it.
    void feed(const Frag& f, uint64_t now = 0, std::optional<int64_t> offset = std::nullopt) {
        m_payload.resize(f.payload);
        // The pattern runs over places in the frame, not in the fragment, so a fragment copied to
        // the wrong place shows up as corrupt.
        for (size_t i = 0; i < f.payload; ++i) m_payload[i] = pattern(f.id, size_t{f.index} * kFragmentBytes + i);
        FrameHeader h;
        h.kind = PacketKind::FrameFrag;
        h.flags = f.flags;
        h.channel = 1;
        h.timestamp_us = f.ts;
        h.payload = m_payload;
        const sub::FrameFrag s{.frame_id = f.id,
                               .frag_index = f.index,
                               .frag_count = f.count,
                               .total_len = f.total,
                               .codec = mv_core::FrameFormat::Jpeg,
                               .frag_aux = 2};
        // A frame comes back only from the call that settles it as complete; other calls return
        // nothing and leave their trace in the counters.
        if (auto out = r.reassemble_frame(h, s, now, offset)) done.push_back(std::move(*out));
    }
    // Every fragment of a frame, in order.
    void whole(uint32_t id, uint32_t total, uint64_t now = 0) {
        // The count is taken from fragment 0, so a frame of 0 bytes still sends its single empty
        // fragment.
        const uint16_t count = frag(id, 0, total).count;
        for (uint16_t i = 0; i < count; ++i) feed(frag(id, i, total), now);
    }

    // The non-zero counters, then the ids handed out, each frame checked
    // against the bytes its fragments carried.
    std::string summary() const {
        const auto& c = r.counters();
        std::string out;
        const auto add = [&](const char* name, uint64_t v) {
            // Leaving zeros out makes an expected text strict: a counter it doesn't name must be
            // zero, or the comparison fails.
            if (v) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, v);
        };
        add("completed", c.frames_completed);
        add("dropped", c.frames_dropped);
        add("late", c.frames_late);
        add("skipped", c.frames_skipped);
        add("received", c.fragments_received);
        add("missing", c.fragments_missing);
        add("duplicate", c.fragments_duplicate);
        add("fragments late", c.fragments_late);
        add("invalid", c.fragments_invalid);
        out += "; out [";
        for (const auto& f : done) {
            bool intact = true;
            for (size_t i = 0; i < f.data.size(); ++i) intact = intact && f.data[i] == pattern(f.frame_id, i);
            // Comparing addresses finds the first element, which gets no space before it.
            out += fmt::format("{}{}{}", &f == &done.front() ? "" : " ", f.frame_id, intact ? "" : "(corrupt)");
        }
        return out + "]";
    }

    // Public, so that tests can call expire and recycle and read the table's sizes directly.
    Reassembler r;
    std::vector<ReassembledFrame> done;

private:
    std::vector<uint8_t> m_payload;
};

// Each case runs on a fresh Stream, so its counters start at zero and cases can't affect one
// another.
TEST(Reassembler, ScriptedSequencesGiveTheirFramesAndCounters) {
    struct Case {
        const char* name;
        std::function<void(Stream&)> script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"an empty frame completes at once", [](Stream& s) { s.whole(1, 0); }, "completed 1, received 1; out [1]"},
        {"1352 bytes is one fragment", [](Stream& s) { s.whole(1, 1352); }, "completed 1, received 1; out [1]"},
        {"1353 bytes is two, the second with one byte",
         [](Stream& s) {
             // The last fragment comes first: completion depends on having all of them, not on
             // their order.
             s.feed(frag(1, 1, 1353));
             s.feed(frag(1, 0, 1353));
         },
         "completed 1, received 2; out [1]"},
        {"a first fragment one byte short",
         [](Stream& s) {
             auto f = frag(1, 0, 1353);
             // A fragment that isn't the last must be full, so 1351 bytes instead of 1352 are
             // refused, and refused fragments don't count as received.
             f.payload = 1351;
             s.feed(f);
         },
         "invalid 1; out []"},
        {"a last fragment one byte long",
         [](Stream& s) {
             auto f = frag(1, 1, 1353);
             f.payload = 2;
             s.feed(f);
         },
         "invalid 1; out []"},
        {"no fragments, an index past the count, a count that does not fit the length",
         [](Stream& s) {
             auto none = frag(1, 0, 0);
             none.count = 0;
             s.feed(none);
             auto past = frag(1, 1, 1353);
             // Two fragments have the indices 0 and 1, so index 2 is the first one out of range.
             past.index = 2;
             s.feed(past);
             auto wrong = frag(1, 0, 1353);
             wrong.count = 3;
             s.feed(wrong);
         },
         "invalid 3; out []"},
        {"8 MiB is accepted, one byte more is not",
         [](Stream& s) {
             // Only the first of many fragments is sent: the frame stays partial, which by itself
             // counts neither as dropped nor as missing.
             s.feed(frag(1, 0, kMiB8));
             s.feed(frag(2, 0, kMiB8 + 1));
         },
         "received 1, invalid 1; out []"},
        {"another length for a known frame is refused and the frame goes on",
         [](Stream& s) {
             s.feed(frag(1, 0, 2000));
             // 2001 bytes also make two fragments, so the count agrees with the known frame and
             // only the length gives the mismatch away.
             auto other = frag(1, 1, 2001);
             s.feed(other);
             s.feed(frag(1, 1, 2000));
         },
         "completed 1, received 2, invalid 1; out [1]"},
        {"a duplicate is counted and the frame still completes",
         [](Stream& s) {
             s.feed(frag(1, 0, 3000));
             // The repeat goes to the duplicate counter alone, which is why received ends at 3 and
             // not 4.
             s.feed(frag(1, 0, 3000));
             s.feed(frag(1, 2, 3000));
             s.feed(frag(1, 1, 3000));
         },
         "completed 1, received 3, duplicate 1; out [1]"},
        {"after frame 10: frames 10, 9 and 10 - 1023 are late",
         [](Stream& s) {
             s.whole(10, 100);
             s.whole(10, 100);
             s.whole(9, 100);
             // Unsigned subtraction wraps to 4294966283. Being 1023 behind is the furthest that
             // still reads as late; the restart case below takes one step more.
             s.whole(10u - 1023u, 100);
         },
         "completed 1, received 1, fragments late 3; out [10]"},
        {"the id after 2^32 - 1 is 0",
         [](Stream& s) {
             // Ids are compared by their wrapped distance, so 0 is one ahead of 4294967295 and no
             // gap is counted.
             s.whole(UINT32_MAX, 100);
             s.whole(0, 100);
         },
         "completed 2, received 2; out [4294967295 0]"},
        {"frame 6 completing gives up partial frame 5, whose later fragments are late",
         [](Stream& s) {
             // 4000 bytes need three fragments. With one received, giving up the frame counts 2 as
             // missing, and the fragment that follows is late instead of opening frame 5 again.
             s.feed(frag(5, 0, 4000));
             s.whole(6, 100);
             s.feed(frag(5, 1, 4000));
         },
         "completed 1, dropped 1, received 2, missing 2, fragments late 1; out [6]"},
        {"ids 6 to 8 never seen between 5 and 9",
         [](Stream& s) {
             s.whole(5, 100);
             // The jump from 5 to 9 passes over three ids; each counts as skipped and also as
             // dropped.
             s.whole(9, 100);
         },
         "completed 2, dropped 3, skipped 3, received 2; out [5 9]"},
        {"a partial frame inside a gap is not counted as skipped",
         [](Stream& s) {
             s.whole(5, 100);
             // Frame 7 had begun, so it is dropped with one fragment missing, while only 6 and 8
             // are skipped: 3 dropped in all.
             s.feed(frag(7, 0, 2000));
             s.whole(9, 100);
         },
         "completed 2, dropped 3, skipped 2, received 3, missing 1; out [5 9]"},
        {"a fifth frame gives up the one furthest behind, nearly complete or not",
         [](Stream& s) {
             s.feed(frag(1, 0, 3000));
             s.feed(frag(1, 1, 3000));
             // Four partial frames fit by default. Frame 5 pushes out frame 1, although that had 2
             // of its 3 fragments and the others have one each.
             for (uint32_t id = 2; id <= 5; ++id) s.feed(frag(id, 0, 3000));
         },
         "dropped 1, received 6, missing 1; out []"},
        {"ids behind by 1024 or more restart the count",
         [](Stream& s) {
             s.whole(10, 100);
             s.feed(frag(12, 0, 2000));
             // At 1024 behind, the stream is taken to have started anew. Partial frame 12 vanishes
             // without being counted as dropped, and the next id, late in the earlier case, now
             // simply follows.
             s.whole(10u - 1024u, 100);
             s.whole(10u - 1023u, 100);
         },
         "completed 3, received 4; out [10 4294966282 4294966283]"},
    };
    for (const auto& c : cases) {
        Stream run;
        c.script(run);
        EXPECT_EQ(run.summary(), c.expected) << c.name;
    }
}

TEST(Reassembler, ARestartEmptiesTheTableIntoThePoolAndForgetsTheCursor) {
    Stream s;
    s.whole(10, 100);
    s.feed(frag(12, 0, 2000));
    s.feed(frag(13, 0, 2000));
    ASSERT_EQ(s.r.partial_count(), 2u);
    // Taken before the restart, since completing frame 10 may already have left something here;
    // only the change is checked.
    const size_t scratch = s.r.scratch_count();
    s.feed(frag(10u - 1024u, 0, 2000));
    EXPECT_EQ(s.r.partial_count(), 1u);
    // Two buffers went in, one came out for the new frame.
    EXPECT_EQ(s.r.scratch_count(), scratch + 1);
    // The new frame is still partial, so after the restart nothing has been settled yet.
    EXPECT_EQ(s.r.last_settled(), std::nullopt);
    // Frames 12 and 13 each lacked a fragment, but a restart discards them without counting.
    EXPECT_EQ(s.r.counters().fragments_missing, 0u);
}

TEST(Reassembler, AFrameIsGivenUpOnlyWhenOlderThanTheAgeLimit) {
    {
        Stream s;
        s.feed(frag(1, 0, 2000), 1'000);
        s.feed(frag(2, 0, 2000), 51'000);  // frame 1 is exactly 50,000 µs old
        EXPECT_EQ(s.r.partial_count(), 2u);
        // One microsecond past the limit for frame 1, while frame 2 is only 1 µs old and stays.
        s.r.expire(51'001);
        EXPECT_EQ(s.r.partial_count(), 1u);
        EXPECT_EQ(s.summary(), "dropped 1, received 2, missing 1; out []");
        // Giving up a frame by age settles its id too, so fragments that still arrive for it are
        // late.
        EXPECT_EQ(s.r.last_settled(), 1u);
    }
    {
        Stream s;
        s.feed(frag(1, 0, 2000), 1'000);
        // Age is checked before the fragment is stored: at 50,001 µs the frame goes first, and its
        // last fragment counts as late, not as received.
        s.feed(frag(1, 1, 2000), 51'001);  // too late to complete it
        EXPECT_EQ(s.summary(), "dropped 1, received 1, missing 1, fragments late 1; out []");
    }
    {
        // A clock that went back counts as no age.
        Stream s;
        s.feed(frag(1, 0, 2000), 100'000);
        // An unsigned 0 - 100,000 would wrap to an enormous age and drop the frame.
        s.r.expire(0);
        EXPECT_EQ(s.r.partial_count(), 1u);
    }
}

TEST(Reassembler, LatenessByTheClockOffset) {
    struct Case {
        const char* name;
        std::function<void(Stream&)> script;
        std::string expected;
    };
    const auto at = [](Frag f, uint64_t ts) {
        f.ts = ts;
        return f;
    };
    // Lateness is now + offset - capture time, and more than 100,000 µs is too late. With the
    // headset 1 s ahead: 200,001 + 1,000,000 - 1,100,000 = 100,001, one too many.
    const std::vector<Case> cases = {
        {"a first fragment captured 100,001 µs back is not stored",
         [&](Stream& s) {
             s.feed(at(frag(7, 0, 2000), 100'000), 200'001, 0);
             // The id is settled although nothing was stored, so the frame's remaining fragments
             // can't start it again.
             EXPECT_EQ(s.r.last_settled(), 7u);
             EXPECT_EQ(s.r.partial_count(), 0u);
         },
         "dropped 1, late 1, received 1; out []"},
        {"100,000 µs back is in time", [&](Stream& s) { s.feed(at(frag(7, 0, 100), 100'000), 200'000, 0); },
         "completed 1, received 1; out [7]"},
        {"the offset counts: the headset's clock 1 s ahead",
         [&](Stream& s) { s.feed(at(frag(7, 0, 100), 1'100'000), 200'001, 1'000'000); },
         "dropped 1, late 1, received 1; out []"},
        {"without an offset nothing is late", [&](Stream& s) { s.feed(at(frag(7, 0, 100), 0), UINT64_MAX / 2); },
         "completed 1, received 1; out [7]"},
        {"late at completion: dropped although every fragment came",
         [&](Stream& s) {
             // 0 + 1,000,000 - 940,000 = 60,000 µs, in time, so the frame is stored.
             s.feed(at(frag(7, 0, 2000), 940'000), 0, 1'000'000);
             // Now 100,001 µs late, yet only 40,001 µs in the table, so the lateness rule drops it
             // and not the age limit.
             s.feed(at(frag(7, 1, 2000), 940'000), 40'001, 1'000'000);
             EXPECT_EQ(s.r.scratch_count(), 1u);
         },
         "dropped 1, late 1, received 2; out []"},
        {"extreme clock values do not overflow",
         [&](Stream& s) {
             s.feed(at(frag(1, 0, 100), 0), UINT64_MAX, INT64_MAX);  // now reads as -1: still far past the limit
             // The true difference is -(2^64 - 1), beyond 64 signed bits; it must read as far from
             // late, so frame 2 completes.
             s.feed(at(frag(2, 0, 100), uint64_t{INT64_MAX}), 0, INT64_MIN);
             // Here now + offset alone is 2^64 - 2, too large for a signed sum, and the frame must
             // still come out late.
             s.feed(at(frag(3, 0, 100), uint64_t{1} << 63), uint64_t{INT64_MAX}, INT64_MAX);
         },
         "completed 1, dropped 2, late 2, received 3; out [2]"},
    };
    for (const auto& c : cases) {
        Stream run;
        c.script(run);
        EXPECT_EQ(run.summary(), c.expected) << c.name;
    }
}

TEST(Reassembler, HandsOnTheFragmentHeaderValues) {
    Stream s;
    auto f = frag(3, 0, 10);
    f.ts = 123;
    f.flags = kFragFlagBit2 | 1;
    s.feed(f);
    ASSERT_EQ(s.done.size(), 1u);
    const auto& out = s.done[0];
    EXPECT_EQ(out.data.size(), 10u);
    EXPECT_EQ(out.timestamp_us, 123u);
    EXPECT_EQ(out.codec, mv_core::FrameFormat::Jpeg);
    // The codec, this value and the channel are the constants that feed puts into each header.
    EXPECT_EQ(out.frag_aux, 2);
    EXPECT_TRUE(out.flags_bit2);
    EXPECT_EQ(out.channel, 1);
}

TEST(Reassembler, ReusesRecycledBuffersAndKeepsAtMostEight) {
    Stream s;
    s.whole(1, 40'000);
    ASSERT_EQ(s.done.size(), 1u);
    // Moving a vector hands over its storage, so the address still identifies the buffer after
    // recycling.
    const uint8_t* buffer = s.done[0].data.data();
    s.r.recycle(std::move(s.done[0].data));
    s.whole(2, 40'000);
    ASSERT_EQ(s.done.size(), 2u);
    EXPECT_EQ(s.done[1].data.data(), buffer);
    // 40,000 bytes take 30 fragments, twice over 60. Frame 1 has given its bytes away by now, so
    // only its id is left to report.
    EXPECT_EQ(s.summary(), "completed 2, received 60; out [1 2]");

    for (int i = 0; i < 8; ++i) s.r.recycle(std::vector<uint8_t>(16));
    EXPECT_EQ(s.r.pool_size(), 8u);
    // A ninth buffer is not kept, which bounds the memory the pool can hold.
    s.r.recycle(std::vector<uint8_t>(16));
    EXPECT_EQ(s.r.pool_size(), 8u);
}

TEST(Reassembler, ALimitOfNoPartialFramesActsAsOne) {
    // A table with no room could never gather a frame of two fragments, so zero is treated as one.
    Stream s(ReassemblerLimits{.max_partials = 0});
    s.feed(frag(1, 0, 2000));
    // Frame 2 takes the single place, and frame 1 goes with one of its two fragments missing.
    s.feed(frag(2, 0, 2000));
    EXPECT_EQ(s.r.partial_count(), 1u);
    EXPECT_EQ(s.summary(), "dropped 1, received 2, missing 1; out []");
}

}  // namespace
}  // namespace mv_link
