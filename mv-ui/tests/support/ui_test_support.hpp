#pragma once

#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mv_ui/arena.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/layout.hpp"
#include "mv_ui/text.hpp"

namespace mv_ui::testing {

// A tree built and laid out outside any window.
struct Tree {
    FrameArena arena;
    ArenaScope scope{arena};
    FixedAdvanceMeasurer measurer;

    Element& lay_out(Element& root, Size viewport) {
        mv_ui::lay_out(root, viewport, measurer, arena);
        return root;
    }
};

// The first element in tree order whose own id is `name` (with `index`).
inline const Element* find_id(const Element& e, std::string_view name, std::optional<std::uint32_t> index = {}) {
    if (e.element_id().name == name && e.element_id().index == index) return &e;
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
        if (const Element* f = find_id(*c, name, index)) return f;
    }
    return nullptr;
}

// Every text under `e`, in tree order, joined by "|" onto `out`.
inline void collect_texts(const Element& e, std::string& out) {
    if (e.kind() == Element::Kind::Text) {
        if (!out.empty()) out += '|';
        out += e.text();
    }
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) collect_texts(*c, out);
}

inline std::string format_bounds(const Bounds& b) {
    std::ostringstream s;
    s << b.x << "," << b.y << " " << b.width << "x" << b.height;
    return s.str();
}

// Compares `actual` with the golden file tests/data/<name>; with
// MIRAVA_UPDATE_GOLDEN=1 in the environment, rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
    const std::filesystem::path path = std::filesystem::path(MIRAVA_TEST_DATA) / name;
    if (const char* update = std::getenv("MIRAVA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path << "; actual:\n" << actual;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "golden file " << path;
}

}  // namespace mv_ui::testing
