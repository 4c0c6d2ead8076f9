#pragma once

// A provider kind as the registry holds it: one shared, immutable object made
// of the kind's descriptor and its four operations, the built provider of a
// kind whose work is one run function, plus the readings of a raw settings
// table that every kind's capability answer is made of.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_providers {

// `Ops` is a kind's set of static functions:
//   static mv_core::ModuleDescriptor describe();
//   static mv_core::SettingIssues validate(const TomlTable& settings, const TomlTable& engines);
//   static mv_core::CapabilitySet capabilities(const TomlTable& settings);
//   static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const TomlTable& settings,
//                                                                   const TomlTable& engines);
// and, for a kind that binds a UDP port of its own,
//   static std::optional<mv_core::UdpListen> udp_listen(const TomlTable& settings);
// The descriptor is made once, with the object. The operations keep no state,
// so any thread may call them at once.
template <class Ops>
class ProviderKind final : public mv_core::Module {
public:
    ProviderKind() : m_descriptor(Ops::describe()) {}

    const mv_core::ModuleDescriptor& describe() const override { return m_descriptor; }
    mv_core::SettingIssues validate(const mv_formats::TomlTable& settings,
                                    const mv_formats::TomlTable& engines) const override {
        return Ops::validate(settings, engines);
    }
    mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings) const override {
        return Ops::capabilities(settings);
    }
    mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                              const mv_formats::TomlTable& engines) const override {
        return Ops::build(settings, engines);
    }
    std::optional<mv_core::UdpListen> udp_listen(const mv_formats::TomlTable& settings) const override {
        if constexpr (requires { Ops::udp_listen(settings); })
            return Ops::udp_listen(settings);
        else
            return std::nullopt;
    }

private:
    mv_core::ModuleDescriptor m_descriptor;
};

// A built provider whose whole work is one run function over what the build
// made of its settings (`Run`, kept for the provider's life). Its id and
// capabilities are fixed by the build.
template <class Run>
class RunFunctionProvider final : public mv_core::Provider {
public:
    using RunFunction = mv_base::Result<void> (*)(const Run&, const mv_core::ProviderContext&);

    RunFunctionProvider(std::string id, mv_core::CapabilitySet capabilities, Run run, RunFunction run_function)
        : m_id(std::move(id)), m_capabilities(capabilities), m_run(std::move(run)), m_run_function(run_function) {}
    std::string id() const override { return m_id; }
    mv_core::CapabilitySet capabilities() const override { return m_capabilities; }
    mv_base::Result<void> run(mv_core::ProviderContext context) override { return m_run_function(m_run, context); }

private:
    std::string m_id;
    mv_core::CapabilitySet m_capabilities;
    Run m_run;
    RunFunction m_run_function;
};

template <class Run>
std::unique_ptr<mv_core::Provider> make_run_function_provider(
    std::string id, mv_core::CapabilitySet capabilities, Run run,
    typename RunFunctionProvider<Run>::RunFunction run_function) {
    return std::make_unique<RunFunctionProvider<Run>>(std::move(id), capabilities, std::move(run), run_function);
}

// Stores `kind` in the provider map under a copy of its descriptor's id; an
// entry already under that id is released.
void add_provider_kind(mv_core::ModuleRegistry& registry, std::shared_ptr<const mv_core::Module> kind);

template <class Ops>
void add_provider_kind(mv_core::ModuleRegistry& registry) {
    add_provider_kind(registry, std::make_shared<const ProviderKind<Ops>>());
}

// Capability answers come from the raw table, before anything is built, so a
// value of the wrong kind counts as the harmless reading:

// False only when `key` holds the boolean false; missing or any other value
// counts as on.
bool setting_not_false(const mv_formats::TomlTable& settings, std::string_view key);

// Whether the `lip` table names a model: `lip` is a table and its `model` a
// non-empty text (not trimmed).
bool lip_model_named(const mv_formats::TomlTable& settings);

}  // namespace mv_providers
