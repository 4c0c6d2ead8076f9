#pragma once

// What the controller needs of the running system, and nothing more, so
// that a scripted stand-in can play it in tests.

#include <string_view>

#include "mirava/config.hpp"
#include "mirava/config_store.hpp"
#include "mirava/runtime.hpp"
#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_value.hpp"

namespace mirava::gui {

class RuntimeControl {
public:
    virtual ~RuntimeControl() = default;

    // Moves the running modules to `config` (synchronously).
    virtual mv_base::Result<ApplyReport> apply(Config config) = 0;
    // Sets one provider setting for this run only, as `Runtime` does.
    virtual mv_base::Result<ApplyReport> apply_provider_override(ConfigStore& store, std::string_view instance,
                                                                 std::string_view key,
                                                                 mv_formats::TomlValue value) = 0;
    virtual const mv_core::ModuleRegistry& registry() const = 0;
    // The configuration the modules run now.
    virtual const Config& config() const = 0;
};

// The real runtime behind that interface; it borrows the runtime.
class LiveRuntime final : public RuntimeControl {
public:
    explicit LiveRuntime(Runtime& runtime) : m_runtime(runtime) {}

    mv_base::Result<ApplyReport> apply(Config config) override { return m_runtime.apply(std::move(config)); }
    mv_base::Result<ApplyReport> apply_provider_override(ConfigStore& store, std::string_view instance,
                                                         std::string_view key,
                                                         mv_formats::TomlValue value) override {
        return m_runtime.apply_provider_override(store, instance, key, std::move(value));
    }
    const mv_core::ModuleRegistry& registry() const override { return *m_runtime.registry(); }
    const Config& config() const override { return m_runtime.config(); }

private:
    Runtime& m_runtime;
};

}  // namespace mirava::gui
