#include "mv_runtime/config_store.hpp"

#include <cerrno>

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "mv_base/file_write.hpp"
#include "mv_base/log.hpp"
#include "mv_base/text.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"
#include "mv_platform/file_status.hpp"

namespace mv_runtime {

namespace fs = std::filesystem;
using mv_base::Error;
using mv_base::Result;
using mv_formats::TomlDocument;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

namespace {

constexpr const char* kTarget = "mirava::store";
constexpr const char* kFileName = "mirava.toml";
// The file may hold secrets (pairing codes, keys): a new one is private.
constexpr uint32_t kNewFileMode = 0600;

std::string join_path(const KeyPath& key_path) {
    std::string out;
    for (size_t i = 0; i < key_path.size(); ++i) {
        if (i) out += '.';
        out += key_path[i];
    }
    return out;
}

// The key of an override entry: the text before its first "=", trimmed.
std::optional<std::string_view> override_key(std::string_view entry) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim_unicode(entry.substr(0, eq));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether the file begins with a UTF-8 byte-order mark, which a save keeps.
bool starts_with_byte_order_mark(const fs::path& path) {
    const auto head = mv_platform::read_file_start(path, kByteOrderMark.size());
    return head.ok() && *head == kByteOrderMark;
}

// Whether the document has a line of its own for the table at the key
// path: its header, or a key/value line that holds it whole.
bool document_names_table(const TomlDocument& document, const KeyPath& key_path) {
    std::vector<std::string> section;
    for (const auto& st : document.statements()) {
        switch (st.kind) {
            case mv_formats::TomlStatement::Kind::Table:
            case mv_formats::TomlStatement::Kind::ArrayTable:
                section = st.keys;
                if (section == key_path) return true;
                break;
            case mv_formats::TomlStatement::Kind::KeyValue: {
                std::vector<std::string> full = section;
                full.insert(full.end(), st.keys.begin(), st.keys.end());
                if (full == key_path) return true;
                break;
            }
            case mv_formats::TomlStatement::Kind::Trivia: break;
        }
    }
    return false;
}

}  // namespace

fs::path resolve_config_path(const std::optional<fs::path>& given, const fs::path& program_folder,
                             const fs::path& current_folder) {
    if (given) return given->is_absolute() ? *given : current_folder / *given;
    fs::path first = program_folder / kFileName;
    if (mv_platform::path_exists(first)) return first;
    fs::path second = current_folder / kFileName;
    if (mv_platform::path_exists(second)) return second;
    return first;
}

fs::path resolve_config_path(const std::optional<fs::path>& given) {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec || current.empty()) current = ".";
    fs::path program = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec || program.empty()) program = ".";
    return resolve_config_path(given, program, current);
}

TomlTable default_config_table() {
    TomlTable consumers;
    consumers["vrchat_oscquery"] = TomlTable{};
    consumers["vrchat"] = TomlTable{{"enabled", false}};
    consumers["console"] = TomlTable{{"enabled", false}};
    return TomlTable{{"consumers", std::move(consumers)}};
}

void remove_override_key(std::vector<std::string>& entries, std::string_view key) {
    std::erase_if(entries, [&](const std::string& entry) {
        auto k = override_key(entry);
        return k && *k == key;
    });
}

void remove_overrides_under(std::vector<std::string>& entries, std::string_view key) {
    std::erase_if(entries, [&](const std::string& entry) {
        auto k = override_key(entry);
        if (!k) return false;
        return *k == key || (k->size() > key.size() && k->substr(0, key.size()) == key && (*k)[key.size()] == '.');
    });
}

std::optional<int64_t> file_modified_time(const fs::path& path) {
    const auto status = mv_platform::file_status(path);
    if (!status.ok() || !*status) return std::nullopt;
    return (*status)->modified_ns;
}

namespace {

// No real configuration comes near this; it keeps `--config /dev/zero`-like
// mistakes (or a runaway generator) from eating the memory.
constexpr uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

// The file's path may be pointed anywhere: a FIFO must not block start-up
// or the reload loop, and a UTF-8 file with a stray NUL must not read as
// UTF-16.
const mv_base::FileReadLimits kConfigReadLimits{true, kMaxConfigBytes, mv_base::Utf16::MarkedOnly};

}  // namespace

