#pragma once

// What single pages keep between frames: each page's own record, owned by
// the root view (root_state.hpp) and lived in on the UI thread only. A page
// or handler that needs no more than its record takes that record (and the
// controller) instead of the whole root view.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "mv_core/adjust.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/focus.hpp"
#include "mv_ui/state.hpp"
#include "mv_ui/text_input.hpp"
#include "mv_ui/view.hpp"

namespace mv_gui {

// The title of an instance or a rule being renamed in place.
struct RenameState {
    // The instance being renamed: its section table and name joined by "."
    // (`renaming_key`).
    std::optional<std::string> renaming;
    std::optional<std::string> renaming_rule;
    // The text of a refused rename, shown again in the field.
    std::optional<std::string> rename_text;
    // The id of a text field to take the keyboard focus when next drawn (a
    // rename box opened by its pencil).
    std::optional<std::string> focus_field;
    // The id of a card to scroll into view once it is drawn (a new rule's).
    std::optional<std::string> reveal_card;
};

// The settings of a device being added, by dotted key below its table.
struct AddDraft {
    std::string kind;
    std::map<std::string, mv_formats::TomlValue> settings;
};

// The add-device flow: the draft of the device being added, absent off the
// flow's pages.
struct AddFlowState {
    std::optional<AddDraft> add_draft;
};

// What the lip-model section found of a local SRanipal install.
struct SranipalLookup {
    std::optional<std::filesystem::path> install;
    mv_ui::Instant looked_up_at{};
    std::optional<std::filesystem::path> converted;  // the model at its default path, when it exists
};

// The lip-model section: the conversion running in the background, the
// first line of its last failure, and the install last looked up.
struct LipConversionState {
    bool converting = false;
    std::optional<std::string> model_message;
    std::optional<SranipalLookup> sranipal_lookup;
};

// The lip-camera image the window holds for the view, by its image key.
struct CameraImage {
    std::string key;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The Live page: its filter field, which channels moved lately, the camera
// image on show, and where a row click opened the tuner.
struct LiveState {
    std::optional<mv_ui::View<mv_ui::TextState>> filter_input;
    // When each channel last moved by more than 0.005, by channel ordinal.
    std::array<std::optional<mv_ui::Instant>, mv_core::kAdjustChannelCount> marks{};
    // An element the page leaves for the main column; taken each frame.
    mv_ui::Element* overlay = nullptr;
    std::optional<CameraImage> camera_image;
    uint64_t camera_version = 0;
    uint64_t camera_serial = 0;  // numbers the camera images' keys
    float tuner_anchor = 0.0f;   // the pointer's x when a row opened the tuner; 0 from the keyboard
    // The tuner's first control, which takes the focus when the keyboard
    // opened it: its controls come next, not after every row of the page.
    mv_ui::FocusHandle tuner_focus;
    bool focus_tuner = false;
};

}  // namespace mv_gui
