/*
 * Keeps the PC's id and the paired headsets, with their secret tokens, in a small TOML file.
 * Loading goes from raw bytes to UTF-8 text, to a parsed table, to entries checked one by one; the
 * first fault discards the whole file with a warning and leaves an empty store. A store without an
 * id gets a random one, held in memory until the caller saves. Saving renders the whole text first
 * and then replaces the file. Error texts carry key names and types, and are kept free of string
 * contents.
 */
#include "mv_providers/mvruntime/store.hpp"


#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "mv_base/file_write.hpp"
#include "mv_base/log.hpp"
#include "mv_base/text.hpp"
#include "mv_base/utf8.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"
#include "mv_link/records.hpp"
#include "mv_platform/file_status.hpp"
#include "mv_platform/random.hpp"

namespace mv_providers::mvruntime {

using mv_base::Error;
using mv_base::Result;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

namespace {

constexpr std::string_view kTarget = "mv_providers::mvruntime::store";
// Each line starts with #, so the TOML reader skips it on load. The header is written anew at each
// save, and comments added by hand are not kept.
constexpr std::string_view kHeader =
    "# MV Link pairing for mirava's mvruntime provider. Secret: don't share.\n"
    "# Delete this file to pair with the headset again.\n";

// --- Reading ----------------------------------------------------------------

enum class ReadFailure { Missing, Other };

// A store with a few headsets is a few hundred bytes; anything near this is
// not one (a path pointed at a device or a log).
constexpr uint64_t kMaxStoreBytes = 1024 * 1024;

// The file's bytes as UTF-8 text, or why not. Only a regular file is read,
// and it is opened without blocking: a FIFO or a device at the path must not
// hold up the provider.
std::variant<std::string, ReadFailure, Error> read_text(const std::filesystem::path& path) {
    auto bytes = mv_base::read_file_bytes(path, {.regular_only = true, .max_bytes = kMaxStoreBytes});
    if (!bytes) {
        // No file is the normal state before the first pairing, so it is told apart from real
        // errors and load passes over it without a warning.
        if (bytes.error().os_code() == ENOENT) return ReadFailure::Missing;
        return bytes.release_error();
    }
    std::string text(bytes->begin(), bytes->end());
    // validate_utf8 yields something only when it finds a fault, so a true result means bad text.
    if (mv_base::validate_utf8(text)) return Error::message("stream did not contain valid UTF-8");
    return text;
}

// The store holds pairing secrets: one that others can read is said so, and
// the next save (always 0600) makes it private.
void warn_when_shared(const std::filesystem::path& path) {
    const auto status = mv_platform::file_status(path);
    // The mask 077 covers the permission bits of group and others: 0644 leaves 044 and warns, 0600
    // leaves 0 and doesn't. A failed status query is passed over, since this is only a hint and
    // must not stop the load.
    if (!status.ok() || !*status || ((*status)->mode & 077) == 0) return;
    mv_base::log::warn(kTarget,
                       "mvruntime: {} can be read by other users (mode {:04o}); it is made private at the next save",
                       mv_base::path_text(path), (*status)->mode);
}

// What was found where a value was expected. String contents stay out: the
// warning must not show what could be a token.
std::string describe(const TomlValue& value) {
    switch (value.kind()) {
    case TomlValue::Kind::String: return "string";
    case TomlValue::Kind::Integer: return fmt::format("integer `{}`", *value.as_integer());
    case TomlValue::Kind::Float: return fmt::format("floating point `{}`", mv_formats::toml_float_text(*value.as_float()));
    case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", *value.as_bool());
    case TomlValue::Kind::Datetime: return "datetime";
    case TomlValue::Kind::Array: return "sequence";
    case TomlValue::Kind::Table: return "map";
    }
    return "value";
}

Error at_key(std::string text, std::string_view key) {
    return Error::message(fmt::format("{} for key `{}`", text, key));
}

Result<std::string> string_at(const TomlValue& value, std::string_view key) {
    if (const auto* s = value.as_string()) return *s;
    return at_key(fmt::format("invalid type: {}, expected a string", describe(value)), key);
}

// A token is written as hex, two digits to a byte, so 64 digits make the 32 bytes. The copy relies
// on hex_bytes returning no more than the 32 it was asked for.
Result<mv_link::Bytes32> token_at(const TomlValue& value, std::string_view key) {
    const auto text = MV_TRY(string_at(value, key));
    auto bytes = mv_link::hex_bytes(text, 32);
    // The reader's text names no digit of the token.
    if (!bytes) return at_key(bytes.error().message(), key);
    mv_link::Bytes32 token{};
    std::copy(bytes->begin(), bytes->end(), token.begin());
    return token;
}

// Accepts an entry as a table or as the array [sid, name, token]. In a table the name may be
// missing and stays empty, while sid and token are required; the array must have all three. The
// key passed in grows on the way down, so an error can point at headsets[1].token.
Result<PairedHeadset> entry_from(const TomlValue& value, const std::string& key) {
    PairedHeadset entry;
    if (const auto* table = value.as_table()) {
        // Values found are checked before fields missing, as a reader
        // walking the entry would.
        const auto sid = table->find("sid");
        const auto token = table->find("token");
        if (sid != table->end()) entry.sid = MV_TRY(string_at(sid->second, key + ".sid"));
        if (const auto name = table->find("name"); name != table->end())
            entry.name = MV_TRY(string_at(name->second, key + ".name"));
        if (token != table->end()) entry.token = MV_TRY(token_at(token->second, key + ".token"));
        if (sid == table->end()) return at_key("missing field `sid`", key);
        if (token == table->end()) return at_key("missing field `token`", key);
        return entry;
    }
    if (const auto* array = value.as_array()) {
        if (array->size() != 3)
            return at_key(fmt::format("invalid length {}, expected struct PairedHeadset with 3 elements", array->size()),
                          key);
        entry.sid = MV_TRY(string_at((*array)[0], key + "[0]"));
        entry.name = MV_TRY(string_at((*array)[1], key + "[1]"));
        entry.token = MV_TRY(token_at((*array)[2], key + "[2]"));
        return entry;
    }
    return at_key(fmt::format("invalid type: {}, expected struct PairedHeadset", describe(value)), key);
}

// Both keys are optional, but a present key with a bad value fails the whole store, and so does a
// single bad headset entry.
Result<PairingFile> store_from(const TomlTable& root) {
    PairingFile store;
    if (const auto pc_id = root.find("pc_id"); pc_id != root.end()) store.pc_id = MV_TRY(string_at(pc_id->second, "pc_id"));
    if (const auto headsets = root.find("headsets"); headsets != root.end()) {
        const auto* list = headsets->second.as_array();
        if (!list)
            return at_key(fmt::format("invalid type: {}, expected a sequence", describe(headsets->second)), "headsets");
        for (size_t i = 0; i < list->size(); ++i)
            store.headsets.push_back(MV_TRY(entry_from((*list)[i], fmt::format("headsets[{}]", i))));
    }
    return store;
}

// The reader's error as its position line and its reason: the excerpt of
// the offending line between them could show a token.
std::string without_excerpt(const Error& error) {
    std::string_view text = error.message();
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Only the TOML reader's own errors carry an excerpt. Others, such as those from store_from,
    // are returned whole apart from trailing line ends.
    if (error.kind() != mv_base::ErrorKind::Toml || !text.starts_with("TOML parse error")) return std::string(text);
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() < 5) return std::string(lines.front());
    std::string out(lines[0]);
    out += ": ";
    for (size_t i = 4; i < lines.size(); ++i) {
        if (i > 4) out += ' ';
        out += lines[i];
    }
    return out;
}

// --- Writing ----------------------------------------------------------------

Result<void> check_utf8(std::string_view text, std::string_view what) {
    if (mv_base::validate_utf8(text)) return Error::format("{} is not valid UTF-8", what);
    return mv_base::ok();
}

}  // namespace

