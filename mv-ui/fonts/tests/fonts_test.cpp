// The real fonts, headless: Inter through fontconfig and FreeType, measured
// with the atlas' advances. No window and no GPU: the atlas is built in
// memory and draw lists are filled without a context.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "mirava_testing/support.hpp"
#include "mv_base/error.hpp"
#include "mv_base/utf8.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/fonts.hpp"
#include "mv_ui/text_layout.hpp"

namespace mv_ui {
namespace {

TextStyle style(float size, std::uint16_t weight = 400, std::string_view family = "UI") {
    TextStyle s;
    s.family = family;
    s.size = size;
    s.weight = weight;
    return s;
}

// The registry is built once for the whole suite, as making the atlas is the costly part, while
// each test gets its own measurer and arena. A test that changes the registry must put it back, or
// build its own.
class Fonts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FontOptions o;
        // The tests measure at these sizes. 17 is left out on purpose: the smooth copy test needs
        // a size the atlas lacks.
        o.sizes = {12, 13, 22};
        auto r = FontRegistry::create(o);
        ASSERT_TRUE(r.ok()) << mv_base::format_error_chain(r.error());
        // The static pointer takes ownership here and `TearDownTestSuite` deletes it.
        registry = std::move(r).value().release();
    }
    static void TearDownTestSuite() {
        delete registry;
        registry = nullptr;
    }
    static FontRegistry* registry;
    FontMeasurer measurer{*registry};
    FrameArena arena;
};
FontRegistry* Fonts::registry = nullptr;

// Needs Inter and Inter Display installed where the test runs, since an exact match is demanded
// for the text role.
TEST_F(Fonts, InterIsFoundByFamilyAndWeight) {
    for (std::uint16_t w : {400, 500, 600}) {
        const FontMatch& m = registry->match(FontRole::Text, w);
        EXPECT_TRUE(m.exact) << m.family;
        EXPECT_EQ(m.family, "Inter");
        EXPECT_EQ(m.weight, w) << m.file;
        const FontMatch& d = registry->match(FontRole::Display, w);
        EXPECT_EQ(d.family, "Inter Display");
        // Different files show that the display role did not quietly settle for the text face.
        EXPECT_NE(d.file, m.file);
    }
    EXPECT_EQ(role_of_family("Segoe Fluent Icons"), FontRole::Icon);
    // Lower case on purpose: family names match whatever their case.
    EXPECT_EQ(role_of_family("segoe mdl2 assets"), FontRole::Icon);
    EXPECT_EQ(role_of_family("Inter Display"), FontRole::Display);
    EXPECT_EQ(role_of_family("Segoe UI Variable Display"), FontRole::Display);
    EXPECT_EQ(role_of_family("Segoe UI Variable Text"), FontRole::Text);
    EXPECT_EQ(role_of_family("UI"), FontRole::Text);
}

TEST_F(Fonts, AMissingFamilyFallsBackWithOneLine) {
    // The capture has to be in place before the first lookup, because the count below covers both
    // the direct `find_font` and the registry's own lookups.
    mirava_testing::LogCapture logs;
    auto m = find_font("No Such Family Mirava", 400);
    ASSERT_TRUE(m.ok());
    // A missing family is not an error: the result is ok, names a usable file and only says that
    // it is not exact.
    EXPECT_FALSE(m.value().exact);
    EXPECT_FALSE(m.value().file.empty());
    FontOptions o;
    o.text_family = "No Such Family Mirava";
    o.sizes = {13};
    auto r = FontRegistry::create(o);
    ASSERT_TRUE(r.ok()) << mv_base::format_error_chain(r.error());
    const std::string log = logs.text();
    const std::string line = "font family \"No Such Family Mirava\" not found";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;  // three weights, one line
    FontMeasurer fm(*r.value());
    // An infinite width means no wrapping. A width above zero shows that the fallback font really
    // has glyphs to measure.
    EXPECT_GT(fm.measure("fallback", style(13), INFINITY).width, 0);
}

