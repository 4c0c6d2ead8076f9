#pragma once

// The one way every provider and lip-engine settings record is read from a
// settings table and written into one. A record is a plain struct with a
// default for every field, its keys declared once in a field table; it lives
// only for one build or one defaults computation.
//
// Decoding refuses only what the record's types cannot hold: an undeclared
// key, a value of the wrong TOML kind, an integer outside its type. Limits,
// choices and file extensions are the field check's, which runs before any
// build; a build refuses what it cannot use itself.
//
// Messages (each ended by a line feed; a failure about a key's value adds
// "in `key`" and a line feed):
//   invalid type: integer `5`, expected struct EnginesSettings
//   unknown field `extra`, expected one of `backend`, `device_id`, `threads`
//   invalid type: string "yes", expected a boolean
//   invalid value: integer `-1`, expected u32

#include "mv_base/result.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_core/settings.hpp"
#include "mv_formats/toml_value.hpp"

namespace mv_providers {

// How every provider and lip-engine record reads: a record's fields are one
// `mv_core::settings_field` table that serves `from_toml` (through
// `mv_core::read_settings`) and `to_toml` (through `mv_core::write_settings`).
constexpr mv_core::SettingsWording kSettingsWording = mv_core::SettingsWording::Lines;

// Stops the program: a settings record whose defaults cannot be written is a
// fault of the program, not of any input.
[[noreturn]] void settings_serialize_fault();

// A new descriptor for `Record`: every list and add-device text empty, no
// description, sort weight 0, and the defaults table written by the default
// record's `to_toml`. Each kind's description fills in the rest and ends
// with `with_fields`.
template <class Record>
mv_core::ModuleDescriptor new_module_descriptor(mv_core::SectionKind section, const char* id,
                                                const char* display_name) {
    auto defaults = Record{}.to_toml();
    if (!defaults.ok()) settings_serialize_fault();
    return mv_core::ModuleDescriptor(section, id, display_name, std::move(defaults).value());
}

}  // namespace mv_providers
