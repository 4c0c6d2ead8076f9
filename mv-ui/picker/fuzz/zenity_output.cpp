// zenity's output over arbitrary bytes, one path and several: an accepted
// answer gives non-empty paths without NUL bytes or line breaks (several),
// whose text is the output less its final line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mv_ui/picker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view out(reinterpret_cast<const char*>(data), size);
    std::string_view body = out;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);

    auto one = mv_ui::read_zenity_output(out, false);
    if (one) {
        if (one->paths.size() != 1 || one->paths[0].string() != body || one->cancelled) std::abort();
    }
    auto several = mv_ui::read_zenity_output(out, true);
    if (several) {
        std::string joined;
        for (const auto& p : several->paths) {
            const std::string s = p.string();
            if (s.empty() || s.find('\n') != std::string::npos || s.find('\0') != std::string::npos) std::abort();
            if (!joined.empty()) joined += '\n';
            joined += s;
        }
        if (joined != body) std::abort();
    }
    return 0;
}
