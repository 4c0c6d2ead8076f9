#include "mv_providers/engines/decode_camera_frame.hpp"

#include <turbojpeg.h>

#include <string>

namespace mv_providers {

using mv_base::Error;
using mv_base::Result;
using mv_core::FrameFormat;
using mv_core::GrayFrame;

JpegDecompressor::JpegDecompressor() : m_handle(tjInitDecompress()) {}

JpegDecompressor::~JpegDecompressor() {
    if (m_handle) tjDestroy(m_handle);
}

namespace {

Error jpeg_failure(tjhandle handle) {
    // TurboJPEG's message lives in the handle (or in a global slot without
    // one); copy it before anything else uses the decoder.
    const char* text = tjGetErrorStr2(handle);
    return Error::message(text && *text ? text : "unknown decoder failure").context("JPEG decode");
}

Result<GrayFrame> decode_jpeg_frame(tjhandle handle, std::span<const uint8_t> bytes) {
    if (!handle) return jpeg_failure(nullptr);
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                            &subsampling, &colorspace) != 0)
        return jpeg_failure(handle);
    if (width <= 0 || height <= 0) return Error::message("JPEG without dimensions");
    if (static_cast<uint32_t>(width) > kMaxJpegSide || static_cast<uint32_t>(height) > kMaxJpegSide)
        return Error::format("JPEG of {}×{} exceeds {}×{}", width, height, kMaxJpegSide, kMaxJpegSide);
    GrayFrame frame;
    frame.width = static_cast<uint32_t>(width);
    frame.height = static_cast<uint32_t>(height);
    frame.pixels.resize(size_t(frame.width) * frame.height);
    // One luminance channel straight from the decoder: a colour picture gives
    // its Y plane, with no conversion to RGB and back.
    if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), frame.pixels.data(), width, 0,
                      height, TJPF_GRAY, 0) != 0)
        return jpeg_failure(handle);
    return frame;
}

Result<GrayFrame> decode_raw_or_other(std::span<const uint8_t> bytes, FrameFormat format,
                                      std::optional<FrameSize> size) {
    if (format.is_other()) return Error::format("unsupported codec {}", format.name());
    if (!size) return Error::message("raw frame, but the stream has no size");
    // In 64 bits: a 65536 × 65536 stream must not wrap to an empty frame.
    const uint64_t expected = uint64_t(size->width) * size->height;
    if (bytes.size() != expected)
        return Error::format("raw frame of {} bytes, expected {}×{}", bytes.size(), size->width, size->height);
    GrayFrame frame;
    frame.width = size->width;
    frame.height = size->height;
    frame.pixels.assign(bytes.begin(), bytes.end());
    return frame;
}

}  // namespace

Result<GrayFrame> decode_camera_frame(JpegDecompressor& decompressor, std::span<const uint8_t> bytes,
                                      FrameFormat format, std::optional<FrameSize> size) {
    if (format == FrameFormat::Jpeg) return decode_jpeg_frame(static_cast<tjhandle>(decompressor.handle()), bytes);
    return decode_raw_or_other(bytes, format, size);
}

Result<GrayFrame> decode_camera_frame(std::span<const uint8_t> bytes, FrameFormat format,
                                      std::optional<FrameSize> size) {
    if (format != FrameFormat::Jpeg) return decode_raw_or_other(bytes, format, size);
    JpegDecompressor decompressor;
    return decode_camera_frame(decompressor, bytes, format, size);
}

}  // namespace mv_providers
