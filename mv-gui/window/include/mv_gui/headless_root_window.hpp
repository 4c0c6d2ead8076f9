#pragma once

// A `RootWindow` without a screen: the headless driver's clock and event
// layer, window states set by hand, and the images kept by key, for tests,
// benchmarks and page fixtures.

#include <map>
#include <string>
#include <vector>

#include "mv_gui/root_render.hpp"
#include "mv_ui/driver.hpp"

namespace mv_gui {

class HeadlessRootWindow final : public RootWindow {
public:
    explicit HeadlessRootWindow(mv_ui::HeadlessDriver& driver) : m_driver(driver) {}

    bool maximized_state = false;
    bool active_state = true;
    struct Image {
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
    };
    std::map<std::string, Image, std::less<>> images;
    std::vector<std::string> released;

    bool maximized() const override { return maximized_state; }
    bool active() const override { return active_state; }
    mv_ui::Instant now() const override { return m_driver.clock().now(); }
    const mv_ui::Dispatcher* dispatcher() const override { return &m_driver.dispatcher(); }
    void set_image(std::string_view key, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) override {
        images[std::string(key)] = Image{width, height, std::move(rgba)};
    }
    void release_image(std::string_view key) override {
        released.emplace_back(key);
        if (auto found = images.find(key); found != images.end()) images.erase(found);
    }

private:
    mv_ui::HeadlessDriver& m_driver;
};

}  // namespace mv_gui
