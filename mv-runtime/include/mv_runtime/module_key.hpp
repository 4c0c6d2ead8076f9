#pragma once

// ModuleKey: which instance a module thread runs, as its section (provider
// or consumer) and instance name. It keys the supervisor's maps. Its text,
// "provider:" or "consumer:" followed by the name, names the module's thread
// and is what logs and summaries print. Keys order as their texts do byte by
// byte: every consumer before every provider, then by the name's bytes.

#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_core/settings.hpp"
#include "mv_base/thread.hpp"

namespace mv_runtime {

// A key that borrows its name, for lookups that should not build a key (the
// relay looks one up for every event).
struct ModuleKeyView {
    mv_core::SectionKind kind = mv_core::SectionKind::Provider;
    std::string_view name;
};

// "provider:" or "consumer:", the start of a key's text.
std::string_view module_key_prefix(mv_core::SectionKind kind);

struct ModuleKey {
    // Provider or Consumer; any other section counts as Provider.
    mv_core::SectionKind kind = mv_core::SectionKind::Provider;
    std::string name;

    ModuleKey() = default;
    ModuleKey(mv_core::SectionKind section, std::string_view instance) : kind(section), name(instance) {}
    explicit ModuleKey(ModuleKeyView view) : ModuleKey(view.kind, view.name) {}

    static ModuleKey provider(std::string_view instance) { return {mv_core::SectionKind::Provider, instance}; }
    static ModuleKey consumer(std::string_view instance) { return {mv_core::SectionKind::Consumer, instance}; }

    operator ModuleKeyView() const { return {kind, name}; }
    bool is_provider() const { return kind != mv_core::SectionKind::Consumer; }

    // "provider:<name>" or "consumer:<name>".
    std::string text() const;
};

// Byte-wise order of the keys' texts, without building them.
std::strong_ordering operator<=>(ModuleKeyView a, ModuleKeyView b);
bool operator==(ModuleKeyView a, ModuleKeyView b);
// Hidden friends would not see through the conversion to a view, so the
// owning key gets its own pair.
inline std::strong_ordering operator<=>(const ModuleKey& a, const ModuleKey& b) {
    return ModuleKeyView(a) <=> ModuleKeyView(b);
}
inline bool operator==(const ModuleKey& a, const ModuleKey& b) { return ModuleKeyView(a) == ModuleKeyView(b); }

// The key's text, so that test failures print it.
std::ostream& operator<<(std::ostream& out, const ModuleKey& key);

// Module threads are named after their keys (cut to the OS's limit).
using mv_base::os_thread_name;

}  // namespace mv_runtime

template <>
struct fmt::formatter<mv_runtime::ModuleKeyView> : fmt::formatter<std::string_view> {
    auto format(mv_runtime::ModuleKeyView key, format_context& ctx) const {
        fmt::memory_buffer text;
        const std::string_view prefix = mv_runtime::module_key_prefix(key.kind);
        text.append(prefix.data(), prefix.data() + prefix.size());
        text.append(key.name.data(), key.name.data() + key.name.size());
        return fmt::formatter<std::string_view>::format(std::string_view(text.data(), text.size()), ctx);
    }
};

template <>
struct fmt::formatter<mv_runtime::ModuleKey> : fmt::formatter<mv_runtime::ModuleKeyView> {
    auto format(const mv_runtime::ModuleKey& key, format_context& ctx) const {
        return fmt::formatter<mv_runtime::ModuleKeyView>::format(key, ctx);
    }
};
