#include "mv_gui/shell_handlers.hpp"

#include <utility>
#include <variant>

#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_gui/widgets/listeners.hpp"
#include "mv_gui/titles.hpp"

namespace mv_gui {

using namespace mv_runtime;

void step_setting(Root& root, const KeyPath& key_path, std::string_view label, const mv_formats::TomlValue& value) {
    const auto current = current_setting_value(root, key_path);
    if (current && mv_formats::toml_value_eq(*current, value)) return;
    apply_settings_change(root, "Changed " + label_in_sentence(label), key_path, value);
}

mv_ui::AnyElement number_stepper(const Root&, const RootHandle& view, std::string_view id, std::string_view glyph,
                                 KeyPath key_path, std::string label, mv_formats::TomlValue value) {
    mv_ui::Element& button = stepper_button_element(id, glyph);
    // The steppers sit inside the number box: a press on one must not give
    // the box focus, or the box's stale text would be committed over the
    // stepped value once focus leaves it.
    button.on_mouse_down(mv_ui::MouseButton::Left,
                         [](const mv_ui::MouseDown&, mv_ui::EventContext& cx) { cx.stop_propagation(); });
    button.on_click(root_listener<mv_ui::ClickEvent>(
        view, [key_path = std::move(key_path), label = std::move(label), value = std::move(value)](
                  Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext& cx) {
            // Text typed into the box is given up: the step is the change,
            // and the box, left, shows the stepped value.
            const auto* editing = root.text_edit ? std::get_if<TextEditTarget::Setting>(&root.text_edit->target.value)
                                                 : nullptr;
            if (editing && editing->key_path == key_path) {
                drop_text_edit(root);
                if (!cx.dispatcher().is_focused(root.focus)) cx.dispatcher().focus(root.focus);
            }
            step_setting(root, key_path, label, value);
        }));
    return boxed_widget_element(button);
}

namespace {

// A click, from the pointer or the keyboard, shows `selection`.
mv_ui::Element& click_goes_to(mv_ui::Element& e, const RootHandle& view, Selection selection) {
    return e.on_click(root_listener<mv_ui::ClickEvent>(
        view, [selection = std::move(selection), view](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext& ecx) {
            mv_ui::Context<Root> cx(ecx.app(), view);
            navigate(root, selection, cx);
        }));
}

}  // namespace

mv_ui::Element& on_to_live_click(mv_ui::Element& link, const RootHandle& view) {
    return click_goes_to(link, view, Selection::live());
}

mv_ui::Element& on_target_help_click(mv_ui::Element& row, const RootHandle& view) {
    return row.on_click(root_listener<mv_ui::ClickEvent>(view, [](Root& root, const mv_ui::ClickEvent&, mv_ui::EventContext&) {
        root.help_open = !root.help_open;
        root.repaint();
    }));
}

mv_ui::Element& on_device_entry_click(mv_ui::Element& entry, const RootHandle& view, mv_core::SectionKind section,
                                      std::string title) {
    return click_goes_to(entry, view, Selection::add_kind(section, std::move(title)));
}

}  // namespace mv_gui
