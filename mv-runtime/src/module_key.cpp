#include "mv_runtime/module_key.hpp"

#include <ostream>

namespace mv_runtime {

using mv_core::SectionKind;

namespace {

// Consumers first: "consumer:" sorts before "provider:" at its first byte,
// so this rank orders keys as their texts would.
int kind_rank(SectionKind kind) { return kind == SectionKind::Consumer ? 0 : 1; }

}  // namespace

std::string_view module_key_prefix(SectionKind kind) {
    return kind == SectionKind::Consumer ? std::string_view("consumer:") : std::string_view("provider:");
}

std::string ModuleKey::text() const {
    const std::string_view prefix = module_key_prefix(kind);
    std::string out;
    out.reserve(prefix.size() + name.size());
    out.append(prefix).append(name);
    return out;
}

std::strong_ordering operator<=>(ModuleKeyView a, ModuleKeyView b) {
    if (const auto by_kind = kind_rank(a.kind) <=> kind_rank(b.kind); by_kind != 0) return by_kind;
    // string_view compares bytes as unsigned, as the texts would.
    const int c = a.name.compare(b.name);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool operator==(ModuleKeyView a, ModuleKeyView b) { return kind_rank(a.kind) == kind_rank(b.kind) && a.name == b.name; }

std::ostream& operator<<(std::ostream& out, const ModuleKey& key) { return out << key.text(); }

}  // namespace mv_runtime
