#pragma once

// Lengths, colours and the style record of an element. Everything here is
// plain data: the builder steps in element.hpp fill it in, layout reads the
// box model, the painter (later) reads the rest.

#include <cstdint>
#include <span>
#include <string_view>

namespace mv_ui {

inline constexpr float kRemPx = 16.0f;

struct Length {
    enum class Kind : std::uint8_t { Auto, Px, Rem, Percent };
    Kind kind = Kind::Auto;
    float value = 0.0f;

    bool is_auto() const { return kind == Kind::Auto; }
    friend bool operator==(const Length&, const Length&) = default;
};

constexpr Length px(float v) { return {Length::Kind::Px, v}; }
constexpr Length rem(float v) { return {Length::Kind::Rem, v}; }
// Percent of the containing box, 0..100.
constexpr Length pct(float v) { return {Length::Kind::Percent, v}; }
inline constexpr Length kAuto{};

template <class T>
struct Edges {
    T top{}, right{}, bottom{}, left{};
    static constexpr Edges all(T v) { return {v, v, v, v}; }
};

struct Corners {
    float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
};

// Straight (not premultiplied) RGBA, each 0..1.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

constexpr Rgba rgb(std::uint32_t hex) {
    return {float((hex >> 16) & 0xff) / 255.0f, float((hex >> 8) & 0xff) / 255.0f,
            float(hex & 0xff) / 255.0f, 1.0f};
}
constexpr Rgba rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}; }
constexpr Rgba rgba(int r, int g, int b, float a) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }
constexpr Rgba with_alpha(Rgba c, float a) { return {c.r, c.g, c.b, a}; }
inline constexpr Rgba kTransparent{};
inline constexpr Rgba kWhite{1, 1, 1, 1};
inline constexpr Rgba kBlack{0, 0, 0, 1};

struct GradientStop {
    Rgba color;
    float position = 0;  // 0..1
};

enum class ColorSpace : std::uint8_t { Srgb, Oklab };

struct Fill {
    enum class Kind : std::uint8_t { None, Solid, LinearGradient };
    Kind kind = Kind::None;
    Rgba color;                 // Solid
    float angle_deg = 180;      // LinearGradient, as in CSS: 180 runs top to bottom
    GradientStop from, to;      // LinearGradient
    ColorSpace space = ColorSpace::Srgb;
};

inline Fill solid(Rgba c) { return {Fill::Kind::Solid, c, 180, {}, {}, ColorSpace::Srgb}; }
inline Fill linear_gradient(float angle_deg, GradientStop from, GradientStop to,
                            ColorSpace space = ColorSpace::Oklab) {
    return {Fill::Kind::LinearGradient, {}, angle_deg, from, to, space};
}

struct BoxShadow {
    Rgba color;
    float offset_x = 0, offset_y = 0, blur = 0, spread = 0;
    bool inset = false;
};

enum class Direction : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Auto, Start, Center, End, Stretch };
enum class Justify : std::uint8_t { Start, Center, End, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Position : std::uint8_t { Relative, Absolute };
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };
enum class Cursor : std::uint8_t { Default, Pointer, Text, Grab, Grabbing, ResizeX, ResizeY };
enum class TextAlign : std::uint8_t { Left, Center, Right };
enum class WhiteSpace : std::uint8_t { Wrap, NoWrap };

// The text style as resolved for one element: its parent's with its own
// refinements applied on top.
struct TextStyle {
    std::string_view family = "UI";
    float size = 16;
    std::uint16_t weight = 400;
    Rgba color = kBlack;
    float line_height = 0;  // px; 0 means 1.25 × size
    bool tabular_figures = false;
    TextAlign align = TextAlign::Left;
    bool ellipsis = false;
    WhiteSpace white_space = WhiteSpace::Wrap;
    bool underline = false;

    float line_height_px() const { return line_height > 0 ? line_height : size * 1.25f; }
};

// What an element sets of the text style; unset fields are inherited.
struct TextRefinement {
    enum Field : std::uint16_t {
        kFamily = 1 << 0, kSize = 1 << 1, kWeight = 1 << 2, kColor = 1 << 3, kLineHeight = 1 << 4,
        kTabular = 1 << 5, kAlign = 1 << 6, kEllipsis = 1 << 7, kWhiteSpace = 1 << 8,
        kUnderline = 1 << 9,
    };
    std::uint16_t set = 0;
    TextStyle values;

    void apply_to(TextStyle& t) const;
};

struct Style {
    // Box model
    Length width, height, min_width, min_height, max_width, max_height;
    Edges<Length> padding{px(0), px(0), px(0), px(0)};
    Edges<Length> margin{px(0), px(0), px(0), px(0)};
    Edges<float> border_widths;
    Edges<Rgba> border_colors;
    Length row_gap = px(0), column_gap = px(0);

    // Flex
    Direction direction = Direction::Row;
    bool wrap = false;
    float grow = 0, shrink = 1;
    Length basis;  // auto: the main size, else the content
    Align align_items = Align::Stretch;
    Align align_self = Align::Auto;
    Justify justify = Justify::Start;

    // Placement
    Position position = Position::Relative;
    Edges<Length> inset;  // auto on every side
    Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;

    // Paint
    Fill background;
    Corners radii;
    float corner_smoothing = 0;
    std::span<const BoxShadow> shadows;  // kept in the frame arena
    float opacity = 1;
    Cursor cursor = Cursor::Default;

    TextRefinement text;
};

const char* name_of(Direction);
const char* name_of(Align);
const char* name_of(Justify);
const char* name_of(Overflow);
const char* name_of(Cursor);

}  // namespace mv_ui
