#pragma once

// The configuration file `mirava.toml`, held for the life of the process:
// found, read once into an editable document and value tables, edited by
// key path, polled for changes on disk and saved atomically with the user's
// comments and layout kept. Used by one thread at a time; it has no lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mv_runtime/config.hpp"
#include "mv_runtime/overrides.hpp"
#include "mv_formats/toml_document.hpp"
#include "mv_base/result.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_runtime {

enum class PollOutcome { Unchanged, Reloaded, EditsPending };

inline constexpr std::chrono::milliseconds kReloadSettle{50};

using KeyPath = std::vector<std::string>;

// The file to use: `--config` (relative paths taken from the current
// folder), else `mirava.toml` next to the executable or in the current
// folder, whichever exists first, else next to the executable.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& given);
// The same with the two folders given, for callers that know them.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& given,
                                          const std::filesystem::path& program_folder,
                                          const std::filesystem::path& current_folder);

// The values used when there is no file.
mv_formats::TomlTable default_config_table();

// Drops the override entries whose (trimmed) key is exactly `key`.
void remove_override_key(std::vector<std::string>& entries, std::string_view key);
// Drops the entries whose key is `key` or lies below it (`key` + ".").
void remove_overrides_under(std::vector<std::string>& entries, std::string_view key);

// A file's last-write time in nanoseconds, as the OS reports it; compared
// only for equality. Empty when the metadata cannot be read.
std::optional<int64_t> file_modified_time(const std::filesystem::path& path);

class ConfigStore {
public:
    std::filesystem::path path;
    mv_formats::TomlDocument document;
    RunOverrides overrides;
    mv_formats::TomlTable file_values;  // as last read from or written to the file
    mv_formats::TomlTable current;      // as edited
    mv_formats::TomlTable applied;      // as last handed to the runtime
    std::optional<int64_t> modified;
    bool existed = false;
    bool backed_up = false;
    // Waits between the two reads of a changed file (see `poll`); empty means
    // a sleep of `kReloadSettle`.
    std::function<void()> settle_wait;

    // Reads the file (a regular file of at most 16 MiB), or takes the defaults
    // when there is none; one that is there but cannot be read is an error.
    static mv_base::Result<ConfigStore> load(const std::filesystem::path& path, RunOverrides overrides);

    // The value at the key path in `current`; null when a piece on the way is
    // not a table or the key is missing.
    const mv_formats::TomlValue* get(const KeyPath& key_path) const;
    // Creates the tables on the way (replacing non-tables) and drops an
    // override of exactly this key.
    void set(const KeyPath& key_path, mv_formats::TomlValue value);
    // Drops the overrides at and below the key, then the entry if it exists.
    void remove(const KeyPath& key_path);

    // Adds `[section.<name>]` with `type` = kind and gives the name: the
    // kind's own, or the first free "{kind}_{n}" from n = 2.
    std::string add_instance(std::string_view section, std::string_view kind);
    std::string first_free_numbered_name(std::string_view section, std::string_view kind) const;
    size_t count_instances_of_type(std::string_view section, std::string_view kind) const;
    bool has_instance_of_type(std::string_view section, std::string_view kind) const;
    bool move_table(std::string_view section, std::string_view old_name, std::string_view new_name);
    // Moves the instance and, for providers, rewrites the adjustment rules
    // and fusion owners that name it.
    bool rename_instance(std::string_view section, std::string_view old_name, std::string_view new_name);
    // A run-time override: reaches the configuration, never the file.
    void set_override(const KeyPath& key_path, const mv_formats::TomlValue& value);

    // The configuration in force: the overrides over `current`, parsed.
    mv_base::Result<Config> current_config(const mv_core::ModuleRegistry& registry) const;
    void mark_applied();

    // Reads the file again; the applied values and overrides stay. A file
    // that is not there is an error here, never the defaults.
    mv_base::Result<void> reload();
    // Re-reads the file when its time changed and no edit is pending. A file
    // that vanished or cannot be reached, or a changed file that does not
    // read, is an error once per change; the values held stay as they are.
    // A changed file is read twice, `settle_wait` apart, and taken only when
    // both reads and its time agree: one rewritten in place (not renamed
    // over) may be caught half-written, and a half that happens to be valid
    // TOML must not be applied. Otherwise the next poll looks again.
    mv_base::Result<PollOutcome> poll();
    mv_base::Result<void> save();

    std::filesystem::path backup_path() const;
    std::filesystem::path temporary_path() const;

private:
    // Reads `text` as the file's content into `file_values` and `document`,
    // both or neither.
    mv_base::Result<void> take_text(const std::string& text);
};

}  // namespace mv_runtime
