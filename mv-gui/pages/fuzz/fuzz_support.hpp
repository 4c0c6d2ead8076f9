#pragma once

// What the window's fuzz targets share: a failed check ends the run (the
// fuzzer reports the input), the input read as a stream of bytes, and a
// temporary folder of the program's own for the configuration file.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mv_gui::fuzzing {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// The input, a byte at a time; zeros once it runs out.
struct Bytes {
    const uint8_t* data;
    size_t size;
    uint8_t next() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // `count` bytes (at most 8), big-endian, as one number.
    int64_t wide(int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 8) | next();
        return static_cast<int64_t>(v);
    }
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A folder made at the first call ("`name`-XXXXXX" in the temporary
// folder) and removed when the program ends.
inline const std::filesystem::path& temp_folder(const char* name) {
    static const std::filesystem::path dir = [name] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        check(::mkdtemp(pattern.data()) != nullptr);
        return std::filesystem::path(pattern);
    }();
    // Registered after `dir` is made, so it runs before `dir` is destroyed
    // (registered from inside its making, it found an empty path).
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }) == 0;
    (void)removed_at_exit;
    return dir;
}

}  // namespace mv_gui::fuzzing
