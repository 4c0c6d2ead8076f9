/*
 * Holds the tray logic that does not depend on a backend: the menu lookup, the drawn icon and the
 * process-wide TrayIcon. TrayIcon passes calls on to its backend only between a successful install
 * and the first removal, under one mutex. A backend can be swapped only before install. The free
 * functions at the end all go through one shared instance.
 */
#include "mv_platform/tray.hpp"

namespace mv_platform {

void send_tray_command(const TrayCommandSender& sender, TrayCommand command) {
    // The channel is unbounded, so this never waits; a closed one drops it.
    (void)sender.send(command);
}

std::optional<TrayCommand> tray_menu_command(int id) {
    for (const auto& item : kTrayMenu) {
        if (item.id == id) return item.command;
    }
    return std::nullopt;
}

TrayIconImage draw_tray_icon() {
    // Single precision throughout, so every build draws the same bytes.
    constexpr IconPixel kPupil{16, 18, 22, 255}, kIris{108, 196, 255, 255}, kWhite{238, 240, 244, 255};
    constexpr float kOffsets[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    TrayIconImage image{};
    for (int r = 0; r < kTrayIconSize; ++r) {
        for (int c = 0; c < kTrayIconSize; ++c) {
            int n = 0;
            int sum_r = 0, sum_g = 0, sum_b = 0;
            for (const float b : kOffsets) {
                for (const float a : kOffsets) {
                    // Each pixel is tested at 4 by 4 points, measured from the centre at 16, 16.
                    const float x = (static_cast<float>(c) + a) - 16.0f;
                    const float y = (static_cast<float>(r) + b) - 16.0f;
                    const float up = y - 10.5f, down = y + 10.5f;
                    // The eye is the overlap of two discs of radius 19 (361 is 19 squared),
                    // centred 10.5 below and above the middle. At x = 0 it reaches 8.5 either way.
                    if (!(x * x + up * up <= 361.0f && x * x + down * down <= 361.0f)) continue;
                    const float d2 = x * x + y * y;
                    const IconPixel& colour = d2 <= 10.240001f ? kPupil : d2 <= 43.559998f ? kIris : kWhite;
                    ++n;
                    sum_r += colour.r;
                    sum_g += colour.g;
                    sum_b += colour.b;
                }
            }
            if (n == 0) continue;
            // Colour is averaged over the covered points only, so edges do not darken; coverage
            // goes into alpha alone. With 8 of 16 points inside, alpha is 8 * 255 / 16 = 127.
            image[static_cast<size_t>(r * kTrayIconSize + c)] = {
                static_cast<std::uint8_t>(sum_r / n), static_cast<std::uint8_t>(sum_g / n),
                static_cast<std::uint8_t>(sum_b / n), static_cast<std::uint8_t>(n * 255 / 16)};
        }
    }
    return image;
}

std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4> tray_icon_argb32(const TrayIconImage& image) {
    std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4> out{};
    for (size_t i = 0; i < image.size(); ++i) {
        out[4 * i] = image[i].a;
        out[4 * i + 1] = image[i].r;
        out[4 * i + 2] = image[i].g;
        out[4 * i + 3] = image[i].b;
    }
    return out;
}

bool TrayIcon::install(TrayCommandSender sender) {
    std::lock_guard lock(m_mutex);
    if (m_installed) return m_created;  // `sender` is dropped here
    m_installed = true;
    // The backend gets a reference to the flag, not a copy, so it can read later changes.
    const TrayInstall result = m_backend ? m_backend->install(std::move(sender), m_keep_running) : TrayInstall{};
    m_created = result.created;
    return result.shown;
}

void TrayIcon::show_still_running_note() {
    std::lock_guard lock(m_mutex);
    if (m_created && !m_removed) m_backend->show_note();
}

void TrayIcon::remove() {
    std::lock_guard lock(m_mutex);
    if (!m_created || m_removed) return;
    // Set for good: later notes, removals and flag changes no longer reach the backend.
    m_removed = true;
    m_backend->remove();
}

void TrayIcon::set_keep_running(bool on) {
    std::lock_guard lock(m_mutex);
    // Stored before the backend is told, because it reads the new value through its reference.
    // Before install, storing is all that happens.
    m_keep_running.store(on);
    if (m_created && !m_removed) m_backend->keep_running_changed();
}

bool TrayIcon::replace_backend(std::unique_ptr<TrayBackend> backend) {
    std::lock_guard lock(m_mutex);
    if (m_installed) return false;
    m_backend = std::move(backend);
    return true;
}

namespace {

// Never freed: a command or a removal may come while the process exits.
TrayIcon& process_tray() {
    static TrayIcon* icon = new TrayIcon(make_dbus_tray());
    return *icon;
}

}  // namespace

bool install_tray_icon(TrayCommandSender sender) { return process_tray().install(std::move(sender)); }
void show_still_running_note() { process_tray().show_still_running_note(); }
void remove_tray_icon() { process_tray().remove(); }
void set_keep_running(bool on) { process_tray().set_keep_running(on); }
bool use_tray_backend(std::unique_ptr<TrayBackend> backend) {
    return process_tray().replace_backend(std::move(backend));
}

}  // namespace mv_platform
