/*
 * Plays script steps against a live window by pushing SDL events and stepping the application
 * loop. Pointer steps first look up the element's bounds in the window's present tree, then send
 * the events, and then settle until no new frames are drawn, so the next step meets an up-to-date
 * layout. A run ends at the first failing step or at a quit. The window is held as a handle and
 * may be gone at any lookup, which steps report as an error. The root window adapter at the end
 * uses such a handle too and falls back to false, null or doing nothing.
 */
#include "mv_gui/script_runner.hpp"

#include <SDL.h>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_base/utf8.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/keys.hpp"
#include "mv_ui/screenshot.hpp"

namespace mv_gui {

namespace {

using mv_base::Error;
using mv_base::Result;
using namespace std::chrono_literals;

// Depth first with the parent before its children, so of several elements with the same id the
// first in tree order wins.
const mv_ui::Element* find_by_own_id(const mv_ui::Element& e, const mv_ui::ElementId& id) {
    if (e.element_id() == id) return &e;
    for (const mv_ui::Element* c = e.first_child(); c; c = c->next_sibling())
        if (const mv_ui::Element* found = find_by_own_id(*c, id)) return found;
    return nullptr;
}

// Maps a parsed key name to SDL's key code, or nullopt for a key this runner has no code for.
std::optional<SDL_Keycode> keycode_of(std::string_view key) {
    static constexpr std::pair<std::string_view, SDL_Keycode> kNamed[] = {
        {"escape", SDLK_ESCAPE}, {"tab", SDLK_TAB},         {"enter", SDLK_RETURN},     {"space", SDLK_SPACE},
        {"backspace", SDLK_BACKSPACE}, {"delete", SDLK_DELETE}, {"insert", SDLK_INSERT}, {"home", SDLK_HOME},
        {"end", SDLK_END},       {"pageup", SDLK_PAGEUP},   {"pagedown", SDLK_PAGEDOWN}, {"up", SDLK_UP},
        {"down", SDLK_DOWN},     {"left", SDLK_LEFT},       {"right", SDLK_RIGHT},
    };
    for (const auto& [name, code] : kNamed)
        if (name == key) return code;
    // SDL's codes for letters and digits are their ASCII values. Capitals are not accepted: shift
    // is sent as a modifier.
    if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9')))
        return SDL_Keycode(key[0]);
    if (key.size() >= 2 && key[0] == 'f') {
        int n = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        // SDL numbers F1 to F12 in a row, so "f5" becomes F1 + 4. F13 does not follow F12 there,
        // which is why the range ends at 12. A lone "f" was already taken as a letter above.
        if (n >= 1 && n <= 12) return SDL_Keycode(SDLK_F1 + n - 1);
    }
    return std::nullopt;
}

}  // namespace

// A single id is searched for in the whole tree, while a path has to match from the root. Gives
// null when the text parses to no id or nothing matches.
const mv_ui::Element* find_script_element(const mv_ui::Element& root, std::string_view id) {
    const auto path = mv_ui::parse_id_path(id);
    if (path.empty()) return nullptr;
    if (path.size() > 1) {
        if (const mv_ui::Element* found = mv_ui::find_by_id_path(root, path)) return found;
        // Ids carry device labels as they are ("device-iPhone / iPad (…)"):
        // a text that is no id path may still be one whole id.
        return find_by_own_id(root, mv_ui::ElementId{id, std::nullopt});
    }
    return find_by_own_id(root, path.front());
}

// Turns a closed window into an error that a step can pass on.
Result<mv_ui::Window*> ScriptRunner::window() {
    mv_ui::Window* w = m_app.window(m_window);
    if (!w) return Error::format("the window is closed");
    return w;
}

// A window that has no tree yet gives the same error as an unknown id. The bounds are a copy, so
// they keep the place found here even if the tree is rebuilt while the step is sending events.
Result<mv_ui::Bounds> ScriptRunner::bounds_of(std::string_view id) {
    mv_ui::Window* w = MV_TRY(window());
    const mv_ui::Element* root = w->root();
    const mv_ui::Element* e = root ? find_script_element(*root, id) : nullptr;
    if (!e) return Error::format("no element '{}' in the window", mv_base::utf8_lossy(id));
    return e->bounds();
}

// Runs after each pushed event, so a press gets loop passes of its own before its release is
// queued.
void ScriptRunner::pump() {
    for (int i = 0; i < 3; ++i) m_app.step(0ms);
}

// Element bounds are in layout units, and SDL's positions here are those times the window's scale,
// cut to whole numbers: 100.5 at scale 1.5 is sent as 150. A pushed event does not go through
// SDL's own click counting, so the count has to be set here.
void ScriptRunner::mouse_button(mv_ui::Window& w, mv_ui::Point p, bool down, int clicks) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = w.id();
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = Uint8(clicks);
    e.button.x = int(p.x * w.scale());
    e.button.y = int(p.y * w.scale());
    SDL_PushEvent(&e);
    pump();
}

