// test-labels: unit tsan
// The icon font family is chosen once per process from WINDIR's font
// folder. Each case runs in a child process of its own, since the choice
// cannot be made twice in one.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mv_gui/widgets/surfaces.hpp"
#include "mv_platform/windows_fonts.hpp"

namespace mv_gui {
namespace {

namespace fs = std::filesystem;

struct TempWindir {
    fs::path dir;
    explicit TempWindir(bool with_font) {
        dir = fs::temp_directory_path() / ("mirava-windir-" + std::to_string(::getpid()) + (with_font ? "-f" : "-n"));
        fs::create_directories(dir / "Fonts");
        if (with_font) std::ofstream(dir / "Fonts" / "SegoeIcons.ttf") << "not really a font";
    }
    ~TempWindir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// In a child: two threads ask for the family at once; exits 0 when both saw
// `expected`.
[[noreturn]] void ask_from_two_threads(std::string_view expected) {
    std::string_view first, second;
    std::thread a([&] { first = icon_font_family(); });
    std::thread b([&] { second = icon_font_family(); });
    a.join();
    b.join();
    std::exit(first == expected && second == expected ? 0 : 1);
}

TEST(widgets_icon_font, TheFamilyFollowsTheFontFolderAndIsChosenOnce) {
    struct Case {
        const char* what;
        int windir;  // 0 unset, 1 folder without the font, 2 with it
        const char* family;
    };
    for (const Case& c : {Case{"no WINDIR", 0, "Segoe MDL2 Assets"}, Case{"no SegoeIcons.ttf", 1, "Segoe MDL2 Assets"},
                          Case{"SegoeIcons.ttf present", 2, "Segoe Fluent Icons"}}) {
        SCOPED_TRACE(c.what);
        std::optional<TempWindir> windir;
        if (c.windir) {
            windir.emplace(c.windir == 2);
            ::setenv("WINDIR", windir->dir.c_str(), 1);
        } else {
            ::unsetenv("WINDIR");
        }
        EXPECT_EQ(mv_platform::windows_font_exists("SegoeIcons.ttf"), c.windir == 2);
        EXPECT_EXIT(ask_from_two_threads(c.family), ::testing::ExitedWithCode(0), "");
    }
    ::unsetenv("WINDIR");
}

TEST(widgets_icon_font, TheChoiceStaysWhenTheFontArrivesLater) {
    EXPECT_EXIT(
        {
            TempWindir windir(false);
            ::setenv("WINDIR", windir.dir.c_str(), 1);
            const std::string_view before = icon_font_family();
            std::ofstream(windir.dir / "Fonts" / "SegoeIcons.ttf") << "x";
            std::exit(before == "Segoe MDL2 Assets" && icon_font_family() == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mv_gui
