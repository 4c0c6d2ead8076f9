#pragma once

// --dump-frames: the lip engines' grey frame written as a PGM once a second.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>

#include "mv_base/cancel.hpp"
#include "mv_core/image.hpp"
#include "mv_base/result.hpp"
#include "mv_base/thread.hpp"

namespace mv_runtime {

// Raw PGM (P5): header, then the bytes. Refuses a buffer that does not hold
// exactly width × height bytes, so no malformed file is ever written.
mv_base::Result<void> write_pgm(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                std::span<const uint8_t> pixels);

// "frame-00000.pgm", "frame-100000.pgm".
std::string frame_file_name(uint32_t counter);

// The "frame-dump" thread. It ends within 200 ms of the stop token's cancel;
// the destructor ends it and waits, so it never outlives what it logs to.
class FrameDumper {
public:
    FrameDumper(FrameDumper&&) noexcept = default;
    FrameDumper& operator=(FrameDumper&&) noexcept = default;

    // Creates the folder, prints the dumping line and starts the thread.
    // `interval` is one second except in tests.
    static mv_base::Result<FrameDumper> spawn(std::filesystem::path folder, mv_core::GrayFrameWatch preview,
                                              mv_base::CancelToken stop,
                                              std::chrono::nanoseconds interval = std::chrono::seconds(1));

private:
    explicit FrameDumper(mv_base::Thread thread) : m_thread(std::move(thread)) {}
    mv_base::Thread m_thread;
};

void run_frame_dumper(const std::filesystem::path& folder, const mv_core::GrayFrameWatch& preview,
                      const mv_base::CancelToken& stop, std::chrono::nanoseconds interval);

}  // namespace mv_runtime
