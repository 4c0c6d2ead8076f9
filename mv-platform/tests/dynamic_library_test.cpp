/*
 * Opens real files through the system loader and checks what DynamicLibrary makes of success,
 * failure and moves. The C library serves as the known good file, located by asking the loader
 * where strlen lives. The last test covers the registry reader, which finds no value on Linux.
 */
#include "mv_platform/dynamic_library.hpp"
#include "mv_platform/registry.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

// The C library is loaded in every process; its file is where dladdr says.
std::filesystem::path c_library_path() {
    Dl_info info{};
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&std::strlen), &info), 0);
    return info.dli_fname;
}

TEST(DynamicLibrary, LooksUpExportsOfALoadedLibrary) {
    auto library = DynamicLibrary::open(c_library_path());
    ASSERT_TRUE(library.ok()) << library.error().message();
    // Opening a file that is already loaded gives the copy in use, so both addresses must agree.
    EXPECT_EQ(library->symbol("strlen"), reinterpret_cast<void*>(&std::strlen));
    EXPECT_EQ(library->symbol("mirava_no_such_export"), nullptr);
    // The failed lookup leaves nothing pending for the next caller.
    EXPECT_EQ(::dlerror(), nullptr);
}

TEST(DynamicLibrary, FailuresCarryTheLoadersOwnText) {
    const auto dir = std::filesystem::temp_directory_path() / "mirava-dynlib-test";
    std::filesystem::create_directories(dir);
    const auto text_file = dir / "not-a-library.so";
    // 200 bytes is longer than an ELF header, so the loader gets as far as rejecting the contents
    // instead of calling the file too short.
    std::ofstream(text_file) << std::string(200, 'x') << "\n";

    auto missing = DynamicLibrary::open(dir / "missing.so");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              (dir / "missing.so").string() + ": cannot open shared object file: No such file or directory");

    auto not_elf = DynamicLibrary::open(text_file);
    ASSERT_FALSE(not_elf.ok());
    EXPECT_EQ(not_elf.error().message(), text_file.string() + ": invalid ELF header");
    std::filesystem::remove_all(dir);
}

TEST(DynamicLibrary, MovedFromAndClosedLibrariesAreEmpty) {
    auto library = DynamicLibrary::open(c_library_path());
    ASSERT_TRUE(library.ok());
    DynamicLibrary moved = std::move(*library);
    // The moved-from object is asked on purpose: it must answer nullptr, as a closed one does
    // below.
    EXPECT_EQ(library->symbol("strlen"), nullptr);
    EXPECT_NE(moved.symbol("strlen"), nullptr);
    moved.close();
    EXPECT_EQ(moved.symbol("strlen"), nullptr);
}

TEST(Registry, LinuxHasNoRegistryValues) {
    EXPECT_EQ(read_registry_string(RegistryRoot::LocalMachine, "Software\\Varjo\\Runtime", "InstallDir"),
              std::nullopt);
    EXPECT_EQ(read_registry_string(RegistryRoot::CurrentUser, "Software\\Varjo\\Runtime", "InstallDir"),
              std::nullopt);
}

}  // namespace
}  // namespace mv_platform
