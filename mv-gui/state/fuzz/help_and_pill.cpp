// Help texts and the session pill's filter over arbitrary bytes: no crash,
// the first sentence is a prefix of the trimmed text, and an override whose
// key the override reader would take as a pairing code is never shown.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mv_gui/lists.hpp"
#include "mv_gui/root_helpers.hpp"
#include "mv_runtime/overrides.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string_view trimmed = mv_gui::trim_white_space(bytes);
    const std::string_view sentence = mv_gui::first_sentence(bytes);
    if (!trimmed.starts_with(sentence)) std::abort();
    const auto help = mv_gui::split_help_text(bytes);
    if (help.sentence != sentence) std::abort();
    if (help.whole.has_value() != (sentence.size() < trimmed.size())) std::abort();

    for (const std::string& entry : {std::string(bytes), "providers.x.pair_code=" + std::string(bytes)}) {
        const std::string_view key = mv_runtime::trim_unicode(std::string_view(entry).substr(0, entry.find('=')));
        const auto pieces = mv_runtime::split_key_path(key);
        const bool code = pieces.size() >= 2 && mv_runtime::trim_unicode(pieces.back()) == "pair_code";
        if (code && mv_gui::is_shown_override(entry)) std::abort();
    }
    return 0;
}
