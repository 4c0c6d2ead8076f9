#pragma once

// Views the screenshot aid can show instead of the whole window, each over
// the running root view: "fields" is a consumer's port, host and send
// rate as text fields (with steppers), a host choice and a tooltip box;
// "idle" is the same without the tooltip box; "rules" is one card per
// adjustment rule with the "new-rule" button, the seen ranges taken from the
// running system. A refusal shows under its field, and the open menu hangs
// under its trigger. "form" is the settings form of the configuration's
// first provider instance in a page-wide column, with its lip-model section
// again in a narrow 300 px column beside it; "form-sources" is the fusion
// and engines forms.

#include <optional>
#include <string_view>

#include "mv_gui/root_state.hpp"
#include "mv_gui/shell_rows.hpp"
#include "mv_ui/dispatch.hpp"
#include "mv_ui/element.hpp"

namespace mv_gui {

enum class PageFixture : uint8_t { Fields, Idle, Rules, Form, FormSources };

std::optional<PageFixture> page_fixture_named(std::string_view name);

// `events`: the window's event layer, for the text fields' lost-focus commit.
mv_ui::Element& render_page_fixture(PageFixture fixture, Root& root, const RootHandle& view,
                                    const mv_ui::Dispatcher* events, mv_ui::FrameContext& cx);

}  // namespace mv_gui
