/*
 * Turns a text style into a font in one prebuilt atlas, and gives measuring and drawing the same
 * per-character advances. create matches a file for each family and weight, then build rasterises
 * every role, weight and size at the window scale and paints the icons into the finished pixels.
 * Layout calls and draw_text both go through run_for and advance_px, which is what keeps a
 * measured width equal to the drawn one. A scale change rebuilds the atlas and raises the
 * generation, and the measurer drops its cache when it sees a new generation.
 */
#include "mv_ui/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_ui/text_layout.hpp"
#include "icons.hpp"

namespace mv_ui {

using mv_base::Error;
using mv_base::Result;

namespace {

constexpr std::string_view kLogTarget = "mv_ui::fonts";
// Both characters have to stay in kTextRanges and kIconRanges, since only the ranges given to the
// atlas are rasterised.
constexpr char32_t kBox = 0x25A1;          // drawn for code points outside the BMP
constexpr char32_t kReplacement = 0xFFFD;  // drawn for invalid UTF-8

// The characters the window draws: Latin, general punctuation, a few
// symbols, the box and the replacement character.
const ImWchar kTextRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x2193,
                               0x2212, 0x2212, 0x25A0, 0x25A1, 0xFFFD, 0xFFFD, 0};
// The icon fonts hold only our drawings and what stands in for the rest.
const ImWchar kIconRanges[] = {0x0020, 0x0020, 0x25A1, 0x25A1, 0xFFFD, 0xFFFD, 0};

// Ignores case byte by byte. The casts matter because tolower is undefined for the negative values
// a plain char can hold.
bool same_family(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Each missing family is named once per process.
void warn_missing(const std::string& family, const FontMatch& m) {
    static std::mutex mu;
    static std::set<std::string> named;
    std::lock_guard lock(mu);
    // create looks a family up once per weight, so without this a missing family with three
    // weights would warn three times.
    if (!named.insert(family).second) return;
    mv_base::log::warn(kLogTarget, "font family \"{}\" not found; using \"{}\" ({})", family, m.family, m.file);
}

Result<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::format("cannot open font file {}", path);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) return Error::format("font file {} is empty", path);
    return data;
}

std::vector<float> default_sizes() {
    std::vector<float> s;
    for (int px = 9; px <= 22; ++px) s.push_back(float(px));
    return s;
}

}  // namespace

FontRole role_of_family(std::string_view family) {
    for (std::string_view icon : {"icon", "Segoe Fluent Icons", "Segoe MDL2 Assets"}) {
        if (same_family(family, icon)) return FontRole::Icon;
    }
    for (std::string_view display : {"display", "Inter Display", "Segoe UI Variable Display"}) {
        if (same_family(family, display)) return FontRole::Display;
    }
    return FontRole::Text;
}

// Builds a pattern, lets fontconfig pick the nearest font, then copies out what the registry
// needs. Both patterns are owned here and destroyed on every path that created them.
Result<FontMatch> find_font(std::string_view family, int weight) {
    static std::once_flag init;
    std::call_once(init, [] {
        FcInit();
        // Releases fontconfig's caches at exit, which leak checkers would
        // otherwise report.
        std::atexit([] { FcFini(); });
    });
    // A string_view need not end in a null byte, which the fontconfig call relies on.
    const std::string fam(family);
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return Error::message("fontconfig: out of memory");
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
    // Fontconfig has its own weight scale, where OpenType 400 is 80, so the weight is converted
    // here and back again when the match is read.
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Fontconfig expects both substitution steps before FcFontMatch: they apply the user's
    // configuration and fill in the properties left unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!found) return Error::format("fontconfig offers no font for family \"{}\"", family);
    FontMatch m;
    FcChar8* file = nullptr;
    // The string belongs to the pattern, so it is copied before the pattern is destroyed.
    if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch && file) {
        m.file = reinterpret_cast<const char*>(file);
    }
    int index = 0;
    if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch) m.index = index;
    int fc_weight = 0;
    if (FcPatternGetInteger(found, FC_WEIGHT, 0, &fc_weight) == FcResultMatch) m.weight = FcWeightToOpenType(fc_weight);
    FcChar8* name = nullptr;
    // A font can list several family names. The first is kept for a substitute; a name equal to
    // the one asked for replaces it and marks the match exact.
    for (int i = 0; FcPatternGetString(found, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
        if (i == 0) m.family = reinterpret_cast<const char*>(name);
        if (same_family(reinterpret_cast<const char*>(name), family)) {
            m.exact = true;
            m.family = reinterpret_cast<const char*>(name);
        }
    }
    FcPatternDestroy(found);
    if (m.file.empty()) return Error::format("fontconfig matched no file for family \"{}\"", family);
    return m;
}