void ScriptRunner::mouse_move(mv_ui::Window& w, mv_ui::Point p, bool left_down) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = w.id();
    // The held button has to be stated in the motion event itself; this is what makes a move part
    // of a drag.
    e.motion.state = left_down ? SDL_BUTTON_LMASK : 0;
    e.motion.x = int(p.x * w.scale());
    e.motion.y = int(p.y * w.scale());
    SDL_PushEvent(&e);
    pump();
}

// Fails in two ways: the keystroke does not parse, or it parses but has no key code here.
// Otherwise the key goes down and up with the same modifiers.
Result<void> ScriptRunner::key(mv_ui::Window& w, std::string_view keystroke) {
    auto parsed = mv_ui::parse_keystroke(keystroke);
    if (!parsed.ok()) return parsed.release_error().context(fmt::format("key '{}'", mv_base::utf8_lossy(keystroke)));
    auto code = keycode_of(parsed->key);
    if (!code) return Error::format("key '{}': this aid cannot press it", mv_base::utf8_lossy(keystroke));
    // Modifiers are sent only as flags on this key's events. No events of their own are pushed for
    // them, and SDL's global modifier state does not change.
    Uint16 mod = 0;
    if (parsed->modifiers.shift) mod |= KMOD_LSHIFT;
    if (parsed->modifiers.control) mod |= KMOD_LCTRL;
    if (parsed->modifiers.alt) mod |= KMOD_LALT;
    if (parsed->modifiers.super) mod |= KMOD_LGUI;
    for (Uint32 type : {Uint32(SDL_KEYDOWN), Uint32(SDL_KEYUP)}) {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = w.id();
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = *code;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(*code);
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
        pump();
    }
    return {};
}

void ScriptRunner::text(mv_ui::Window& w, std::string_view text) {
    // SDL carries at most 31 bytes an event: cut between code points.
    while (!text.empty()) {
        // If the cut would fall on a continuation byte, it moves back to the start of that
        // character. With 30 ASCII letters before a two-byte "é", n goes from 31 to 30 and the "é"
        // opens the next event. The zeroed event supplies the terminating null.
        size_t n = std::min<size_t>(text.size(), SDL_TEXTINPUTEVENT_TEXT_SIZE - 1);
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        // Reached only when the text is not valid UTF-8 and the search ran back to the start.
        // Cutting at full size keeps the loop moving forward.
        if (n == 0) n = std::min<size_t>(text.size(), SDL_TEXTINPUTEVENT_TEXT_SIZE - 1);
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = w.id();
        std::memcpy(e.text.text, text.data(), n);
        SDL_PushEvent(&e);
        pump();
        text.remove_prefix(n);
    }
}

// Quiet means four loop steps in a row without a new frame or a running animation; one drawn frame
// starts the count again. A window that keeps drawing ends at the limit without an error, so
// callers cannot tell the two apart.
void ScriptRunner::settle(std::chrono::milliseconds limit) {
    mv_ui::Window* w = m_app.window(m_window);
    if (!w) return;
    const auto end = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    while (quiet < 4 && std::chrono::steady_clock::now() < end && !m_app.quitting()) {
        const uint64_t seen = w->frames_drawn();
        m_app.step(20ms);
        // The step may have closed the window, so the old pointer must not be used after it.
        w = m_app.window(m_window);
        if (!w) return;
        quiet = w->frames_drawn() == seen && !w->runner().animations_running() ? quiet + 1 : 0;
    }
}

// Settles first and only then fetches the window, which may have closed meanwhile. The extra draw
// makes the captured frame show the present state.
Result<void> ScriptRunner::screenshot(const std::filesystem::path& png) {
    settle();
    mv_ui::Window* w = MV_TRY(window());
    w->draw_now();
    auto image = MV_TRY(w->screenshot());
    MV_TRY_CONTEXT(mv_ui::write_png(image, png), fmt::format("writing {}", png.string()));
    return {};
}

