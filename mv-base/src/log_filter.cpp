/*
 * Turns a comma-separated directive string into a Filter and looks up the level that applies to a
 * target. Filter::parse never rejects the whole string: a piece it cannot use is skipped and, if
 * the caller passed `notes`, explained there. It leaves the directives sorted longest target
 * first, and level_for relies on that order because it returns the first match.
 */
#include <algorithm>
#include <cctype>

#include "mv_base/log.hpp"
#include "mv_base/utf8.hpp"

namespace mv_base::log {

namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The cast matters: std::isalpha is undefined for a negative char, which a byte of 0x80 or more
// can be.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Segments of identifier characters joined by "::".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    size_t i = 0;
    while (true) {
        // Checked again after each "::", so a trailing separator fails: for "a::" i reaches 3, the
        // size.
        if (i >= t.size() || !ident_start(t[i])) return false;
        while (i < t.size() && ident_char(t[i])) ++i;
        if (i == t.size()) return true;
        if (t.substr(i, 2) != "::") return false;
        i += 2;
    }
}

// Only `a` is folded, so `b` must already be lower case, as the literals passed here are.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

bool matches(std::string_view target, std::string_view prefix) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    // A prefix must end at a segment boundary: "net" matches "net" and "net::tcp" but not
    // "network".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},   {"warning", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : names)
        if (iequals(text, name)) return level;
    return std::nullopt;
}

Filter Filter::parse(std::string_view directives, std::vector<std::string>* notes) {
    Filter f;
    const auto note = [&](std::string_view directive, std::string why) {
        if (notes)
            notes->push_back(fmt::format("ignoring log directive '{}': {}", utf8_lossy(directive), why));
    };
    // A repeated target overwrites its earlier level, so the last directive wins and each target
    // is stored once.
    const auto set = [&](std::string_view target, Level level) {
        auto it = std::find_if(f.m_directives.begin(), f.m_directives.end(),
                               [&](const Directive& d) { return d.target == target; });
        if (it != f.m_directives.end())
            it->level = level;
        else
            f.m_directives.push_back({std::string(target), level});
    };

    while (true) {
        const size_t comma = directives.find(',');
        const std::string_view piece = trim(directives.substr(0, comma));
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // Levels are tried before targets, so a target named "debug" needs the
                // "debug=level" form. "warn,net=debug,db" gives base Warn, net at Debug and db at
                // Trace.
                if (auto level = parse_level(piece))
                    f.m_base = *level;
                else if (valid_target(piece))
                    set(piece, Level::Trace);
                else
                    note(piece, "not a level or a target name");
            } else {
                const std::string_view target = trim(piece.substr(0, eq));
                const std::string_view level_text = trim(piece.substr(eq + 1));
                const auto level = parse_level(level_text);
                if (!valid_target(target))
                    note(piece, fmt::format("'{}' is not a target name", utf8_lossy(target)));
                else if (!level)
                    note(piece, fmt::format("'{}' is not a level (off, error, warn, info, debug, trace)",
                                            utf8_lossy(level_text)));
                else
                    set(target, *level);
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }

    // Puts the most specific prefix first: with "net=warn,net::tcp=trace", the target
    // "net::tcp::x" must meet "net::tcp" before "net".
    std::stable_sort(f.m_directives.begin(), f.m_directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // An upper bound on what level_for can return, so it must be worked out after the last
    // directive is stored.
    f.m_max = f.m_base;
    for (const auto& d : f.m_directives) f.m_max = std::max(f.m_max, d.level);
    return f;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& d : m_directives)
        if (matches(target, d.target)) return d.level;
    return m_base;
}

// Unknown or empty text gives Auto too, so note_bad_style has to recognise those cases itself.
ColorStyle parse_color_style(std::string_view text) {
    if (iequals(text, "always")) return ColorStyle::Always;
    if (iequals(text, "never")) return ColorStyle::Never;
    return ColorStyle::Auto;
}

}  // namespace mv_base::log
