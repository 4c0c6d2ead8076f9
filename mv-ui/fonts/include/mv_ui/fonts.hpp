#pragma once

// The window's fonts: Inter and Inter Display (the text and display roles)
// and our own icon glyphs (the icon role), found through fontconfig by family
// and weight, rasterised by FreeType into one Dear ImGui font atlas, and the
// measurer that lays text out with the same advances the painter draws with.
//
// Dear ImGui stores 16-bit characters: code points outside the Basic
// Multilingual Plane measure and draw as a box; invalid UTF-8 as U+FFFD.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_ui/geometry.hpp"
#include "mv_ui/input_events.hpp"
#include "mv_ui/text.hpp"

struct ImFont;
struct ImFontAtlas;
struct ImDrawList;

namespace mv_ui {

enum class FontRole : std::uint8_t { Text, Display, Icon };

// The role a style's family names: "display", "Inter Display" and "Segoe UI
// Variable Display" are the display role; "icon", "Segoe Fluent Icons" and
// "Segoe MDL2 Assets" the icon role; every other family the text role.
FontRole role_of_family(std::string_view family);

// The icon code points our own drawings provide (Private Use Area).
inline constexpr std::array<char32_t, 15> kIconCodePoints = {0xE70D, 0xE70F, 0xE710, 0xE711, 0xE721,
                                                             0xE738, 0xE73E, 0xE74D, 0xE76B, 0xE76C,
                                                             0xE8BB, 0xE921, 0xE922, 0xE923, 0xE946};

// A font file as fontconfig matched it.
struct FontMatch {
    std::string file;
    int index = 0;        // face in the file
    std::string family;   // the family of the match
    int weight = 400;     // OpenType weight of the match
    bool exact = false;   // the match is of the family asked for
};

// The best file for `family` at an OpenType `weight` (upright). A family
// fontconfig does not know gives its closest substitute with `exact` false;
// an error only when fontconfig offers no font at all.
mv_base::Result<FontMatch> find_font(std::string_view family, int weight);

struct FontOptions {
    std::string text_family = "Inter";
    std::string display_family = "Inter Display";
    std::vector<float> sizes;   // logical px; empty: every size from 9 to 22
    std::vector<std::uint16_t> weights = {400, 500, 600};
    float scale = 1;            // the window's scale: physical px per logical px
};

class FontRegistry {
public:
    // Finds the families (a missing one logged once by name, its substitute
    // used) and builds the atlas.
    static mv_base::Result<std::unique_ptr<FontRegistry>> create(FontOptions options);
    ~FontRegistry();
    FontRegistry(const FontRegistry&) = delete;
    FontRegistry& operator=(const FontRegistry&) = delete;

    // Rebuilds the atlas for a new window scale; nothing when it is the same.
    mv_base::Result<void> set_scale(float scale);
    float scale() const { return m_options.scale; }

    // The atlas font nearest to a role, weight and logical size. The icon
    // role has one weight.
    ImFont* font(FontRole role, std::uint16_t weight, float size) const;
    ImFont* font_for(const TextStyle& style) const;
    ImFontAtlas& atlas() { return *m_atlas; }
    const FontMatch& match(FontRole role, std::uint16_t weight) const;
    std::chrono::nanoseconds build_time() const { return m_build_time; }
    // Bumped on every atlas build: measurements cached before it are stale.
    std::uint64_t generation() const { return m_generation; }
    // The atlas's pixels again, sampled smoothly, for text drawn at a size
    // the atlas was not made at (a renderer samples the atlas itself texel
    // for texel); none until a renderer sets it.
    void* scaled_glyph_texture() const { return m_scaled_glyphs; }
    void set_scaled_glyph_texture(void* id) { m_scaled_glyphs = id; }

private:
    FontRegistry() = default;
    mv_base::Result<void> build();
    std::size_t slot(FontRole role, std::size_t weight_index, std::size_t size_index) const;

    FontOptions m_options;
    std::unique_ptr<ImFontAtlas> m_atlas;
    std::vector<FontMatch> m_matches;        // text weights, then display weights
    std::vector<std::string> m_file_data;    // the font files' bytes, kept for the atlas
    std::vector<ImFont*> m_fonts;            // role × weight × size
    std::chrono::nanoseconds m_build_time{0};
    std::uint64_t m_generation = 0;
    void* m_scaled_glyphs = nullptr;  // an ImTextureID
};

// Lays out text with the atlas' advances: no kerning, tabular figures by the
// widest digit's advance, the same advances `draw_text` draws with. Results
// are cached by text and style.
class FontMeasurer final : public TextMeasurer {
public:
    explicit FontMeasurer(const FontRegistry& fonts) : m_fonts(fonts) {}

    TextMetrics measure(std::string_view text, const TextStyle& style, float max_width) override;
    float min_content_width(std::string_view text, const TextStyle& style) override;
    std::string_view truncate(std::string_view text, const TextStyle& style, float width,
                              FrameArena& arena) override;
    void caret_stops(std::string_view text, const TextStyle& style, std::vector<float>& out) override;

    // The logical advance of one code point in `style`.
    float advance(char32_t c, const TextStyle& style) const;
    // Breaks `text` into lines no wider than `max_width` where possible.
    void wrap(std::string_view text, const TextStyle& style, float max_width, std::vector<struct TextLine>& out) const;
    std::size_t cache_size() const { return m_cache.size(); }

private:
    struct Key {
        std::string text;
        std::string family;
        float size, max_width, line_height;
        std::uint16_t weight;
        bool tabular, nowrap;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };

    const FontRegistry& m_fonts;
    std::unordered_map<Key, TextMetrics, KeyHash> m_cache;
    std::uint64_t m_generation = 0;
    Key m_probe;  // reused for lookups
};

// Draws one line of text with its left end at `origin` (logical px, the top
// of the line box) into `list`, whose coordinates are physical px
// (logical × the fonts' scale). Returns the advance drawn, equal to what the
// measurer gives for the same text and style. With `style.underline`, a 1 px
// line runs under it.
float draw_text(ImDrawList& list, const FontRegistry& fonts, std::string_view text, const TextStyle& style,
                Point origin, std::uint32_t abgr_color);

}  // namespace mv_ui
