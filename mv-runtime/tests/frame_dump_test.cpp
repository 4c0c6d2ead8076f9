// test-labels: unit tsan
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_runtime/frame_dump.hpp"

namespace mv_runtime {
namespace {

using mirava_testing::read_file;

using namespace mv_base;
using namespace mv_core;
namespace fs = std::filesystem;

// The process id keeps parallel test processes apart, and each test passes its own name. Leftovers
// are removed but the folder isn't created, so a test that writes into it directly has to create
// it first.
fs::path temp_dir(const char* name) {
    fs::path dir = fs::temp_directory_path() / fmt::format("mirava-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    return dir;
}


// Polls for up to 500 * 10 ms, about 5 seconds, because the dumper writes on its own thread. The
// last check decides the result, so a file that appears during the final sleep still counts.
bool wait_for(const fs::path& p) {
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

// Five digits are a minimum width, so 100000 keeps its six digits instead of being cut.
TEST(FrameDump, FileNamesArePaddedToFiveDigits) {
    EXPECT_EQ(frame_file_name(0), "frame-00000.pgm");
    EXPECT_EQ(frame_file_name(42), "frame-00042.pgm");
    EXPECT_EQ(frame_file_name(100000), "frame-100000.pgm");
}

TEST(FrameDump, WritesRawPgmAndRefusesAMismatchedBuffer) {
    const fs::path dir = temp_dir("pgm");
    fs::create_directories(dir);
    const std::vector<uint8_t> px = {0, 64, 128, 255, 1, 2};
    // 3 * 2 matches the six bytes in the buffer. They follow the text header unchanged, one byte
    // per pixel.
    ASSERT_TRUE(write_pgm(dir / "a.pgm", 3, 2, px).ok());
    EXPECT_EQ(read_file(dir / "a.pgm"), std::string("P5\n3 2\n255\n") + std::string(px.begin(), px.end()));
    ASSERT_TRUE(write_pgm(dir / "empty.pgm", 0, 0, {}).ok());
    EXPECT_EQ(read_file(dir / "empty.pgm"), "P5\n0 0\n255\n");
    // 4 * 4 needs 16 bytes and the buffer has 6. The size is checked before the file is opened, so
    // no partial file is left behind.
    auto bad = write_pgm(dir / "bad.pgm", 4, 4, px);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "frame of 4x4 holds 6 bytes, not 16");
    EXPECT_FALSE(fs::exists(dir / "bad.pgm"));
    // Another reader accepts what we write.
    if (std::system("command -v pamfile >/dev/null 2>&1") == 0) {
        const std::string cmd = fmt::format("pamfile '{}' >/dev/null 2>&1", (dir / "a.pgm").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    fs::remove_all(dir);
}

TEST(FrameDump, WritesTheFirstFrameAtOnceThenAtMostOncePerInterval) {
    const fs::path dir = temp_dir("dump");
    GrayFrameWatch preview(std::nullopt);
    CancelToken stop;
    // Neither the folder nor its parent exists yet, so spawn has to create both.
    auto dumper = FrameDumper::spawn(dir / "nested", preview, stop, std::chrono::milliseconds(300));
    ASSERT_TRUE(dumper.ok()) << format_error_chain(dumper.error());
    preview.send(GrayFrame{{1, 2, 3, 4}, 2, 2});
    ASSERT_TRUE(wait_for(dir / "nested" / "frame-00000.pgm"));
    // Frames inside the interval are dropped; a cleared preview writes nothing.
    preview.send(GrayFrame{{9, 9, 9, 9}, 2, 2});
    preview.send(std::nullopt);
    // Sleeps past the 300 ms interval, so a frame that had merely been held back would have been
    // written by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(fs::exists(dir / "nested" / "frame-00001.pgm"));
    preview.send(GrayFrame{{5, 6, 7, 8}, 2, 2});
    // Number 1 comes next because dropped frames and the cleared preview use up no numbers.
    ASSERT_TRUE(wait_for(dir / "nested" / "frame-00001.pgm"));
    // The expected text is built from a C string, which works because none of the pixels is zero.
    EXPECT_EQ(read_file(dir / "nested" / "frame-00001.pgm"), std::string("P5\n2 2\n255\n\x05\x06\x07\x08"));
    stop.cancel();
    fs::remove_all(dir);
}

TEST(FrameDump, AFailedWriteStillAdvancesTheCounter) {
    // A folder in the file's place cannot be opened for writing, even by root.
    const fs::path dir = temp_dir("ro");
    fs::create_directories(dir / "frame-00000.pgm");
    GrayFrameWatch preview(std::nullopt);
    CancelToken stop;
    auto dumper = FrameDumper::spawn(dir, preview, stop, std::chrono::milliseconds(1));
    ASSERT_TRUE(dumper.ok());
    preview.send(GrayFrame{{1}, 1, 1});
    // Gives the dumper time to try the first frame before the second is sent. The 1 ms interval
    // has long passed by then, so the second isn't dropped for coming too soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    preview.send(GrayFrame{{2}, 1, 1});
    ASSERT_TRUE(wait_for(dir / "frame-00001.pgm"));
    EXPECT_TRUE(fs::is_directory(dir / "frame-00000.pgm"));
    stop.cancel();
    fs::remove_all(dir);
}

TEST(FrameDump, AFolderThatCannotBeCreatedIsAnErrorWithItsPath) {
    // "blocker" is a regular file, so no folder can be created beneath it.
    const fs::path dir = temp_dir("file");
    fs::create_directories(dir);
    { std::ofstream(dir / "blocker") << "x"; }
    GrayFrameWatch preview(std::nullopt);
    auto dumper = FrameDumper::spawn(dir / "blocker" / "sub", preview, CancelToken());
    ASSERT_FALSE(dumper.ok());
    // rfind with position 0 matches only at the start, which makes this a prefix test. The
    // system's own error text after the colon is left open.
    EXPECT_EQ(format_error_chain(dumper.error()).rfind(fmt::format("creating {}: ", (dir / "blocker" / "sub").string()), 0), 0u)
        << format_error_chain(dumper.error());
    fs::remove_all(dir);
}

TEST(FrameDump, DroppingTheDumperEndsItsThread) {
    const fs::path dir = temp_dir("drop");
    GrayFrameWatch preview(std::nullopt);
    CancelToken stop;
    {
        // No frame is ever sent, so the thread has to end while it is still waiting for its first
        // one.
        auto dumper = FrameDumper::spawn(dir, preview, stop);
        ASSERT_TRUE(dumper.ok());
    }
    EXPECT_FALSE(stop.is_cancelled());  // only the dumper's own token ended
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mv_runtime