Result<ConfigStore> ConfigStore::load(const fs::path& path, RunOverrides overrides) {
    ConfigStore store;
    store.path = path;
    store.overrides = std::move(overrides);
    auto status = mv_platform::file_status(path);
    // Only a file that is not there means "use the defaults"; one that
    // cannot be reached (no permission, a symlink loop, a file where a
    // folder should be) is an error, never a silent loss of the settings.
    if (!status.ok()) return mv_base::with_reading_context(Result<ConfigStore>(status.release_error()), path);
    if (!*status) {
        store.file_values = default_config_table();
        auto text = mv_formats::render_toml_item(store.file_values);
        if (text.ok()) {
            auto doc = TomlDocument::parse(*text);
            if (doc.ok()) store.document = doc.release_value();
        }
    } else {
        store.existed = true;
        const std::string text = MV_TRY(mv_base::read_text_file(path, kConfigReadLimits));
        MV_TRY(store.take_text(text));
        store.modified = file_modified_time(path);
    }
    store.current = store.file_values;
    store.applied = store.file_values;
    return store;
}

const TomlValue* ConfigStore::get(const KeyPath& key_path) const {
    if (key_path.empty()) return nullptr;
    const TomlTable* table = &current;
    for (size_t i = 0; i + 1 < key_path.size(); ++i) {
        auto it = table->find(key_path[i]);
        if (it == table->end() || !it->second.is_table()) return nullptr;
        table = it->second.as_table();
    }
    auto it = table->find(key_path.back());
    return it == table->end() ? nullptr : &it->second;
}

void ConfigStore::set(const KeyPath& key_path, TomlValue value) {
    if (key_path.empty()) return;
    TomlTable* table = &current;
    for (size_t i = 0; i + 1 < key_path.size(); ++i) {
        TomlValue& slot = (*table)[key_path[i]];
        if (!slot.is_table()) slot = TomlTable{};
        table = slot.as_table();
    }
    (*table)[key_path.back()] = std::move(value);
    remove_override_key(overrides.entries, join_path(key_path));
}

void ConfigStore::remove(const KeyPath& key_path) {
    remove_overrides_under(overrides.entries, join_path(key_path));
    if (key_path.empty()) return;
    std::vector<TomlTable*> tables{&current};
    for (size_t i = 0; i + 1 < key_path.size(); ++i) {
        auto it = tables.back()->find(key_path[i]);
        if (it == tables.back()->end() || !it->second.is_table()) return;
        tables.push_back(it->second.as_table());
    }
    tables.back()->erase(key_path.back());
    // A table left empty goes too, unless the file names it itself (its
    // own header, `name = {}`): `[adjustments]` is never written just
    // because its last rule went.
    for (size_t depth = tables.size() - 1; depth > 0 && tables[depth]->empty(); --depth) {
        const KeyPath parent(key_path.begin(), key_path.begin() + static_cast<std::ptrdiff_t>(depth));
        if (document_names_table(document, parent)) break;
        tables[depth - 1]->erase(parent.back());
    }
}

std::string ConfigStore::first_free_numbered_name(std::string_view section, std::string_view kind) const {
    const TomlValue* entry = get({std::string(section)});
    const TomlTable* table = entry ? entry->as_table() : nullptr;
    for (uint64_t n = 2;; ++n) {
        std::string name = fmt::format("{}_{}", kind, n);
        if (!table || table->find(name) == table->end()) return name;
    }
}

std::string ConfigStore::add_instance(std::string_view section, std::string_view kind) {
    std::string name(kind);
    if (get({std::string(section), name})) name = first_free_numbered_name(section, kind);
    set({std::string(section), name, "type"}, std::string(kind));
    return name;
}

size_t ConfigStore::count_instances_of_type(std::string_view section, std::string_view kind) const {
    const TomlValue* entry = get({std::string(section)});
    const TomlTable* table = entry ? entry->as_table() : nullptr;
    if (!table) return 0;
    size_t count = 0;
    for (const auto& [name, instance] : *table) {
        std::string_view type = name;
        if (const TomlTable* settings = instance.as_table()) {
            auto t = settings->find("type");
            if (t != settings->end() && t->second.is_string()) type = *t->second.as_string();
        }
        if (type == kind) ++count;
    }
    return count;
}

