/*
 * Writes grayscale preview frames as numbered PGM files from a thread of its own.
 * FrameDumper::spawn creates the folder and starts the thread, where run_frame_dumper waits for
 * newer frames, passes over those that come too soon after the last write and hands the rest to
 * write_pgm. A failed write is logged and the loop goes on. Numbering starts at 0 with each spawn,
 * so files left in the folder by an earlier run are overwritten.
 */
#include "mv_runtime/frame_dump.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "mv_base/log.hpp"

namespace mv_runtime {

using namespace mv_base;
using namespace mv_core;

namespace {

// Bounds how long the loop goes without looking at the stop token when no frame arrives.
constexpr auto kWait = std::chrono::milliseconds(200);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Padding to five digits keeps the names in order when sorted as text: 7 gives frame-00007.pgm.
// From 100000 on the names grow longer.
std::string frame_file_name(uint32_t counter) { return fmt::format("frame-{:05}.pgm", counter); }

Result<void> write_pgm(const std::filesystem::path& path, uint32_t width, uint32_t height,
                       std::span<const uint8_t> pixels) {
    // The product is taken in 64 bits: in 32 bits, 65536 x 65536 would wrap to 0 and match an
    // empty span.
    if (static_cast<uint64_t>(width) * height != pixels.size())
        return Error::format("frame of {}x{} holds {} bytes, not {}", width, height, pixels.size(),
                             static_cast<uint64_t>(width) * height);
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return Error::from_errno(errno);
    char buffer[8192];
    // The buffer must be set before the first write to the stream.
    std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);
    const std::string header = fmt::format("P5\n{} {}\n255\n", width, height);
    // The flush brings out write errors, such as a full disk, while they can still be reported;
    // EIO stands in when errno was left at 0.
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
        (!pixels.empty() && std::fwrite(pixels.data(), 1, pixels.size(), file.get()) != pixels.size()) ||
        std::fflush(file.get()) != 0)
        return Error::from_errno(errno ? errno : EIO);
    // Released first so that the deleter does not close the file again; closing by hand lets a
    // failure be returned, which the deleter ignores.
    FILE* raw = file.release();
    if (std::fclose(raw) != 0) return Error::from_errno(errno);
    return {};
}

void run_frame_dumper(const std::filesystem::path& folder, const GrayFrameWatch& preview, const CancelToken& stop,
                      std::chrono::nanoseconds interval) {
    uint64_t last_version = 0;
    uint32_t counter = 0;
    // Set back by one interval so that the first frame need not wait for it.
    auto last_write = std::chrono::steady_clock::now() - interval;
    while (!stop.is_cancelled()) {
        auto got = preview.wait_newer(last_version, kWait);
        if (!got) continue;
        // Noted before the checks below, so a frame passed over is not looked at again. With an
        // interval of 1 s and a write at 10.0 s, a frame at 10.4 s is dropped and one at 11.1 s is
        // written.
        last_version = got->version;
        const auto now = std::chrono::steady_clock::now();
        if (now < last_write || now - last_write < interval) continue;
        if (!got->value) continue;
        const GrayFrame& frame = *got->value;
        const std::filesystem::path file = folder / frame_file_name(counter);
        auto written = write_pgm(file, frame.width, frame.height, frame.pixels);
        if (!written.ok()) {
            log::warn("mirava", "writing {}: {}", path_text(file), written.error());
        } else if (log::enabled("mirava", log::Level::Info)) {
            // Summed only when the line will be logged, as it visits each pixel.
            uint64_t sum = 0;
            for (uint8_t p : frame.pixels) sum += p;
            const float mean = frame.pixels.empty() ? 0.0f
                                                    : static_cast<float>(sum) / static_cast<float>(frame.pixels.size());
            log::info("mirava", "wrote {} ({}x{}, mean brightness {:.1f})", path_text(file), frame.width,
                      frame.height, mean);
        }
        // Both advance after a failed write too, so a folder that cannot be written brings at most
        // one warning per interval, and the failed number is skipped.
        ++counter;
        last_write = std::chrono::steady_clock::now();
    }
}

Result<FrameDumper> FrameDumper::spawn(std::filesystem::path folder, GrayFrameWatch preview, CancelToken stop,
                                       std::chrono::nanoseconds interval) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return with_creating_context(Result<FrameDumper>(Error::from_error_code(ec)), folder);
    std::printf("dumping lip-engine frames to %s once a second\n", path_text(folder).c_str());
    std::fflush(stdout);
    // A child of the stop token, so that dropping the dumper also ends it.
    Thread thread = MV_TRY_CONTEXT(spawn_thread(
                                       "frame-dump",
                                       [folder = std::move(folder), preview = std::move(preview),
                                        interval](const CancelToken& own) {
                                           run_frame_dumper(folder, preview, own, interval);
                                       },
                                       stop.child()),
                                   "spawn frame dumper");
    return FrameDumper(std::move(thread));
}

}  // namespace mv_runtime
