// Titles and first-character case over arbitrary bytes: no crash, valid
// UTF-8 in gives valid UTF-8 out, and everything after the first character
// is left as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mv_gui/titles.hpp"
#include "mv_base/utf8.hpp"

namespace {

// The byte length of the first character of valid UTF-8.
size_t first_length(std::string_view text) {
    const auto lead = static_cast<uint8_t>(text[0]);
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

void check_first_case(std::string_view text, const std::string& mapped) {
    if (text.empty()) {
        if (!mapped.empty()) std::abort();
        return;
    }
    if (mv_base::validate_utf8(text)) return;
    if (mv_base::validate_utf8(mapped)) std::abort();
    if (!std::string_view(mapped).ends_with(text.substr(first_length(text)))) std::abort();
}

// Pieces of the input split at "\n": the first two name an instance and its
// kind, the rest are module keys.
std::vector<std::string> pieces(std::string_view bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t nl = bytes.find('\n', start);
        out.emplace_back(bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return out;
        start = nl + 1;
    }
}

class OneKind final : public mv_core::DescriptorLookup {
public:
    explicit OneKind(std::string kind) : m_descriptor(mv_core::SectionKind::Consumer, std::move(kind), "Display", {}) {}
    const mv_core::ModuleDescriptor* descriptor(mv_core::SectionKind, std::string_view name) const override {
        return name == m_descriptor.id.view() ? &m_descriptor : nullptr;
    }

private:
    mv_core::ModuleDescriptor m_descriptor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_first_case(bytes, mv_gui::capitalize_first(bytes));
    check_first_case(bytes, mv_gui::lowercase_first(bytes));

    auto parts = pieces(bytes);
    const std::string name = parts[0];
    const std::string kind = parts.size() > 1 ? parts[1] : parts[0];
    const OneKind lookup(kind);
    const std::string title = mv_gui::instance_title(lookup.descriptor(mv_core::SectionKind::Consumer, kind),
                                                          name, kind);
    if (!mv_base::validate_utf8(name) && mv_base::validate_utf8(title)) std::abort();

    mv_runtime::Config config;
    for (auto* instances : {&config.providers, &config.consumers}) {
        mv_runtime::InstanceConfig instance;
        instance.name = name;
        instance.type = kind;
        (*instances)[name] = instance;
    }
    std::vector<mv_runtime::ModuleKey> keys;
    for (size_t i = parts.size() > 2 ? 2 : parts.size(); i < parts.size(); ++i)
        keys.emplace_back(i % 2 ? mv_core::SectionKind::Provider : mv_core::SectionKind::Consumer, parts[i]);
    keys.push_back(mv_runtime::ModuleKey::provider(name));
    keys.push_back(mv_runtime::ModuleKey::consumer(name));
    if (mv_gui::collect_instance_labels(keys, config, lookup).size() != keys.size()) std::abort();
    return 0;
}
