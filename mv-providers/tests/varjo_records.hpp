/*
 * Packs plain numbers into raw gaze and measurement records by copying each value to a fixed byte
 * offset, with one input struct feeding both builders.
 */
#pragma once

// Gaze and measurement records as the runtime fills them, from readable
// values, for the Varjo tests.

#include <cstdint>
#include <cstring>

#include "mv_providers/varjo/ffi.hpp"

namespace mv_providers::varjo::testing {

struct GazeInput {
    double lx = 0, ly = 0;  // left direction
    double rx = 0, ry = 0;  // right direction
    double cx = 0, cy = 0;  // combined direction
    // Must stay 64-bit: put writes sizeof(T) bytes, and the status slots lie 8 apart.
    int64_t left_status = 3, right_status = 3, gaze_status = 2;
    float left_pupil = 0, right_pupil = 0;         // diameters
    float left_openness = 1, right_openness = 1;  // measured 0..1
};

// Does no bounds check, so offset + sizeof(T) must fit the record.
template <class T>
void put(std::byte* bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

inline VarjoGazeRecord gaze_record(const GazeInput& in) {
    VarjoGazeRecord g;
    // Directions repeat every 48 bytes: x at 24, 72 and 120, with y 8 bytes after each.
    put(g.bytes.data(), 24, in.lx);
    put(g.bytes.data(), 32, in.ly);
    put(g.bytes.data(), 72, in.rx);
    put(g.bytes.data(), 80, in.ry);
    put(g.bytes.data(), 120, in.cx);
    put(g.bytes.data(), 128, in.cy);
    put(g.bytes.data(), 168, in.left_status);
    put(g.bytes.data(), 176, in.right_status);
    put(g.bytes.data(), 184, in.gaze_status);
    return g;
}

inline VarjoMeasurementRecord measurement_record(const GazeInput& in) {
    VarjoMeasurementRecord m;
    // Floats take 4 bytes each, so bytes 36 to 43 keep their constructed value.
    put(m.bytes.data(), 28, in.left_pupil);
    put(m.bytes.data(), 32, in.right_pupil);
    put(m.bytes.data(), 44, in.left_openness);
    put(m.bytes.data(), 48, in.right_openness);
    return m;
}

}  // namespace mv_providers::varjo::testing
