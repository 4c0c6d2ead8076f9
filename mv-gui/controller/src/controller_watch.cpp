#include <utility>

#include <fmt/format.h>

#include "mv_gui/controller.hpp"
#include "mv_gui/titles.hpp"
#include "mv_base/error.hpp"

namespace mv_gui {

using namespace mv_runtime;

namespace {

constexpr std::string_view kReloaded = "Reloaded the config file";

// Whether the values hold a table for the provider instance that the
// override key "providers.<name>.pair_code" names.
bool has_provider(const mv_formats::TomlTable& values, std::string_view code_key) {
    const auto pieces = split_key_path(code_key);
    if (pieces.size() != 3) return false;
    auto providers = values.find("providers");
    if (providers == values.end() || !providers->second.is_table()) return false;
    auto instance = providers->second.as_table()->find(pieces[1]);
    return instance != providers->second.as_table()->end() && instance->second.is_table();
}

}  // namespace

void Controller::undo(RuntimeControl& runtime) {
    if (m_undo.empty()) return;
    UndoEntry entry = std::move(m_undo.back());
    m_undo.pop_back();
    m_store.current = std::move(entry.values);
    m_store.overrides = std::move(entry.overrides);
    // The file's layout from before the step, so that a removed table comes
    // back where it was with its comments. Not over a file read since (its
    // own layout wins), nor when the file holds these values already.
    if (entry.document_generation == m_document_generation &&
        !mv_formats::toml_table_eq(m_store.current, m_store.file_values))
        m_store.document = std::move(entry.document);
    // A pairing code stays for the whole run: one sent after this step was
    // recorded is kept, for as long as its provider is there.
    for (const auto& [code_key, text] : m_sent_codes) {
        if (!has_provider(m_store.current, code_key)) continue;
        remove_override_key(m_store.overrides.entries, code_key);
        m_store.overrides.entries.push_back(text);
    }
    apply(runtime, fmt::format("Undone: {}", lowercase_first(entry.label)), UndoPill::Hidden);
}

void Controller::discard_change(RuntimeControl& runtime) {
    m_store.current = m_store.file_values;
    // The refused edit may have dropped a `--set` value; the one in force
    // comes back with the file's values.
    m_store.overrides = m_applied_overrides;
    apply(runtime, "Discarded the change", UndoPill::Hidden);
}

void Controller::reload_file(RuntimeControl& runtime) { reload_and_apply(runtime, "Reload failed"); }

void Controller::reload_and_apply(RuntimeControl& runtime, std::string_view failure) {
    if (auto reloaded = m_store.reload(); !reloaded.ok()) {
        m_file_error = fmt::format("{}", reloaded.error());
        m_checked_file_time = file_modified_time(m_store.path);
        set_status_line(fmt::format("{}: {}", failure, reloaded.error()), std::nullopt, StatusKind::Error,
                        UndoPill::Hidden);
        return;
    }
    m_file_error.reset();
    m_checked_file_time.reset();
    ++m_document_generation;
    m_file_overruled = false;
    m_conflict = false;
    apply(runtime, std::string(kReloaded), UndoPill::Hidden);
}

void Controller::poll_file(RuntimeControl& runtime) {
    const SteadyTime now = m_clock();
    if (now < m_last_file_check || now - m_last_file_check < std::chrono::seconds(1)) return;
    m_last_file_check = now;
    // The store records the time at every load and save, so our own saves
    // never count as a change.
    if (file_modified_time(m_store.path) == m_store.modified) return;
    if (edit_unsaved()) {
        m_conflict = true;
        check_file_on_disk();
        return;
    }
    // On failure the known time stays, so the next second tries again.
    reload_and_apply(runtime, "Reading the config file");
}

void Controller::keep_mine() {
    m_store.modified = file_modified_time(m_store.path);
    m_file_overruled = true;
    m_conflict = false;
    m_file_error.reset();
    m_checked_file_time.reset();
    // A change that runs already but waited for the file is written now;
    // one that does not run yet is written when it does.
    if (change_pending() || !edit_unsaved()) return;
    if (auto saved = m_store.save(); !saved.ok()) {
        set_status_line("Kept your change", fmt::format("Saving failed: {}", saved.error()), StatusKind::Error,
                        UndoPill::Hidden);
        return;
    }
    m_file_overruled = false;
    set_status_line("Saved your change over the config file", std::nullopt, StatusKind::News, UndoPill::Hidden);
}

}  // namespace mv_gui