TEST_F(Fonts, TabularDigitsTakeOneAdvance) {
    TextStyle proportional = style(13, 500);
    TextStyle tabular = proportional;
    tabular.tabular_figures = true;
    std::vector<float> widths;
    for (char d = '0'; d <= '9'; ++d) widths.push_back(measurer.advance(char32_t(d), proportional));
    // The widest digit is taken from the proportional run, so the test holds for whatever advances
    // the installed font has.
    const float widest = *std::max_element(widths.begin(), widths.end());
    // Inter's own digits are proportional...
    EXPECT_LT(*std::min_element(widths.begin(), widths.end()), widest);
    // ...tabular ones all take the widest digit's advance, letters keep theirs.
    for (char d = '0'; d <= '9'; ++d) EXPECT_FLOAT_EQ(measurer.advance(char32_t(d), tabular), widest) << d;
    EXPECT_FLOAT_EQ(measurer.advance('a', tabular), measurer.advance('a', proportional));
    // Checks that `measure` applies the same rule as `advance`: four narrow digits take the room
    // of four wide ones, and without the flag they do not.
    EXPECT_FLOAT_EQ(measurer.measure("1111", tabular, INFINITY).width, measurer.measure("8888", tabular, INFINITY).width);
    EXPECT_LT(measurer.measure("1111", proportional, INFINITY).width, measurer.measure("8888", proportional, INFINITY).width);
}

// Strictly growing widths prove that each weight loads its own face. Had two weights shared one
// file, their widths would be equal.
TEST_F(Fonts, ThreeWeightsGiveThreeWidths) {
    const float w400 = measurer.measure("Adjustments", style(22, 400), INFINITY).width;
    const float w500 = measurer.measure("Adjustments", style(22, 500), INFINITY).width;
    const float w600 = measurer.measure("Adjustments", style(22, 600), INFINITY).width;
    EXPECT_LT(w400, w500);
    EXPECT_LT(w500, w600);
    // The display family is another face.
    EXPECT_NE(measurer.measure("Adjustments", style(22, 600, "display"), INFINITY).width, w600);
    // Line heights are the style's.
    TextStyle heading = style(22, 600);
    heading.line_height = 28;
    EXPECT_FLOAT_EQ(measurer.measure("Live", heading, INFINITY).height, 28);
}

// Box widths are built from measured advances rather than fixed pixels, so most cases hold for any
// version of the font. Each cut result is checked for three things: it is a prefix of the text
// plus the ellipsis, it fits, and it is the longest that does.
TEST_F(Fonts, TruncationTable) {
    const TextStyle s = style(13);
    const float full = measurer.measure("Mouth Corner Pull Left", s, INFINITY).width;
    const float ell = measurer.measure(kEllipsis, s, INFINITY).width;
    // Half of this is too narrow for the one glyph, which forces the case where nothing but the
    // ellipsis is left.
    const float w_w = measurer.advance('W', s);
    struct Case {
        std::string text;
        float width;
        std::string want;  // "" with cut = false: the text itself
        bool cut;
    };
    const std::vector<Case> cases = {
        {"Mouth Corner Pull Left", full, "", false},            // fits exactly
        {"Mouth Corner Pull Left", full + 20, "", false},
        {"Mouth Corner Pull Left", 60, "", true},               // cut within the width
        {"W", w_w / 2, "\xE2\x80\xA6", true},                   // one glyph wider than the box
        {"", 0, "", false},                                     // empty
        {"caf\xC3\xA9 au lait", ell + measurer.measure("caf", s, INFINITY).width + 0.5f, "caf\xE2\x80\xA6", true},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", ell + measurer.advance(0x1F600, s) + 0.1f,
         "\xF0\x9F\x98\x80\xE2\x80\xA6", true},                 // outside the BMP: whole code points
    };
    for (const Case& c : cases) {
        const std::string_view got = measurer.truncate(c.text, s, c.width, arena);
        // Uncut text comes back unchanged, with no ellipsis, even when it fills the width exactly.
        if (!c.cut) {
            EXPECT_EQ(got, c.text) << c.text << " in " << c.width;
            continue;
        }
        EXPECT_TRUE(got.ends_with(kEllipsis)) << got;
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want) << c.text;
        }
        const std::string_view prefix = got.substr(0, got.size() - kEllipsis.size());
        EXPECT_TRUE(std::string_view(c.text).starts_with(prefix));
        // An empty prefix is excused from the fit, because the ellipsis is returned even where it
        // is itself wider than the box.
        if (!prefix.empty()) {
            EXPECT_LE(measurer.measure(got, s, INFINITY).width, c.width + 1e-3f) << got;
            // The longest such prefix: one more code point would not fit.
            const std::size_t next = next_code_point(c.text, prefix.size());
            // Steps by a whole code point, so for "café" the next try adds both bytes of the é.
            // The slack of 0.5 px in that case is too little for it.
            const std::string longer = c.text.substr(0, next) + std::string(kEllipsis);
            EXPECT_GT(measurer.measure(longer, s, INFINITY).width, c.width) << longer;
        }
    }
}

