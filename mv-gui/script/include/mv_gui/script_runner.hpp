#pragma once

// Runs window script steps (script.hpp) against a live window: input goes in
// as SDL events, the way the window system would deliver it, and the loop
// runs between steps until the window is quiet. Also the real window's side
// of the root render (`SdlRootWindow`).

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "mv_gui/root_render.hpp"
#include "mv_gui/script.hpp"
#include "mv_base/result.hpp"
#include "mv_ui/application.hpp"
#include "mv_ui/window.hpp"

namespace mv_gui {

// The element whose id is `id` (its first in tree order), or, for a path
// "a/b", the element at that id path from the root.
const mv_ui::Element* find_script_element(const mv_ui::Element& root, std::string_view id);

class ScriptRunner {
public:
    ScriptRunner(mv_ui::Application& app, mv_ui::WindowHandle window) : m_app(app), m_window(window) {}

    // Runs the steps in order, up to a `quit`; screenshots go where their
    // step says, relative paths under `out_dir`.
    mv_base::Result<void> run(const std::vector<ScriptStep>& steps, const std::filesystem::path& out_dir = {});
    mv_base::Result<void> run_step(const ScriptStep& step, const std::filesystem::path& out_dir = {});
    bool quit_requested() const { return m_quit; }

    // Runs the loop until the window has drawn what it was asked to and no
    // animation runs, at most `limit`.
    void settle(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // After settling: the window's current frame as a PNG.
    mv_base::Result<void> screenshot(const std::filesystem::path& png);

private:
    mv_base::Result<mv_ui::Window*> window();
    mv_base::Result<mv_ui::Bounds> bounds_of(std::string_view id);
    void mouse_button(mv_ui::Window& w, mv_ui::Point p, bool down, int clicks);
    void mouse_move(mv_ui::Window& w, mv_ui::Point p, bool left_down);
    mv_base::Result<void> key(mv_ui::Window& w, std::string_view keystroke);
    void text(mv_ui::Window& w, std::string_view text);
    void pump();

    mv_ui::Application& m_app;
    mv_ui::WindowHandle m_window;
    bool m_quit = false;
};

// The root render's view of a real window.
class SdlRootWindow final : public RootWindow {
public:
    explicit SdlRootWindow(mv_ui::Application& app) : m_app(app) {}
    // The window drawn into; unset until it is open.
    void attach(mv_ui::WindowHandle window) { m_window = window; }

    bool maximized() const override;
    bool active() const override;
    mv_ui::Instant now() const override;
    const mv_ui::Dispatcher* dispatcher() const override;
    void set_image(std::string_view key, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) override;
    void release_image(std::string_view key) override;

private:
    mv_ui::Window* window() const { return m_window.id ? m_app.window(m_window) : nullptr; }
    mv_ui::Application& m_app;
    mv_ui::WindowHandle m_window;
};

}  // namespace mv_gui
