/*
 * Turns the text of a window script into a list of steps, or into an error for the first step that
 * is wrong. The text is cut at line ends and then at semicolons, and each piece that is not blank
 * goes to the single-step parser, which splits off the verb and checks the rest by that verb's
 * rules. The helpers pass views into the caller's text, while a finished step owns its strings and
 * can outlive that text. Only the form is checked: whether an element or key exists shows when the
 * step runs.
 */
#include "mv_gui/script.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_base/utf8.hpp"

namespace mv_gui {

namespace {

using mv_base::Error;
using mv_base::Result;

// The carriage return counts as blank, so scripts with CRLF line ends parse like the others.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The first word and the rest, trimmed.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
    s = trim(s);
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    return {s.substr(0, end), trim(s.substr(end))};
}

// The whole view has to be one number: "", "12px", " 1" and "+1" all give nullopt. from_chars also
// reads "inf" and "nan", which the finite check turns away, so callers need only test ranges.
std::optional<double> read_number(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Both ends of the range count: "0,1" is the bottom left corner, while "1.2,0" is refused. No
// blank may follow the comma.
std::optional<mv_ui::Point> read_point(std::string_view s) {
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto x = read_number(s.substr(0, comma));
    auto y = read_number(s.substr(comma + 1));
    if (!x || !y || *x < 0 || *x > 1 || *y < 0 || *y > 1) return std::nullopt;
    return mv_ui::Point{float(*x), float(*y)};
}

// The step is cut at 200 bytes, which may split a character, so the cut comes before the UTF-8
// repair.
Error step_error(std::string_view step, std::string_view why) {
    return Error::format("script step '{}': {}", mv_base::utf8_lossy(step.substr(0, 200)), why);
}

}  // namespace

Result<ScriptStep> parse_script_step(std::string_view text) {
    const std::string_view step = trim(text);
    // Named pieces, not a structured binding: clang 14 refuses to capture
    // bindings in the lambda below.
    const auto words = split_word(step);
    const std::string_view verb = words.first;
    const std::string_view rest = words.second;
    ScriptStep out;
    const auto need_target = [&]() -> Result<void> {
        if (rest.empty()) return step_error(step, fmt::format("{} needs an element id", verb));
        return {};
    };
    if (verb == "wait") {
        std::string_view n = rest;
        // The unit is optional, so "250ms" and "250" are the same. A fraction is dropped: "1.9"
        // waits 1 ms. The range test comes before the cast and keeps it from overflowing.
        if (n.ends_with("ms")) n.remove_suffix(2);
        auto ms = read_number(n);
        if (!ms || *ms < 0 || *ms > 600000) return step_error(step, "wait takes milliseconds, 0 to 600000");
        out.kind = ScriptStep::Kind::Wait;
        out.wait = std::chrono::milliseconds(static_cast<int64_t>(*ms));
    } else if (verb == "press" || verb == "hover") {
        MV_TRY(need_target());
        out.kind = verb == "press" ? ScriptStep::Kind::Press : ScriptStep::Kind::Hover;
        // The whole rest is the id, blanks included. Click, drag and wheel end the id at the first
        // blank, because more words follow it there.
        out.target = std::string(rest);
    } else if (verb == "click") {
        MV_TRY(need_target());
        auto [id, count] = split_word(rest);
        out.kind = ScriptStep::Kind::Click;
        out.target = std::string(id);
        if (!count.empty()) {
            auto n = read_number(count);
            // The floor test refuses "1.5". Without a count the step keeps its default of 1.
            if (!n || *n < 1 || *n > 3 || *n != std::floor(*n)) return step_error(step, "a click count is 1, 2 or 3");
            out.count = int(*n);
        }
    } else if (verb == "drag") {
        MV_TRY(need_target());
        auto [id, points] = split_word(rest);
        auto [from, tail] = split_word(points);
        auto [to, extra] = split_word(tail);
        auto a = read_point(from);
        auto b = read_point(to);
        // Missing points arrive here as empty views, which read_point refuses, so this one test
        // covers too few words as well as too many.
        if (!a || !b || !extra.empty())
            return step_error(step, "drag takes an element id and two points \"x,y\" with x and y from 0 to 1");
        out.kind = ScriptStep::Kind::Drag;
        out.target = std::string(id);
        out.from = *a;
        out.to = *b;
    } else if (verb == "key") {
        if (rest.empty() || rest.find(' ') != std::string_view::npos)
            return step_error(step, "key takes one keystroke, such as enter or ctrl-z");
        out.kind = ScriptStep::Kind::Key;
        out.target = std::string(rest);
    } else if (verb == "type") {
        // The text may hold blanks; only the word before the first "=" can be an id.
        const std::string_view raw = trim(text).substr(verb.size());
        // Drops just the one blank after the verb, so further leading blanks belong to the text,
        // while trailing ones are already trimmed. The empty case is kept apart because substr(1)
        // on an empty view throws.
        std::string_view body = raw.empty() ? raw : raw.substr(1);
        out.kind = ScriptStep::Kind::Type;
        const size_t eq = body.find('=');
        // "name=a b" clicks "name" and types "a b", while "a b=c" and "=x" are typed whole. A text
        // like "1+1=2" is read as the id "1+1" and the text "2".
        if (eq != std::string_view::npos && eq > 0 && body.substr(0, eq).find(' ') == std::string_view::npos) {
            out.target = std::string(body.substr(0, eq));
            body = body.substr(eq + 1);
        }
        if (body.empty()) return step_error(step, "type needs a text");
        out.text = std::string(body);
    } else if (verb == "wheel") {
        MV_TRY(need_target());
        auto [id, n] = split_word(rest);
        auto notches = read_number(n);
        if (!notches || std::fabs(*notches) > 1000) return step_error(step, "wheel takes an element id and notches");
        out.kind = ScriptStep::Kind::Wheel;
        out.target = std::string(id);
        out.notches = float(*notches);
    } else if (verb == "shot") {
        if (rest.empty()) return step_error(step, "shot needs a file name");
        out.kind = ScriptStep::Kind::Shot;
        out.target = std::string(rest);
    } else if (verb == "quit") {
        if (!rest.empty()) return step_error(step, "quit takes nothing");
        out.kind = ScriptStep::Kind::Quit;
    } else {
        return step_error(step, "unknown step (wait, press, click, hover, drag, key, type, wheel, shot or quit)");
    }
    return out;
}

Result<std::vector<ScriptStep>> parse_script(std::string_view text) {
    std::vector<ScriptStep> steps;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counts blank lines and comments too, so an error names the line as an editor shows it.
        ++line_number;
        if (trim(line).starts_with('#')) continue;
        std::string_view rest = line;
        while (true) {
            // Cut before the step is looked at, so neither a typed text nor a file name can hold a
            // semicolon. A line starting with "#" is skipped whole, semicolons included, but a "#"
            // further on is part of its step.
            const size_t semi = rest.find(';');
            const std::string_view piece = trim(rest.substr(0, semi));
            if (!piece.empty()) {
                auto step = parse_script_step(piece);
                if (!step.ok()) return step.release_error().context(fmt::format("line {}", line_number));
                steps.push_back(step.release_value());
            }
            if (semi == std::string_view::npos) break;
            rest = rest.substr(semi + 1);
        }
    }
    return steps;
}

}  // namespace mv_gui
