/*
 * Builds the list of avatar parameters, once, from the expressions, the shapes and the static
 * rows, and answers look-ups by name in it. The builder gives each entry the current section and
 * its value range; the entries' positions then feed name_index, and names outside the SranipalLip
 * section feed the sorted known_names. Look-ups return positions in entries, so they hold only
 * while that list stays as built. sent_value applies an entry's range to a computed value.
 */
#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "mv_consumers/params.hpp"
#include "params_tables.hpp"

namespace mv_consumers {

// s_l and s_r in params_values.cpp rely on this: a pow that returned double would carry the rest
// of their formula in double and change the bits.
static_assert(std::is_same_v<decltype(std::pow(1.0f, 0.15f)), float>, "the squeeze must stay in 32-bit floats");

namespace {

using mv_core::TrackingCapability;

class CatalogueBuilder {
public:
    // Applies to entries added afterwards, so it has to be called before the loops that fill a
    // section.
    void set_section(ParamSection section) { m_section = section; }

    void add(std::string name, BoolRule rule, ValueSource source, TrackingCapability capability, bool float_ok,
             bool binary_ok) {
        ParamCatalogueEntry entry{std::move(name), rule, source, capability, float_ok, binary_ok, m_section};
        // Weights and shapes are bounded below at 0; function and combination sources keep the
        // default minimum, as many of them are differences.
        if (source.kind == ValueSourceKind::ExpressionWeight || source.kind == ValueSourceKind::Shape)
            entry.min = 0.0f;
        // This legacy value is multiplied by 10 in its row, so it needs a wider range.
        if (entry.name == "EyesPupilDiameter") {
            entry.min = 0.0f;
            entry.max = 10.0f;
        }
        m_entries.push_back(std::move(entry));
    }

    void add_xy_entries(std::string_view base, ValueFn x, ValueFn y) {
        add(fmt::format("{}X", base), BoolRule::above(0.5f), ValueSource::of_function(x), TrackingCapability::Eye,
            true, true);
        add(fmt::format("{}Y", base), BoolRule::above(0.5f), ValueSource::of_function(y), TrackingCapability::Eye,
            true, true);
    }

    std::vector<ParamCatalogueEntry> take() { return std::move(m_entries); }

private:
    std::vector<ParamCatalogueEntry> m_entries;
    ParamSection m_section = ParamSection::V2;
};

}  // namespace

float sent_value(const ParamCatalogueEntry& entry, float v) {
    // NaN has to go first: std::clamp finds both comparisons false and would return it unchanged.
    // A value of 12 for EyesPupilDiameter becomes 10.
    if (std::isnan(v)) v = 0.0f;
    return std::clamp(v, entry.min, entry.max);
}

ParamCatalogue build_parameter_catalogue() {
    CatalogueBuilder b;

    for (const mv_core::Expression e : mv_core::Expression::ALL) {
        b.add(fmt::format("v2/{}", e.name()), BoolRule::above(0.0f), ValueSource::expression_weight(e),
              e.is_eye() ? TrackingCapability::Eye : TrackingCapability::Lip, true, true);
    }
    for (const auto& row : detail::derived_v2_rows()) {
        b.add(fmt::format("v2/{}", row.name), BoolRule::above(0.0f), ValueSource::of_function(row.fn),
              row.capability, true, true);
    }
    for (const auto& row : detail::v2_gaze_rows()) b.add_xy_entries(row.base, row.x, row.y);
    for (const auto& row : detail::v2_eye_rows()) {
        b.add(fmt::format("v2/{}", row.name), BoolRule::above(0.5f), ValueSource::of_function(row.fn),
              TrackingCapability::Eye, true, true);
    }
    for (const auto& row : detail::v2_lip_rows()) {
        b.add(fmt::format("v2/{}", row.name), BoolRule::above(0.5f), ValueSource::of_function(row.fn),
              TrackingCapability::Lip, true, true);
    }

    b.set_section(ParamSection::Legacy);
    for (const auto& row : detail::legacy_gaze_rows()) b.add_xy_entries(row.base, row.x, row.y);
    for (const auto& row : detail::legacy_rows()) {
        b.add(std::string(row.name), row.rule, ValueSource::of_function(row.fn), row.capability, row.float_ok,
              row.binary_ok);
    }

    b.set_section(ParamSection::SranipalLip);
    for (size_t i = 0; i < kSranipalShapeCount; ++i) {
        const auto shape = static_cast<SranipalShape>(i);
        b.add(std::string(sranipal_shape_name(shape)), BoolRule::above(0.0f), ValueSource::of_shape(shape),
              TrackingCapability::Lip, true, true);
    }
    for (const auto& row : detail::combination_rows()) {
        b.add(std::string(row.name), BoolRule::above(0.0f),
              ValueSource::of_combination(row.kind, row.a.span(), row.b.span()), TrackingCapability::Lip, true,
              true);
    }

    ParamCatalogue catalogue;
    catalogue.entries = b.take();
    catalogue.name_index.reserve(catalogue.entries.size());
    for (size_t i = 0; i < catalogue.entries.size(); ++i) {
        // One name may hold several entries, and their positions are pushed in ascending order;
        // default_entry_for depends on that to prefer the earliest.
        catalogue.name_index[catalogue.entries[i].name].push_back(i);
    }
    for (const auto& entry : catalogue.entries) {
        if (entry.section == ParamSection::SranipalLip) continue;
        catalogue.known_names.push_back(entry.name);
        if (entry.binary_ok) catalogue.known_names.push_back(fmt::format("{}Negative", entry.name));
    }
    auto& known = catalogue.known_names;
    std::sort(known.begin(), known.end());
    // Names with separate float and binary entries, such as LeftEyeLidExpanded, were added twice.
    // std::unique only sees neighbours, so the sort must come first.
    known.erase(std::unique(known.begin(), known.end()), known.end());
    return catalogue;
}

const ParamCatalogue& parameter_catalogue() {
    // A function-local static: the first caller builds it, concurrent first
    // callers wait, and everyone then reads it without locks.
    static const ParamCatalogue catalogue = build_parameter_catalogue();
    return catalogue;
}

std::span<const size_t> ParamCatalogue::indices_by_name(std::string_view name) const {
    const auto it = name_index.find(name);
    if (it == name_index.end()) return {};
    // A view into the catalogue's own vector, valid as long as the catalogue lives unchanged.
    return it->second;
}

std::optional<size_t> ParamCatalogue::default_entry_for(std::string_view name) const {
    // A name whose float and binary forms are separate entries has no default, and neither has a
    // toggle: LeftEyeLidExpanded gives nullopt.
    for (const size_t i : indices_by_name(name)) {
        if (entries[i].float_ok && entries[i].binary_ok) return i;
    }
    return std::nullopt;
}

bool ParamCatalogue::is_known_name(std::string_view name) const {
    return std::binary_search(known_names.begin(), known_names.end(), name,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

std::span<const size_t> indices_by_name(std::string_view name) {
    return parameter_catalogue().indices_by_name(name);
}

std::optional<size_t> default_entry_for(std::string_view name) {
    return parameter_catalogue().default_entry_for(name);
}

}  // namespace mv_consumers
