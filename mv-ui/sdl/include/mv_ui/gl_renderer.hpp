#pragma once

// Submits the painter's draw list through Dear ImGui's OpenGL 3 backend and
// keeps the textures: the font atlas (uploaded again when it is rebuilt) and
// one per image, made on first use and deleted after a frame that did not
// draw it. Every call needs the window's GL context current.
//
// Frames are drawn into a framebuffer of our own that keeps its pixels, and
// only where the new list differs from the last one (`DamageTracker`); the
// whole of it is then copied to the window's back buffer, whose contents are
// undefined after a swap. Under a software rasteriser a typed character then
// costs its field's pixels, not the window's.

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "mv_base/result.hpp"
#include "mv_ui/damage.hpp"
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
    // Draws `list` over `background` into our framebuffer of `width` ×
    // `height` physical pixels, redrawing only what changed since the last
    // call. False when nothing did. `opaque`: the painter's opaque boxes in
    // `list`; what lies wholly beneath one is not redrawn.
    bool render(ImDrawList& list, int width, int height, Rgba background, std::span<const OpaqueFill> opaque = {});
    // Copies the framebuffer to the window's back buffer, for the swap.
    void present(int width, int height);
    // From now on draws straight into the window's back buffer, which keeps
    // its pixels as our own framebuffer would, for a window that is never
    // swapped but shows the redrawn rectangles by copying them to the screen.
    // `present` then has nothing to do.
    void draw_into_window();
    // The next render draws the whole frame (what it draws into lost its pixels).
    void invalidate() { m_damage.invalidate(); }
    // False when no framebuffer of our own could be made and the window's is
    // swapped: every frame is then drawn whole into it.
    bool keeps_frames() const { return m_framebuffer != 0 || m_in_window; }
    // After a frame: textures of images it did not draw are deleted.
    void end_frame();
    // The last frame rendered as RGBA, top row first.
    RgbaImage read_pixels(int width, int height) const;
    std::size_t image_textures() const { return m_textures.size(); }
    // The rectangles the last render drew (the whole frame when it drew all,
    // none when nothing changed).
    std::span<const PixelRect> last_damage() const { return m_damage.rects(); }

private:
    explicit GlRenderer(FontRegistry& fonts) : m_fonts(fonts) {}
    void ensure_target(int width, int height);
    void make_atlas_textures();
    std::uint64_t texture_identity(ImTextureID id) const;

    FontRegistry& m_fonts;
    ImGuiContext* m_context = nullptr;
    std::uint64_t m_atlas_generation = 0;
    unsigned int m_scaled_glyphs = 0;  // the atlas sampled smoothly
    struct Texture {
        unsigned int name;
        bool used;
    };
    std::unordered_map<std::uint64_t, Texture> m_textures;  // by image serial
    std::unordered_map<unsigned int, std::uint64_t> m_serial_of;  // GL name → image serial
    unsigned int m_framebuffer = 0, m_color = 0;
    bool m_in_window = false;  // drawing into the window's back buffer, never swapped
    int m_target_w = 0, m_target_h = 0;
    Rgba m_background{};
    DamageTracker m_damage;
    ImVector<ImDrawCmd> m_cut_commands;
    ImVector<ImDrawIdx> m_cut_indices;
    ImVector<ImDrawVert> m_cut_vertices;
};

}  // namespace mv_ui
