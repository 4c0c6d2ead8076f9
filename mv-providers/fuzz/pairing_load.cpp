// The pairing store over arbitrary file bytes: a store or a warning, never a
// crash, and a loaded store saved and loaded again is the same store.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mv_base/log.hpp"
#include "mv_providers/mvruntime/store.hpp"

namespace {

mv_base::Result<void> counter_random(std::span<uint8_t> out) {
    static uint8_t next = 0;
    for (auto& b : out) b = ++next;
    return mv_base::ok();
}

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        mv_base::log::Settings quiet;
        quiet.filter = "off";
        mv_base::log::init(quiet);
        char tmpl[] = "/tmp/mirava-fuzz-pairing-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        return std::filesystem::path(tmpl);
    }();
    // Registered after `dir` is built, so it runs before `dir` is destroyed.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using mv_providers::mvruntime::PairingFile;
    const auto path = folder() / "mvruntime-pairing.toml";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    auto store = PairingFile::load(path, counter_random);
    if (!store.ok() || store->pc_id.empty()) std::abort();
    const auto again_path = folder() / "again.toml";
    if (!store->save(again_path).ok()) std::abort();
    auto again = PairingFile::load(again_path, counter_random);
    if (!again.ok() || !(*again == *store)) std::abort();
    return 0;
}