// ---- the registry

FontRegistry::~FontRegistry() = default;

Result<std::unique_ptr<FontRegistry>> FontRegistry::create(FontOptions options) {
    std::unique_ptr<FontRegistry> r(new FontRegistry());
    // After these defaults there is at least one size and one weight. The nearest-match searches
    // start from index 0 and depend on that.
    if (options.sizes.empty()) options.sizes = default_sizes();
    std::sort(options.sizes.begin(), options.sizes.end());
    if (options.weights.empty()) options.weights = {400};
    // Written as a negated comparison so that NaN is caught as well as zero and negatives.
    if (!(options.scale > 0) || !std::isfinite(options.scale)) options.scale = 1;
    r->m_options = std::move(options);
    // The order here, all text weights and then all display weights, is the layout that build and
    // match index into.
    for (const std::string* family : {&r->m_options.text_family, &r->m_options.display_family}) {
        for (std::uint16_t w : r->m_options.weights) {
            FontMatch m = MV_TRY(find_font(*family, w));
            if (!m.exact) warn_missing(*family, m);
            r->m_matches.push_back(std::move(m));
        }
    }
    MV_TRY(r->build());
    return r;
}

// A rebuild destroys the previous atlas together with its fonts, so ImFont pointers obtained
// earlier must be fetched again afterwards.
Result<void> FontRegistry::set_scale(float scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return Error::format("window scale {} is not a positive number", scale);
    if (scale == m_options.scale && m_atlas) return mv_base::ok();
    m_options.scale = scale;
    return build();
}

// Maps role, weight and size to an index in m_fonts. With 3 weights and 14 sizes, text weight 1 at
// size 2 is 16, display starts at 42 and icons at 84, for 98 fonts in all. Icons ignore the weight
// index.
std::size_t FontRegistry::slot(FontRole role, std::size_t weight_index, std::size_t size_index) const {
    const std::size_t nw = m_options.weights.size(), ns = m_options.sizes.size();
    switch (role) {
        case FontRole::Text: return weight_index * ns + size_index;
        case FontRole::Display: return (nw + weight_index) * ns + size_index;
        case FontRole::Icon: return 2 * nw * ns + size_index;
    }
    return 0;
}

