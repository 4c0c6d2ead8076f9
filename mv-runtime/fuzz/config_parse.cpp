// The configuration document and the override texts over arbitrary input:
// the bytes before the first NUL are a TOML document, each line after it an
// override entry. Parsing must always return a Config, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mv_runtime/config.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto registry = mv_runtime::build_module_registry();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    std::string_view doc_text = input.substr(0, nul);
    mv_runtime::RunOverrides overrides;
    if (nul != std::string_view::npos) {
        std::string_view rest = input.substr(nul + 1);
        overrides.demo = !rest.empty() && (rest.front() & 1);
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            overrides.entries.emplace_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    auto doc = mv_formats::parse_toml_document(doc_text);
    if (!doc.ok()) return 0;
    auto values = mv_runtime::apply_overrides(overrides, doc.value());
    if (!values.ok()) return 0;
    mv_runtime::Config config = mv_runtime::Config::parse(values.value(), *registry);
    (void)config.entry_refs();
    (void)mv_runtime::resolve_owners(config, *registry);
    (void)config.fusion_rules();
    return 0;
}
