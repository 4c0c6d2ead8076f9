// test-labels: unit tsan
#include "mv_core/watch_reads.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/channel.hpp"

namespace mv_core {
namespace {

using namespace std::chrono_literals;
using Kind = FrameWaitResult::Kind;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

GrayFrame frame_of(uint8_t value, uint32_t width = 4, uint32_t height = 2) {
    return GrayFrame{std::vector<uint8_t>(size_t{width} * height, value), width, height};
}

TEST(WaitNewerFrame, ANewerVersionReturnsAtOnceEvenWithoutTime) {
    GrayFrameWatch watch(std::nullopt);
    watch.send(frame_of(7));
    const auto got = wait_newer_frame(watch, 0, 0ns);
    ASSERT_EQ(got.kind, Kind::Frame);
    EXPECT_EQ(got.version, 1u);
    EXPECT_EQ(got.frame, frame_of(7));
    // A negative timeout is as good as none.
    EXPECT_EQ(wait_newer_frame(watch, 0, -5ms).kind, Kind::Frame);
    EXPECT_EQ(wait_newer_frame(watch, 1, 0ns).kind, Kind::TimedOut);
}

TEST(WaitNewerFrame, SkipsFramesPublishedInBetweenAndCopiesTheLast) {
    GrayFrameWatch watch(std::nullopt);
    watch.send(frame_of(1));
    const uint64_t seen = wait_newer_frame(watch, 0, 0ns).version;
    for (uint8_t v : {2, 3, 4}) watch.send(frame_of(v, 8, 3));
    auto got = wait_newer_frame(watch, seen, 1s);
    ASSERT_EQ(got.kind, Kind::Frame);
    EXPECT_EQ(got.version, seen + 3);
    EXPECT_EQ(got.frame, frame_of(4, 8, 3));
    // The copy is the reader's own: a later publish leaves it alone.
    watch.send(frame_of(9, 8, 3));
    EXPECT_EQ(got.frame, frame_of(4, 8, 3));
    EXPECT_EQ(got.frame.pixels.size(), 24u);
}

TEST(WaitNewerFrame, AnEmptyPublishIsEmptyWithItsVersion) {
    GrayFrameWatch watch(frame_of(1));
    watch.send(std::nullopt);
    const auto got = wait_newer_frame(watch, 0, 0ns);
    EXPECT_EQ(got.kind, Kind::Empty);
    EXPECT_EQ(got.version, 1u);
    // Waiting on with that version waits for a further publish.
    EXPECT_EQ(wait_newer_frame(watch, got.version, 5ms).kind, Kind::TimedOut);
    watch.send(frame_of(2));
    EXPECT_EQ(wait_newer_frame(watch, got.version, 0ns).kind, Kind::Frame);
}

TEST(WaitNewerFrame, TimesOutOnceTheTimeoutHasPassed) {
    GrayFrameWatch watch(std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    const auto got = wait_newer_frame(watch, 0, 50ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.kind, Kind::TimedOut);
    EXPECT_GE(took, 50ms);
    // Only a wildly late return would show an extended deadline; the bound
    // is generous for a loaded machine.
    EXPECT_LT(took, 5s);
}

TEST(WaitNewerFrame, WakeUpsForOtherReadersDoNotExtendTheDeadline) {
    // Every publish wakes every waiting reader. A reader that was already
    // past the publish's version waits on, but only until its own deadline.
    GrayFrameWatch watch(std::nullopt);
    watch.send(frame_of(1));
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        uint8_t v = 2;
        while (!done.load()) {
            watch.send(frame_of(v++));
            std::this_thread::sleep_for(1ms);
        }
    });
    // The reader asks for a version the publisher will not reach in time.
    const auto start = std::chrono::steady_clock::now();
    const auto got = wait_newer_frame(watch, UINT64_MAX - 1, 100ms);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    publisher.join();
    EXPECT_EQ(got.kind, Kind::TimedOut);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 5s);
}