TEST_F(Fonts, WrappingTable) {
    const TextStyle s = style(12);
    const float a = measurer.advance('a', s);
    const float space = measurer.advance(' ', s);
    // `wrap` reports byte offsets into the text, and the lambda turns them into strings so that a
    // failure prints readable lines.
    auto lines_of = [&](std::string_view text, float width) {
        std::vector<TextLine> lines;
        measurer.wrap(text, s, width, lines);
        std::vector<std::string> out;
        for (const TextLine& l : lines) out.emplace_back(text.substr(l.begin, l.end - l.begin));
        return out;
    };
    using L = std::vector<std::string>;
    // Two words need 6a and one space, which fits in 7a and a space and a half; the third would
    // need 9a and two spaces.
    EXPECT_EQ(lines_of("aaa aaa aaa", 7 * a + space * 1.5f), (L{"aaa aaa", "aaa"}));
    EXPECT_EQ(lines_of("aaa aaa aaa", 100 * a), (L{"aaa aaa aaa"}));
    EXPECT_EQ(lines_of("aaa   aaa", 4 * a), (L{"aaa", "aaa"}));               // blanks at a break vanish
    // Eight letters at three a line leave "aa", and the b does not fit behind it with its space,
    // so it takes a fourth line.
    EXPECT_EQ(lines_of("aaaaaaaa b", 3 * a + 0.1f), (L{"aaa", "aaa", "aa", "b"}));  // a long word breaks at code points
    EXPECT_EQ(lines_of("a\xC3\xA9\xC3\xA9\xC3\xA9", measurer.advance(0xE9, s) * 2 + 0.01f).size(), 2u);
    EXPECT_EQ(lines_of("one\ntwo", 1000), (L{"one", "two"}));
    // Empty text still has one line, so an empty field keeps its height.
    EXPECT_EQ(lines_of("", 50), (L{""}));
    // Without the minimum of one code point, a width of zero would never get through the text.
    EXPECT_EQ(lines_of("aaa", 0), (L{"a", "a", "a"}));  // at least one code point a line
    // Tip texts wrap at 360 px, and measure as their lines.
    const std::string tip = "Sets how far the value moves for each step of the arrow keys, and how the slider "
                            "rounds what you drag to the nearest step.";
    const TextMetrics m = measurer.measure(tip, s, 360);
    EXPECT_GT(m.lines, 1);
    EXPECT_LE(m.width, 360);
    EXPECT_FLOAT_EQ(m.height, s.line_height_px() * float(m.lines));
    // The narrowest useful width lies far below the 360 px the tip prefers, so a layout can still
    // squeeze it.
    EXPECT_LT(measurer.min_content_width(tip, s), 120);
}

TEST_F(Fonts, InvalidUtf8AndNonBmpMeasureAsReplacements) {
    const TextStyle s = style(13);
    const float fffd = measurer.advance(0xFFFD, s);
    const float box = measurer.advance(0x1F600, s);
    EXPECT_GT(fffd, 0);
    EXPECT_GT(box, 0);
    // The literals are split before the b because a hex escape would otherwise swallow it as
    // another digit. The stray byte 0xFF must measure like an encoded U+FFFD.
    EXPECT_FLOAT_EQ(measurer.measure("a\xFF" "b", s, INFINITY).width,
                    measurer.measure("a\xEF\xBF\xBD" "b", s, INFINITY).width);
    EXPECT_FLOAT_EQ(measurer.measure("\xF0\x9F\x98\x80", s, INFINITY).width, box);
    std::vector<float> stops;
    measurer.caret_stops("x\xF0\x9F\x98\x80y", s, stops);
    // Stops go by code point, not by byte: three code points in six bytes give one stop before
    // each and one at the end. The emoji therefore lies between stops 1 and 2.
    ASSERT_EQ(stops.size(), 4u);
    EXPECT_FLOAT_EQ(stops[2] - stops[1], box);
}

// A draw list's shared data over the registry's 13 px text.
void share_13px(ImDrawListSharedData& shared, FontRegistry& fonts) {
    // A draw list normally gets these from the ImGui context. There is none here, so the font, the
    // white texel for solid fills and the full clip rectangle are set by hand.
    shared.Font = fonts.font(FontRole::Text, 400, 13);
    shared.FontSize = 13;
    shared.TexUvWhitePixel = fonts.atlas().TexUvWhitePixel;
    shared.ClipRectFullscreen = ImVec4(-8192, -8192, 8192, 8192);
}

