// Random trees with random styles (hostile values included) lay out without
// a crash, with finite bounds, and the same way twice.
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mv_ui/driver.hpp"
#include "support/ui_test_support.hpp"

namespace mv_ui {
namespace {

// Makes a tree from a seed. Each choice is drawn from the one engine, so equal seeds give equal
// trees, and adding, removing or reordering a draw changes what follows in each tree.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_rng(seed) {}

    // The budget is shared by the whole recursion and limits the children made in total, so a
    // budget of 60 gives at most 61 elements. It is spent depth first: an early child's
    // descendants may leave nothing for its later siblings. Elements at depth 6 get no children,
    // and texts and images never do.
    Element& tree(int depth, int& budget) {
        Element& e = element(depth);
        if (e.kind() != Element::Kind::Container) return e;
        const int n = depth > 5 ? 0 : int(pick(0, 5));
        for (int i = 0; i < n && budget > 0; ++i) {
            --budget;
            e.child(tree(depth + 1, budget));
        }
        return e;
    }

private:
    // Both ends are included. The standard leaves the distribution's algorithm to the library, so
    // a seed may give other trees with another standard library.
    std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(m_rng);
    }
    bool chance(int percent) { return int(pick(0, 99)) < percent; }

    // Half the draws are ordinary, 0 to 300 and possibly fractional. The others are NaN, an
    // infinity, zero or negative, or 1e30, which is finite but overflows a float when squared.
    float number() {
        switch (pick(0, 9)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return pick(0, 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
            case 2: return -float(pick(0, 50));
            case 3: return 0;
            case 4: return 1e30f;
            default: return float(pick(0, 300)) / float(pick(1, 4));
        }
    }

    // Auto and the default case are harmless; the other three can carry a bad number, since NaN
    // and infinity survive the division by 16.
    Length length() {
        switch (pick(0, 4)) {
            case 0: return kAuto;
            case 1: return px(number());
            case 2: return rem(number() / 16);
            case 3: return pct(number());
            default: return px(float(pick(0, 120)));
        }
    }

    Element& element(int depth) {
        const std::uint32_t kind = pick(0, 9);
        Element* e;
        if (kind == 0) {
            static const char* texts[] = {"", "a", "hello world", "EyeSquintLeft", "a b c d e f g h i j k",
                                          "\xE2\x80\xA6\xE2\x80\xA6", "x\xC3"};
            // The range must match the seven texts above, which include an empty one and one that
            // ends in the middle of a UTF-8 sequence.
            e = &text(texts[pick(0, 6)]);
        } else if (kind == 1) {
            e = &image("img", {number(), number()});
        } else {
            e = &div();
        }
        Element& el = *e;
        // With four possible indices, siblings can end up with the same id.
        if (chance(30)) el.id("n", pick(0, 3));
        if (chance(40)) el.w(length());
        if (chance(40)) el.h(length());
        if (chance(20)) el.min_w(length());
        if (chance(20)) el.max_w(length());
        if (chance(20)) el.min_h(length());
        if (chance(20)) el.max_h(length());
        if (chance(30)) el.p(length());
        if (chance(30)) el.m(length());
        if (chance(20)) el.mt(length());
        if (chance(30)) el.gap_x(length());
        if (chance(30)) el.gap_y(length());
        if (chance(50)) el.flex_col();
        if (chance(30)) el.flex_wrap();
        if (chance(40)) el.grow(chance(80) ? float(pick(0, 3)) : number());
        if (chance(30)) el.shrink(chance(80) ? float(pick(0, 3)) : number());
        if (chance(30)) el.basis(length());
        // The cast checks nothing, so this upper limit and those for Justify and Overflow have to
        // keep in step with their enums.
        if (chance(30)) el.items(Align(pick(0, 4)));
        if (chance(20)) el.align_self(Align(pick(0, 4)));
        if (chance(30)) el.justify(Justify(pick(0, 5)));
        // The draw comes before the depth test, so the root uses up a number too but is never made
        // absolute.
        if (chance(15) && depth > 0) el.absolute();
        if (chance(20)) el.left(length());
        if (chance(20)) el.right(length());
        if (chance(20)) el.top(length());
        if (chance(20)) el.bottom(length());
        if (chance(20)) el.overflow(Overflow(pick(0, 2)));
        if (chance(20)) el.border(number(), kWhite);
        if (chance(20)) el.text_size(number());
        if (chance(10)) el.line_height(number());
        if (chance(20)) el.truncate();
        if (chance(10)) el.whitespace_nowrap();
        return el;
    }

    std::mt19937 m_rng;
};

// Also rejects negative sizes, while negative positions pass, since margins and offsets may cause
// them.
bool all_finite(const Element& e) {
    const Bounds& b = e.bounds();
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) {
        return false;
    }
    if (b.width < 0 || b.height < 0) return false;
    for (const Element* c = e.first_child(); c; c = c->next_sibling()) {
        if (!all_finite(*c)) return false;
    }
    return true;
}

TEST(RandomTrees, LayOutWithFiniteBoundsAndTheSameWayTwice) {
    constexpr std::uint32_t kSeed = 20261217;
    constexpr int kTrees = 400;
    for (int n = 0; n < kTrees; ++n) {
        std::string first, second;
        for (int pass = 0; pass < 2; ++pass) {
            // Both passes start afresh from the same seed, so a difference between the dumps comes
            // from layout, not from the tree.
            Generator gen(kSeed + std::uint32_t(n));
            App app;
            // The sizes cycle independently, 300 to 600 by 200 to 360; tree 8 gets 350 × 320.
            HeadlessDriver d(app, {float(300 + n % 7 * 50), float(200 + n % 5 * 40)});
            // Each call draws on from the generator, so a second frame in the same pass would
            // build a different tree.
            d.set_root([&gen](FrameContext&) -> Element& {
                int budget = 60;
                return gen.tree(0, budget);
            });
            d.frame();
            ASSERT_TRUE(all_finite(*d.root())) << "tree " << n << "\n" << d.dump();
            (pass == 0 ? first : second) = d.dump();
        }
        ASSERT_EQ(first, second) << "tree " << n;
    }
}

}  // namespace
}  // namespace mv_ui
