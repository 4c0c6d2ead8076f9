#pragma once

// The platform side of text fields on SDL2: the clipboard, the IME's text
// input (started and stopped as a field gains and loses focus, its candidate
// window placed at the caret) and the text events SDL delivers.

#include <optional>

#include "mv_ui/input_events.hpp"
#include "mv_ui/text_input.hpp"

union SDL_Event;

namespace mv_ui {

class SdlClipboard final : public Clipboard {
public:
    // Empty when the clipboard holds no text or cannot be read.
    std::string read() override;
    void write(std::string_view text) override;
};

class SdlTextInputHost final : public TextInputHost {
public:
    // `scale`: physical pixels per logical pixel of the window.
    explicit SdlTextInputHost(float scale = 1) : m_scale(scale) {}
    void set_scale(float scale) { m_scale = scale; }

    void start_text_input() override;
    void stop_text_input() override;
    void set_text_input_rect(const Bounds& caret) override;

private:
    float m_scale;
};

// SDL_TEXTEDITING as a TextEditing (the composition), SDL_TEXTINPUT as a
// TextInput (committed text); nothing for other events.
std::optional<InputEvent> text_event_from_sdl(const SDL_Event& event);

}  // namespace mv_ui
