#pragma once

// The root render over a real mirava.toml, tall enough to show a whole
// instance page or add flow, with the window's keys, and lookups of elements
// by their id anywhere in the tree.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../../window/tests/root_render_fixture.hpp"
#include "pages_fixture.hpp"
#include "page_support.hpp"

namespace mv_gui::testing {

// The id path of the first element carrying `id`, for the driver's lookups.
inline bool path_to(const mv_ui::Element& e, std::string_view id, std::string& path) {
    const size_t mark = path.size();
    if (!e.element_id().empty()) {
        if (!path.empty()) path += '/';
        path += e.element_id().name;
        if (e.element_id().name == id) return true;
    }
    for (const mv_ui::Element* c = e.first_child(); c; c = c->next_sibling())
        if (path_to(*c, id, path)) return true;
    path.resize(mark);
    return false;
}

class InstanceFixture : public RenderFixture {
protected:
    void open(std::string_view text = kRenderConfig, mv_runtime::RunOverrides overrides = {}) {
        RenderFixture::open(text, std::move(overrides));
        driver.resize({1240, 1800});  // the whole page in view, Remove included
        app.set_global(WindowServices{nullptr, nullptr, &driver.dispatcher(), {}});
        ASSERT_NO_FATAL_FAILURE(install_test_keys(app, driver.dispatcher()));
    }
    std::string path(std::string_view id) {
        std::string out;
        if (!driver.root() || !path_to(*driver.root(), id, out)) return "<no " + std::string(id) + ">";
        return out;
    }
    bool shows(std::string_view id) { return path(id).front() != '<'; }
    std::string texts(std::string_view id) { return texts_under(path(id)); }
    bool click(std::string_view id) {
        const bool clicked = driver.click(path(id));
        driver.frame();
        return clicked;
    }
    std::string file() { return read_file(dir / "mirava.toml"); }
    std::string status() { return r().controller.status() ? r().controller.status()->text : ""; }
};

}  // namespace mv_gui::testing