Result<void> ScriptRunner::run_step(const ScriptStep& step, const std::filesystem::path& out_dir) {
    using Kind = ScriptStep::Kind;
    switch (step.kind) {
        case Kind::Wait: {
            // The loop keeps running during the wait, so timers and animations go on. It ends
            // early when the application is quitting.
            const auto end = std::chrono::steady_clock::now() + step.wait;
            while (std::chrono::steady_clock::now() < end && !m_app.quitting()) m_app.step(10ms);
            return {};
        }
        case Kind::Press:
        case Kind::Click: {
            const mv_ui::Bounds b = MV_TRY(bounds_of(step.target));
            mv_ui::Window* w = MV_TRY(window());
            const mv_ui::Point p{b.x + b.width / 2, b.y + b.height / 2};
            mouse_move(*w, p, false);
            // A double click is down and up with count 1, then down and up with count 2, as SDL
            // reports a real one. The point is taken once, so later clicks land there even if the
            // first one moves the element.
            for (int i = 1; i <= step.count; ++i) {
                mouse_button(*w, p, true, i);
                mouse_button(*w, p, false, i);
            }
            settle();
            return {};
        }
        case Kind::Hover: {
            const mv_ui::Bounds b = MV_TRY(bounds_of(step.target));
            mv_ui::Window* w = MV_TRY(window());
            mouse_move(*w, {b.x + b.width / 2, b.y + b.height / 2}, false);
            settle();
            return {};
        }
        case Kind::Drag: {
            const mv_ui::Bounds b = MV_TRY(bounds_of(step.target));
            mv_ui::Window* w = MV_TRY(window());
            // Turns a fraction of the box into a window point: with x 10 and width 200, 0.25 gives
            // 60.
            const auto at = [&](mv_ui::Point f) { return mv_ui::Point{b.x + f.x * b.width, b.y + f.y * b.height}; };
            mouse_move(*w, at(step.from), false);
            mouse_button(*w, at(step.from), true, 1);
            // Eight moves with the button held, at 1/8, 2/8 and so on up to exactly the end point,
            // so the element sees a path instead of one jump. The button is released where the
            // last move ended.
            for (int i = 1; i <= 8; ++i) {
                const float t = float(i) / 8;
                mouse_move(*w, at({step.from.x + (step.to.x - step.from.x) * t, step.from.y + (step.to.y - step.from.y) * t}),
                           true);
            }
            mouse_button(*w, at(step.to), false, 1);
            settle();
            return {};
        }
        case Kind::Key: {
            mv_ui::Window* w = MV_TRY(window());
            MV_TRY(key(*w, step.target));
            settle();
            return {};
        }
        case Kind::Type: {
            if (!step.target.empty()) {
                // The click goes through run_step, so it has settled before the first character is
                // sent. If it fails, nothing is typed.
                ScriptStep click;
                click.kind = Kind::Click;
                click.target = step.target;
                MV_TRY(run_step(click, out_dir));
            }
            mv_ui::Window* w = MV_TRY(window());
            text(*w, step.text);
            settle();
            return {};
        }
        case Kind::Wheel: {
            const mv_ui::Bounds b = MV_TRY(bounds_of(step.target));
            mv_ui::Window* w = MV_TRY(window());
            const mv_ui::Point p{b.x + b.width / 2, b.y + b.height / 2};
            mouse_move(*w, p, false);
            SDL_Event e{};
            e.type = SDL_MOUSEWHEEL;
            e.wheel.windowID = w->id();
            // SDL's y is positive away from the user, which scrolls up.
            e.wheel.y = int(-step.notches);
            // The whole-number field drops fractions: half a notch gives 0 there, and only the
            // precise field carries it.
            e.wheel.preciseY = -step.notches;
            e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
            e.wheel.mouseX = int(p.x * w->scale());
            e.wheel.mouseY = int(p.y * w->scale());
            SDL_PushEvent(&e);
            pump();
            settle();
            return {};
        }
        case Kind::Shot: {
            std::filesystem::path png = step.target;
            // An absolute path is kept as it is. With no output directory, a relative one is taken
            // from the working directory.
            if (png.is_relative() && !out_dir.empty()) png = out_dir / png;
            return screenshot(png);
        }
        case Kind::Quit:
            // Only sets the flag, which ends the loop in run() before the next step. Nothing in
            // this class clears it, so a later run() on the same runner plays no steps.
            m_quit = true;
            return {};
    }
    return {};
}

Result<void> ScriptRunner::run(const std::vector<ScriptStep>& steps, const std::filesystem::path& out_dir) {
    // Lets the window draw before the first step, which may need an element's bounds.
    settle();
    for (size_t i = 0; i < steps.size() && !m_quit; ++i) {
        auto done = run_step(steps[i], out_dir);
        // Counts steps from 1, not script lines; the two differ once a script has comments or
        // several steps on a line.
        if (!done.ok()) return done.release_error().context(fmt::format("step {}", i + 1));
    }
    return {};
}

// ---- the real window for the root render

bool SdlRootWindow::maximized() const {
    mv_ui::Window* w = window();
    return w && w->is_maximized();
}

bool SdlRootWindow::active() const {
    mv_ui::Window* w = window();
    // Asks SDL on each call, so the answer follows focus changes without any event being handled
    // here.
    return w && w->sdl_window() && (SDL_GetWindowFlags(w->sdl_window()) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

mv_ui::Instant SdlRootWindow::now() const {
    // The window's frames are stamped on the same clock.
    return std::chrono::duration_cast<mv_ui::Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

// Null until a window is attached and again once it is closed, so callers have to test it.
const mv_ui::Dispatcher* SdlRootWindow::dispatcher() const {
    mv_ui::Window* w = window();
    return w ? &w->dispatcher() : nullptr;
}

void SdlRootWindow::set_image(std::string_view key, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
    mv_ui::Window* w = window();
    // The size limit comes before the casts to int, which could otherwise turn a huge width
    // negative. An image that is too large or cannot be made is dropped without a word, and one
    // already stored under the key stays.
    if (!w || width > 16384 || height > 16384) return;
    auto image = mv_ui::make_rgba_image(int(width), int(height), std::move(rgba));
    if (image.ok()) w->images().set(std::string(key), image.release_value());
}

void SdlRootWindow::release_image(std::string_view key) {
    if (mv_ui::Window* w = window()) w->images().remove(key);
}

}  // namespace mv_gui