// Works on local copies and moves them into the members only at the end, so an early error return
// leaves the earlier atlas, fonts and generation in place.
Result<void> FontRegistry::build() {
    const auto start = std::chrono::steady_clock::now();
    auto atlas = std::make_unique<ImFontAtlas>();
    atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    // Unhinted: advances keep the font's own fractional widths (hinting rounds
    // each to whole pixels, so weights 500 and 600 of a word measured alike).
    atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
    // One copy of each file's bytes, shared by every size of it.
    std::vector<std::string> data;
    std::vector<std::size_t> data_of(m_matches.size());
    for (std::size_t i = 0; i < m_matches.size(); ++i) {
        // Starting from i marks a file not yet loaded: earlier entries of data_of are all below i,
        // so the two cannot be confused. Files A, A, B give data_of 0, 0, 1.
        std::size_t found = i;
        for (std::size_t j = 0; j < i; ++j) {
            if (m_matches[j].file == m_matches[i].file) found = data_of[j];
        }
        if (found == i) {
            data.push_back(MV_TRY(read_whole(m_matches[i].file)));
            found = data.size() - 1;
        }
        data_of[i] = found;
    }
    const float scale = m_options.scale;
    const std::size_t nw = m_options.weights.size(), ns = m_options.sizes.size();
    std::vector<ImFont*> fonts(2 * nw * ns + ns, nullptr);
    auto add = [&](std::size_t match, float size, const ImWchar* ranges) -> ImFont* {
        ImFontConfig cfg;
        // The atlas only borrows the bytes, so they must outlive it; ownership stays with data,
        // later m_file_data. Moving that vector leaves the strings where they are.
        cfg.FontDataOwnedByAtlas = false;
        cfg.FontNo = m_matches[match].index;
        cfg.OversampleH = 1;
        cfg.OversampleV = 1;
        std::string& bytes = data[data_of[match]];
        // Rasterised in physical pixels: size 14 at scale 1.5 asks for 21.
        return atlas->AddFontFromMemoryTTF(bytes.data(), int(bytes.size()), size * scale, &cfg, ranges);
    };
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t w = 0; w < nw; ++w) {
            for (std::size_t s = 0; s < ns; ++s) {
                fonts[slot(r == 0 ? FontRole::Text : FontRole::Display, w, s)] =
                    add(r * nw + w, m_options.sizes[s], kTextRanges);
            }
        }
    }
    // The icon role: the regular text face stands in for what the drawings lack.
    std::size_t regular = 0;
    // Picks the configured weight nearest 400, the earlier one on a tie; with only 500 and 600
    // that is 500.
    for (std::size_t w = 0; w < nw; ++w) {
        if (std::abs(int(m_options.weights[w]) - 400) < std::abs(int(m_options.weights[regular]) - 400)) regular = w;
    }
    struct IconRect {
        int rect;
        char32_t cp;
    };
    std::vector<IconRect> icon_rects;
    for (std::size_t s = 0; s < ns; ++s) {
        ImFont* f = add(regular, m_options.sizes[s], kIconRanges);
        fonts[slot(FontRole::Icon, 0, s)] = f;
        // A failed font is passed over here and reported by the null check after the loop.
        if (!f) continue;
        // Each icon is a square glyph one font size wide, filling the line's em box.
        const int px = std::max(1, int(std::lround(m_options.sizes[s] * scale)));
        // The rectangles are reserved before Build, which decides where they go. The drawings can
        // therefore only be made afterwards, and the rectangle ids are kept until then. Size 16 at
        // scale 1.25 reserves 20 by 20 pixels with an advance of 20.
        for (char32_t cp : kIconCodePoints) {
            icon_rects.push_back({atlas->AddCustomRectFontGlyph(f, ImWchar(cp), px, px, float(px)), cp});
        }
    }
    if (std::find(fonts.begin(), fonts.end(), nullptr) != fonts.end()) return Error::message("a font could not be added to the atlas");
    if (!atlas->Build()) return Error::message("the font atlas could not be built (FreeType)");
    unsigned char* pixels = nullptr;
    int tex_w = 0, tex_h = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &tex_w, &tex_h);
    for (const IconRect& ir : icon_rects) {
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(ir.rect);
        if (!pixels || !r || !r->IsPacked()) return Error::message("an icon glyph found no room in the font atlas");
        // The address is row times texture width plus column: X 10, Y 3 in a texture 512 wide
        // starts at byte 1546. The texture width is also the stride from one row to the next.
        draw_icon(ir.cp, pixels + std::size_t(r->Y) * std::size_t(tex_w) + r->X, tex_w, r->Width, r->Height);
    }
    for (ImFont* f : fonts) {
        // A font without the replacement character keeps the fallback ImGui chose. The fallback
        // glyph and its advance are updated together so that a missing character is measured as
        // wide as it is drawn.
        if (f->FindGlyphNoFallback(ImWchar(kReplacement))) f->FallbackChar = ImWchar(kReplacement);
        f->FallbackGlyph = f->FindGlyphNoFallback(f->FallbackChar);
        if (f->FallbackGlyph) f->FallbackAdvanceX = f->FallbackGlyph->AdvanceX;
    }
    m_atlas = std::move(atlas);
    m_file_data = std::move(data);
    m_fonts = std::move(fonts);
    // The first build makes this 1, while a measurer starts at 0, so its first measure call always
    // synchronises.
    ++m_generation;
    m_build_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return mv_base::ok();
}

// Searches weight and size separately for the smallest difference. The strict comparison lets the
// earlier entry win a tie: between sizes 13 and 14, a request for 13.5 gets 13.
ImFont* FontRegistry::font(FontRole role, std::uint16_t weight, float size) const {
    const auto& ws = m_options.weights;
    std::size_t wi = 0;
    for (std::size_t i = 1; i < ws.size(); ++i) {
        if (std::abs(int(ws[i]) - int(weight)) < std::abs(int(ws[wi]) - int(weight))) wi = i;
    }
    const auto& ss = m_options.sizes;
    std::size_t si = 0;
    for (std::size_t i = 1; i < ss.size(); ++i) {
        if (std::fabs(ss[i] - size) < std::fabs(ss[si] - size)) si = i;
    }
    return m_fonts[slot(role, wi, si)];
}

ImFont* FontRegistry::font_for(const TextStyle& style) const {
    return font(role_of_family(style.family), style.weight, style.size);
}