TEST_F(Fonts, MeasuringAndDrawingAgree) {
    ImDrawListSharedData shared;
    share_13px(shared, *registry);
    ImDrawList list(&shared);
    // Has to come before the pushes: it clears the stacks and adds the first draw command, which
    // the pushes then work on.
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(registry->atlas().TexID);
    for (bool tabular : {false, true}) {
        TextStyle s = style(13, 500);
        s.tabular_figures = tabular;
        s.underline = true;
        // Mixes digits, an ellipsis, an accented letter and a code point outside the BMP, so
        // drawing and measuring must agree on tabular advances and on replacements too.
        const std::string text = "Jaw Open 0.125 \xE2\x80\xA6 caf\xC3\xA9 \xF0\x9F\x98\x80";
        // Drawn from x = 10 yet compared with a plain width: the return value is the advance of
        // the run, not the x where it ended.
        const float drawn = draw_text(list, *registry, text, s, {10, 0}, 0xFFFFFFFF);
        EXPECT_FLOAT_EQ(drawn, measurer.measure(text, s, INFINITY).width) << tabular;
        std::vector<float> stops;
        measurer.caret_stops(text, s, stops);
        EXPECT_FLOAT_EQ(stops.back(), drawn);
    }
    EXPECT_GT(list.VtxBuffer.Size, 0);
}

// The atlas is sampled texel for texel; text at a size it was not made at
// draws from the smoothly sampled copy a renderer gives, and only then.
TEST_F(Fonts, TextAtASizeTheAtlasWasNotMadeAtDrawsFromTheSmoothCopy) {
    ImDrawListSharedData shared;
    share_13px(shared, *registry);
    // The id is only compared, never sampled, so it need only differ from the atlas' own.
    const ImTextureID atlas = registry->atlas().TexID, smooth = reinterpret_cast<ImTextureID>(std::intptr_t(77));
    const struct {
        float size;
        bool with_copy;
        ImTextureID drawn_from;
    } cases[] = {{13, true, atlas}, {22, true, atlas}, {17, true, smooth}, {17, false, atlas}};
    for (const auto& c : cases) {
        registry->set_scaled_glyph_texture(c.with_copy ? smooth : nullptr);
        // A new list for each case keeps the commands of the last one out of the check.
        ImDrawList list(&shared);
        list._ResetForNewFrame();
        list.PushClipRectFullScreen();
        list.PushTextureID(atlas);
        draw_text(list, *registry, "Jaw", style(c.size), {10, 0}, 0xFFFFFFFF);
        list._PopUnusedDrawCmd();
        ASSERT_FALSE(list.CmdBuffer.empty());
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            // Commands without elements draw nothing, so their texture does not matter.
            if (cmd.ElemCount) {
                EXPECT_EQ(cmd.GetTexID(), c.drawn_from) << c.size << " " << c.with_copy;
            }
        }
        EXPECT_EQ(list._TextureIdStack.back(), atlas) << "the texture is given back";
    }
    // The registry is shared by the suite, so the copy must not stay set for later tests.
    registry->set_scaled_glyph_texture(nullptr);
}

TEST_F(Fonts, IconsAreGlyphsOfTheIconRole) {
    TextStyle icon = style(12, 400, "Segoe Fluent Icons");
    const ImFont* f = registry->font_for(icon);
    unsigned char* pixels = nullptr;
    int tw = 0, th = 0;
    registry->atlas().GetTexDataAsAlpha8(&pixels, &tw, &th);
    for (char32_t cp : kIconCodePoints) {
        // The lookup without fallback returns null for a missing glyph, where the usual one would
        // hide the gap behind a replacement.
        const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(cp));
        ASSERT_TRUE(g) << std::hex << std::uint32_t(cp);
        // Measured like text: one em.
        std::string utf8;
        mv_base::append_utf8(utf8, cp);
        EXPECT_FLOAT_EQ(measurer.measure(utf8, icon, INFINITY).width, 12) << std::hex << std::uint32_t(cp);
        // Drawn: at least a few pixels' worth of ink, and clear at the corners.
        const int x0 = int(std::lround(g->U0 * float(tw))), y0 = int(std::lround(g->V0 * float(th)));
        int ink = 0;
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 12; ++x) ink += pixels[(y0 + y) * tw + x0 + x];
        }
        // Equals four fully covered pixels out of the 144 in the box.
        EXPECT_GT(ink, 4 * 255) << std::hex << std::uint32_t(cp);
        EXPECT_EQ(pixels[y0 * tw + x0], 0) << std::hex << std::uint32_t(cp);
    }
    // The plus has ink at its centre, the minimize line none above it.
    auto centre_ink = [&](char32_t cp, int dy) {
        const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(cp));
        const int x0 = int(std::lround(g->U0 * float(tw))), y0 = int(std::lround(g->V0 * float(th)));
        // Row and column 6 lie just past the middle of the 12 px box, and `dy` moves up or down
        // from there.
        return pixels[(y0 + 6 + dy) * tw + x0 + 6];
    };
    // In a 12 × 12 box `draw_icon` covers 12 of this pixel's 16 samples, 8 from each bar with 4 in
    // common, which gives 191.
    EXPECT_GT(centre_ink(0xE710, 0), 128);
    // The line covers y from about 5.5 to 6.5 px, so row 3 stays empty.
    EXPECT_EQ(centre_ink(0xE921, -3), 0);
    // The text role has no such glyphs: there they fall back.
    EXPECT_FALSE(registry->font(FontRole::Text, 400, 12)->FindGlyphNoFallback(ImWchar(0xE710)));
}

