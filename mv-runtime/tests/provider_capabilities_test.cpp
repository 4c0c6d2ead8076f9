// What a provider kind says it would offer, before anything is built, must be
// what the provider built from the same settings offers: "auto" owners are
// chosen from the first answer. Checked for every provider kind of the
// registry over tables varied from its defaults, one and two settings at a
// time, so each kind joins the check as it is registered.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mv_runtime/registry.hpp"
#include "mv_formats/toml_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_runtime {
namespace {

using mv_core::SettingKind;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

struct Variation {
    std::string key;
    std::optional<TomlValue> value;  // none: the key is left out
};

// Values worth trying for one setting: its edges, values of the wrong kind,
// and for lip tables the ways a model can be named or not.
std::vector<Variation> variations(const mv_core::FieldSpec& field) {
    const std::string key = field.key.str();
    std::vector<Variation> out{{key, std::nullopt}};
    auto add = [&](TomlValue v) { out.push_back({key, std::move(v)}); };
    switch (field.kind.tag()) {
    case SettingKind::Tag::Bool:
        add(true);
        add(false);
        add("false");
        break;
    case SettingKind::Tag::Integer: {
        const auto* i = field.kind.get_if<SettingKind::Integer>();
        add(i->min == INT64_MIN ? int64_t{0} : i->min);
        add(i->max == INT64_MAX ? int64_t{1} : i->max);
        break;
    }
    case SettingKind::Tag::Float: {
        const auto* f = field.kind.get_if<SettingKind::Float>();
        add(f->min);
        add(f->max);
        add(int64_t{1});
        break;
    }
    case SettingKind::Tag::Text:
    case SettingKind::Tag::Secret:
    case SettingKind::Tag::Path:
        add("");
        add("127.0.0.1");
        add("some text");
        break;
    case SettingKind::Tag::Choice:
        for (const auto& option : field.kind.get_if<SettingKind::Choice>()->options) add(option.value.str());
        add("Params");
        break;
    case SettingKind::Tag::EngineTable:
        add(TomlTable{{"type", TomlValue("sranipal_net")}});
        add(TomlTable{{"type", TomlValue("sranipal_net")}, {"model", TomlValue("lip.onnx")}});
        add(TomlTable{{"type", TomlValue("sranipal_net")}, {"model", TomlValue("")}});
        add(TomlTable{{"type", TomlValue("babble")}, {"model", TomlValue("face.onnx")}, {"mirror", TomlValue(true)}});
        add(TomlTable{{"type", TomlValue("babble")}, {"model", TomlValue("face.onnx")}, {"backend", TomlValue("tpu")}});
        add(TomlTable{{"model", TomlValue("lip.onnx")}});
        add("lip.onnx");
        break;
    case SettingKind::Tag::ProviderInstance: break;
    }
    return out;
}

void vary(TomlTable& table, const Variation& v) {
    if (v.value) table.insert_or_assign(v.key, *v.value);
    else table.erase(v.key);
}

std::string shown(const TomlTable& table) {
    auto text = mv_formats::render_toml_item(table);
    return text.ok() ? *text : "(unprintable)";
}

TEST(ProviderCapabilities, ModuleAnswerEqualsTheBuiltProviders) {
    const auto registry = build_module_registry();
    const TomlTable engines = registry->sections.at("engines").defaults;
    ASSERT_FALSE(registry->providers.empty());

    for (const auto& [id, kind] : registry->providers) {
        SCOPED_TRACE(id);
        const auto& descriptor = kind->describe();
        std::vector<Variation> all;
        for (const auto& field : descriptor.fields)
            for (auto& v : variations(field)) all.push_back(std::move(v));

        std::vector<TomlTable> tables{TomlTable{}, descriptor.defaults};
        for (size_t i = 0; i < all.size(); ++i) {
            TomlTable one = descriptor.defaults;
            vary(one, all[i]);
            tables.push_back(one);
            for (size_t j = i + 1; j < all.size(); ++j) {
                if (all[j].key == all[i].key) continue;
                TomlTable two = one;
                vary(two, all[j]);
                tables.push_back(std::move(two));
            }
        }

        size_t built = 0;
        for (const auto& table : tables) {
            auto provider = kind->build(table, engines);
            if (!provider.ok()) continue;
            ++built;
            EXPECT_EQ(kind->capabilities(table), (*provider)->capabilities()) << shown(table);
            EXPECT_EQ((*provider)->id(), id);
        }
        // Some table of every kind builds, so the check never runs empty.
        EXPECT_GT(built, 0u);
    }
}

}  // namespace
}  // namespace mv_runtime
