/*
 * Carries text between SDL and the UI's own types: the clipboard both ways, the on/off state and
 * caret place of text input, and typed or composed text as events. Whatever comes from SDL is
 * copied into a std::string, so no result points into an SDL buffer.
 */
#include "mv_ui/sdl_text.hpp"

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <string>

namespace mv_ui {

std::string SdlClipboard::read() {
    if (!SDL_HasClipboardText()) return {};
    char* text = SDL_GetClipboardText();
    if (!text) return {};
    std::string out(text);
    // SDL_GetClipboardText hands its string to the caller, so it is freed here once copied.
    SDL_free(text);
    return out;
}

// Without a NUL, find gives npos and substr keeps the whole text.
void SdlClipboard::write(std::string_view text) {
    // SDL takes a C string: text past an embedded NUL cannot go.
    const std::string copy(text.substr(0, text.find('\0')));
    SDL_SetClipboardText(copy.c_str());
}

void SdlTextInputHost::start_text_input() { SDL_StartTextInput(); }
void SdlTextInputHost::stop_text_input() { SDL_StopTextInput(); }

void SdlTextInputHost::set_text_input_rect(const Bounds& caret) {
    // A thin caret could round to nothing, so both sides are at least 1: width 0.2 at scale 1.5 is
    // 0.3, rounds to 0 and becomes 1.
    SDL_Rect r{int(std::lround(caret.x * m_scale)), int(std::lround(caret.y * m_scale)),
               std::max(1, int(std::lround(caret.width * m_scale))), std::max(1, int(std::lround(caret.height * m_scale)))};
    SDL_SetTextInputRect(&r);
}

std::optional<InputEvent> text_event_from_sdl(const SDL_Event& event) {
    switch (event.type) {
        case SDL_TEXTEDITING: {
            // The text is a NUL-terminated buffer of fixed size.
            const char* t = event.edit.text;
            TextEditing e;
            e.text.assign(t, strnlen(t, sizeof event.edit.text));
            e.cursor = event.edit.start;
            return InputEvent(std::move(e));
        }
        case SDL_TEXTINPUT: {
            const char* t = event.text.text;
            return InputEvent(TextInput{std::string(t, strnlen(t, sizeof event.text.text))});
        }
        default: return std::nullopt;
    }
}

}  // namespace mv_ui
