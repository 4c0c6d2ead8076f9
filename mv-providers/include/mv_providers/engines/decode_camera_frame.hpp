#pragma once

// Camera frames as a source sends them (raw grey pixels or JPEG) turned into
// the grey frames the lip engines read. The bytes and the sizes come from the
// network, so every size is checked before anything is allocated.

#include <cstdint>
#include <optional>
#include <span>

#include "mv_base/result.hpp"
#include "mv_core/image.hpp"

namespace mv_providers {

// A stream's picture size as announced when it was set up.
struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// JPEG pictures wider or taller than this are refused before decoding, so a
// forged header cannot ask for gigabytes.
inline constexpr uint32_t kMaxJpegSide = 4096;

// A TurboJPEG decompressor kept from one frame to the next, so a steady
// stream pays for the decoder's set-up once. Used by one thread at a time.
class JpegDecompressor {
public:
    JpegDecompressor();
    ~JpegDecompressor();
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;

    // Null when TurboJPEG could not make one; decoding then fails with the
    // context "JPEG decode".
    void* handle() const { return m_handle; }

    // A fresh decoder in place of this one. TurboJPEG leaves a decoder that
    // failed after a frame's start marker half-way through that frame, and
    // it then refuses every later frame ("two SOI markers"); a failed
    // decode resets so the failure costs that frame only.
    void reset();

private:
    void* m_handle = nullptr;
};

// Raw: needs `size` ("raw frame, but the stream has no size") and exactly
// width × height bytes, counted in 64 bits ("raw frame of {} bytes, expected
// {}×{}"). Jpeg: decoded to one luma channel ("JPEG decode" over the
// decoder's message; "JPEG without dimensions"; "JPEG of {}×{} exceeds
// 4096×4096"). Other: "unsupported codec Other(n)".
mv_base::Result<mv_core::GrayFrame> decode_camera_frame(std::span<const uint8_t> bytes, mv_core::FrameFormat format,
                                                        std::optional<FrameSize> size);
// The same with a decompressor the caller keeps.
mv_base::Result<mv_core::GrayFrame> decode_camera_frame(JpegDecompressor& decompressor, std::span<const uint8_t> bytes,
                                                        mv_core::FrameFormat format, std::optional<FrameSize> size);
// The same into a frame the caller keeps, whose pixel buffer is reused: a
// steady stream of one size decodes without allocating. After a failure
// `out` holds no picture worth showing, but stays a valid frame.
mv_base::Result<void> decode_camera_frame_into(JpegDecompressor& decompressor, std::span<const uint8_t> bytes,
                                               mv_core::FrameFormat format, std::optional<FrameSize> size,
                                               mv_core::GrayFrame& out);

}  // namespace mv_providers
