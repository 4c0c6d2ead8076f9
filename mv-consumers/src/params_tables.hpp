#pragma once

// The static rows from which the catalogue is built, kept beside the value
// functions they name so that each name and its formula read together.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "mv_consumers/params.hpp"

namespace mv_consumers::detail {

struct ShapeList {
    std::array<SranipalShape, 2> shapes{};
    uint8_t count = 0;

    std::span<const SranipalShape> span() const { return {shapes.data(), count}; }
};

struct CombinationRow {
    std::string_view name;
    ShapeList a;
    ShapeList b;
    CombinationKind kind;
};

// Names without the "v2/" prefix where the row is a v2 one.
struct FunctionRow {
    std::string_view name;
    ValueFn fn;
};

struct DerivedRow {
    std::string_view name;
    ValueFn fn;
    mv_core::TrackingCapability capability;
};

struct XyRow {
    std::string_view base;
    ValueFn x;
    ValueFn y;
};

struct LegacyRow {
    std::string_view name;
    ValueFn fn;
    BoolRule rule;
    mv_core::TrackingCapability capability;
    bool float_ok;
    bool binary_ok;
};

std::span<const DerivedRow> derived_v2_rows();   // 8
std::span<const XyRow> v2_gaze_rows();           // 3
std::span<const FunctionRow> v2_eye_rows();      // 23
std::span<const FunctionRow> v2_lip_rows();      // 51
std::span<const XyRow> legacy_gaze_rows();       // 3
std::span<const LegacyRow> legacy_rows();        // 61
std::span<const CombinationRow> combination_rows();  // 91

}  // namespace mv_consumers::detail
