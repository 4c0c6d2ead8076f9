/*
 * Checks layout by building small element trees, laying them out in a given viewport and comparing
 * the resulting bounds, mostly from a table whose entries pair a tree with the bounds expected of
 * named elements. What the table cannot reach, because an element has no id or the result is a
 * style, a shown text, a log line or a call count, has a test of its own that keeps a reference to
 * the element or its tree. Elements are created while a Tree or an ArenaScope is alive, so that
 * object comes first in each test and the trees are built by functions called later. The last test
 * passes its own text measurer to count how often layout asks for a size.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_ui/driver.hpp"
#include "support/ui_test_support.hpp"

namespace mv_ui {
namespace {

using testing::find_id;
using testing::format_bounds;
using testing::Tree;

// Bounds are x, y, width, height from the viewport's corner, not from the parent: "content" inside
// "scroll" is expected at y 30, below the header, although it sits at the top of its parent.
struct Expect {
    const char* id;
    Bounds bounds;
};

// One table entry. The tree is held as a function because its elements may not be made before the
// test has its Tree.
struct Case {
    const char* name;
    Size viewport;
    // The lambdas return std::ref(...) because a lambda without a declared return type would
    // deduce Element by value. The wrapper converts back to the Element& wanted here, so the
    // tree's own root is laid out.
    std::function<Element&()> build;
    std::vector<Expect> expected;
};

// The sizes are where flexing starts, not limits: in a row too narrow for it a box still gives up
// width, unless shrink(0), flex_none() or a minimum stops it.
Element& box(const char* id, float w, float h) { return div().id(id).w(px(w)).h(px(h)); }

// Text at 10 px advances 5 px per character.
Element& small_text(const char* id, const char* t) {
    // The id is on the div, so expected bounds are those of the box around the text. Each line
    // adds 12 px: two lines make the 24 px expected of "t".
    return div().id(id).text_size(10).line_height(12).child(text(t));
}

// Expected numbers can be worked out by hand. In the shrink case 120 + 40 is 60 too much for 100;
// weighted 3 to 1 by the basis, the boxes lose 45 and 15 and end at 75 and 25. Entries with an
// empty list check no bounds, just that layout gets through; the canvas and image tests further
// down check the sizes.
std::vector<Case> cases() {
    // Captured by value in the last entry, since its lambda runs after this function has returned.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    return {
        {"row places fixed boxes side by side", {200, 100},
         [] { return std::ref(div().child(box("a", 20, 10)).child(box("b", 30, 10))); },
         {{"a", {0, 0, 20, 10}}, {"b", {20, 0, 30, 10}}}},
        {"items stretch across the row by default", {200, 50},
         [] { return std::ref(div().child(div().id("a").w(px(20)))); },
         {{"a", {0, 0, 20, 50}}}},
        {"grow takes the free space", {200, 10},
         [] { return std::ref(div().child(box("a", 50, 10)).child(div().id("b").grow())); },
         {{"a", {0, 0, 50, 10}}, {"b", {50, 0, 150, 10}}}},
        {"grow factors share with basis 0 and 0 %", {200, 10},
         [] {
             // With both bases 0 the whole 200 px is free space, split 1 to 3 into 50 and 150. A
             // basis of 0 % has to act like 0 px here.
             return std::ref(div()
                                 .child(div().id("a").grow(1).basis(px(0)))
                                 .child(div().id("b").grow(3).basis(pct(0))));
         },
         {{"a", {0, 0, 50, 10}}, {"b", {50, 0, 150, 10}}}},
        {"shrink is weighted by the basis", {100, 10},
         [] { return std::ref(div().child(box("a", 120, 10)).child(box("b", 40, 10))); },
         {{"a", {0, 0, 75, 10}}, {"b", {75, 0, 25, 10}}}},
        {"shrink 0 keeps its size", {100, 10},
         [] { return std::ref(div().child(box("a", 80, 10).shrink(0)).child(box("b", 80, 10))); },
         {{"a", {0, 0, 80, 10}}, {"b", {80, 0, 20, 10}}}},
        {"max stops growth and the rest goes to others", {200, 10},
         [] {
             // An even split would give 100 each. "a" stops at 50, and the 50 px it cannot take
             // must be handed to "b" rather than left empty.
             return std::ref(div().child(div().id("a").grow().max_w(px(50))).child(div().id("b").grow()));
         },
         {{"a", {0, 0, 50, 10}}, {"b", {50, 0, 150, 10}}}},
        {"min overrides a smaller width and shrinking", {100, 10},
         [] { return std::ref(div().child(box("a", 10, 10).min_w(px(60))).child(box("b", 80, 10))); },
         {{"a", {0, 0, 60, 10}}, {"b", {60, 0, 40, 10}}}},
        {"padding and border inset the content", {200, 100},
         [] {
             // Border 1 and padding 10 put the content at 11 on each side, so the stretched width
             // is 200 - 22 = 178.
             return std::ref(div().p(px(10)).border(1, kWhite).flex_col().child(div().id("a").h(px(20))));
         },
         {{"a", {11, 11, 178, 20}}}},
        {"column gap and row stretch", {200, 100},
         [] { return std::ref(div().flex_col().gap_y(px(5)).child(div().id("a").h(px(20))).child(div().id("b").h(px(30)))); },
         {{"a", {0, 0, 200, 20}}, {"b", {0, 25, 200, 30}}}},
        {"row gap between items", {200, 10},
         [] { return std::ref(div().gap_x(px(10)).child(box("a", 20, 10)).child(box("b", 20, 10)).child(box("c", 20, 10))); },
         {{"a", {0, 0, 20, 10}}, {"b", {30, 0, 20, 10}}, {"c", {60, 0, 20, 10}}}},
        {"justify center", {200, 10},
         [] { return std::ref(div().justify_center().child(box("a", 50, 10))); },
         {{"a", {75, 0, 50, 10}}}},
        {"justify end", {200, 10},
         [] { return std::ref(div().justify(Justify::End).child(box("a", 50, 10))); },
         {{"a", {150, 0, 50, 10}}}},
        {"justify space between", {200, 10},
         [] { return std::ref(div().justify_between().child(box("a", 20, 10)).child(box("b", 20, 10)).child(box("c", 20, 10))); },
         {{"a", {0, 0, 20, 10}}, {"b", {90, 0, 20, 10}}, {"c", {180, 0, 20, 10}}}},
        {"justify space evenly", {100, 10},
         [] { return std::ref(div().justify(Justify::SpaceEvenly).child(box("a", 20, 10)).child(box("b", 20, 10))); },
         {{"a", {20, 0, 20, 10}}, {"b", {60, 0, 20, 10}}}},
        {"align items center and end, align self overrides", {200, 100},
         [] {
             // In a 100 px high row a 20 px box is centred at (100 - 20) / 2 = 40, ends at 80 and
             // starts at 0.
             return std::ref(div().items_center()
                                 .child(box("a", 20, 20))
                                 .child(box("b", 20, 20).align_self(Align::End))
                                 .child(box("c", 20, 20).align_self(Align::Start)));
         },
         {{"a", {0, 40, 20, 20}}, {"b", {20, 80, 20, 20}}, {"c", {40, 0, 20, 20}}}},
        {"stretch respects max height", {200, 100},
         [] { return std::ref(div().child(div().id("a").w(px(20)).max_h(px(30)))); },
         {{"a", {0, 0, 20, 30}}}},
        {"wrap breaks lines with separate row and column gaps", {100, 100},
         [] {
             // Two boxes and a gap need 90 of the 100 px; a third would need 140, so it starts a
             // line at 20 + 4 = 24. Align::Start on the root keeps "tiles" at its own height of 44
             // instead of stretching it to 100.
             return std::ref(div().items(Align::Start).child(div().id("tiles").w_full().flex_wrap().gap_x(px(10)).gap_y(px(4))
                                 .child(box("a", 40, 20)).child(box("b", 40, 20))
                                 .child(box("c", 40, 20)).child(box("d", 40, 20))));
         },
         {{"tiles", {0, 0, 100, 44}}, {"a", {0, 0, 40, 20}}, {"b", {50, 0, 40, 20}}, {"c", {0, 24, 40, 20}}, {"d", {50, 24, 40, 20}}}},
        {"negative margin pulls an item back", {200, 100},
         [] { return std::ref(div().flex_col().child(div().id("a").h(px(20))).child(div().id("b").h(px(20)).mt(px(-4)))); },
         {{"a", {0, 0, 200, 20}}, {"b", {0, 16, 200, 20}}}},
        {"negative margins widen a stretched item", {200, 100},
         [] { return std::ref(div().flex_col().p(px(16)).child(div().id("a").h(px(20)).mx(px(-16)))); },
         {{"a", {0, 16, 200, 20}}}},
        {"absolute insets from the padding box", {200, 100},
         [] {
             // Insets count from inside the border and ignore the padding. "tl" is at 2 + 5 and 2
             // + 6; the right edge of "br" is at 200 - 2 - 5 = 193, so it begins at 183. "both"
             // has no width and gets what its two insets leave of the 196 px: 186.
             return std::ref(div().p(px(10)).border(2, kWhite)
                                 .child(box("tl", 10, 10).absolute().left(px(5)).top(px(6)))
                                 .child(box("br", 10, 10).absolute().right(px(5)).bottom(px(6)))
                                 .child(div().id("full").absolute().top(px(0)).left(px(0)).w_full().h_full())
                                 .child(div().id("both").absolute().left(px(4)).right(px(6)).top(px(0)).h(px(5))));
         },
         {{"tl", {7, 8, 10, 10}}, {"br", {183, 82, 10, 10}}, {"full", {2, 2, 196, 96}}, {"both", {6, 2, 186, 5}}}},
        {"absolute children take no room in the flow", {200, 10},
         [] { return std::ref(div().child(box("abs", 50, 10).absolute()).child(box("a", 20, 10))); },
         {{"abs", {0, 0, 50, 10}}, {"a", {0, 0, 20, 10}}}},
        {"relative offsets move without moving siblings", {200, 20},
         [] { return std::ref(div().child(box("a", 20, 20).relative().left(px(5)).top(px(3))).child(box("b", 20, 20))); },
         {{"a", {5, 3, 20, 20}}, {"b", {20, 0, 20, 20}}}},
        {"percent and rem sizes", {200, 100},
         [] { return std::ref(div().child(div().id("a").w(pct(25)).h(pct(50))).child(div().id("b").w(rem(2)).h(rem(0.5f)))); },
         {{"a", {0, 0, 50, 50}}, {"b", {50, 0, 32, 8}}}},
        {"an item keeps its min-content width unless min width is 0", {100, 20},
         [] {
             // The unbroken text is 24 × 5 = 120 px wide. "auto" may not go below that and pushes
             // "x1" out of the 100 px row; with a minimum of 0, "zero" shrinks to the 60 px that
             // "x2" leaves.
             return std::ref(div().flex_col()
                                 .child(div().id("r1").child(small_text("auto", "aaaaaaaaaaaaaaaaaaaaaaaa").flex_1().whitespace_nowrap())
                                                        .child(box("x1", 40, 10).flex_none()))
                                 .child(div().id("r2").child(small_text("zero", "aaaaaaaaaaaaaaaaaaaaaaaa").flex_1().whitespace_nowrap().min_w(px(0)))
                                                        .child(box("x2", 40, 10).flex_none())));
         },
         {{"auto", {0, 0, 120, 12}}, {"x1", {120, 0, 40, 10}}, {"zero", {0, 12, 60, 12}}, {"x2", {60, 12, 40, 10}}}},
        {"percent height of a parent without a height counts as auto", {200, 100},
         [] {
             // "p" takes its height from its content, so half of it cannot be known beforehand and
             // "a" falls back to the 7 px of its child. Align::Start matters: stretched, "p" would
             // be 100 px high.
             return std::ref(div().items(Align::Start).child(
                 div().id("p").flex_col().child(div().id("a").h(pct(50)).child(box("in", 10, 7)))));
         },
         {{"p", {0, 0, 10, 7}}, {"a", {0, 0, 10, 7}}}},
        {"a wrapped column starts a new column", {200, 50},
         [] {
             // Two boxes use 40 of the 50 px and a third would need 60. It opens a column at 10 +
             // 4 = 14, and the container's width has to cover both columns: 24.
             return std::ref(div().items(Align::Start).child(div().id("col").flex_col().flex_wrap().h(px(50)).gap_x(px(4))
                                 .child(box("a", 10, 20)).child(box("b", 10, 20)).child(box("c", 10, 20))));
         },
         {{"col", {0, 0, 24, 50}}, {"a", {0, 0, 10, 20}}, {"b", {0, 20, 10, 20}}, {"c", {14, 0, 10, 20}}}},
        {"max height stops a growing column item", {200, 100},
         [] { return std::ref(div().flex_col().child(div().id("a").grow().max_h(px(30))).child(div().id("b").grow())); },
         {{"a", {0, 0, 200, 30}}, {"b", {0, 30, 200, 70}}}},
        {"a scroll area shrinks to the room left while its content overflows", {200, 100},
         [] {
             // Scrolling lifts the content-based minimum, so the area gets the 70 px below the
             // header. flex_none() keeps the content from being shrunk into it.
             return std::ref(div().flex_col()
                                 .child(div().id("header").h(px(30)).flex_none())
                                 .child(div().id("scroll").flex_1().overflow_y_scroll().flex_col()
                                            .child(div().id("content").h(px(200)).flex_none())));
         },
         {{"scroll", {0, 30, 200, 70}}, {"content", {0, 30, 200, 200}}}},
        {"without a scroll area the content's height is the minimum", {200, 100},
         [] {
             // The counterpart of the entry above: without scrolling "plain" may not become
             // smaller than its content, so it runs past the viewport's bottom.
             return std::ref(div().flex_col()
                                 .child(div().id("header").h(px(30)).flex_none())
                                 .child(div().id("plain").flex_1().flex_col().child(div().id("content").h(px(200)))));
         },
         {{"plain", {0, 30, 200, 200}}}},
        {"a canvas is sized like an empty box", {200, 100},
         [] { return std::ref(div().flex_col().p(px(4)).child(canvas([](const Bounds&) {}).h(px(40)))); },
         {}},
        {"text wraps at the width offered", {50, 100},
         [] { return std::ref(div().flex_col().items(Align::Start).child(small_text("t", "aaaa bbbb cccc"))); },
         {{"t", {0, 0, 45, 24}}}},
        {"an image keeps its aspect at the width given", {200, 300},
         [] { return std::ref(div().flex_col().child(image("camera", {100, 50}))); },
         {}},
        {"non-finite lengths count as 0", {200, 100},
         [nan, inf] {
             // Zero is not the same as unset: "a" is 0 high, whereas "b", which has no height, is
             // stretched to 100. The NaN grow factor leaves "b" at 20 px although the row has
             // room.
             return std::ref(div()
                                 .child(div().id("a").w(px(nan)).h(px(inf)).p(px(-inf)))
                                 .child(div().id("b").w(px(20)).ml(pct(nan)).grow(nan)));
         },
         {{"a", {0, 0, 0, 0}}, {"b", {0, 0, 20, 100}}}},
    };
}

TEST(Layout, TableOfSmallTrees) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new Tree for each entry, made before build() runs.
        Tree t;
        Element& root = t.lay_out(c.build(), c.viewport);
        for (const Expect& e : c.expected) {
            const Element* found = find_id(root, e.id);
            // Stops the test here, since the next line dereferences the pointer.
            ASSERT_NE(found, nullptr) << e.id;
            // Bounds are compared in text form, like "0,0 20x10", so a failure shows both
            // readably, followed by the tree's dump.
            EXPECT_EQ(format_bounds(found->bounds()), format_bounds(e.bounds)) << e.id << "\n" << dump_tree(root);
        }
    }
}

// The column stretches the image to 200 px, and its 100 to 50 aspect then gives a height of 100.
TEST(Layout, ImageWithKnownWidthKeepsItsAspect) {
    Tree t;
    Element& img = image("camera", {100, 50});
    Element& root = t.lay_out(div().flex_col().child(img), {200, 300});
    (void)root;
    EXPECT_EQ(format_bounds(img.bounds()), format_bounds({0, 0, 200, 100}));
}

// The column's 4 px padding leaves a width of 200 - 8 = 192; the height is the one set on the
// canvas.
TEST(Layout, CanvasTakesTheSizeItIsGiven) {
    Tree t;
    Element& c = canvas([](const Bounds&) {}).h(px(40));
    t.lay_out(div().flex_col().p(px(4)).child(c), {200, 100});
    EXPECT_EQ(format_bounds(c.bounds()), format_bounds({4, 4, 192, 40}));
}

TEST(Layout, NonFiniteLengthIsLoggedOnce) {
    // Has to exist before layout runs, or the message would be missed.
    mirava_testing::LogCapture log;
    Tree t;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two elements carry a bad length, so a message per element would give a count of 2.
    Element& root = t.lay_out(div().child(div().w(px(nan))).child(div().h(px(nan))), {10, 10});
    // The children have no ids and are reached through the sibling links.
    for (const Element* c = root.first_child(); c; c = c->next_sibling()) {
        EXPECT_TRUE(std::isfinite(c->bounds().width) && std::isfinite(c->bounds().height));
    }
    // The flag is per process: this test may not be the first to hit it, so
    // only the count is checked.
    const std::string text = log.text();
    std::size_t count = 0;
    // Going on one character past each match cannot count a message twice, because the phrase does
    // not overlap itself.
    for (std::size_t pos = text.find("not a finite number"); pos != std::string::npos;
         pos = text.find("not a finite number", pos + 1)) {
        ++count;
    }
    EXPECT_LE(count, 1u);
}

TEST(Layout, PaintNumbersReachingThePainterAreFinite) {
    Tree t;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The shadow mixes NaN with a good y offset of 1, which must survive: bad numbers are replaced
    // one by one, not the whole shadow.
    Element& e = div().rounded(nan).opacity(nan).corner_smoothing(nan).border_t(nan, kWhite)
                     .shadows({{kBlack, nan, 1, nan, nan, false}});
    t.lay_out(div().child(e), {10, 10});
    // Read after layout, when the numbers must already be finite.
    const Style& s = e.style();
    EXPECT_EQ(s.radii.top_left, 0);
    EXPECT_EQ(s.opacity, 0);
    EXPECT_EQ(s.corner_smoothing, 0);
    EXPECT_EQ(s.border_widths.top, 0);
    // Guards the indexing below.
    ASSERT_EQ(s.shadows.size(), 1u);
    EXPECT_EQ(s.shadows[0].offset_x, 0);
    EXPECT_EQ(s.shadows[0].offset_y, 1);
    EXPECT_EQ(s.shadows[0].blur, 0);
    EXPECT_EQ(s.shadows[0].spread, 0);
}

TEST(Layout, TextStyleIsInheritedAndRefined) {
    Tree t;
    Element& leaf = text("x");
    // Sets just the size; family, colour and weight have to come down to the leaf from the root,
    // past this element.
    Element& inner = div().text_size(22).child(leaf);
    t.lay_out(div().font_family("display").text_color(rgb(0x102030)).font_weight(600).child(inner), {100, 100});
    EXPECT_EQ(leaf.text_style().family, "display");
    EXPECT_EQ(leaf.text_style().size, 22);
    EXPECT_EQ(leaf.text_style().weight, 600);
    EXPECT_EQ(leaf.text_style().color, rgb(0x102030));
}

TEST(Layout, CutTextShowsAnEllipsisOnlyWhenItDoesNotFit) {
    Tree t;
    Element& cut = text("abcdefghij");  // 16 px text: 8 px a character, 80 px
    Element& whole = text("abc");
    // Five characters fit in 40 px, and the ellipsis takes one of them, so four letters remain.
    // "abc" needs 24 px and stays whole. In the first row the limit comes from the outer div and
    // the truncation from the inner one.
    t.lay_out(div().flex_col().items(Align::Start)
                  .child(div().w(px(40)).overflow_hidden().child(div().truncate().child(cut)))
                  .child(div().w(px(40)).truncate().child(whole)),
              {200, 100});
    EXPECT_EQ(cut.shown_text(), "abcd\xE2\x80\xA6");
    EXPECT_EQ(cut.bounds().width, 40);
    EXPECT_EQ(whole.shown_text(), "abc");
}

// Text kept to one line shows its line breaks as blanks: drawn as they are,
// they would start a second line that the row clips.
TEST(Layout, OneLineTextFoldsItsLineBreaks) {
    // Hides the table's Case inside this test.
    struct Case {
        const char* text;
        bool one_line;
        const char* shown;
    };
    // "\r\n" folds to one blank, not two, a lone "\r" counts as a break too, and a break at the
    // end leaves a blank there.
    const Case cases[] = {
        {"first\nsecond", true, "first second"},
        {"a\r\nb\rc\n", true, "a b c "},
        {"no breaks", true, "no breaks"},
        {"first\nsecond", false, "first\nsecond"},  // wrapping text keeps them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Tree t;
        Element& leaf = text(c.text);
        // Wide enough that no text here is cut: "first second" takes 12 × 8 = 96 px. An ellipsis
        // would spoil the comparison.
        Element& holder = div().w(px(400)).child(leaf);
        // Set on the parent, so the text has to pick it up from there.
        if (c.one_line) holder.truncate();
        t.lay_out(div().child(holder), {600, 100});
        EXPECT_EQ(leaf.shown_text(), c.shown);
    }
}

TEST(Layout, SameTreeGivesSameBounds) {
    auto build = [] {
        // The uneven width gives fractional positions. Inside the padding 106 px are left and 33.3
        // + 5 + 71 is more than that, so the boxes really wrap.
        return std::ref(div().flex_col().p(px(7)).gap(px(3))
                            .child(div().flex_wrap().gap(px(5)).child(box("a", 33.3f, 10)).child(box("b", 71, 12)).child(box("c", 50, 9)))
                            .child(div().child(div().flex_1().child(text("hello world"))).child(box("d", 13, 13))));
    };
    std::string first, second;
    {
        // The first Tree is gone before the second is made; just the dumped string outlives it.
        Tree t;
        first = dump_tree(t.lay_out(build(), {120, 90}));
    }
    {
        Tree t;
        second = dump_tree(t.lay_out(build(), {120, 90}));
    }
    EXPECT_EQ(first, second);
}

// Counts the texts measured, to show how often layout measures a subtree.
class CountingMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(std::string_view text, const TextStyle& style, float max_width) override {
        // Counts this call alone; the two other methods pass straight through.
        ++measured;
        return m_inner.measure(text, style, max_width);
    }
    float min_content_width(std::string_view text, const TextStyle& style) override {
        return m_inner.min_content_width(text, style);
    }
    std::string_view truncate(std::string_view text, const TextStyle& style, float width, FrameArena& arena) override {
        return m_inner.truncate(text, style, width, arena);
    }
    int measured = 0;

private:
    FixedAdvanceMeasurer m_inner;
};

// Columns and rows nested `depth` deep, a label at the bottom: each level
// offers its child a different room as it measures it, which must not make
// the label be measured again and again. A wrapping label depends on the
// width offered, so there the levels keep the width and vary only the height.
int measures_of_nested_label(int depth, bool wraps) {
    FrameArena arena;
    // Must come before the first element is made below.
    ArenaScope scope{arena};
    CountingMeasurer measurer;
    // The tree grows from the label outwards: each turn of the loop wraps what exists so far in a
    // new parent.
    Element* inner = wraps ? &text("label") : &div().whitespace_nowrap().child(text("label"));
    for (int level = 0; level < depth; ++level) {
        Element& parent = level % 2 ? div().flex_col().gap(px(1)) : div().items(Align::Center);
        // Top and bottom padding, with a side box of width 0 below, leave the width alone.
        // Otherwise each level takes 4 px of padding and 5 px for the box.
        if (wraps) parent.pt(px(2)).pb(px(1));
        else parent.p(px(2));
        inner = &parent.child(*inner).child(box("side", wraps ? 0 : 5, 5));
    }
    // Called directly so that the counting measurer can be passed in.
    lay_out(div().flex_col().child(*inner), {400, 300}, measurer, arena);
    return measurer.measured;
}

TEST(Layout, NestedSubtreeIsMeasuredABoundedNumberOfTimes) {
    // A few measures however deep the label sits: sizes measured further up
    // are reused, not measured afresh at every level.
    for (bool wraps : {false, true}) {
        SCOPED_TRACE(wraps ? "wrapping" : "not wrapping");
        // The same limit at both depths shows the count does not grow with nesting. Two measures
        // per level would multiply to 16 at depth 4 and 65536 at depth 16.
        EXPECT_LE(measures_of_nested_label(4, wraps), 8);
        EXPECT_LE(measures_of_nested_label(16, wraps), 8);
    }
}

}  // namespace
}  // namespace mv_ui
