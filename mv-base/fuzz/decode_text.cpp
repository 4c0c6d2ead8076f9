#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_base/text.hpp"
#include "mv_base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto text = mv_base::decode_text(bytes);
    if (!text) {
        // Every failure has a message to show.
        if (text.error().message().empty()) std::abort();
        return 0;
    }
    if (mv_base::validate_utf8(*text)) std::abort();
    // Plain valid UTF-8 without a mark or zero bytes comes back unchanged.
    if (!mv_base::validate_utf8(bytes) && bytes.find('\0') == std::string_view::npos &&
        !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") &&
        *text != bytes)
        std::abort();
    return 0;
}
