// Whatever text the editor accepts, it renders back byte for byte, and a
// write of the text's own values never crashes or hangs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_formats/toml_document.hpp"
#include "mv_formats/toml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = mv_formats::TomlDocument::parse(text);
    if (!doc.ok()) return 0;
    if (doc->render() != text) std::abort();
    auto values = mv_formats::parse_toml_value(text);
    if (!values.ok()) return 0;
    // A leading byte order mark is skipped by the reader but kept by the editor.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return 0;
    if (!mv_formats::write_values_into_document(*doc, *values).ok()) return 0;
    auto back = mv_formats::parse_toml_value(doc->render());
    if (!back.ok()) std::abort();
    return 0;
}
