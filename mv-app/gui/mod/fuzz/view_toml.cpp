// The view settings file over arbitrary bytes: a View or an error, never a
// crash.
#include <cstdint>
#include <string_view>

#include "mirava/gui/view_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto view = mirava::gui::view_toml_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)view.ok();
    return 0;
}