// A missing, unreadable or malformed file is not an error for the caller: it gives a store without
// headsets. The one failure returned is that of the random source.
Result<PairingFile> PairingFile::load(const std::filesystem::path& path, mv_link::RandomSource random) {
    PairingFile store;
    auto read = read_text(path);
    if (auto* error = std::get_if<Error>(&read)) {
        mv_base::log::warn(kTarget, "mvruntime: can't read {}: {}", mv_base::path_text(path),
                           mv_base::format_error_chain(*error));
    } else if (auto* text = std::get_if<std::string>(&read)) {
        warn_when_shared(path);
        auto parsed = mv_formats::parse_toml_value(*text);
        Result<PairingFile> read_store = parsed ? store_from(*parsed) : Result<PairingFile>(parsed.release_error());
        if (read_store)
            store = read_store.release_value();
        else
            mv_base::log::warn(kTarget, "mvruntime: ignoring {}: {}", mv_base::path_text(path),
                               without_excerpt(read_store.error()));
    }
    if (store.pc_id.empty()) {
        // Also reached when the file holds an empty pc_id. Eight random bytes give 16 hex digits;
        // a caller can pass its own source, and without one the platform's is used.
        std::array<uint8_t, 8> id{};
        MV_TRY(random ? random(id) : mv_platform::fill_random(id));
        store.pc_id = mv_link::hex_lower(id);
    }
    return store;
}

// Bad UTF-8 is refused here because read_text would reject the finished file at the next load, and
// all pairings in it would be ignored.
Result<std::string> render_pairing_file(const PairingFile& store) {
    MV_TRY(check_utf8(store.pc_id, "pc_id"));
    std::string out(kHeader);
    // pc_id must come before the first [[headsets]] header: in TOML, a key after such a header
    // belongs to that table.
    out += "pc_id = " + mv_formats::toml_string_text(store.pc_id) + "\n";
    if (store.headsets.empty()) {
        out += "headsets = []\n";
        return out;
    }
    for (const auto& h : store.headsets) {
        MV_TRY(check_utf8(h.sid, "a headset's sid"));
        MV_TRY(check_utf8(h.name, "a headset's name"));
        out += "\n[[headsets]]\n";
        out += "sid = " + mv_formats::toml_string_text(h.sid) + "\n";
        out += "name = " + mv_formats::toml_string_text(h.name) + "\n";
        out += "token = \"" + mv_link::hex_lower(h.token) + "\"\n";
    }
    return out;
}

Result<void> PairingFile::save(const std::filesystem::path& path) const {
    // Rendered before the disk is touched, so a store that can't be written as text leaves the
    // existing file as it was.
    const std::string content = MV_TRY(with_static_context(render_pairing_file(*this), "serialise pairing"));
    mv_base::ReplaceOptions options;
    options.mode = 0600;
    options.temporary_extension = "toml.tmp";
    options.create_folders_mode = 0700;
    return mv_base::write_file_replacing(path, content, options);
}

// Changes only the memory; the file keeps the headset until save. An unknown sid changes nothing.
// The sid must not be a view into an entry of headsets, since erasing moves the entries.
void PairingFile::forget_headset(std::string_view sid) {
    std::erase_if(headsets, [&](const PairedHeadset& h) { return h.sid == sid; });
}

}  // namespace mv_providers::mvruntime
