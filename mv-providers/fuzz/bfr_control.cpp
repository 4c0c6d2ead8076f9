// Any datagram through the BFR Link control reading and the link: anyone who
// can reach the port can send one. Nothing may crash, every reply is valid
// JSON, and the remembered peers stay within their bound.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "mv_base/log_text.hpp"
#include "mv_base/utf8.hpp"
#include "mv_formats/json.hpp"
#include "mv_providers/babble/frame.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One link per process: peers collected across inputs must stay bounded.
    static mv_providers::BfrLinkState link("0123456789abcdef", "pc\n\"name\"", true, false);
    static uint32_t calls = 0;
    ++calls;
    const auto message = mv_providers::read_bfr_control(std::span<const uint8_t>(data, size));
    if (!message) return 0;
    // A new source per input and a clock that moves, so links lapse and form.
    const auto from = mv_platform::SocketEndpoint::v4(
        {10, static_cast<uint8_t>(calls >> 16), static_cast<uint8_t>(calls >> 8), static_cast<uint8_t>(calls)},
        static_cast<uint16_t>(size));
    const auto now = mv_providers::BfrClock::time_point{} + std::chrono::milliseconds(500) * calls;
    const auto handled = link.handle_control(*message, from, now);
    if (handled.reply) require(mv_formats::parse_json(*handled.reply).ok());
    if (handled.linked_name) require(link.linked_headset().has_value());
    require(link.peers().size() <= mv_providers::kBfrMaxPeers);
    require(link.bye_targets().size() <= mv_providers::kBfrMaxPeers + 1);
    require(mv_formats::parse_json(link.message("query")).ok());
    const std::string shown = mv_base::log_text(handled.linked_name.value_or(""));
    for (const char c : shown) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    // One short line of valid UTF-8, whatever name the headset claims.
    require(shown.size() <= mv_base::kMaxLoggedTextBytes + 3 && !mv_base::validate_utf8(shown));
    return 0;
}
