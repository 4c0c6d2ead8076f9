/*
 * Rebuilds one quoted line of TOML text with its secret values masked. The text up to the end of
 * that line is walked from the very start, because an earlier table header, open bracket or
 * multi-line string decides what the line's bytes mean. The walk yields one flag per byte of text;
 * runs of flagged bytes in the line then become a mask, and the caller's offset is moved to fit
 * the new string.
 */
#include "toml_excerpt.hpp"

#include <functional>
#include <vector>

#include "mv_base/secrets.hpp"

namespace mv_formats {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A forgiving pass over text that may be broken TOML: it marks the bytes of
// every value written under a key that names a secret, also across lines
// (arrays, multi-line strings). It never fails; it only has to be right about
// text that a user would take for an assignment.
class SecretScan {
public:
    SecretScan(std::string_view text, size_t end) : m_text(text.substr(0, end)), m_marked(m_text.size(), false) {}

    // Hands over the flags by moving them out, so call it once per scanner. Both handlers return
    // the next index to read, and m_quote picks between them.
    std::vector<bool> run() {
        size_t i = 0;
        while (i < m_text.size()) i = m_quote == Quote::None ? step(i) : in_string(i);
        return std::move(m_marked);
    }

private:
    enum class Quote { None, Basic, Literal, MultiBasic, MultiLiteral };

    bool secret() const { return m_secret_level >= 0; }
    void mark(size_t i) {
        if (secret() && i < m_marked.size()) m_marked[i] = true;
    }
    size_t level() const { return m_open.size(); }
    // Call this after popping a closed bracket. For `password = [1, 2]` the secret level is 0: the
    // comma at level 1 keeps the secret going, and the closing bracket drops to level 0 and ends
    // it.
    void end_secret_at_or_below_level() {
        if (secret() && level() <= static_cast<size_t>(m_secret_level)) m_secret_level = -1;
    }
    void expect_key(size_t at) {
        m_expect_key = true;
        m_key_start = at;
    }

    size_t step(size_t i) {
        const char c = m_text[i];
        if (m_header && (c == '\n' || c == '#')) {
            // Every value of a table whose name names a secret is one.
            m_secret_table = mv_base::names_secret(m_text.substr(m_header_start, i - m_header_start));
            m_header = false;
            m_skip_line = c == '#';
        }
        if (c == '\n') {
            // Inside open brackets a line feed ends nothing, so an array under a secret key stays
            // secret on its following lines.
            if (m_open.empty()) {
                m_secret_level = -1;
                m_skip_line = false;
                expect_key(i + 1);
            }
            return i + 1;
        }
        if (m_header || m_skip_line) return i + 1;
        // Skipping the whole comment keeps quotes and brackets in it from changing the scan state.
        if (c == '#') {
            while (i < m_text.size() && m_text[i] != '\n') ++i;
            return i;
        }
        switch (c) {
            case '"':
            case '\'': {
                const bool multi = m_text.substr(i, 3) == (c == '"' ? "\"\"\"" : "'''");
                if (c == '"') m_quote = multi ? Quote::MultiBasic : Quote::Basic;
                else m_quote = multi ? Quote::MultiLiteral : Quote::Literal;
                for (size_t k = 0; k < (multi ? 3u : 1u); ++k) mark(i + k);
                return i + (multi ? 3 : 1);
            }
            case '[':
            case '{':
                // A bracket where a key is expected starts a header; after `=` m_expect_key is
                // false, so the same character opens an array.
                if (m_open.empty() && m_expect_key) {
                    // A table header holds no value.
                    m_header = true;
                    m_header_start = i;
                    return i + 1;
                }
                mark(i);
                m_open.push_back(c);
                if (c == '{') expect_key(i + 1);
                else m_expect_key = false;
                return i + 1;
            case ']':
            case '}':
                if (!m_open.empty()) {
                    // Tested before the pop: the bracket closing a secret array is marked, but in
                    // `{password = "x"}` both levels are 1 and the brace stays visible.
                    if (secret() && level() > static_cast<size_t>(m_secret_level)) mark(i);
                    m_open.pop_back();
                }
                end_secret_at_or_below_level();
                return i + 1;
            case ',':
                // Must precede the mark, so that a comma after a secret inline table entry is left
                // readable.
                end_secret_at_or_below_level();
                mark(i);
                if (!m_open.empty() && m_open.back() == '{') expect_key(i + 1);
                return i + 1;
            case '=':
                if (m_expect_key) {
                    const std::string_view key = trimmed(m_text.substr(m_key_start, i - m_key_start));
                    // A secret already in force keeps its outer level; a nested key must not raise
                    // it, or the secret would end at the next comma.
                    if (!secret() && (m_secret_table || mv_base::names_secret(key)))
                        m_secret_level = static_cast<int>(level());
                    m_expect_key = false;
                    return i + 1;
                }
                mark(i);
                return i + 1;
            default:
                mark(i);
                return i + 1;
        }
    }

