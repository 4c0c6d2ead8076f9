#pragma once

// Submits the painter's draw list through Dear ImGui's OpenGL 3 backend and
// keeps the textures: the font atlas (uploaded again when it is rebuilt) and
// one per image, made on first use and deleted after a frame that did not
// draw it. Every call needs the window's GL context current.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "mv_base/result.hpp"
#include "mv_ui/paint.hpp"

struct ImGuiContext;

namespace mv_ui {

class FontRegistry;

class GlRenderer final : public TextureSource {
public:
    static mv_base::Result<std::unique_ptr<GlRenderer>> create(FontRegistry& fonts);
    ~GlRenderer() override;
    GlRenderer(const GlRenderer&) = delete;
    GlRenderer& operator=(const GlRenderer&) = delete;

    // Before painting: the atlas texture follows the atlas.
    void prepare();
    ImTextureID texture_for(const RgbaImage& image) override;
    // Clears to `background` and draws `list` over a framebuffer of
    // `physical` pixels.
    void render(ImDrawList& list, int width, int height, Rgba background);
    // After a frame: textures of images it did not draw are deleted.
    void end_frame();
    // The back buffer as RGBA, top row first.
    RgbaImage read_pixels(int width, int height) const;
    std::size_t image_textures() const { return m_textures.size(); }

private:
    explicit GlRenderer(FontRegistry& fonts) : m_fonts(fonts) {}

    FontRegistry& m_fonts;
    ImGuiContext* m_context = nullptr;
    std::uint64_t m_atlas_generation = 0;
    struct Texture {
        unsigned int name;
        bool used;
    };
    std::unordered_map<std::uint64_t, Texture> m_textures;  // by image serial
};

}  // namespace mv_ui