TEST_F(Fonts, LayoutCutsNamesAndWrapsTipsWithTheRealFonts) {
    App app;
    // The driver lays out with the real measurer in place of a made-up one, so the widths checked
    // below are those of the actual fonts.
    HeadlessDriver d(app, {800, 400}, 1, &measurer);
    const std::string tip = "Sets how far the value moves for each step of the arrow keys, and how the slider "
                            "rounds what you drag to the nearest step.";
    d.set_root([&](FrameContext&) -> Element& {
        return div()
            .id("root")
            .flex_col()
            .items(Align::Start)
            .text_size(12)
            .line_height(17)
            .child(div().id("name").w(px(128)).child(text("EyeLeftSquintAndWideCombined").truncate()))
            .child(div().id("tip").max_w(px(360)).child(text(tip)));
    });
    d.frame();
    // Elements are looked up only after `frame`, which builds the tree and lays it out.
    const Element* name = d.find("root/name")->element->first_child();
    EXPECT_TRUE(name->shown_text().ends_with(kEllipsis)) << name->shown_text();
    EXPECT_LE(measurer.measure(name->shown_text(), name->text_style(), INFINITY).width, 128.001f);
    const Element* wrapped = d.find("root/tip")->element->first_child();
    // Measured with the element's own resolved style and the same 360 px limit, so the line count
    // must match what layout found. The height is then 17 px for each line, inherited from the
    // root.
    const TextMetrics m = measurer.measure(tip, wrapped->text_style(), 360);
    EXPECT_GT(m.lines, 1);
    EXPECT_FLOAT_EQ(wrapped->bounds().height, 17.0f * float(m.lines));
    EXPECT_LE(wrapped->bounds().width, 360);
}

TEST_F(Fonts, MeasurementsAreCachedAndARescaleRebuilds) {
    const TextStyle s = style(13);
    // Only the difference is checked, so entries already in the cache do not matter.
    const std::size_t before = measurer.cache_size();
    const TextMetrics a = measurer.measure("cached run", s, INFINITY);
    EXPECT_EQ(measurer.cache_size(), before + 1);
    const TextMetrics b = measurer.measure("cached run", s, INFINITY);
    EXPECT_EQ(measurer.cache_size(), before + 1);
    EXPECT_EQ(a.width, b.width);
    // A registry of its own, because changing the scale of the shared one would rebuild the atlas
    // under the other tests.
    FontOptions o;
    o.sizes = {13};
    auto r = FontRegistry::create(o);
    ASSERT_TRUE(r.ok());
    FontRegistry& fonts = *r.value();
    FontMeasurer fm(fonts);
    const float w1 = fm.measure("Scale", s, INFINITY).width;
    const std::uint64_t gen = fonts.generation();
    ASSERT_TRUE(fonts.set_scale(2).ok());
    // The generation tells holders of old measurements that the fonts were rebuilt. `fm` was made
    // before the rescale and is used again after it.
    EXPECT_GT(fonts.generation(), gen);
    // Callers keep asking for the logical size 13, while the font behind it is made at 13 × 2 = 26
    // pixels.
    EXPECT_FLOAT_EQ(fonts.font(FontRole::Text, 400, 13)->FontSize, 26);
    // Logical widths stay close across scales (hinting rounds per pixel).
    EXPECT_NEAR(fm.measure("Scale", s, INFINITY).width, w1, 2.0f);
    // A scale of zero is refused with an error result.
    EXPECT_FALSE(fonts.set_scale(0).ok());
}

}  // namespace
}  // namespace mv_ui
