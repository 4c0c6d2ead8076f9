#pragma once

// A tray backend that shows nothing: it records what the program asks of
// the icon and plays the host's part (a click on the icon or on a menu
// item), for tests of the window's use of the icon.

#include <mutex>
#include <optional>
#include <vector>

#include "mv_platform/tray.hpp"

namespace mv_platform {

class RecordingTray final : public TrayBackend {
public:
    explicit RecordingTray(TrayInstall answer = {true, true}) : m_answer(answer) {}

    TrayInstall install(TrayCommandSender sender, const std::atomic<bool>& keep_running) override;
    void show_note() override;
    void keep_running_changed() override;
    void remove() override;

    int installs() const;
    int notes() const;
    int removals() const;
    // The check mark after each change the backend was told of, in order.
    std::vector<bool> marks() const;

    // A click on the icon (Open) and on menu item `id`, sent as the real
    // item sends them; false when nothing was sent.
    bool activate();
    bool click(int id);
    // The mark a host would draw now; empty before the install.
    std::optional<bool> checked() const;

private:
    TrayInstall m_answer;
    mutable std::mutex m_mutex;
    TrayCommandSender m_sender;
    const std::atomic<bool>* m_keep_running = nullptr;
    int m_installs = 0, m_notes = 0, m_removals = 0;
    std::vector<bool> m_marks;
};

}  // namespace mv_platform
