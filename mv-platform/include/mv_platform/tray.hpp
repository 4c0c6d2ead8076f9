#pragma once

// The notification-area icon: an eye in the desktop's tray that brings the
// window back, toggles "keep running when the window is closed" and quits,
// plus a one-time note that tracking carries on. Clicks become `TrayCommand`
// values on the GUI command channel; the window's thread carries them out.
//
// Everything here exists once per process (`install_tray_icon` and its
// companions). On Linux the icon is a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session bus, shown by any host that
// follows org.kde.StatusNotifierWatcher (KDE, XFCE, GNOME with an
// AppIndicator extension, …). Any process of the same user on that bus can
// call the item, as any program of the user's desktop session can.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mv_base/channel.hpp"

namespace mv_platform {

// One byte on the GUI command channel.
enum class TrayCommand : std::uint8_t { Open = 0, ToggleKeepRunning = 1, Quit = 2 };
using TrayCommandSender = mv_base::Sender<TrayCommand>;

// Queues `command` without blocking; a closed channel drops it silently.
void send_tray_command(const TrayCommandSender& sender, TrayCommand command);

inline constexpr std::string_view kTrayTooltip = "mirava";
inline constexpr std::string_view kStillRunningTitle = "mirava is still running";
inline constexpr std::string_view kStillRunningText =
    "Tracking carries on. Click this icon to open the window, or right-click it to quit.";

// The icon's menu, in order. The separator has an id of its own that no
// click turns into a command.
struct TrayMenuItem {
    enum class Kind { Action, Check, Separator };
    int id;
    Kind kind;
    std::string_view label;
    std::optional<TrayCommand> command;
};
inline constexpr std::array<TrayMenuItem, 4> kTrayMenu{{
    {1, TrayMenuItem::Kind::Action, "Open mirava", TrayCommand::Open},
    {2, TrayMenuItem::Kind::Check, "Keep running when the window is closed", TrayCommand::ToggleKeepRunning},
    {4, TrayMenuItem::Kind::Separator, "", std::nullopt},
    {3, TrayMenuItem::Kind::Action, "Quit", TrayCommand::Quit},
}};
// The command a click on menu item `id` sends, if any.
std::optional<TrayCommand> tray_menu_command(int id);

// The icon: 32 × 32, rows top to bottom, straight (not premultiplied) alpha.
inline constexpr int kTrayIconSize = 32;
struct IconPixel {
    std::uint8_t r, g, b, a;
    bool operator==(const IconPixel&) const = default;
};
using TrayIconImage = std::array<IconPixel, kTrayIconSize * kTrayIconSize>;
TrayIconImage draw_tray_icon();
// The same as ARGB32 in network byte order (alpha, red, green, blue), as
// StatusNotifierItem hosts take it.
std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4> tray_icon_argb32(const TrayIconImage& image);

// What installing did: whether the item was made (it then takes clicks and
// notes until removed) and whether something shows it.
struct TrayInstall {
    bool created = false;
    bool shown = false;
};

// The platform's side of the icon.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // Makes the item; its clicks go to `sender` and its check mark follows
    // `keep_running`, which outlives the backend.
    virtual TrayInstall install(TrayCommandSender sender, const std::atomic<bool>& keep_running) = 0;
    virtual void show_note() = 0;
    // `keep_running` changed: hosts that keep a copy of the menu must fetch it again.
    virtual void keep_running_changed() = 0;
    // Takes the item away; nothing when there is none.
    virtual void remove() = 0;
};

// The icon's state: a backend installed at most once, the keep-running
// flag, and whether the item is there. The process has one
// (`install_tray_icon` …); tests make their own.
class TrayIcon {
public:
    explicit TrayIcon(std::unique_ptr<TrayBackend> backend) : m_backend(std::move(backend)) {}

    // True when something shows the icon, so that a window hidden to it can
    // come back. A second call drops `sender` and answers whether the first
    // made the item.
    bool install(TrayCommandSender sender);
    // Only while the item exists.
    void show_still_running_note();
    void remove();
    void set_keep_running(bool on);
    bool keep_running() const { return m_keep_running.load(); }
    // Until the first install only.
    bool replace_backend(std::unique_ptr<TrayBackend> backend);

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<TrayBackend> m_backend;
    bool m_installed = false;
    bool m_created = false;
    bool m_removed = false;
    std::atomic<bool> m_keep_running{false};
};

// The process's icon, on the platform's backend.
bool install_tray_icon(TrayCommandSender sender);
void show_still_running_note();
void remove_tray_icon();
void set_keep_running(bool on);
// For tests of the window: another backend (a RecordingTray) for the
// process's icon; false once the icon was installed.
bool use_tray_backend(std::unique_ptr<TrayBackend> backend);

// The StatusNotifierItem on the session bus, or on the bus at `bus_address`.
std::unique_ptr<TrayBackend> make_dbus_tray(std::string bus_address = {});

}  // namespace mv_platform
