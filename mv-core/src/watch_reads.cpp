/*
 * Copies the held frame or settings table out of a watch together with its version, so that a
 * caller owns its data and knows which version it has seen.
 */
#include "mv_core/watch_reads.hpp"

namespace mv_core {

FrameWaitResult wait_newer_frame(const GrayFrameWatch& watch, uint64_t seen_version,
                                 std::chrono::nanoseconds timeout) {
    // The copy is made under the watch's lock, so it always matches the
    // version returned with it.
    auto read = watch.wait_newer_read(seen_version, timeout,
                                      [](const std::optional<GrayFrame>& held, uint64_t version) {
                                          FrameWaitResult result;
                                          result.version = version;
                                          // A newer version may hold no frame. It still carries
                                          // its version, so the caller can wait for the one after
                                          // it.
                                          if (!held) {
                                              result.kind = FrameWaitResult::Kind::Empty;
                                          } else {
                                              result.kind = FrameWaitResult::Kind::Frame;
                                              result.frame = *held;
                                          }
                                          return result;
                                      });
    // A wait that yields no read gives a default-constructed result.
    return read ? std::move(*read) : FrameWaitResult{};
}

std::pair<mv_formats::TomlTable, uint64_t> snapshot_table(const SettingsWatch& watch) {
    // One call supplies both values; two separate calls could straddle an update.
    auto [table, version] = watch.current();
    return {std::move(table), version};
}

}  // namespace mv_core