    size_t in_string(size_t i) {
        const char c = m_text[i];
        const bool multi = m_quote == Quote::MultiBasic || m_quote == Quote::MultiLiteral;
        const bool basic = m_quote == Quote::Basic || m_quote == Quote::MultiBasic;
        if (c == '\n' && !multi) {
            // An unterminated string ends with its line.
            m_quote = Quote::None;
            return i;
        }
        mark(i);
        // The escaped byte is consumed too, so `\"` doesn't close the string. In a single-line
        // string a line feed after the backslash is left for the check above.
        if (basic && c == '\\' && i + 1 < m_text.size() && (multi || m_text[i + 1] != '\n')) {
            mark(i + 1);
            return i + 2;
        }
        const char quote = basic ? '"' : '\'';
        if (c != quote) return i + 1;
        if (!multi) {
            m_quote = Quote::None;
            return i + 1;
        }
        if (m_text.substr(i, 3) != std::string_view(basic ? "\"\"\"" : "'''")) return i + 1;
        mark(i + 1);
        mark(i + 2);
        m_quote = Quote::None;
        return i + 3;
    }

    std::string_view m_text;
    std::vector<bool> m_marked;
    std::vector<char> m_open;
    Quote m_quote = Quote::None;
    // Bracket depth at which the secret key's `=` stood, or -1 when no secret is in force.
    int m_secret_level = -1;
    bool m_expect_key = true;
    bool m_header = false;
    bool m_skip_line = false;  // the comment after a header
    bool m_secret_table = false;
    size_t m_header_start = 0;
    size_t m_key_start = 0;
};

}  // namespace

ExcerptLine mask_secret_values(std::string_view text, std::string_view line, size_t at) {
    ExcerptLine out{std::string(line), at};
    // std::less orders even pointers into unrelated buffers, which a plain `<` doesn't guarantee.
    // A line outside the text is returned unchanged.
    const std::less<const char*> before;
    if (before(line.data(), text.data()) || before(text.data() + text.size(), line.data() + line.size())) return out;
    const size_t begin = static_cast<size_t>(line.data() - text.data());
    const std::vector<bool> marked = SecretScan(text, begin + line.size()).run();

    std::string shown;
    size_t shown_at = std::string::npos;
    bool masked_any = false;
    for (size_t i = 0; i < line.size();) {
        if (i == at) shown_at = shown.size();
        if (!marked[begin + i] || is_blank(line[i])) {
            shown += line[i++];
            continue;
        }
        // One mask for a run of secret bytes, whatever its length; blanks
        // inside the run belong to it, blanks at its end do not.
        size_t end = i;
        while (end < line.size() && marked[begin + end]) ++end;
        while (end > i && is_blank(line[end - 1])) --end;
        // With `password = "ab"` and `at` 12, the run covers bytes 11 to 14, so the offset becomes
        // 11. An `at` equal to the run's start was handled at the loop's top.
        if (at > i && at < end) shown_at = shown.size();
        shown += mv_base::kSecretMask;
        masked_any = true;
        i = end;
    }
    if (!masked_any) return out;
    // An offset at or past the line's end was never met in the loop and maps to the end of the new
    // text.
    if (shown_at == std::string::npos) shown_at = shown.size();
    return ExcerptLine{std::move(shown), shown_at};
}

}  // namespace mv_formats
