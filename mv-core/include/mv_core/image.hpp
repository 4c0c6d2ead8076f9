#pragma once

// Grey camera frames: conversion from raw camera layouts and scaling to the
// float input of lip engines. Frames come from network peers and devices, so
// every size is checked before a byte is read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mv_base/watch.hpp"

namespace mv_core {

// One grey image, row-major, one byte per pixel (0 black .. 255 white).
// Invariant: pixels.size() == width * height.
struct GrayFrame {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;

    // Whether the buffer holds exactly width × height bytes.
    bool is_consistent() const;
    bool operator==(const GrayFrame&) const = default;
};

// How a camera frame's bytes are coded, as the one-byte tag that travels
// with it: 0 raw pixels, 1 JPEG. Any other byte is a coding this program does
// not know; the byte is kept so it can be reported and passed on unchanged.
class FrameFormat {
public:
    enum Known : uint8_t { Raw = 0, Jpeg = 1 };

    constexpr FrameFormat(Known known = Raw) : m_byte(known) {}
    static constexpr FrameFormat from_byte(uint8_t byte) {
        FrameFormat format;
        format.m_byte = byte;
        return format;
    }

    constexpr uint8_t byte() const { return m_byte; }
    // Neither raw nor JPEG.
    constexpr bool is_other() const { return m_byte > Jpeg; }
    // "Raw", "Jpeg", or "Other(7)" with the byte in decimal.
    std::string name() const;

    bool operator==(const FrameFormat&) const = default;

private:
    uint8_t m_byte;
};

// The latest grey frame, or none (a cleared preview).
using GrayFrameWatch = mv_base::Watch<std::optional<GrayFrame>>;

// The layout of a raw camera image. Values outside 1–5 are one byte per pixel
// taken as it is.
enum class PixelFormat : uint8_t {
    Gray8 = 0,
    Rgb24 = 1,         // R, G, B; grey = (77 R + 150 G + 29 B) >> 8
    FourByteSecond = 2,  // 4 bytes per pixel; grey = byte 1
    TwoByteFirst = 3,  // 2 bytes per pixel; grey = byte 0
    TwoByteSecond = 4,  // 2 bytes per pixel; grey = byte 1
    TwoByteFirstB = 5,  // 2 bytes per pixel; grey = byte 0
    Gray8Code6 = 6,
    Gray8Code7 = 7,
    Gray8Code8 = 8,
};

// Bytes per pixel of a layout (1, 2, 3 or 4).
uint32_t bytes_per_pixel(PixelFormat format);

// Nothing when a side is 0, when width × height × bytes per pixel cannot be
// represented, or when `data` is shorter than that; bytes beyond are ignored.
std::optional<GrayFrame> to_gray(uint32_t width, uint32_t height, PixelFormat format,
                                 std::span<const uint8_t> data);
// As `to_gray`, reusing `out`'s buffer; false (and `out` unchanged) where
// `to_gray` gives nothing.
bool to_gray_into(GrayFrame& out, uint32_t width, uint32_t height, PixelFormat format,
                  std::span<const uint8_t> data);

// Bilinear scaling with half-pixel centres to out_width × out_height values in
// 0..1, row-major; `mirror` flips left to right. Nothing when `pixels` does not
// hold exactly width × height bytes or the output cannot be allocated.
std::optional<std::vector<float>> resize_to_unit_floats(std::span<const uint8_t> pixels, uint32_t width,
                                                        uint32_t height, uint32_t out_width,
                                                        uint32_t out_height, bool mirror);
std::optional<std::vector<float>> resize_to_unit_floats(const GrayFrame& frame, uint32_t out_width,
                                                        uint32_t out_height, bool mirror);
// As above into the caller's storage (resized to fit; no allocation once its
// capacity suffices); false and `out` cleared when refused.
bool resize_to_unit_floats_into(std::vector<float>& out, std::span<const uint8_t> pixels, uint32_t width,
                                uint32_t height, uint32_t out_width, uint32_t out_height, bool mirror);

}  // namespace mv_core
