// The view settings file over arbitrary bytes: a View or an error, never a
// crash; a View that reads back writes out and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_gui/view_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto view = mv_gui::view_toml_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!view.ok()) return 0;
    auto text = mv_gui::view_toml_text(*view);
    if (!text.ok()) return 0;  // a filter that is not UTF-8 cannot come from a TOML text
    auto again = mv_gui::view_toml_from_text(*text);
    if (!again.ok() || !(*again == *view)) std::abort();
    return 0;
}
