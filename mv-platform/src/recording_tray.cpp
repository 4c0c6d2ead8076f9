/*
 * Stands in for a real tray: it counts the calls made to it and lets its owner play the user
 * through activate and click. The sender and flag pointer from install feed those later calls, and
 * one mutex guards all state.
 */
#include "mv_platform/recording_tray.hpp"

namespace mv_platform {

TrayInstall RecordingTray::install(TrayCommandSender sender, const std::atomic<bool>& keep_running) {
    std::lock_guard lock(m_mutex);
    ++m_installs;
    // Nothing is kept when the preset answer says no icon was created, so checked stays empty.
    if (m_answer.created) {
        m_sender = std::move(sender);
        m_keep_running = &keep_running;
    }
    return m_answer;
}

void RecordingTray::show_note() {
    std::lock_guard lock(m_mutex);
    ++m_notes;
}

void RecordingTray::keep_running_changed() {
    std::lock_guard lock(m_mutex);
    if (m_keep_running) m_marks.push_back(m_keep_running->load());
}

void RecordingTray::remove() {
    std::lock_guard lock(m_mutex);
    ++m_removals;
    // Only the sender is dropped. The flag pointer stays, so the flag must outlive later calls to
    // checked.
    m_sender = {};
}

int RecordingTray::installs() const {
    std::lock_guard lock(m_mutex);
    return m_installs;
}

int RecordingTray::notes() const {
    std::lock_guard lock(m_mutex);
    return m_notes;
}

int RecordingTray::removals() const {
    std::lock_guard lock(m_mutex);
    return m_removals;
}

std::vector<bool> RecordingTray::marks() const {
    std::lock_guard lock(m_mutex);
    return m_marks;
}

bool RecordingTray::activate() {
    std::lock_guard lock(m_mutex);
    return m_sender.send(TrayCommand::Open);
}

bool RecordingTray::click(int id) {
    std::lock_guard lock(m_mutex);
    const auto command = tray_menu_command(id);
    return command && m_sender.send(*command);
}

std::optional<bool> RecordingTray::checked() const {
    std::lock_guard lock(m_mutex);
    if (!m_keep_running) return std::nullopt;
    return m_keep_running->load();
}

}  // namespace mv_platform
