// BFR Link: one ping datagram read and turned into its pong (target under
// 20 µs). The tracking bundles take the Babble OSC reading measured in
// bench-babble.
#include <string_view>

#include <benchmark/benchmark.h>

#include "mv_providers/babble/frame.hpp"

namespace {

void BM_PingIntoPong(benchmark::State& state) {
    mv_providers::BfrLinkState link("0123456789abcdef", "desk-pc", true, true);
    constexpr std::string_view ping =
        R"({"proto":"bfr-link","v":1,"type":"ping","sid":"3f2a9c","name":"Steam Frame","seq":{"n":1234,"t":"x"}})";
    const auto from = mv_platform::SocketEndpoint::v4({192, 168, 1, 40}, 40404);
    const auto now = mv_providers::BfrClock::now();
    for (auto _ : state) {
        const auto message =
            mv_providers::read_bfr_control({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
        auto handled = link.handle_control(*message, from, now);
        benchmark::DoNotOptimize(handled);
    }
}
BENCHMARK(BM_PingIntoPong);

}  // namespace
