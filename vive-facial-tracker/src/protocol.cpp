/*
 * Turns commands into fixed-size writes and polled reads on an extension unit. The LED and
 * shutdown functions build on xu_command, which retries the write, then reads until the reply
 * starts with "V" or the time-out passes. The probe is a separate exchange that accepts whatever
 * reply is read first. Unit and clock are passed in, and nothing about an exchange is kept between
 * calls.
 */
#include "vive_facial_tracker/protocol.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "mv_base/log.hpp"

namespace vive_facial_tracker {

namespace {

namespace log = mv_base::log;
using namespace std::chrono_literals;

constexpr int kSetAttempts = 11;
constexpr int kProbeAttempts = 11;
constexpr int kFastPolls = 121;
constexpr int kMinPollsBeforeTimeout = 120;
constexpr auto kReplyTimeout = 1s;
constexpr uint8_t kReplyMarker = 'V';

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

// The protocol reads byte 0 of every reply and the probe writes bytes 0 and 1.
Result<void> check_control_len(size_t len) {
    if (len < 2) return Error::format("extension-unit control of {} bytes is too short", len);
    return {};
}

}  // namespace

Clock& system_clock() {
    // Built on the first call and shared by all callers; it has no members, so sharing it carries
    // no state.
    static SystemClock clock;
    return clock;
}

std::array<uint8_t, kRegisterWriteLength> register_write_command(uint8_t reg, uint8_t value) {
    // The register goes in byte 8 and the value in byte 16, the last. xu_command cuts commands to
    // the control length, so a control under 17 bytes would lose the value.
    return {0x50, 0xAB, 0x60, 0x01, 0x01, 0x00, 0x00, 0x00, reg, 0x90, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, value};
}

std::string byte_list(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    }
    out += ']';
    return out;
}

Result<std::vector<uint8_t>> probe_extension_unit(ExtensionUnit& unit) {
    const size_t len = unit.control_len();
    MV_TRY(check_control_len(len));
    std::vector<uint8_t> probe(len, 0);
    probe[0] = 'Q';
    probe[1] = 'R';
    if (len > 255) {
        probe[254] = 'S';
        probe[255] = 'T';
    }
    std::vector<uint8_t> reply(len);
    std::optional<Error> last_error;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        // Some units refuse the probe write yet answer the read; only the read counts.
        (void)unit.set(probe);
        // Refilled for each attempt so nothing from a failed read carries over. The marks set next
        // stay visible in the returned reply if a read succeeds without writing those bytes.
        std::fill(reply.begin(), reply.end(), 0);
        reply[0] = 0xA1;
        reply[1] = 0xA2;
        if (len > 255) {
            reply[254] = 0xA3;
            reply[255] = 0xA4;
        }
        auto got = unit.get(reply);
        if (got) return reply;
        last_error = std::move(got).release_error();
    }
    // Holds an error here, because the loop runs at least once and each pass that does not return
    // stores one.
    return std::move(*last_error);
}

Result<std::vector<uint8_t>> xu_command(ExtensionUnit& unit, std::span<const uint8_t> command, Clock& clock) {
    const size_t len = unit.control_len();
    MV_TRY(check_control_len(len));
    std::vector<uint8_t> buffer(len, 0);
    const auto sent = command.first(std::min(command.size(), len));
    std::copy(sent.begin(), sent.end(), buffer.begin());
    // Messages show at most five bytes, so a register write appears as "[50, ab, 60, 01, 01]",
    // without its register or value.
    const auto shown = sent.first(std::min<size_t>(sent.size(), 5));

    // Only a refused write is repeated. After 11 refusals, each followed by a 1 ms pause, the last
    // error is returned.
    for (int attempt = 1;; ++attempt) {
        auto written = unit.set(buffer);
        if (written) break;
        clock.sleep_for(1ms);
        if (attempt == kSetAttempts) return std::move(written).release_error();
    }

    // Taken after the write succeeded, so its retries do not use up the reply time.
    const auto start = clock.now();
    std::string last_get;
    // The command buffer is no longer needed; it becomes the reply buffer.
    for (int polls = 1;; ++polls) {
        // Cleared so that bytes of the command or of an earlier poll cannot pass for a reply.
        std::fill(buffer.begin(), buffer.end(), 0);
        auto got = unit.get(buffer);
        if (!got) {
            // A failed read does not end the exchange; its text is kept for the time-out message.
            last_get = "error: " + mv_base::format_error_chain(got.error());
        } else if (buffer[0] == kReplyMarker) {
            if (polls > 1 && log::enabled(kProtocolLogTarget, log::Level::Debug)) {
                const std::chrono::duration<double, std::milli> waited = clock.now() - start;
                log::debug(kProtocolLogTarget, "reply to {} after {} polls, {:.1f} ms", byte_list(shown), polls,
                           waited.count());
            }
            buffer.erase(buffer.begin());
            return buffer;
        } else {
            last_get = byte_list(std::span<const uint8_t>(buffer).first(std::min<size_t>(len, 8)));
        }
        const auto waited = clock.now() - start;
        // Both conditions must hold. If each read took 20 ms, a second would pass near poll 48,
        // yet polling would go on to poll 121.
        if (polls > kMinPollsBeforeTimeout && waited >= kReplyTimeout) {
            return Error::format("no reply to command {} after {} ms (last GET: {})", byte_list(shown),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), last_get);
        }
        // With instant reads, 121 pauses of 1 ms and 176 of 5 ms make 1001 ms, so the time-out
        // comes at poll 298.
        clock.sleep_for(polls <= kFastPolls ? 1ms : 5ms);
    }
}

Result<void> ir_leds_on(ExtensionUnit& unit, Clock& clock) {
    // Each write waits for its answer before the next is sent. A failure leaves the earlier writes
    // in force.
    for (const auto& write : kIrLedsOnWrites) {
        const auto command = register_write_command(write.reg, write.value);
        MV_TRY(xu_command(unit, command, clock));
    }
    return {};
}

Result<void> ir_leds_off(ExtensionUnit& unit, Clock& clock) {
    const auto command = register_write_command(kIrLedsOffWrite.reg, kIrLedsOffWrite.value);
    MV_TRY(xu_command(unit, command, clock));
    return {};
}

// A unit that never answers "V" lets both commands run to their time-outs, so closing then takes
// at least two seconds.
void tracker_shutdown(ExtensionUnit& unit, Clock& clock) {
    if (auto off = xu_command(unit, kTrackingOffCommand, clock); !off)
        log::warn(kLogTarget, "tracking-off command: {}", off.error());
    if (auto leds = ir_leds_off(unit, clock); !leds)
        log::info(kLogTarget, "IR LEDs off: {} (expected where it powers the adapter down, as on the Steam Frame)",
                  leds.error());
    else
        log::debug(kLogTarget, "IR LEDs off");
}

}  // namespace vive_facial_tracker
