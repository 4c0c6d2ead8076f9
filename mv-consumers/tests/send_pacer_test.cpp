/*
 * Tests SendPacer on a made-up clock, so no test sleeps and each expected send time is exact. A
 * Timeline gives the inputs and the sends they should cause; play() runs it through a fresh pacer
 * and returns a Played, which the table test compares and checks for overlong waits. In each round
 * the pacer is asked for a wait, then for a decision, and is told of a frame only after one was
 * due. The last test makes those calls by hand to change the interval midway.
 */
#include "mv_consumers/send_pacer.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mv_consumers {
namespace {

using namespace std::chrono_literals;
using mv_core::Instant;
using mv_formats::OscFrameKind;
using std::chrono::milliseconds;

constexpr auto F = OscFrameKind::Forced;
constexpr auto C = OscFrameKind::Changes;

struct Arrival {
    int ms;               // when fusion publishes it
    bool changes = true;  // whether a frame of it puts anything on the wire
};

struct Send {
    int ms;
    OscFrameKind kind;
    bool operator==(const Send&) const = default;
};

// Marks full frames with F and leaves the others bare, so {0, F}, {10, C} reads "0F 10 " in a
// failure message.
std::string to_text(const std::vector<Send>& sends) {
    std::string out;
    for (const Send& s : sends) out += fmt::format("{}{} ", s.ms, s.kind == F ? "F" : "");
    return out;
}

struct Timeline {
    const char* what;
    milliseconds interval;
    std::vector<Arrival> arrivals;
    std::vector<int> new_targets;  // a new target is taken up at the first pass from then on
    int end_ms;
    std::vector<Send> sends;
};

struct Played {
    std::vector<Send> sends;
    std::chrono::nanoseconds longest_wait{};
};

// Plays the consumer's loop against the pacer on a made-up clock: each pass
// takes up a new target, waits as told (a wait for a snapshot ends at the
// first newer one), and sends when the pacer says so.
Played play(const Timeline& t) {
    const Instant zero{};
    const auto at = [&](int ms) { return zero + milliseconds(ms); };
    SendPacer pacer(zero, t.interval, VrchatTiming{});
    Played out;
    Instant now = zero;
    size_t seen = 0;       // arrivals the loop has noticed
    // Trails `seen` while the interval holds a frame back; the arrivals between the two go out
    // together in the next frame.
    size_t in_frame = 0;   // arrivals already carried by a sent frame
    size_t targets = 0;
    // The pass limit ends the loop even if the pacer keeps returning waits that do not move the
    // clock.
    for (int pass = 0; pass < 100000 && now <= at(t.end_ms); ++pass) {
        while (targets < t.new_targets.size() && at(t.new_targets[targets]) <= now) {
            pacer.mark_pending();
            ++targets;
        }
        const SendPacer::Wait wait = pacer.next_wait(now);
        out.longest_wait = std::max(out.longest_wait, wait.until - now);
        bool fresh = false;
        // An arrival exactly at the end of the wait still counts as fresh. In a wait that is not
        // for a snapshot, arrivals are only counted as seen and do not cut it short.
        if (wait.for_snapshot && seen < t.arrivals.size() && at(t.arrivals[seen].ms) <= wait.until) {
            now = std::max(now, at(t.arrivals[seen].ms));
            fresh = true;
        } else {
            now = wait.until;
        }
        while (seen < t.arrivals.size() && at(t.arrivals[seen].ms) <= now) ++seen;
        const auto kind = pacer.decide(now, fresh);
        if (!kind) continue;
        // A full frame always counts as a change; otherwise one unsent arrival with changes is
        // enough. With {20, false} and {25}, the send at 20 reports no change, so the next may go
        // at 25 instead of 30.
        bool changes = *kind == F;
        for (; in_frame < seen; ++in_frame) changes = changes || t.arrivals[in_frame].changes;
        // The last wait can run past the end, and a send there is not part of the expected list.
        if (now <= at(t.end_ms))
            out.sends.push_back({static_cast<int>((now - zero) / 1ms), *kind});
        pacer.sent(now, *kind, changes);
    }
    return out;
}

// `to` is included when a step lands on it: every(1, 2, 49) gives 1, 3, ... 49. `step` must be
// above zero or the loop does not end.
std::vector<Arrival> every(int from, int step, int to) {
    std::vector<Arrival> out;
    for (int ms = from; ms <= to; ms += step) out.push_back({ms});
    return out;
}

TEST(SendPacer, Timelines) {
    // Full frames are timed from the last full one: a send at 500 leaves the next at 1000.
    const Timeline cases[] = {
        {"nothing published: a full frame at the start and one a second", 10ms, {}, {}, 2500,
         {{0, F}, {1000, F}, {2000, F}}},
        {"snapshots every 2 ms at 100 a second: one frame per 10 ms, the newest", 10ms, every(1, 2, 49), {}, 55,
         {{0, F}, {10, C}, {20, C}, {30, C}, {40, C}, {50, C}}},
        {"a snapshot after a quiet spell goes out at once", 10ms, {{500}}, {}, 1200,
         {{0, F}, {500, C}, {1000, F}}},
        {"at 1 a second a change waits the whole interval, in short waits", 1000ms, {{10}}, {}, 1500,
         {{0, F}, {1000, F}}},
        {"a frame with nothing changed does not hold back the next change", 10ms, {{20, false}, {25}}, {}, 40,
         {{0, F}, {20, C}, {25, C}}},
        {"a change waiting when the full frame falls due goes out in it", 10ms, {{990}, {995}}, {}, 1005,
         {{0, F}, {990, C}, {1000, F}}},
        {"a new target gets a frame at the next pass", 10ms, {{300}}, {305}, 450,
         {{0, F}, {300, C}, {400, C}}},
        {"a new target right after a send waits for the interval", 10ms, {{300}}, {300}, 350,
         {{0, F}, {300, C}, {310, C}}},
    };
    for (const Timeline& t : cases) {
        const Played played = play(t);
        EXPECT_EQ(played.sends, t.sends) << t.what << "\n  got: " << to_text(played.sends)
                                         << "\n  want: " << to_text(t.sends);
        // Stops, settings and targets are seen within one wait.
        EXPECT_LE(played.longest_wait, VrchatTiming{}.max_wait) << t.what;
    }
}

TEST(SendPacer, ANewIntervalAppliesToTheNextFrame) {
    const Instant zero{};
    SendPacer pacer(zero, 10ms, VrchatTiming{});
    ASSERT_EQ(pacer.decide(zero, false), F);
    pacer.sent(zero, F, true);
    pacer.set_interval(50ms);
    // 20 ms is past the old interval but short of the new one, so the snapshot is held.
    EXPECT_EQ(pacer.decide(zero + 20ms, true), std::nullopt);
    const auto wait = pacer.next_wait(zero + 20ms);
    EXPECT_FALSE(wait.for_snapshot);
    // The new interval counts from the send at zero, not from the call that set it.
    EXPECT_EQ(wait.until, zero + 50ms);
    // Nothing is fresh here; the frame is due because the pacer remembers the snapshot it held at
    // 20 ms.
    EXPECT_EQ(pacer.decide(wait.until, false), C);
}

}  // namespace
}  // namespace mv_consumers
