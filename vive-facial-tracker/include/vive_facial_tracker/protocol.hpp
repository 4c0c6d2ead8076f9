#pragma once

// The command layer over the tracker's vendor extension unit: a probe, the
// command exchange (write, then poll until the device answers "V"), the
// register writes that switch the IR LEDs and the tracking mode, and the
// switch-off run when a tracker is closed. It knows nothing of cameras or
// platforms; a camera driver offers the unit.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mv_base/result.hpp"

namespace vive_facial_tracker {

using mv_base::Error;
using mv_base::Result;

inline constexpr const char* kLogTarget = "vive_facial_tracker";
inline constexpr const char* kProtocolLogTarget = "vive_facial_tracker::protocol";

// One extension-unit control of an open tracker. Every transfer is exactly
// control_len() bytes: `set` is handed such a buffer, `get` fills one.
class ExtensionUnit {
public:
    virtual ~ExtensionUnit() = default;
    virtual size_t control_len() const = 0;
    virtual Result<void> set(std::span<const uint8_t> data) = 0;
    virtual Result<void> get(std::span<uint8_t> data) = 0;
};

// Time and pauses of the exchanges, so tests can run the one-second time-out
// without waiting for it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::microseconds duration) = 0;
};

// The monotonic clock and real sleeps.
Clock& system_clock();

// Command bytes as the device expects them.
inline constexpr std::array<uint8_t, 5> kTrackingOnCommand = {0x50, 0x14, 0x00, 0x01, 0x00};
inline constexpr std::array<uint8_t, 5> kTrackingOffCommand = {0x50, 0x14, 0x00, 0x00, 0x00};
inline constexpr size_t kRegisterWriteLength = 17;

struct RegisterWrite {
    uint8_t reg;
    uint8_t value;
};

// The IR LEDs are switched on by these writes, in this order.
inline constexpr std::array<RegisterWrite, 11> kIrLedsOnWrites = {{
    {0x00, 0x40},
    {0x08, 0x01},
    {0x70, 0x00},
    {0x02, 0xFF},
    {0x03, 0xFF},
    {0x04, 0xFF},
    {0x0E, 0xFF},
    {0x05, 0xB2},
    {0x06, 0xB2},
    {0x07, 0xB2},
    {0x0F, 0x03},
}};
inline constexpr RegisterWrite kIrLedsOffWrite = {0x00, 0x00};

// The 17-byte register write command for `reg` = `value`.
std::array<uint8_t, kRegisterWriteLength> register_write_command(uint8_t reg, uint8_t value);

// "[50, 14, 00, 01, 00]": two lower-case hex digits a byte.
std::string byte_list(std::span<const uint8_t> bytes);

// Writes the probe ("Q" "R", and "S" "T" at 254 and 255 on controls longer
// than 255 bytes) and reads a reply, up to 11 times; `set` failures are
// ignored and nothing sleeps. The whole reply read, or the last `get` error.
Result<std::vector<uint8_t>> probe_extension_unit(ExtensionUnit& unit);

// Writes `command` (zero-padded or cut to the control length) and polls until
// the device answers "V"; gives the reply's bytes 1 .. L-1. Gives up after
// more than 120 polls once a second has passed.
Result<std::vector<uint8_t>> xu_command(ExtensionUnit& unit, std::span<const uint8_t> command,
                                        Clock& clock = system_clock());

// The eleven register writes, stopping at the first that fails.
Result<void> ir_leds_on(ExtensionUnit& unit, Clock& clock = system_clock());
Result<void> ir_leds_off(ExtensionUnit& unit, Clock& clock = system_clock());

// Tracking off, then the IR LEDs off; both are tried and failures are only
// logged, since a closing tracker has no one to report to.
void tracker_shutdown(ExtensionUnit& unit, Clock& clock = system_clock());

}  // namespace vive_facial_tracker
