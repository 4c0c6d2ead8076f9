/*
 * Checks how provider and engine modules get into a module registry and how raw settings tables
 * are read for capabilities. The registration tests fill a fresh registry and look at its keys and
 * descriptors. A small probe provider, its settings record and its kind template stand in for a
 * real module, so that replacement, shared ownership and building can be watched without a device.
 * The last test works on parsed TOML text alone and needs no registry.
 */
#include "mv_providers/provider_kind.hpp"

#include <memory>
#include <string>
#include <vector>

#include "mv_formats/toml_read.hpp"
#include "toml_table.hpp"
#include "mv_providers/registration.hpp"
#include "mv_providers/settings_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

using mirava_testing::toml;

// Returns the keys in the map's own iteration order, so comparing with a vector checks names,
// count and order at once.
template <class Map>
std::vector<std::string> keys(const Map& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
}

TEST(RegisterProviderModules, AddsTheEnginesSectionAndBothEngines) {
    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    EXPECT_EQ(keys(registry.sections), std::vector<std::string>{"engines"});
    EXPECT_EQ(keys(registry.engines), (std::vector<std::string>{"babble", "sranipal_net"}));
    EXPECT_TRUE(registry.consumers.empty());
    EXPECT_EQ(registry.descriptor(mv_core::SectionKind::Section, "engines"), &registry.sections.at("engines"));
    // Lookup goes by section kind as well as by key: "engines" is found as a Section but not as an
    // Engine.
    EXPECT_EQ(registry.descriptor(mv_core::SectionKind::Engine, "engines"), nullptr);
    // Every provider entry sits under its own descriptor's id.
    for (const auto& [key, kind] : registry.providers) EXPECT_EQ(kind->describe().id, key);
}

struct ProbeSettings {
    bool eyes = true;
    mv_base::Result<TomlTable> to_toml() const { return TomlTable{{"eyes", TomlValue(eyes)}}; }
};

class ProbeProvider final : public mv_core::Provider {
public:
    std::string id() const override { return "probe"; }
    mv_core::CapabilitySet capabilities() const override { return mv_core::CapabilitySet::eye(); }
    mv_base::Result<void> run(mv_core::ProviderContext) override { return mv_base::ok(); }
};

// The weight makes otherwise equal kinds into distinct types under the one id "probe", so a
// descriptor's sort_weight tells which of them is registered.
template <int Weight>
struct ProbeKind {
    static mv_core::ModuleDescriptor describe() {
        auto d = new_module_descriptor<ProbeSettings>(mv_core::SectionKind::Provider, "probe", "Probe");
        d.sort_weight = Weight;
        return d;
    }
    static mv_core::SettingIssues validate(const TomlTable&, const TomlTable&) { return {}; }
    static mv_core::CapabilitySet capabilities(const TomlTable&) { return mv_core::CapabilitySet::eye(); }
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const TomlTable&, const TomlTable&) {
        // The explicit pointer type turns the derived unique_ptr into one of the base type, which
        // the Result then wraps.
        return std::unique_ptr<mv_core::Provider>(std::make_unique<ProbeProvider>());
    }
};

TEST(AddProviderKind, AnExistingIdIsReplacedAndReleased) {
    mv_core::ModuleRegistry registry;
    auto first = std::make_shared<const ProviderKind<ProbeKind<1>>>();
    // A weak pointer watches the first kind without owning it. The pointer itself is moved into
    // the registry below, because a copy kept in this test would hold the object alive and
    // expired() would be false.
    std::weak_ptr<const mv_core::Module> watch_first = first;
    add_provider_kind(registry, std::move(first));
    add_provider_kind<ProbeKind<2>>(registry);

    ASSERT_EQ(keys(registry.providers), std::vector<std::string>{"probe"});
    // Weight 2 shows that the second registration won; the single key above shows that it took the
    // first one's place.
    EXPECT_EQ(registry.providers.at("probe")->describe().sort_weight, 2);
    EXPECT_TRUE(watch_first.expired());

    // The shared object outlives the registry for whoever still holds it.
    auto held = registry.providers.at("probe");
    // `held` is a copy of the shared pointer, so clearing the map drops one owner and the kind can
    // still describe and build.
    registry.providers.clear();
    EXPECT_EQ(held->describe().id, "probe");
    auto built = held->build({}, {});
    ASSERT_TRUE(built.ok());
    // The built provider and its kind each report the eye set, the first from the object and the
    // second from a settings table.
    EXPECT_EQ((*built)->capabilities(), held->capabilities({}));
}

struct CapabilityCase {
    const char* settings;
    bool eyes_on;
    bool face_on;
    bool model;
};

// Only the boolean false turns a capability off; only a non-empty text in a
// `lip` table is a model.
TEST(CapabilityReadings, RawTablesCountTheHarmlessWay) {
    // A missing key counts as on, and so do the text "false", the number 0 and an array holding
    // false. For the model, one space is enough, since the text is not trimmed, while the number 5
    // and a `model` key outside `lip` do not count.
    const std::vector<CapabilityCase> cases = {
        {"", true, true, false},
        {"eyes = false\nface = false", false, false, false},
        {"eyes = true\nface = true", true, true, false},
        {"eyes = \"false\"\nface = 0", true, true, false},
        {"eyes = [false]\nface = { x = false }", true, true, false},
        {"lip = { type = \"sranipal_net\" }", true, true, false},
        {"lip = { model = \"\" }", true, true, false},
        {"lip = { model = \" \" }", true, true, true},
        {"lip = { model = \"lip.onnx\" }", true, true, true},
        {"lip = { model = 5 }", true, true, false},
        {"lip = \"lip.onnx\"", true, true, false},
        {"model = \"lip.onnx\"", true, true, false},
    };
    for (const auto& c : cases) {
        const TomlTable settings = toml(c.settings);
        EXPECT_EQ(setting_not_false(settings, "eyes"), c.eyes_on) << c.settings;
        EXPECT_EQ(setting_not_false(settings, "face"), c.face_on) << c.settings;
        EXPECT_EQ(lip_model_named(settings), c.model) << c.settings;
    }
}

}  // namespace
}  // namespace mv_providers
