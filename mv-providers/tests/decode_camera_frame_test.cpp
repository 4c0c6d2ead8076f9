// test-labels: unit
// Camera frames to grey: raw frames against the stream's size (counted in
// 64 bits), JPEG to one luma channel with a size cap, unknown codecs refused.
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_base/error.hpp"
#include "mv_providers/engines/decode_camera_frame.hpp"

namespace mv_providers {
namespace {

using Bytes = std::vector<uint8_t>;
using mv_core::FrameFormat;

Bytes compress(const Bytes& pixels, int width, int height, int pixel_format, int subsampling, int quality) {
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, pixels.data(), width, 0, height, pixel_format, &jpeg, &size, subsampling,
                               quality, 0);
    tjDestroy(handle);
    EXPECT_EQ(rc, 0);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

Bytes gray_pattern(int width, int height) {
    Bytes p(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p[size_t(y) * width + x] = uint8_t((x * 4 + y * 2) % 256);
    return p;
}

// Flat colour blocks, so the luma after compression is easy to predict.
struct Rgb {
    uint8_t r, g, b;
};
const Rgb kBlocks[4] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {128, 128, 128}};

Bytes colour_blocks(int width, int height) {
    Bytes p(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = kBlocks[(x * 4) / width];
            uint8_t* px = &p[(size_t(y) * width + x) * 3];
            px[0] = c.r, px[1] = c.g, px[2] = c.b;
        }
    return p;
}

struct FrameCase {
    const char* name;
    Bytes bytes;
    FrameFormat format;
    std::optional<FrameSize> size;
    // Either an error text (the outermost message) or the expected size.
    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
};

std::vector<FrameCase> cases() {
    const Bytes raw(160'000, 7);
    return {
        {"raw of the stream's size", raw, FrameFormat::Raw, FrameSize{400, 400}, "", 400, 400},
        {"raw one byte short", Bytes(159'999, 7), FrameFormat::Raw, FrameSize{400, 400},
         "raw frame of 159999 bytes, expected 400×400"},
        {"raw one byte long", Bytes(160'001, 7), FrameFormat::Raw, FrameSize{400, 400},
         "raw frame of 160001 bytes, expected 400×400"},
        {"raw without a size", raw, FrameFormat::Raw, std::nullopt, "raw frame, but the stream has no size"},
        // 65536 × 65536 wraps to 0 in 32 bits: an empty frame must not pass.
        {"raw of a size that wraps in 32 bits", Bytes{}, FrameFormat::Raw, FrameSize{65536, 65536},
         "raw frame of 0 bytes, expected 65536×65536"},
        {"grey JPEG", compress(gray_pattern(64, 32), 64, 32, TJPF_GRAY, TJSAMP_GRAY, 95), FrameFormat::Jpeg,
         std::nullopt, "", 64, 32},
        {"colour JPEG", compress(colour_blocks(64, 16), 64, 16, TJPF_RGB, TJSAMP_420, 95), FrameFormat::Jpeg,
         std::nullopt, "", 64, 16},
        {"JPEG at the size cap", compress(gray_pattern(4096, 8), 4096, 8, TJPF_GRAY, TJSAMP_GRAY, 50),
         FrameFormat::Jpeg, std::nullopt, "", 4096, 8},
        {"JPEG wider than the cap", compress(gray_pattern(4097, 8), 4097, 8, TJPF_GRAY, TJSAMP_GRAY, 50),
         FrameFormat::Jpeg, std::nullopt, "JPEG of 4097×8 exceeds 4096×4096"},
        {"JPEG taller than the cap", compress(gray_pattern(8, 4097), 8, 4097, TJPF_GRAY, TJSAMP_GRAY, 50),
         FrameFormat::Jpeg, std::nullopt, "JPEG of 8×4097 exceeds 4096×4096"},
        {"unknown codec", raw, FrameFormat::from_byte(7), FrameSize{400, 400}, "unsupported codec Other(7)"},
        {"garbage as JPEG", Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, FrameFormat::Jpeg, std::nullopt,
         "JPEG decode"},
        {"a JPEG cut off after its start marker", Bytes{0xFF, 0xD8, 0x00, 0x01, 0x02, 0x03}, FrameFormat::Jpeg,
         std::nullopt, "JPEG without dimensions"},
        {"empty JPEG", Bytes{}, FrameFormat::Jpeg, std::nullopt, "JPEG decode"},
    };
}

void check(const FrameCase& c, const mv_base::Result<mv_core::GrayFrame>& got) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.error);
        if (c.error == "JPEG decode") {
            EXPECT_FALSE(got.error().causes().empty());
        }
        return;
    }
    ASSERT_TRUE(got.ok()) << mv_base::format_error_chain(got.error());
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    ASSERT_EQ(got->pixels.size(), size_t(c.width) * c.height);
    if (c.format == FrameFormat::Raw) {
        EXPECT_EQ(got->pixels, c.bytes);
    }
}

TEST(DecodeCameraFrame, EachFormatAndSizeCheckTakesOrRefusesTheFrame) {
    for (const FrameCase& c : cases()) check(c, decode_camera_frame(c.bytes, c.format, c.size));
}

TEST(DecodeCameraFrame, AKeptDecompressorAndAReusedFrameGiveTheSameAnswersAndSurviveFailures) {
    JpegDecompressor kept;
    // One frame decoded into throughout, so its buffer is reused across
    // pictures that grow and shrink and after failures.
    mv_core::GrayFrame reused;
    // Twice over, so every case also runs after every failure.
    for (int round = 0; round < 2; ++round)
        for (const FrameCase& c : cases()) {
            const auto fresh = decode_camera_frame(kept, c.bytes, c.format, c.size);
            check(c, fresh);
            auto into = decode_camera_frame_into(kept, c.bytes, c.format, c.size, reused);
            if (!into.ok()) {
                check(c, into.release_error());
                continue;
            }
            check(c, reused);
            if (fresh.ok()) {
                EXPECT_EQ(reused, fresh.value()) << c.name;
            }
        }
}

// The frame with its start-of-frame header declaring `width` × `height`.
Bytes with_declared_size(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
            return jpeg;
        }
    ADD_FAILURE() << "no start-of-frame marker";
    return jpeg;
}

// Frames that get past the start-of-image marker and then fail inside the
// decoder: each must cost itself only, so the kept decoder takes the next
// good frame.
TEST(DecodeCameraFrame, AFrameThatFailsAfterItsStartMarkerLeavesTheKeptDecoderWorking) {
    const Bytes good = compress(gray_pattern(64, 32), 64, 32, TJPF_GRAY, TJSAMP_GRAY, 90);
    Bytes truncated_scan(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    Bytes bad_huffman = good;
    // A define-Huffman-table segment cut short inside the header.
    for (size_t i = 2; i + 4 < bad_huffman.size(); ++i)
        if (bad_huffman[i] == 0xFF && bad_huffman[i + 1] == 0xC4) {
            bad_huffman.resize(i + 6);
            break;
        }
    const struct {
        const char* name;
        Bytes bytes;
    } broken[] = {
        {"a header declaring 65535x65535", with_declared_size(good, 65535, 65535)},
        {"a header declaring 0x0", with_declared_size(good, 0, 0)},
        {"a header cut inside a Huffman table", bad_huffman},
        {"a scan cut in half", truncated_scan},
    };
    JpegDecompressor kept;
    mv_core::GrayFrame frame;
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        // Twice in a row, then a good frame.
        for (int i = 0; i < 2; ++i) (void)decode_camera_frame_into(kept, b.bytes, FrameFormat::Jpeg, {}, frame);
        const auto next = decode_camera_frame_into(kept, good, FrameFormat::Jpeg, {}, frame);
        ASSERT_TRUE(next.ok()) << mv_base::format_error_chain(next.error());
        EXPECT_EQ(frame.width, 64u);
        EXPECT_EQ(frame.height, 32u);
    }
}

TEST(DecodeCameraFrame, JpegPixelsAreTheLumaOfThePicture) {
    const Bytes grey = gray_pattern(64, 32);
    const auto g = decode_camera_frame(compress(grey, 64, 32, TJPF_GRAY, TJSAMP_GRAY, 95), FrameFormat::Jpeg, {});
    ASSERT_TRUE(g.ok());
    for (size_t i = 0; i < grey.size(); ++i) ASSERT_NEAR(g->pixels[i], grey[i], 12) << i;

    // A colour picture gives its luma (BT.601), not one of its colour channels.
    const auto c =
        decode_camera_frame(compress(colour_blocks(64, 16), 64, 16, TJPF_RGB, TJSAMP_420, 95), FrameFormat::Jpeg, {});
    ASSERT_TRUE(c.ok());
    for (int block = 0; block < 4; ++block) {
        const Rgb rgb = kBlocks[block];
        const double luma = 0.299 * rgb.r + 0.587 * rgb.g + 0.114 * rgb.b;
        const int x = block * 16 + 8;  // a block's middle, away from the edges' ringing
        EXPECT_NEAR(c->pixels[size_t(8) * 64 + x], luma, 4) << "block " << block;
    }
}

}  // namespace
}  // namespace mv_providers
