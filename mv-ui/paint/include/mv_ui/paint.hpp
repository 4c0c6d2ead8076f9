#pragma once

// The painter: turns a laid-out element tree into one Dear ImGui draw list,
// used as a drawing layer only (no ImGui widgets, no ImGui frame). It needs
// no window and no GL context: the renderer submits the list afterwards.
//
// Per element, in order: outer shadows, the fill (solid or a linear gradient
// mixed in Oklab, subdivided so the GPU's sRGB interpolation between vertices
// stays close to it), inset shadows, the border (1 px crisp, a colour and
// width per side), then the content (text, image, canvas) and the children
// (in-flow first, then absolutely placed ones, as hit testing orders them),
// clipped to the padding box when overflow is not visible (`content_clip`).
// Overlays (`deferred`) are left out of the tree where they were built and
// painted after it, in `collect_overlays` order, free of that tree's clips
// and opacity. Opacity multiplies
// into every colour of the subtree (overlapping children show through each
// other, not composited as a group). Corner smoothing is drawn as plain
// rounding. Clipping is to rectangles; rounded corners do not clip.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/element.hpp"
#include "mv_ui/opaque_fill.hpp"
#include "mv_ui/paint_geometry.hpp"
#include "mv_ui/text_layout.hpp"

struct ImDrawList;
struct ImDrawListSharedData;
typedef void* ImTextureID;

namespace mv_ui {

class FontRegistry;
class FontMeasurer;

// Straight-alpha RGBA pixels, rows top to bottom. `serial` is unique in the
// process: textures are cached by it.
struct RgbaImage {
    std::uint64_t serial = 0;
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Checks that `pixels` holds width × height × 4 bytes (both sizes 1..16384).
mv_base::Result<std::shared_ptr<const RgbaImage>> make_rgba_image(int width, int height,
                                                                  std::vector<std::uint8_t> pixels);

// The images a window's image elements name by key. Replacing or removing an
// image releases this store's hold on it; its texture goes after the last
// frame that drew it.
class ImageStore {
public:
    void set(std::string key, std::shared_ptr<const RgbaImage> image);
    void remove(std::string_view key);
    std::shared_ptr<const RgbaImage> find(std::string_view key) const;
    std::size_t size() const { return m_images.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<const RgbaImage>, Hash, std::equal_to<>> m_images;
};

// Where image pixels become textures: the renderer, or a test's stand-in.
class TextureSource {
public:
    virtual ~TextureSource() = default;
    virtual ImTextureID texture_for(const RgbaImage& image) = 0;
};

class Painter {
public:
    // Without fonts, text is not drawn (tests of shapes only).
    explicit Painter(const FontRegistry* fonts = nullptr);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Starts a frame of `logical` size at `scale` physical px per logical px:
    // the list is emptied (its memory kept).
    void begin(Size logical, float scale);
    // Paints the tree, then its overlays above it; image elements find their pixels in `images` and
    // textures through `textures` (either may be null: images are then
    // skipped). Canvas closures run here, with `current_painter()` set.
    void paint_tree(const Element& root, const ImageStore* images, TextureSource* textures);

    ImDrawList& list() { return *m_list; }
    const ImDrawList& list() const { return *m_list; }
    float scale() const { return m_scale; }
    // The images drawn since `begin`, held until the next `begin`.
    const std::vector<std::shared_ptr<const RgbaImage>>& images_drawn() const { return m_images_drawn; }
    // The opaque solid boxes drawn since `begin`, in draw order: the
    // renderer leaves out what lies wholly beneath one of them.
    const std::vector<OpaqueFill>& opaque_fills() const { return m_opaque; }

    // ---- primitives, in logical px
    void fill_box(const Bounds& box, const Corners& radii, const Fill& fill);
    void border(const Bounds& box, const Corners& radii, const Edges<float>& widths, const Edges<Rgba>& colors);
    void shadow(const Bounds& box, const Corners& radii, const BoxShadow& shadow);
    // Clips to `box` intersected with the current clip.
    void push_clip(const Bounds& box);
    void pop_clip();
    // Multiplies `opacity` into everything drawn until the matching pop.
    void push_opacity(float opacity);
    void pop_opacity();
    void fill_path(const Path& path, Rgba color);
    void stroke_path(const Path& path, const StrokeStyle& style, Rgba color);
    void fill_circle(Point centre, float radius, Rgba color);
    void stroke_circle(Point centre, float radius, float width, Rgba color);
    void image(const RgbaImage& image, const Bounds& box, ImageFit fit, const Corners& radii,
               TextureSource& textures);
    // One line of text with the top of its line box at `origin`; returns its
    // advance. Nothing without fonts.
    float text(std::string_view text, const TextStyle& style, Point origin);

private:
    void paint_element(const Element& e);
    void paint_content(const Element& e);
    struct Scratch;
    std::uint32_t color(Rgba c) const;
    void fill_gradient(const Bounds& box, const Corners& radii, const Fill& fill);
    void fill_polygon_aa(std::span<const Point> polygon, std::uint32_t col);
    void record_opaque(const Bounds& box, const Corners& radii, unsigned first_index, bool opaque);
    void stroke_polyline(std::span<const Point> points, bool closed, const StrokeStyle& style, std::uint32_t col);

    const FontRegistry* m_fonts;
    std::unique_ptr<FontMeasurer> m_measurer;
    std::unique_ptr<ImDrawListSharedData> m_shared;
    std::unique_ptr<ImDrawList> m_list;
    float m_scale = 1;
    Size m_logical;
    const ImageStore* m_images = nullptr;
    TextureSource* m_textures = nullptr;
    std::vector<float> m_opacity{1.0f};
    std::vector<Bounds> m_clips;
    std::vector<const Element*> m_overlays;  // this frame's, in paint order
    std::vector<std::shared_ptr<const RgbaImage>> m_images_drawn;
    std::vector<OpaqueFill> m_opaque;
    std::unique_ptr<Scratch> m_scratch;  // working memory kept between frames
};

// The painter running canvas closures right now, or null outside painting.
Painter* current_painter();

}  // namespace mv_ui
