// The extension-unit search over arbitrary descriptor bytes, and the USB id
// reading over arbitrary sysfs file contents: no crash, no read outside the
// input, and an id only where four hex digits stand.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "mv_platform/uvc_capture.hpp"

namespace {

using namespace mv_platform;

constexpr UsbGuid kGuid =
    UsbGuid::from_fields(0x2CCB0BDA, 0x6331, 0x4FDB, {0x85, 0x0E, 0x79, 0x05, 0x4D, 0xBD, 0x56, 0x71});

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (const auto unit = find_extension_unit_id(bytes, kGuid)) {
        // The unit id is read from inside the input, right before the GUID.
        bool seen = false;
        for (size_t i = 0; i + 17 <= size && !seen; ++i)
            seen = data[i] == *unit && std::equal(kGuid.bytes.begin(), kGuid.bytes.end(), data + i + 1);
        if (!seen) std::abort();
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto id = parse_usb_id(text, "")) {
        if (size < 4 || !is_hex(text[0]) || !is_hex(text[1]) || !is_hex(text[2]) || !is_hex(text[3])) std::abort();
    } else if (size >= 4 && is_hex(text[0]) && is_hex(text[1]) && is_hex(text[2]) && is_hex(text[3])) {
        std::abort();
    }
    (void)parse_usb_id(text, "vid_");
    return 0;
}
