// The lip-camera take-in over arbitrary sizes and buffers (the frames come
// from devices and network peers): no crash, nothing read past the buffer,
// and an image exactly when width × height bytes are there, 4 bytes a pixel.
// Input: width and height (4 bytes each, little end first), then the pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "mv_gui/root_render.hpp"
#include "../../pages/fuzz/fuzz_support.hpp"

namespace {

using namespace mv_gui;

using mv_gui::fuzzing::check;

class CheckingWindow final : public RootWindow {
public:
    const std::vector<uint8_t>* gray = nullptr;
    int images = 0;

    bool maximized() const override { return false; }
    bool active() const override { return true; }
    mv_ui::Instant now() const override { return {}; }
    const mv_ui::Dispatcher* dispatcher() const override { return nullptr; }
    void set_image(std::string_view, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) override {
        const uint64_t pixels = uint64_t{width} * height;
        check(width > 0 && height > 0 && pixels <= gray->size() && rgba.size() == pixels * 4);
        for (uint64_t i = 0; i < pixels; ++i)
            check(rgba[4 * i] == (*gray)[i] && rgba[4 * i + 1] == (*gray)[i] && rgba[4 * i + 2] == (*gray)[i] &&
                  rgba[4 * i + 3] == 255);
        ++images;
    }
    void release_image(std::string_view) override {}
};

Root& root() {
    static Root* r = [] {
        auto store = mv_runtime::ConfigStore::load("/nonexistent/mirava-fuzz/mirava.toml", {});
        if (!store.ok()) std::abort();
        return new Root(nullptr, store.release_value());
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint32_t width = 0, height = 0;
    for (int i = 0; i < 4; ++i) width |= uint32_t{data[i]} << (8 * i);
    for (int i = 0; i < 4; ++i) height |= uint32_t{data[4 + i]} << (8 * i);
    mv_core::GrayFrame frame{std::vector<uint8_t>(data + 8, data + size), width, height};

    CheckingWindow window;
    window.gray = &frame.pixels;
    Root& r = root();
    const auto before = r.live.camera_image;
    const bool made = take_in_camera(r, window, std::optional(frame), r.live.camera_version + 1);
    const bool enough = width > 0 && height > 0 && uint64_t{width} * height <= frame.pixels.size();
    check(made == enough && window.images == (made ? 1 : 0));
    if (!made) check(r.live.camera_image.has_value() == before.has_value());
    if (made) check(r.live.camera_image && r.live.camera_image->width == width && r.live.camera_image->height == height);
    r.retired_images.clear();
    return 0;
}
