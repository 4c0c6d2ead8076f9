#pragma once

// Picking files and folders. One interface, `OpenDialog`, with the desktop
// portal (org.freedesktop.portal.FileChooser over D-Bus), zenity, the two
// together (`SystemDialog`: the portal, zenity when no portal answers) and
// a scripted fake. A dialog blocks while the user chooses, so it runs on the
// background pool and its answer comes back on the UI thread
// (`open_dialog`).
//
// The portal's answer and zenity's output come from other processes: a URI
// that is not a local file:// URI, or that decodes to a path holding a NUL
// byte, is refused with an error naming it.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_ui/executor.hpp"

namespace mv_ui {

struct PickRequest {
    std::string prompt;      // the dialog's title
    bool folders = false;    // folders instead of files
    bool multiple = false;   // several may be chosen
};

struct Picked {
    bool cancelled = false;
    std::vector<std::filesystem::path> paths;  // at least one unless cancelled

    static Picked cancel() { return {true, {}}; }
};

class OpenDialog {
public:
    virtual ~OpenDialog() = default;
    // Blocks until the user answers, the dialog fails, or `cancel` fires
    // (then: cancelled). Safe to call from any thread.
    virtual mv_base::Result<Picked> pick(const PickRequest& request, const mv_base::CancelToken& cancel) = 0;
};

// An attempt that may not have reached its program at all (no portal on
// the bus, no zenity on the PATH): then `reached` is false.
struct PickAttempt {
    bool reached;
    mv_base::Result<Picked> result;
};

class PortalDialog final : public OpenDialog {
public:
    // The session bus, or the bus at `address` ("unix:path=...").
    explicit PortalDialog(std::string address = {}) : m_address(std::move(address)) {}
    mv_base::Result<Picked> pick(const PickRequest& request, const mv_base::CancelToken& cancel) override;
    PickAttempt attempt(const PickRequest& request, const mv_base::CancelToken& cancel);

private:
    std::string m_address;
};

class ZenityDialog final : public OpenDialog {
public:
    // `program` is looked up on the PATH when it holds no "/".
    explicit ZenityDialog(std::string program = "zenity") : m_program(std::move(program)) {}
    mv_base::Result<Picked> pick(const PickRequest& request, const mv_base::CancelToken& cancel) override;
    PickAttempt attempt(const PickRequest& request, const mv_base::CancelToken& cancel);
    // The argument vector for `request` (the program first).
    std::vector<std::string> arguments(const PickRequest& request) const;

private:
    std::string m_program;
};

// The portal; zenity when no portal answers; an error naming both when
// neither is there.
class SystemDialog final : public OpenDialog {
public:
    SystemDialog(PortalDialog portal = PortalDialog(), ZenityDialog zenity = ZenityDialog())
        : m_portal(std::move(portal)), m_zenity(std::move(zenity)) {}
    mv_base::Result<Picked> pick(const PickRequest& request, const mv_base::CancelToken& cancel) override;

private:
    PortalDialog m_portal;
    ZenityDialog m_zenity;
};

// Answers from a script, in order, and records the requests; with the
// script used up, every pick is cancelled.
class ScriptedDialog final : public OpenDialog {
public:
    void push(mv_base::Result<Picked> answer);
    mv_base::Result<Picked> pick(const PickRequest& request, const mv_base::CancelToken& cancel) override;
    std::vector<PickRequest> requests() const;

private:
    mutable std::mutex m_lock;
    std::deque<mv_base::Result<Picked>> m_answers;
    std::vector<PickRequest> m_requests;
};

// The path a file:// URI names (host empty or "localhost"), percent-decoded.
mv_base::Result<std::filesystem::path> file_uri_to_path(std::string_view uri);

// zenity's standard output on success: the whole output less its final
// line break; with `multiple`, one path a line.
mv_base::Result<Picked> read_zenity_output(std::string_view output, bool multiple);

// Runs `dialog` on the pool and hands its answer to `answer(result)` on the
// UI thread; at quit the answer is dropped. False when the pool took no job.
template <class Answer>
bool open_dialog(BackgroundExecutor& pool, UiPoster ui, std::shared_ptr<OpenDialog> dialog, PickRequest request,
                 Answer answer) {
    auto shared_answer = std::make_shared<Answer>(std::move(answer));
    return pool.spawn([ui = std::move(ui), dialog = std::move(dialog), request = std::move(request),
                       shared_answer](const mv_base::CancelToken& cancel) {
        auto result = std::make_shared<mv_base::Result<Picked>>(dialog->pick(request, cancel));
        ui.post([shared_answer, result] { (*shared_answer)(std::move(*result)); });
    });
}

}  // namespace mv_ui
