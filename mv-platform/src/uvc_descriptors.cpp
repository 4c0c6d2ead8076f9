// The parts of UVC capture that only read bytes: USB ids, GUID text and the
// extension-unit search in a device's descriptors.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "mv_platform/uvc_capture.hpp"

namespace mv_platform {

namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kClassInterfaceDescriptor = 0x24;  // CS_INTERFACE
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoControlSubclass = 0x01;
constexpr uint8_t kExtensionUnitSubtype = 0x06;  // VC_EXTENSION_UNIT
// bLength, bDescriptorType, bDescriptorSubtype, bUnitID, then the GUID.
constexpr size_t kExtensionUnitGuidOffset = 4;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string fourcc_text(uint32_t code) {
    std::string out(4, '.');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(code >> (8 * i));
        if (c >= 0x20 && c < 0x7F) out[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    return out;
}

std::string UsbGuid::text() const {
    const auto& b = bytes;
    return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                       "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                       b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

std::optional<uint16_t> parse_usb_id(std::string_view text, std::string_view key) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    std::string lower_key(key);
    std::transform(lower_key.begin(), lower_key.end(), lower_key.begin(), ascii_lower);
    const size_t at = lower.find(lower_key);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + lower_key.size();
    if (lower.size() - start < 4) return std::nullopt;
    uint16_t id = 0;
    for (size_t i = start; i < start + 4; ++i) {
        const int digit = hex_digit(lower[i]);
        if (digit < 0) return std::nullopt;
        id = static_cast<uint16_t>(id << 4 | digit);
    }
    return id;
}

std::optional<uint8_t> find_extension_unit_id(std::span<const uint8_t> descriptors, const UsbGuid& guid) {
    // Class-specific descriptors mean different things per interface (subtype
    // 6 is also a streaming interface's MJPEG format), so only those after a
    // VideoControl interface descriptor count.
    bool in_video_control = false;
    size_t at = 0;
    while (descriptors.size() - at >= 2) {
        const size_t length = descriptors[at];
        const uint8_t type = descriptors[at + 1];
        // A zero or one-byte length would never move on; a length past the
        // end is a cut descriptor. Either way nothing after it can be read.
        if (length < 2 || length > descriptors.size() - at) return std::nullopt;
        const auto d = descriptors.subspan(at, length);
        if (type == kInterfaceDescriptor && length >= 9) {
            in_video_control = d[5] == kVideoClass && d[6] == kVideoControlSubclass;
        } else if (type == kClassInterfaceDescriptor && in_video_control &&
                   length >= kExtensionUnitGuidOffset + guid.bytes.size() && d[2] == kExtensionUnitSubtype &&
                   std::equal(guid.bytes.begin(), guid.bytes.end(), d.begin() + kExtensionUnitGuidOffset)) {
            return d[3];
        }
        at += length;
    }
    return std::nullopt;
}

}  // namespace mv_platform
