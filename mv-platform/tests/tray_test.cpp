// test-labels: unit
#include "mv_platform/tray.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "mv_platform/recording_tray.hpp"

namespace mv_platform {
namespace {

using namespace std::chrono_literals;

// Empties the channel without waiting and returns the commands in the order they came. It stops at
// the first receive that yields no value, so an empty channel and a closed one both end it.
// Comparing the whole vector lets a test notice an extra command as well as a missing one.
std::vector<TrayCommand> drain(mv_base::Receiver<TrayCommand>& receiver) {
    std::vector<TrayCommand> out;
    for (auto got = receiver.try_recv(); got.has_value(); got = receiver.try_recv()) out.push_back(*got.value);
    return out;
}

// FNV-1a over the bytes: each byte is XORed in first and the product follows. The arithmetic is
// unsigned, so the multiplication wraps modulo 2^64 as the hash requires. An empty input gives
// back the starting value.
std::uint64_t fnv1a64(const auto& bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// Golden values from tests/data/tray_icon_reference.py, which draws the eye
// apart from this code with numpy in single precision.
TEST(TrayIcon, TheEyeMatchesTheIndependentlyComputedReference) {
    // The hash covers the whole image, so one changed byte fails it without telling where; the
    // spots below then help to place the difference.
    const auto argb = tray_icon_argb32(draw_tray_icon());
    EXPECT_EQ(fnv1a64(argb), 0x21fe55c86260ed75ull);

    struct Spot {
        int column, row;
        std::uint32_t argb;
    };
    // Each value has alpha in its top byte, then red, green and blue. The colour is not multiplied
    // by alpha: a half covered white pixel is 0x7feef0f4, with the same colour bytes as the opaque
    // 0xffeef0f4.
    const Spot spots[] = {
        {0, 0, 0x00000000},    // outside the almond: all four bytes zero
        {16, 16, 0xff101216},  // pupil
        {15, 15, 0xff101216},
        {19, 16, 0xff5aa2d3},  // pupil and iris mixed
        {22, 16, 0xffaddaf9},  // iris and white mixed
        {26, 16, 0xffeef0f4},  // white
        {0, 16, 0x7feef0f4},   // the corners, half covered
        {31, 16, 0x7feef0f4},
        {16, 7, 0x7feef0f4},   // the lids
        {16, 24, 0x7feef0f4},
        {4, 11, 0x9feef0f4},
    };
    for (const Spot& s : spots) {
        // Four bytes a pixel, row after row: in an icon 32 pixels wide, column 16 of row 7 starts
        // at byte 4 * (7 * 32 + 16) = 960.
        const size_t at = static_cast<size_t>(4 * (s.row * kTrayIconSize + s.column));
        // Shifting the bytes together keeps the comparison independent of the machine's byte
        // order; a plain copy into an integer would swap alpha and blue on a little-endian host.
        const std::uint32_t got = (std::uint32_t{argb[at]} << 24) | (std::uint32_t{argb[at + 1]} << 16) |
                                  (std::uint32_t{argb[at + 2]} << 8) | argb[at + 3];
        EXPECT_EQ(got, s.argb) << "pixel (" << s.column << ", " << s.row << ")";
    }
}

TEST(TrayIcon, MenuItemsAndTheIconSendTheirCommandsAndNothingElseDoes) {
    auto backend = std::make_unique<RecordingTray>();
    // The icon takes ownership of the backend, so the pointer has to be taken before the move. It
    // may be used only while the icon lives.
    RecordingTray* host = backend.get();
    TrayIcon icon(std::move(backend));
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    ASSERT_TRUE(icon.install(sender));

    EXPECT_TRUE(host->activate());
    EXPECT_EQ(drain(receiver), std::vector{TrayCommand::Open});
    const struct {
        int id;
        std::optional<TrayCommand> sent;
    } cases[] = {
        {1, TrayCommand::Open}, {2, TrayCommand::ToggleKeepRunning}, {3, TrayCommand::Quit},
        {4, std::nullopt},  // the separator
        {0, std::nullopt},  // the menu's root
        {99, std::nullopt},
    };
    // The click's return value and the channel have to agree: true with exactly one command, or
    // false with none. Draining on each turn keeps a command from being counted for the next item.
    for (const auto& c : cases) {
        EXPECT_EQ(host->click(c.id), c.sent.has_value()) << "item " << c.id;
        const auto got = drain(receiver);
        EXPECT_EQ(got, c.sent ? std::vector{*c.sent} : std::vector<TrayCommand>{}) << "item " << c.id;
    }

    // A closed channel drops the command quietly.
    receiver = {};
    // Assigning an empty receiver destroyed the channel's only receiving end, so the send has
    // nowhere to go and the host hears false.
    EXPECT_FALSE(host->activate());
}

TEST(TrayIcon, ASecondInstallDropsItsSenderAndReportsWhetherTheFirstMadeTheItem) {
    // The backend's two flags say whether the item was made and whether something shows it. The
    // first install needs both for true, the second only the first flag: {true, false} gives
    // false, then true.
    const struct {
        TrayInstall backend;
        bool first, second;
    } cases[] = {
        {{true, true}, true, true},
        {{true, false}, false, true},  // made, but nothing shows it
        {{false, false}, false, false},
    };
    for (const auto& c : cases) {
        auto backend = std::make_unique<RecordingTray>(c.backend);
        RecordingTray* host = backend.get();
        TrayIcon icon(std::move(backend));
        auto first = mv_base::make_channel<TrayCommand>();
        auto second = mv_base::make_channel<TrayCommand>();
        // The first sender is passed as an lvalue and stays with the test; the second is moved in,
        // so that its channel closes once the icon drops it.
        EXPECT_EQ(icon.install(first.first), c.first);
        EXPECT_EQ(icon.install(std::move(second.first)), c.second);
        // The backend is asked once even in the row where it made nothing: a failed install is not
        // tried again.
        EXPECT_EQ(host->installs(), 1);
        // The second sender was the only one of its channel: it is gone.
        EXPECT_TRUE(second.second.recv_timeout(0ms).disconnected());
        // Any install, even a failed one, settles the backend for good, so a replacement is
        // refused in every row.
        EXPECT_FALSE(icon.replace_backend(std::make_unique<RecordingTray>()));
    }
}

TEST(TrayIcon, TheNoteAndTheRemovalReachTheItemOnlyWhileItExists) {
    {
        auto backend = std::make_unique<RecordingTray>();
        RecordingTray* host = backend.get();
        TrayIcon icon(std::move(backend));
        // Before the install there is no item, so both calls have to end in the icon without
        // reaching the backend.
        icon.show_still_running_note();
        icon.remove();
        EXPECT_EQ(host->notes(), 0);
        EXPECT_EQ(host->removals(), 0);

        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        ASSERT_TRUE(icon.install(sender));
        icon.show_still_running_note();
        EXPECT_EQ(host->notes(), 1);
        icon.remove();
        // The second removal finds no item and does nothing, so the count below stays at one. The
        // note after it is dropped for the same reason.
        icon.remove();
        icon.show_still_running_note();
        EXPECT_EQ(host->removals(), 1);
        EXPECT_EQ(host->notes(), 1);
        EXPECT_FALSE(host->activate());  // the item let its sender go
    }
    {
        // Here the install runs but makes no item. The icon has to go by that result, not by the
        // fact that install was called.
        auto backend = std::make_unique<RecordingTray>(TrayInstall{false, false});
        RecordingTray* host = backend.get();
        TrayIcon icon(std::move(backend));
        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        EXPECT_FALSE(icon.install(sender));
        icon.show_still_running_note();
        icon.remove();
        EXPECT_EQ(host->notes(), 0);
        EXPECT_EQ(host->removals(), 0);
    }
}

TEST(TrayIcon, TheCheckMarkFollowsOnlySetKeepRunningFromTheStartOn) {
    auto backend = std::make_unique<RecordingTray>();
    RecordingTray* host = backend.get();
    TrayIcon icon(std::move(backend));
    // The icon has to remember this value and hand it over with the install, or the menu would
    // start with the wrong check mark.
    icon.set_keep_running(true);  // from the view settings, before the item exists
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    ASSERT_TRUE(icon.install(sender));
    EXPECT_EQ(host->checked(), true);

    // The toggle command itself changes nothing: the window answers it.
    host->click(2);
    EXPECT_EQ(host->checked(), true);
    icon.set_keep_running(false);
    EXPECT_EQ(host->checked(), false);
    icon.set_keep_running(true);
    // Only changes made while the item exists are recorded as marks. The starting true came with
    // the install, so the list begins with false.
    EXPECT_EQ(host->marks(), (std::vector<bool>{false, true}));

    icon.remove();
    // After the removal the new setting no longer reaches the backend, and the list of marks stays
    // as it was.
    icon.set_keep_running(false);
    EXPECT_EQ(host->marks(), (std::vector<bool>{false, true}));
}

// The process's icon, once: the window's tests put a recording backend in
// before anything installs.
TEST(TrayIcon, TheProcessIconTakesAnotherBackendOnlyBeforeItsInstall) {
    auto backend = std::make_unique<RecordingTray>();
    RecordingTray* host = backend.get();
    // The state behind these free functions belongs to the process and outlives this test. An
    // install by another test in the same process before this one would make the call return
    // false.
    ASSERT_TRUE(use_tray_backend(std::move(backend)));
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    set_keep_running(true);
    EXPECT_TRUE(install_tray_icon(sender));
    EXPECT_FALSE(use_tray_backend(std::make_unique<RecordingTray>()));
    // Installing again reports true because the item exists, but the backend is not asked twice:
    // installs() is still 1 below.
    EXPECT_TRUE(install_tray_icon(sender));
    show_still_running_note();
    remove_tray_icon();
    EXPECT_EQ(host->installs(), 1);
    EXPECT_EQ(host->notes(), 1);
    EXPECT_EQ(host->removals(), 1);
    // The setting made before the install reached the backend with it, and the removal does not
    // clear it.
    EXPECT_EQ(host->checked(), true);
}

}  // namespace
}  // namespace mv_platform