bool ConfigStore::has_instance_of_type(std::string_view section, std::string_view kind) const {
    return count_instances_of_type(section, kind) > 0;
}

bool ConfigStore::move_table(std::string_view section, std::string_view old_name, std::string_view new_name) {
    KeyPath from{std::string(section), std::string(old_name)};
    KeyPath to{std::string(section), std::string(new_name)};
    if (old_name == new_name) return get(from) != nullptr;
    if (get(to)) return false;
    const TomlValue* old_value = get(from);
    if (!old_value) return false;
    TomlValue copy = *old_value;
    remove(from);
    set(to, std::move(copy));
    return true;
}

bool ConfigStore::rename_instance(std::string_view section, std::string_view old_name,
                                  std::string_view new_name) {
    if (old_name == new_name) return true;
    std::string sec(section);
    if (get({sec, std::string(new_name)})) return false;
    const TomlValue* old_value = get({sec, std::string(old_name)});
    if (old_value && old_value->is_table() && !old_value->as_table()->count("type"))
        set({sec, std::string(old_name), "type"}, std::string(old_name));
    if (!move_table(section, old_name, new_name)) return false;
    if (section != "providers") return true;

    std::vector<std::string> rules;
    if (const TomlValue* adjustments = get({"adjustments"}); adjustments && adjustments->is_table())
        for (const auto& [name, rule] : *adjustments->as_table()) rules.push_back(name);
    for (const auto& rule : rules) {
        const TomlValue* provider = get({"adjustments", rule, "provider"});
        if (provider && provider->is_string() && *provider->as_string() == old_name)
            set({"adjustments", rule, "provider"}, std::string(new_name));
    }
    for (const char* capability : {"eye", "lip"}) {
        const TomlValue* owner = get({"fusion", capability});
        if (owner && owner->is_string() && *owner->as_string() == old_name)
            set({"fusion", capability}, std::string(new_name));
    }
    return true;
}

void ConfigStore::set_override(const KeyPath& key_path, const TomlValue& value) {
    std::string key = join_path(key_path);
    auto text = mv_formats::render_toml_value(value);
    if (!text.ok()) {
        mv_base::log::warn(kTarget, "override {} dropped: {}", key, text.error());
        return;
    }
    remove_override_key(overrides.entries, key);
    overrides.entries.push_back(fmt::format("{}={}", key, *text));
}

Result<Config> ConfigStore::current_config(const mv_core::ModuleRegistry& registry) const {
    TomlTable values = MV_TRY(apply_overrides(overrides, current));
    return Config::parse(values, registry);
}

void ConfigStore::mark_applied() { applied = current; }

Result<void> ConfigStore::take_text(const std::string& text) {
    // The reading took one mark off: a second is a damaged file, which a
    // save would not give back as it was.
    if (text.starts_with(kByteOrderMark))
        return mv_base::with_parsing_context(
            Result<void>(Error::of_kind(mv_base::ErrorKind::Toml,
                                        "the file starts with two byte-order marks (U+FEFF); remove one")),
            path);
    // The reader's message (with line and column) explains invalid TOML
    // best, so it reads first; the layout is read second.
    TomlTable values = MV_TRY(mv_base::with_parsing_context(mv_formats::parse_toml_value(text), path));
    document = MV_TRY(mv_base::with_parsing_context(TomlDocument::parse(text), path));
    file_values = std::move(values);
    return mv_base::ok();
}

Result<void> ConfigStore::reload() {
    // Reading the file again must not turn a deleted file into the defaults:
    // they would be applied and saved over the user's settings.
    ConfigStore fresh = MV_TRY(load(path, overrides));
    if (!fresh.existed) return mv_base::with_reading_context(Result<void>(Error::from_errno(ENOENT)), path);
    document = std::move(fresh.document);
    file_values = std::move(fresh.file_values);
    current = std::move(fresh.current);
    modified = fresh.modified;
    existed = fresh.existed;
    return mv_base::ok();
}

