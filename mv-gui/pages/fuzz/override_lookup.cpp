// `find_override`, `split_help_text` and the badge's tooltip over arbitrary
// text: entries and the key are pieces of the input split at NUL bytes. No
// crash; a found entry is one of the entries and its trimmed key is the key;
// the first sentence is a prefix of the trimmed help; a masked tooltip is
// the key and asterisks only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/lists.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_runtime/overrides.hpp"
#include "fuzz_support.hpp"

using mv_gui::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= input.size()) {
        const size_t end = input.find('\0', start);
        pieces.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::string key = pieces.front();
    const std::vector<std::string> entries(pieces.begin() + 1, pieces.end());

    if (auto found = mv_runtime::find_override(entries, key)) {
        bool listed = false;
        for (const auto& e : entries) listed = listed || e == *found;
        check(listed);
        check(mv_runtime::trim_unicode(std::string_view(*found).substr(0, found->find('='))) == key);
        // Masked, the tooltip is the key and asterisks: nothing of the value.
        check(mv_gui::override_tooltip(*found, true) ==
              "Overridden for this run by --set " + key + "=********. Changing it here drops the override.");
    }

    const mv_gui::HelpText help = mv_gui::split_help_text(input);
    const std::string_view trimmed = mv_gui::trim_white_space(input);
    check(trimmed.starts_with(help.sentence));
    check(!help.whole || (*help.whole == trimmed && help.whole->size() > help.sentence.size()));
    return 0;
}