TEST(WaitNewerFrame, NoPublishIsMissedBetweenTheTestAndTheWait) {
    // Ping-pong: each frame is published only after the reader has taken the
    // previous one, so every publish lands while the reader tests or waits. A
    // lost wake-up would show as a time-out.
    GrayFrameWatch frames(std::nullopt);
    mv_base::Watch<uint64_t> acks(0);
    constexpr uint64_t kRounds = 300;
    std::thread reader([&] {
        uint64_t seen = 0;
        while (seen < kRounds) {
            const auto got = wait_newer_frame(frames, seen, 10s);
            if (got.kind != Kind::Frame) break;
            // The copy belongs to the version returned with it.
            if (got.frame.pixels.front() != static_cast<uint8_t>(got.version)) break;
            seen = got.version;
            acks.send(seen);
        }
    });
    uint64_t acked = 0;
    bool all = true;
    for (uint64_t round = 1; round <= kRounds && all; ++round) {
        frames.send(frame_of(static_cast<uint8_t>(round)));
        auto ack = acks.wait_newer(acked, 10s);
        all = ack && ack->value == round;
        if (ack) acked = ack->version;
    }
    reader.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(acks.version(), kRounds);
}

TEST(SnapshotTable, CopiesTheTableWithItsVersion) {
    SettingsWatch watch(TomlTable{});
    auto [empty, v0] = snapshot_table(watch);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(v0, 0u);

    watch.send(TomlTable{{"pair_code", TomlValue("123456")}, {"lip", TomlValue(TomlTable{{"model", TomlValue("m")}})}});
    auto [copy, v1] = snapshot_table(watch);
    EXPECT_EQ(v1, 1u);
    copy.erase("pair_code");
    copy.at("lip").as_table()->clear();
    auto [again, v2] = snapshot_table(watch);
    EXPECT_EQ(v2, 1u);
    EXPECT_EQ(*again.at("pair_code").as_string(), "123456");
    EXPECT_FALSE(again.at("lip").as_table()->empty());
}

TEST(SnapshotTable, TheCopyAndTheVersionBelongToOnePublish) {
    SettingsWatch watch(TomlTable{{"n", TomlValue(int64_t{0})}});
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int64_t n = 1; n <= 2000; ++n) watch.send(TomlTable{{"n", TomlValue(n)}});
        done = true;
    });
    bool consistent = true;
    while (!done.load()) {
        auto [table, version] = snapshot_table(watch);
        consistent = consistent && *table.at("n").as_integer() == static_cast<int64_t>(version);
    }
    publisher.join();
    EXPECT_TRUE(consistent);
}

TEST(ProviderContextRelease, TheRelayWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = mv_base::make_channel<ProviderEvent>();
    auto context = [&](mv_base::Sender<ProviderEvent> events) {
        return std::make_unique<ProviderContext>(ProviderContext{.settings = SettingsWatch(TomlTable{}),
                                                                 .camera_preview = GrayFrameWatch(std::nullopt),
                                                                 .stop_token = mv_base::CancelToken(),
                                                                 .events = std::move(events),
                                                                 .instance_id = "face",
                                                                 .capabilities = CapabilitySet::lip()});
    };
    auto first = context(tx);
    auto second = context(std::move(tx));
    const mv_base::CancelToken token = first->stop_token;

    std::atomic<int> outcome{-1};
    std::thread relay([&rx = rx, &outcome] {
        for (;;) {
            auto got = rx.recv_timeout(10s);
            if (got.has_value()) continue;
            outcome = got.disconnected() ? 1 : 0;
            return;
        }
    });
    first->send_status(TrackingCapability::Lip, ModuleStatus::starting());
    first.reset();
    // One sender is still held: the relay goes on waiting.
    EXPECT_EQ(outcome.load(), -1);
    second.reset();
    relay.join();
    EXPECT_EQ(outcome.load(), 1);
    // Releasing a context never cancels its token.
    EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace mv_core