Result<PollOutcome> ConfigStore::poll() {
    auto status = mv_platform::file_status(path);
    if (!status.ok() || !*status) {
        if (!modified) return PollOutcome::Unchanged;
        if (!mv_formats::toml_table_eq(current, file_values)) return PollOutcome::EditsPending;
        // A file that vanished is not an empty one: the settings in force
        // stay, and this is said once (`modified` is gone until the file is
        // back, so the next polls see no change).
        modified.reset();
        if (status.ok()) {
            existed = false;
            return Error::format("{} was deleted; the settings in force stay until it is back",
                                 mv_base::path_text(path));
        }
        return mv_base::with_reading_context(Result<PollOutcome>(status.release_error()), path);
    }
    const int64_t now = (*status)->modified_ns;
    if (modified && *modified == now) return PollOutcome::Unchanged;
    if (!mv_formats::toml_table_eq(current, file_values)) return PollOutcome::EditsPending;
    const auto first = mv_base::read_text_file(path, kConfigReadLimits);
    Result<void> reloaded = mv_base::ok();
    if (!first.ok()) {
        // Says why the file does not read, as a load would.
        reloaded = reload();
    } else {
        if (settle_wait) settle_wait();
        else std::this_thread::sleep_for(kReloadSettle);
        // Still being written: the next poll looks again.
        const auto second = mv_base::read_text_file(path, kConfigReadLimits);
        if (!second.ok() || *second != *first || file_modified_time(path) != now) return PollOutcome::Unchanged;
        reloaded = take_text(*first);
        if (reloaded.ok()) {
            current = file_values;
            modified = now;
            existed = true;
        }
    }
    if (!reloaded.ok()) {
        // Reported once per change of the file, not at every poll: the
        // broken version counts as seen until the file changes again.
        modified = now;
        return reloaded.release_error();
    }
    return PollOutcome::Reloaded;
}

fs::path ConfigStore::backup_path() const {
    auto target = mv_base::replace_target(path);
    return mv_base::sibling_with_extension(target.ok() ? *target : path, "toml.bak");
}
fs::path ConfigStore::temporary_path() const {
    auto target = mv_base::replace_target(path);
    return mv_base::sibling_with_extension(target.ok() ? *target : path, "toml.tmp");
}

Result<void> ConfigStore::save() {
    // The document stays as it was when the edit cannot be written faithfully.
    TomlDocument edited = document;
    MV_TRY_CONTEXT(write_values_into_document(edited, current),
                   fmt::format("updating the layout of {}", mv_base::path_text(path)));
    std::string text = edited.render();
    // What the file will read back as must be what the store holds, or the
    // save would move or drop a setting without a word.
    auto back = mv_formats::parse_toml_value(text);
    if (!back.ok() || !mv_formats::toml_table_same(*back, current))
        return Error::of_kind(mv_base::ErrorKind::Toml,
                              fmt::format("updating the layout of {}: the edited text would not read back as "
                                          "the settings held; the file is left as it is",
                                          mv_base::path_text(path)));

    const fs::path target = MV_TRY(mv_base::with_replacing_context(mv_base::replace_target(path), path));
    if (existed && starts_with_byte_order_mark(target)) text.insert(0, kByteOrderMark);

    // The backup and temporary copies carry the file's permission bits,
    // since it can hold secrets; a new file is private.
    mv_base::ReplaceOptions options;
    options.new_file_mode = kNewFileMode;
    options.temporary_extension = "toml.tmp";
    options.create_folders_mode = 0777;
    const bool backing_up = existed && !backed_up;
    if (backing_up) options.backup_extension = "toml.bak";
    MV_TRY(mv_base::write_file_replacing(path, text, options));
    // One backup a run, of the file from before it: a file this run made
    // itself is never copied to the backup name.
    backed_up = true;

    document = std::move(edited);
    file_values = current;
    existed = true;
    modified = file_modified_time(path);
    mv_base::log::info(kTarget, "saved {}", mv_base::path_text(path));
    return mv_base::ok();
}

}  // namespace mv_runtime