const FontMatch& FontRegistry::match(FontRole role, std::uint16_t weight) const {
    std::size_t wi = 0;
    const auto& ws = m_options.weights;
    for (std::size_t i = 1; i < ws.size(); ++i) {
        if (std::abs(int(ws[i]) - int(weight)) < std::abs(int(ws[wi]) - int(weight))) wi = i;
    }
    // Roles other than display read the text half of the matches. The reference stays valid as
    // long as the registry, since rebuilding does not touch the matches.
    return m_matches[(role == FontRole::Display ? ws.size() : 0) + wi];
}

// ---- advances shared by measuring and drawing

namespace {

struct Run {
    const ImFont* font;
    float k;          // logical px per atlas px
    float digit;      // the widest digit's advance (atlas px) when tabular, else 0
};

// Finds the font once per piece of text and the factor from its pixels back to logical ones. A 14
// px style on a 21 px font has k of 2/3, so an advance of 12 becomes 8. Because k uses the
// requested size, sizes the atlas lacks still measure in proportion.
Run run_for(const FontRegistry& fonts, const TextStyle& style) {
    const ImFont* f = fonts.font_for(style);
    Run r{f, f->FontSize > 0 ? style.size / f->FontSize : 0.0f, 0};
    if (style.tabular_figures) {
        for (char32_t d = '0'; d <= '9'; ++d) r.digit = std::max(r.digit, f->GetCharAdvance(ImWchar(d)));
    }
    return r;
}

// The character the atlas draws for a code point.
ImWchar shown_char(char32_t c) {
    // A plain cast would keep only the low 16 bits and show an unrelated character: 0x1F600 would
    // become 0xF600.
    if (c > 0xFFFF) return ImWchar(kBox);
    return ImWchar(c);
}

float advance_px(const Run& r, char32_t c) {
    // With tabular figures a digit takes the widest digit's advance, so columns of numbers line
    // up.
    if (r.digit > 0 && c >= '0' && c <= '9') return r.digit;
    return r.font->GetCharAdvance(shown_char(c));
}

}  // namespace

float FontMeasurer::advance(char32_t c, const TextStyle& style) const {
    const Run r = run_for(m_fonts, style);
    return advance_px(r, c) * r.k;
}

void FontMeasurer::wrap(std::string_view text, const TextStyle& style, float max_width, std::vector<TextLine>& out) const {
    const Run r = run_for(m_fonts, style);
    wrap_lines(text, max_width, [&](char32_t c) { return advance_px(r, c) * r.k; }, out);
}

std::size_t FontMeasurer::KeyHash::operator()(const Key& k) const {
    std::size_t h = std::hash<std::string_view>()(k.text);
    auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>()(k.family));
    mix(std::hash<float>()(k.size));
    mix(std::hash<float>()(k.max_width));
    mix(std::hash<float>()(k.line_height));
    // The shift by two leaves the low bits free for the flags: weight 500, tabular and wrapping
    // gives 2002.
    mix(std::size_t(k.weight) << 2 | std::size_t(k.tabular) << 1 | std::size_t(k.nowrap));
    return h;
}

// Answers from the cache when it can. The cache and the reused probe key change without a lock, so
// one measurer must not be used from several threads at once.
TextMetrics FontMeasurer::measure(std::string_view text, const TextStyle& style, float max_width) {
    if (m_generation != m_fonts.generation()) {
        m_cache.clear();
        m_generation = m_fonts.generation();
    }
    // The negated comparison treats NaN as unlimited too. A NaN in the key would never compare
    // equal, so its entry could not be found again.
    const bool nowrap = style.white_space == WhiteSpace::NoWrap || !(max_width < INFINITY);
    m_probe.text.assign(text);
    m_probe.family.assign(style.family);
    m_probe.size = style.size;
    // The limit has no effect without wrapping, so one shared value lets calls with different
    // limits reuse the same entry.
    m_probe.max_width = nowrap ? INFINITY : max_width;
    m_probe.line_height = style.line_height_px();
    m_probe.weight = style.weight;
    m_probe.tabular = style.tabular_figures;
    m_probe.nowrap = nowrap;
    if (auto it = m_cache.find(m_probe); it != m_cache.end()) return it->second;

    const Run r = run_for(m_fonts, style);
    auto adv = [&](char32_t c) { return advance_px(r, c) * r.k; };
    TextMetrics m;
    const float line_h = style.line_height_px();
    if (nowrap) {
        m = {run_width(text, adv), line_h, 1};
    } else {
        std::vector<TextLine> lines;
        wrap_lines(text, max_width, adv, lines);
        float widest = 0;
        for (const TextLine& l : lines) widest = std::max(widest, l.width);
        m = {widest, line_h * float(lines.size()), int(lines.size())};
    }
    // A frame measures a few hundred runs; a full cache starts again.
    if (m_cache.size() >= 8192) m_cache.clear();
    // The key is copied, not moved, so the probe keeps its string buffers for the next lookup.
    m_cache.emplace(m_probe, m);
    return m;
}

