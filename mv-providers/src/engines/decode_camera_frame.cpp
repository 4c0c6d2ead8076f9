#include "mv_providers/engines/decode_camera_frame.hpp"

#include <turbojpeg.h>

#include <algorithm>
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

void JpegDecompressor::reset() {
    if (m_handle) tjDestroy(m_handle);
    m_handle = tjInitDecompress();
}

namespace {

Error jpeg_failure(tjhandle handle) {
    // TurboJPEG's message lives in the handle (or in a global slot without
    // one); copy it before anything else uses the decoder.
    const char* text = tjGetErrorStr2(handle);
    return Error::message(text && *text ? text : "unknown decoder failure").context("JPEG decode");
}

// Sizes `frame` for a picture, reusing its buffer. Only bytes the decoder
// or the copy is about to write are added, so a buffer of the right size is
// neither zeroed nor reallocated.
void size_frame(GrayFrame& frame, uint32_t width, uint32_t height) {
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(size_t(width) * height);
}

Result<void> decode_jpeg_frame(tjhandle handle, std::span<const uint8_t> bytes, GrayFrame& frame) {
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
    size_frame(frame, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    // One luminance channel straight from the decoder: a colour picture gives
    // its Y plane, with no conversion to RGB and back.
    if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), frame.pixels.data(), width, 0,
                      height, TJPF_GRAY, 0) != 0)
        return jpeg_failure(handle);
    return {};
}

Result<void> decode_raw_or_other(std::span<const uint8_t> bytes, FrameFormat format, std::optional<FrameSize> size,
                                 GrayFrame& frame) {
    if (format.is_other()) return Error::format("unsupported codec {}", format.name());
    if (!size) return Error::message("raw frame, but the stream has no size");
    // In 64 bits: a 65536 × 65536 stream must not wrap to an empty frame.
    const uint64_t expected = uint64_t(size->width) * size->height;
    if (bytes.size() != expected)
        return Error::format("raw frame of {} bytes, expected {}×{}", bytes.size(), size->width, size->height);
    size_frame(frame, size->width, size->height);
    std::copy(bytes.begin(), bytes.end(), frame.pixels.begin());
    return {};
}

}  // namespace

Result<void> decode_camera_frame_into(JpegDecompressor& decompressor, std::span<const uint8_t> bytes,
                                      FrameFormat format, std::optional<FrameSize> size, GrayFrame& out) {
    if (format != FrameFormat::Jpeg) return decode_raw_or_other(bytes, format, size, out);
    // A decoder that could not be made is tried again on the next frame.
    if (!decompressor.handle()) decompressor.reset();
    if (!decompressor.handle()) return jpeg_failure(nullptr);
    auto decoded = decode_jpeg_frame(static_cast<tjhandle>(decompressor.handle()), bytes, out);
    if (!decoded) decompressor.reset();
    return decoded;
}

Result<GrayFrame> decode_camera_frame(JpegDecompressor& decompressor, std::span<const uint8_t> bytes,
                                      FrameFormat format, std::optional<FrameSize> size) {
    GrayFrame frame;
    MV_TRY(decode_camera_frame_into(decompressor, bytes, format, size, frame));
    return frame;
}

Result<GrayFrame> decode_camera_frame(std::span<const uint8_t> bytes, FrameFormat format,
                                      std::optional<FrameSize> size) {
    GrayFrame frame;
    if (format != FrameFormat::Jpeg) {
        MV_TRY(decode_raw_or_other(bytes, format, size, frame));
        return frame;
    }
    JpegDecompressor decompressor;
    MV_TRY(decode_camera_frame_into(decompressor, bytes, format, size, frame));
    return frame;
}

}  // namespace mv_providers
