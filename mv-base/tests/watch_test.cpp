// test-labels: unit tsan
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/watch.hpp"

namespace mv_base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, WaitNewerFollowsTheVersionCounter) {
    Watch<std::string> w("initial");
    // The initial value has version 0, which is not newer than 0, so both an immediate poll and a
    // short wait come back empty.
    EXPECT_FALSE(w.wait_newer(0, 0s));
    EXPECT_FALSE(w.wait_newer(0, 5ms));

    w.send("one");
    auto got = w.wait_newer(0, 0s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "one");
    EXPECT_EQ(got->version, 1u);
    EXPECT_FALSE(w.wait_newer(1, 1ms));

    w.send("two");
    w.send("three");
    w.send("four");
    // Only the latest value is kept: a reader that last saw version 1 jumps straight to 4.
    got = w.wait_newer(1, 0s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "four");  // the two in between are skipped
    EXPECT_EQ(got->version, 4u);
    EXPECT_EQ(w.version(), 4u);

    // Exchanging is a send that hands the replaced value back.
    EXPECT_EQ(w.exchange("five"), "four");
    got = w.wait_newer(4, 0s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, "five");
    EXPECT_EQ(got->version, 5u);
}

TEST(Watch, CurrentGivesTheInitialValueAtVersionZero) {
    Watch<int> w(7);
    auto [value, version] = w.current();
    EXPECT_EQ(value, 7);
    EXPECT_EQ(version, 0u);
    int out = 0;
    EXPECT_EQ(w.current_into(out), 0u);
    EXPECT_EQ(out, 7);
}

// Copies of a Watch are handles to one shared state: the copy is made before the send, yet it sees
// 42, and the state outlives the handle that wrote it.
TEST(Watch, LastHandleStillReadsTheLastValue) {
    std::optional<Watch<int>> reader;
    {
        Watch<int> writer(0);
        reader = writer;
        writer.send(42);
    }
    EXPECT_EQ(reader->current().value, 42);
    EXPECT_EQ(reader->current().version, 1u);
}

TEST(Watch, EmptySendsCountTooAndClearTheValue) {
    Watch<std::optional<std::vector<uint8_t>>> preview;
    preview.send(std::vector<uint8_t>{1, 2, 3, 4});
    preview.send(std::nullopt);
    // Two layers of optional: the outer one says that something newer than version 1 arrived, the
    // inner one is the value sent, here empty.
    auto got = preview.wait_newer(1, 0s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->value.has_value());
    EXPECT_EQ(got->version, 2u);
}

TEST(Watch, BlockedReaderWakesOnSendFromAnotherThread) {
    Watch<int> w(0);
    std::optional<Versioned<int>> got;
    // The one-hour timeout is far beyond the one-second limit below, so a missed wake-up cannot
    // pass as a timeout.
    std::thread reader([&] { got = w.wait_newer(0, 1h); });
    // Gives the reader time to block first. If it is late, the result is the same, since version 1
    // is already newer than 0.
    std::this_thread::sleep_for(5ms);
    const auto sent_at = std::chrono::steady_clock::now();
    w.send(5);
    // The reader thread writes got, so it may be read only after the join.
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, 5);
}

TEST(Watch, SlowReaderSeesEveryVersionAtMostOnceAndEndsOnTheNewest) {
    // The writer sends pairs (v, v) so a torn copy would show as a mismatch.
    struct Pair {
        uint64_t a = 0;
        uint64_t b = 0;
    };
    Watch<Pair> w(Pair{});
    constexpr uint64_t kSends = 20'000;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            for (;;) {
                auto got = w.wait_newer(last, 50ms);
                if (!got) {
                    if (done) break;
                    continue;
                }
                // Versions must strictly rise, both halves must match, and the value must equal
                // its version, because send number v carries v.
                if (got->version <= last || got->value.a != got->value.b || got->value.a != got->version)
                    ++failures;
                // The version just seen is the next baseline, so sends made meanwhile are skipped
                // rather than queued.
                last = got->version;
                if (last == kSends) break;
            }
            if (last != kSends) ++failures;
        });
    }
    // Starts at 1 because the initial Pair{} holds version 0; this keeps value and version equal.
    for (uint64_t v = 1; v <= kSends; ++v) w.send(Pair{v, v});
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mv_base