float FontMeasurer::min_content_width(std::string_view text, const TextStyle& style) {
    if (style.white_space == WhiteSpace::NoWrap) return measure(text, style, INFINITY).width;
    // The widest word: layout prefers breaking at blanks; measuring narrower
    // still breaks inside words.
    const Run r = run_for(m_fonts, style);
    float widest = 0, word = 0;
    // decode_utf8 moves i past each code point, so the loop has no step of its own.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = decode_utf8(text, i);
        if (is_break_blank(c) || c == '\n') {
            // Blanks and newlines end a word and add no width: "to many" gives the width of
            // "many".
            word = 0;
            continue;
        }
        word += advance_px(r, c) * r.k;
        widest = std::max(widest, word);
    }
    return widest;
}

std::string_view FontMeasurer::truncate(std::string_view text, const TextStyle& style, float width, FrameArena& arena) {
    const Run r = run_for(m_fonts, style);
    auto adv = [&](char32_t c) { return advance_px(r, c) * r.k; };
    const std::size_t keep = truncation_point(text, width, run_width(kEllipsis, adv), adv);
    // Text that fits is returned as the caller's own view, with nothing copied. Otherwise the
    // result is held by the arena and must not be used beyond its contents.
    if (keep == text.size()) return text;
    return arena.concat(text.substr(0, keep), kEllipsis);
}

// Writes one stop before the text and one after each code point: advances of 7 and 8 give 0, 7,
// 15. Earlier contents of out are discarded.
void FontMeasurer::caret_stops(std::string_view text, const TextStyle& style, std::vector<float>& out) {
    const Run r = run_for(m_fonts, style);
    out.clear();
    out.push_back(0);
    float x = 0;
    for (std::size_t i = 0; i < text.size();) {
        x += advance_px(r, decode_utf8(text, i)) * r.k;
        out.push_back(x);
    }
}

float draw_text(ImDrawList& list, const FontRegistry& fonts, std::string_view text, const TextStyle& style,
                Point origin, std::uint32_t abgr_color) {
    const Run r = run_for(fonts, style);
    const float scale = fonts.scale();
    const float size_px = style.size * scale;
    // Centres the font size in the line box. Size 14 in a 20 px line at y 10 starts at 13, which
    // is 19.5 physical pixels at scale 1.5.
    const float top = (origin.y + (style.line_height_px() - style.size) / 2) * scale;
    // At the atlas's own size each glyph's texels land on whole pixels;
    // scaled, they need the smoothly sampled copy.
    const ImTextureID smooth = static_cast<ImTextureID>(fonts.scaled_glyph_texture());
    // The product is 1 when the atlas font already has the physical size wanted. A 14.5 px style
    // served by a 14 px font at scale 1 gives about 1.036 and uses the smooth copy, if a renderer
    // has set one.
    const bool scaled = smooth && std::abs(r.k * scale - 1) > 1e-4f;
    if (scaled) list.PushTextureID(smooth);
    float x = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = decode_utf8(text, i);
        const float a = advance_px(r, c) * r.k;
        // Spaces draw nothing but still move the pen.
        if (c != ' ') {
            ImWchar ch = shown_char(c);
            float pen = (origin.x + x) * scale;
            if (r.digit > 0 && c >= '0' && c <= '9') {
                // A digit is centred in the tabular advance.
                pen += (r.digit - r.font->GetCharAdvance(ch)) * r.k * scale / 2;
            }
            // Glyphs sit on whole pixels to stay crisp; the advances, and so the
            // width drawn, stay those measured.
            r.font->RenderChar(&list, size_px, ImVec2(std::floor(pen + 0.5f), std::floor(top + 0.5f)), abgr_color, ch);
        }
        // Adds the unrounded advance, so rounding each glyph's position does not build up along
        // the line.
        x += a;
    }
    // Restores the list's own texture before the underline is added.
    if (scaled) list.PopTextureID();
    // The underline spans the same unrounded advance that is returned; empty text gets none.
    if (style.underline && x > 0) {
        const float y = std::floor(top + size_px * 1.02f) + 0.5f;
        list.AddLine(ImVec2(origin.x * scale, y), ImVec2((origin.x + x) * scale, y), abgr_color, 1.0f);
    }
    return x;
}

}  // namespace mv_ui
