#include "mv_formats/toml_document.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"
#include "mv_base/utf8.hpp"

namespace mv_formats {

using namespace mv_base;

using mv_base::Error;
using mv_base::ErrorKind;
using mv_base::Result;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Cursor {
    std::string_view s;
    size_t p = 0;

    bool eof() const { return p >= s.size(); }
    char peek(size_t k = 0) const { return p + k < s.size() ? s[p + k] : '\0'; }
    bool starts(std::string_view t) const { return s.substr(std::min(p, s.size()), t.size()) == t; }
    size_t newline_len() const {
        if (peek() == '\n') return 1;
        if (peek() == '\r' && peek(1) == '\n') return 2;
        return 0;
    }
    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') ++p;
    }
    void skip_comment() {
        if (peek() != '#') return;
        while (!eof() && newline_len() == 0) ++p;
    }
    // Blanks, comments and newlines, as allowed between array elements.
    void skip_layout() {
        for (;;) {
            skip_blanks();
            skip_comment();
            size_t n = newline_len();
            if (n == 0) return;
            p += n;
        }
    }
};

Error syntax_error(const Cursor& c, std::string_view what) {
    size_t pos = std::min(c.p, c.s.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos; ++i) {
        if (c.s[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns count characters: skip UTF-8 continuation bytes.
    size_t column = 1;
    for (size_t i = line_start; i < pos; ++i)
        if ((static_cast<unsigned char>(c.s[i]) & 0xC0) != 0x80) ++column;
    return Error::of_kind(ErrorKind::Toml,
                          fmt::format("{} at line {}, column {}", what, line, column));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One piece of a key, decoded.
Result<std::string> scan_key_piece(Cursor& c) {
    std::string out;
    if (c.peek() == '"') {
        ++c.p;
        for (;;) {
            if (c.eof() || c.peek() == '\n' || c.peek() == '\r')
                return syntax_error(c, "unterminated quoted key");
            char ch = c.s[c.p];
            if (ch == '"') {
                ++c.p;
                return out;
            }
            if (ch != '\\') {
                out.push_back(ch);
                ++c.p;
                continue;
            }
            char e = c.peek(1);
            c.p += 2;
            switch (e) {
            case 'b': out.push_back('\b'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'f': out.push_back('\f'); break;
            case 'r': out.push_back('\r'); break;
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 'u':
            case 'U': {
                size_t digits = e == 'u' ? 4 : 8;
                uint32_t cp = 0;
                for (size_t i = 0; i < digits; ++i) {
                    int d = hex_digit(c.peek());
                    if (d < 0) return syntax_error(c, "invalid unicode escape in key");
                    cp = cp * 16 + static_cast<uint32_t>(d);
                    ++c.p;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    return syntax_error(c, "invalid unicode escape in key");
                mv_base::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: return syntax_error(c, "invalid escape in key");
            }
        }
    }
    if (c.peek() == '\'') {
        ++c.p;
        for (;;) {
            if (c.eof() || c.peek() == '\n' || c.peek() == '\r')
                return syntax_error(c, "unterminated quoted key");
            char ch = c.s[c.p++];
            if (ch == '\'') return out;
            out.push_back(ch);
        }
    }
    size_t start = c.p;
    while (is_bare_key_char(c.peek())) ++c.p;
    if (c.p == start) return syntax_error(c, "expected a key");
    return std::string(c.s.substr(start, c.p - start));
}

// A dotted key with the blanks around and between its pieces.
Result<std::vector<std::string>> scan_key(Cursor& c) {
    std::vector<std::string> keys;
    for (;;) {
        c.skip_blanks();
        keys.push_back(MV_TRY(scan_key_piece(c)));
        c.skip_blanks();
        if (c.peek() != '.') return keys;
        ++c.p;
    }
}

Result<void> scan_value(Cursor& c, int depth);

Result<void> scan_multiline(Cursor& c, char quote) {
    c.p += 3;
    for (;;) {
        if (c.eof()) return syntax_error(c, "unterminated multi-line string");
        char ch = c.s[c.p];
        if (quote == '"' && ch == '\\') {
            c.p += 2;
            continue;
        }
        if (ch == quote && c.peek(1) == quote && c.peek(2) == quote) {
            // Up to two quotes right before the closing three belong to the text.
            size_t run = 0;
            while (c.peek(run) == quote) ++run;
            if (run > 5) return syntax_error(c, "too many quotes in multi-line string");
            c.p += run;
            return mv_base::ok();
        }
        ++c.p;
    }
}

Result<void> scan_value(Cursor& c, int depth) {
    if (depth > kMaxDepth) return syntax_error(c, "values nested too deeply");
    char ch = c.peek();
    if (ch == '"' && c.starts("\"\"\"")) return scan_multiline(c, '"');
    if (ch == '\'' && c.starts("'''")) return scan_multiline(c, '\'');
    if (ch == '"') {
        ++c.p;
        for (;;) {
            if (c.eof() || c.peek() == '\n' || c.peek() == '\r')
                return syntax_error(c, "unterminated string");
            char x = c.s[c.p];
            if (x == '\\') {
                c.p += 2;
            } else {
                ++c.p;
                if (x == '"') return mv_base::ok();
            }
        }
    }
    if (ch == '\'') {
        ++c.p;
        for (;;) {
            if (c.eof() || c.peek() == '\n' || c.peek() == '\r')
                return syntax_error(c, "unterminated string");
            if (c.s[c.p++] == '\'') return mv_base::ok();
        }
    }
    if (ch == '[') {
        ++c.p;
        for (;;) {
            c.skip_layout();
            if (c.peek() == ']') {
                ++c.p;
                return mv_base::ok();
            }
            MV_TRY(scan_value(c, depth + 1));
            c.skip_layout();
            if (c.peek() == ',') {
                ++c.p;
                continue;
            }
            if (c.peek() == ']') {
                ++c.p;
                return mv_base::ok();
            }
            return syntax_error(c, "expected ',' or ']' in array");
        }
    }
    if (ch == '{') {
        ++c.p;
        c.skip_blanks();
        if (c.peek() == '}') {
            ++c.p;
            return mv_base::ok();
        }
        for (;;) {
            MV_TRY(scan_key(c));
            if (c.peek() != '=') return syntax_error(c, "expected '=' in inline table");
            ++c.p;
            c.skip_blanks();
            MV_TRY(scan_value(c, depth + 1));
            c.skip_blanks();
            if (c.peek() == ',') {
                ++c.p;
                continue;
            }
            if (c.peek() == '}') {
                ++c.p;
                return mv_base::ok();
            }
            return syntax_error(c, "expected ',' or '}' in inline table");
        }
    }
    size_t start = c.p;
    auto scalar_char = [](char x) {
        return is_bare_key_char(x) || x == '+' || x == '.' || x == ':';
    };
    while (scalar_char(c.peek())) ++c.p;
    // A date and a time may be separated by one space.
    if (c.p - start == 10 && c.s[start + 4] == '-' && c.s[start + 7] == '-' && c.peek() == ' ' &&
        is_digit(c.peek(1)) && is_digit(c.peek(2)) && c.peek(3) == ':') {
        ++c.p;
        while (scalar_char(c.peek())) ++c.p;
    }
    if (c.p == start) return syntax_error(c, "expected a value");
    return mv_base::ok();
}

// Whether `text` is exactly one value as the editor reads them.
bool is_single_value(std::string_view text) {
    Cursor c{text};
    if (!scan_value(c, 0).ok()) return false;
    return c.p == text.size();
}

}  // namespace

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
    TomlDocument doc;
    bool newline_known = false;
    Cursor c{text};
    auto note_newline = [&](size_t n) {
        if (!newline_known) {
            doc.m_newline = n == 2 ? "\r\n" : "\n";
            newline_known = true;
        }
    };
    for (;;) {
        size_t start = c.p;
        for (;;) {
            c.skip_blanks();
            c.skip_comment();
            size_t n = c.newline_len();
            if (n == 0) break;
            note_newline(n);
            c.p += n;
        }
        TomlStatement st;
        st.prefix = std::string(text.substr(start, c.p - start));
        if (c.eof()) {
            if (!st.prefix.empty()) doc.m_statements.push_back(std::move(st));
            break;
        }
        size_t head_start = c.p;
        if (c.peek() == '[') {
            bool array = c.peek(1) == '[';
            c.p += array ? 2 : 1;
            st.keys = MV_TRY(scan_key(c));
            if (array) {
                if (!c.starts("]]")) return syntax_error(c, "expected ']]' after table name");
                c.p += 2;
            } else {
                if (c.peek() != ']') return syntax_error(c, "expected ']' after table name");
                ++c.p;
            }
            st.kind = array ? TomlStatement::Kind::ArrayTable : TomlStatement::Kind::Table;
            st.head = std::string(text.substr(head_start, c.p - head_start));
        } else {
            st.keys = MV_TRY(scan_key(c));
            if (c.peek() != '=') return syntax_error(c, "expected '=' after key");
            ++c.p;
            c.skip_blanks();
            st.head = std::string(text.substr(head_start, c.p - head_start));
            size_t value_start = c.p;
            MV_TRY(scan_value(c, 0));
            st.kind = TomlStatement::Kind::KeyValue;
            st.value = std::string(text.substr(value_start, c.p - value_start));
        }
        size_t suffix_start = c.p;
        c.skip_blanks();
        c.skip_comment();
        st.suffix = std::string(text.substr(suffix_start, c.p - suffix_start));
        size_t n = c.newline_len();
        if (n == 0 && !c.eof()) return syntax_error(c, "expected the end of the line");
        if (n) note_newline(n);
        st.eol = std::string(text.substr(c.p, n));
        c.p += n;
        doc.m_statements.push_back(std::move(st));
    }
    return doc;
}

void TomlDocument::render_into(std::string& out) const {
    for (const auto& st : m_statements) {
        out += st.prefix;
        out += st.head;
        out += st.value;
        out += st.suffix;
        out += st.eol;
    }
}

std::string TomlDocument::render() const {
    std::string out;
    size_t size = 0;
    for (const auto& st : m_statements)
        size += st.prefix.size() + st.head.size() + st.value.size() + st.suffix.size() + st.eol.size();
    out.reserve(size);
    render_into(out);
    return out;
}

// ---- value text ----

namespace {

// The writer's text for a value, when it is one value that reads back as TOML.
std::optional<std::string> value_text(const TomlValue& value) {
    auto text = mv_formats::render_toml_value(value);
    if (!text.ok()) return std::nullopt;
    std::string doc = "v = ";
    doc += *text;
    if (!is_single_value(*text) || !mv_formats::parse_toml_value(doc).ok()) return std::nullopt;
    return text.release_value();
}

}  // namespace

namespace {

// What a value text reads as, alone.
std::optional<TomlValue> read_value_text(std::string_view value_text) {
    std::string doc = "v = ";
    doc += value_text;
    auto parsed = mv_formats::parse_toml_value(doc);
    if (!parsed.ok()) return std::nullopt;
    auto it = parsed->find("v");
    if (it == parsed->end() || parsed->size() != 1) return std::nullopt;
    return std::move(it->second);
}

// Whether the text may stay for the value: it reads as the same setting.
bool text_denotes(std::string_view value_text, const TomlValue& value) {
    std::optional<TomlValue> read = read_value_text(value_text);
    return read && mv_formats::toml_value_same(*read, value);
}

}  // namespace

bool document_value_equals(std::string_view value_text, const TomlValue& value) {
    std::optional<TomlValue> read = read_value_text(value_text);
    return read && mv_formats::toml_value_eq(*read, value);
}

// ---- the table tree over the statements ----

namespace {

using StmtList = std::list<TomlStatement>;
using StmtIt = StmtList::iterator;

struct TNode;

// The order of a table's keys as the file had them, and of its sub-tables'.
struct KeyOrder {
    std::vector<std::string> keys;
    std::map<std::string, KeyOrder> sub;
};

struct TItem {
    enum class Kind { Value, Table, Array, Gone };  // Gone: erased, about to be replaced
    Kind kind = Kind::Value;
    StmtIt stmt{};                                  // Value
    std::unique_ptr<TNode> table;                   // Table
    std::vector<std::unique_ptr<TNode>> elements;   // Array of tables
};

struct TNode {
    enum class Kind {
        Root,
        Header,    // has a `[path]` line
        Implicit,  // made by a deeper header, no line of its own
        Dotted,    // made by dotted keys inside a section
    };
    Kind kind = Kind::Root;
    TNode* parent = nullptr;
    std::vector<std::string> path;  // from the root
    std::vector<std::string> rel;   // Dotted: the key pieces inside its section
    std::optional<StmtIt> header;
    // A new table without lines yet: where its first line goes.
    std::optional<StmtIt> anchor;
    std::vector<std::pair<std::string, TItem>> entries;
    // A new table that takes an erased one's place (a rename) writes the
    // keys they share in that one's order.
    KeyOrder key_order;

    TItem* find(const std::string& key) {
        for (auto& [k, item] : entries)
            if (k == key) return &item;
        return nullptr;
    }
    TNode* add_table(const std::string& key, Kind kind) {
        auto node = std::make_unique<TNode>();
        node->kind = kind;
        node->parent = this;
        node->path = path;
        node->path.push_back(key);
        if (kind == Kind::Dotted) {
            node->rel = this->kind == Kind::Dotted ? rel : std::vector<std::string>{};
            node->rel.push_back(key);
        }
        TNode* raw = node.get();
        TItem item;
        item.kind = TItem::Kind::Table;
        item.table = std::move(node);
        entries.emplace_back(key, std::move(item));
        return raw;
    }
};

std::string join_keys(const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += '.';
        out += mv_formats::toml_key_text(keys[i]);
    }
    return out;
}

Error structure_error(const TomlStatement& st, std::string_view what) {
    return Error::of_kind(ErrorKind::Toml, fmt::format("{} '{}'", what, join_keys(st.keys)));
}

Result<std::unique_ptr<TNode>> build_tree(StmtList& stmts) {
    auto root = std::make_unique<TNode>();
    TNode* section = root.get();
    for (auto it = stmts.begin(); it != stmts.end(); ++it) {
        TomlStatement& st = *it;
        if (st.kind == TomlStatement::Kind::Trivia) continue;
        if (st.keys.empty()) return structure_error(st, "empty key");
        if (st.kind == TomlStatement::Kind::KeyValue) {
            TNode* t = section;
            for (size_t i = 0; i + 1 < st.keys.size(); ++i) {
                TItem* item = t->find(st.keys[i]);
                if (!item) {
                    t = t->add_table(st.keys[i], TNode::Kind::Dotted);
                } else if (item->kind == TItem::Kind::Table && item->table->kind == TNode::Kind::Dotted) {
                    t = item->table.get();
                } else {
                    return structure_error(st, "dotted key extends a value or table defined elsewhere");
                }
            }
            if (t->find(st.keys.back())) return structure_error(st, "duplicate key");
            TItem item;
            item.kind = TItem::Kind::Value;
            item.stmt = it;
            t->entries.emplace_back(st.keys.back(), std::move(item));
            continue;
        }
        TNode* t = root.get();
        for (size_t i = 0; i + 1 < st.keys.size(); ++i) {
            TItem* item = t->find(st.keys[i]);
            if (!item) {
                t = t->add_table(st.keys[i], TNode::Kind::Implicit);
            } else if (item->kind == TItem::Kind::Table) {
                t = item->table.get();
            } else if (item->kind == TItem::Kind::Array && !item->elements.empty()) {
                t = item->elements.back().get();
            } else {
                return structure_error(st, "table header goes through a value");
            }
        }
        const std::string& last = st.keys.back();
        TItem* item = t->find(last);
        if (st.kind == TomlStatement::Kind::Table) {
            if (!item) {
                section = t->add_table(last, TNode::Kind::Header);
                section->header = it;
            } else if (item->kind == TItem::Kind::Table && item->table->kind == TNode::Kind::Implicit) {
                section = item->table.get();
                section->kind = TNode::Kind::Header;
                section->header = it;
            } else {
                return structure_error(st, "table defined twice");
            }
        } else {
            if (!item) {
                TItem array;
                array.kind = TItem::Kind::Array;
                t->entries.emplace_back(last, std::move(array));
                item = &t->entries.back().second;
            } else if (item->kind != TItem::Kind::Array) {
                return structure_error(st, "array of tables redefines a key");
            }
            auto element = std::make_unique<TNode>();
            element->kind = TNode::Kind::Header;
            element->parent = t;
            element->path = t->path;
            element->path.push_back(last);
            element->header = it;
            section = element.get();
            item->elements.push_back(std::move(element));
        }
    }
    return root;
}

void collect_item(const TItem& item, std::unordered_set<const TomlStatement*>& out);

void collect_node(const TNode& node, std::unordered_set<const TomlStatement*>& out) {
    if (node.header) out.insert(&**node.header);
    for (const auto& [k, item] : node.entries) collect_item(item, out);
}

void collect_item(const TItem& item, std::unordered_set<const TomlStatement*>& out) {
    switch (item.kind) {
    case TItem::Kind::Value: out.insert(&*item.stmt); break;
    case TItem::Kind::Table: collect_node(*item.table, out); break;
    case TItem::Kind::Array:
        for (const auto& e : item.elements) collect_node(*e, out);
        break;
    case TItem::Kind::Gone: break;
    }
}

// The key/value lines a dotted table writes in its section, without those
// of sub-tables that have headers of their own.
void collect_section_lines(const TNode& node, std::unordered_set<const TomlStatement*>& out) {
    for (const auto& [k, item] : node.entries) {
        if (item.kind == TItem::Kind::Value)
            out.insert(&*item.stmt);
        else if (item.kind == TItem::Kind::Table && item.table->kind == TNode::Kind::Dotted)
            collect_section_lines(*item.table, out);
    }
}

KeyOrder order_of(const TNode& node) {
    KeyOrder order;
    for (const auto& [k, item] : node.entries) {
        order.keys.push_back(k);
        if (item.kind == TItem::Kind::Table) order.sub.emplace(k, order_of(*item.table));
    }
    return order;
}

// The values' entries with the keys of `order` first, in that order, and
// the rest after them in key order.
std::vector<std::pair<const std::string*, const TomlValue*>> in_written_order(const KeyOrder& order,
                                                                              const TomlTable& values) {
    std::vector<std::pair<const std::string*, const TomlValue*>> out;
    out.reserve(values.size());
    for (const auto& key : order.keys)
        if (auto it = values.find(key); it != values.end()) out.emplace_back(&it->first, &it->second);
    for (const auto& [key, value] : values)
        if (order.keys.empty() || std::find(order.keys.begin(), order.keys.end(), key) == order.keys.end())
            out.emplace_back(&key, &value);
    return out;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The length of `text` without its last line when that line is blank.
size_t without_trailing_blank_line(std::string_view text) {
    if (text.empty() || text.back() != '\n') return text.size();
    size_t nl = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string_view::npos;
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    return is_blank_line(text.substr(start, text.size() - 1 - start)) ? start : text.size();
}

bool starts_with_blank_line(std::string_view text) {
    size_t nl = text.find('\n');
    return nl != std::string_view::npos && is_blank_line(text.substr(0, nl));
}

// Where the lines inside a prefix split off as a block of their own: after
// the last blank line, when a comment comes before it. Such a block (a file's
// opening comment, a section banner) is not about the statement below it.
size_t detached_prefix_end(std::string_view prefix) {
    size_t line_start = 0;
    size_t split = 0;
    bool comment_seen = false;
    bool comment_before_split = false;
    while (line_start < prefix.size()) {
        size_t nl = prefix.find('\n', line_start);
        if (nl == std::string_view::npos) break;
        std::string_view line = prefix.substr(line_start, nl - line_start);
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) {
            split = nl + 1;
            comment_before_split = comment_seen;
        } else if (line[first] == '#') {
            comment_seen = true;
        }
        line_start = nl + 1;
    }
    return comment_before_split ? split : 0;
}

// Defined with the other value texts below.
std::optional<std::string> edit_array(std::string_view text, const TomlArray& values);

class Writer {
public:
    explicit Writer(TomlDocument& doc) : m_list(doc.statements()), m_nl(doc.newline()) {}

    void write_table(TNode& node, const TomlTable& values) {
        // Keys that are gone, in the document's order, with their lines.
        for (size_t i = 0; i < node.entries.size();) {
            if (values.find(node.entries[i].first) == values.end()) {
                erase_item(node.entries[i].second, &node, &node.entries[i].first);
                node.entries.erase(node.entries.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        std::unordered_map<std::string, Gap> claimed = claim_gaps(node, values);
        for (const auto& [key_ptr, value_ptr] : in_written_order(node.key_order, values)) {
            const std::string& key = *key_ptr;
            const TomlValue& value = *value_ptr;
            TItem* item = node.find(key);
            if (const TomlTable* sub = value.as_table()) {
                if (item && item->kind == TItem::Kind::Table) {
                    write_table(*item->table, *sub);
                    keep_empty_table_visible(*item->table);
                    continue;
                }
                if (item && item->kind == TItem::Kind::Value && !item->stmt->value.empty() &&
                    item->stmt->value.front() == '{') {
                    write_inline(*item->stmt, value);
                    continue;
                }
                if (item) erase_item(*item);
                std::optional<Gap> gap;
                if (auto found = claimed.find(key); found != claimed.end()) gap = std::move(found->second);
                TNode* fresh = make_table(node, key, item, std::move(gap));
                write_table(*fresh, *sub);
                keep_empty_table_visible(*fresh);
                continue;
            }
            if (item && item->kind == TItem::Kind::Value && text_denotes(item->stmt->value, value)) continue;
            if (item && item->kind == TItem::Kind::Array && write_array_of_tables(node, key, *item, value))
                continue;
            std::optional<std::string> text = value_text(value);
            if (!text) continue;
            if (item && item->kind == TItem::Kind::Value) {
                if (const TomlArray* array = value.as_array();
                    array && !item->stmt->value.empty() && item->stmt->value.front() == '[') {
                    std::optional<std::string> edited = edit_array(item->stmt->value, *array);
                    if (edited && is_single_value(*edited) && text_denotes(*edited, value)) text = std::move(edited);
                }
                item->stmt->value = std::move(*text);
                continue;
            }
            if (item) erase_item(*item);
            StmtIt pos = kv_insert_pos(node);
            TomlStatement st;
            st.kind = TomlStatement::Kind::KeyValue;
            st.keys = node.kind == TNode::Kind::Dotted ? node.rel : std::vector<std::string>{};
            st.keys.push_back(key);
            st.head = join_keys(st.keys) + " = ";
            st.value = std::move(*text);
            st.eol = m_nl;
            st.prefix = indentation_before(pos);
            StmtIt at = insert_before(pos, std::move(st));
            TItem fresh;
            fresh.kind = TItem::Kind::Value;
            fresh.stmt = at;
            if (item)
                *item = std::move(fresh);
            else
                node.entries.emplace_back(key, std::move(fresh));
        }
    }

    // Drops the marks of gaps that no new table took.
    void remove_marks() {
        for (auto it = m_list.begin(); it != m_list.end();) it = is_mark(*it) ? m_list.erase(it) : std::next(it);
    }

private:
    StmtList& m_list;
    std::string m_nl;
    // Places of erased tables per parent, in the file's order, each marked
    // by an empty statement that renders as nothing, with the erased
    // table's key order.
    struct Gap {
        StmtIt mark;
        KeyOrder order;
        std::optional<TomlValue> value;  // what the erased table held
    };
    std::unordered_map<const TNode*, std::deque<Gap>> m_gaps;

    static bool is_mark(const TomlStatement& st) {
        return st.kind == TomlStatement::Kind::Trivia && st.prefix.empty();
    }

    StmtIt skip_marks(StmtIt it) {
        while (it != m_list.end() && is_mark(*it)) ++it;
        return it;
    }

    // An array of tables that still holds the same values keeps its text;
    // one with as many tables as before is edited table by table, so their
    // headers and comments stay. Anything else is written as a new value.
    bool write_array_of_tables(const TNode& node, const std::string& key, TItem& item, const TomlValue& value) {
        const TomlArray* array = value.as_array();
        if (!array) return false;
        if (std::optional<TomlValue> old = item_value(node, key, item);
            old && toml_value_eq(*old, value))
            return true;
        if (array->size() != item.elements.size()) return false;
        for (const auto& element : *array)
            if (!element.is_table()) return false;
        for (size_t i = 0; i < array->size(); ++i) write_table(*item.elements[i], *(*array)[i].as_table());
        return true;
    }

    // What the lines of an item read as.
    std::optional<TomlValue> item_value(const TNode& node, const std::string& key, const TItem& item) {
        std::unordered_set<const TomlStatement*> owned;
        collect_item(item, owned);
        std::string text;
        for (const auto& st : m_list) {
            if (!owned.count(&st)) continue;
            text += st.head;
            text += st.value;
            text += '\n';
        }
        auto parsed = mv_formats::parse_toml_value(text);
        if (!parsed.ok()) return std::nullopt;
        const TomlTable* table = &*parsed;
        std::vector<std::string> path = node.path;
        path.push_back(key);
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            auto it = table->find(path[i]);
            if (it == table->end() || !it->second.is_table()) return std::nullopt;
            table = it->second.as_table();
        }
        auto it = table->find(path.back());
        if (it == table->end()) return std::nullopt;
        return it->second;
    }

    // The indentation of the key/value line or header just above `pos`,
    // which a new key/value line there takes.
    std::string indentation_before(StmtIt pos) {
        while (pos != m_list.begin() && is_mark(*std::prev(pos))) --pos;
        if (pos == m_list.begin()) return {};
        const TomlStatement& prev = *std::prev(pos);
        if (prev.kind == TomlStatement::Kind::Trivia) return {};
        std::string_view prefix = prev.prefix;
        if (size_t nl = prefix.rfind('\n'); nl != std::string_view::npos) prefix.remove_prefix(nl + 1);
        if (prefix.find_first_not_of(" \t") != std::string_view::npos) return {};
        return std::string(prefix);
    }

    StmtIt insert_before(StmtIt pos, TomlStatement st) {
        StmtIt before = pos;
        while (before != m_list.begin() && is_mark(*std::prev(before))) --before;
        if (before != m_list.begin()) {
            TomlStatement& prev = *std::prev(before);
            if (prev.kind == TomlStatement::Kind::Trivia) {
                if (!prev.prefix.empty() && prev.prefix.back() != '\n') prev.prefix += m_nl;
            } else if (prev.eol.empty()) {
                prev.eol = m_nl;
            }
        }
        return m_list.insert(pos, std::move(st));
    }

    // Erases the statement; a comment block that is set off from it by a
    // blank line stays behind as trivia, which is returned.
    std::optional<StmtIt> erase_statement(StmtIt it) {
        size_t keep = detached_prefix_end(it->prefix);
        std::optional<StmtIt> kept;
        if (keep > 0) {
            TomlStatement trivia;
            trivia.kind = TomlStatement::Kind::Trivia;
            trivia.prefix = it->prefix.substr(0, keep);
            kept = m_list.insert(it, std::move(trivia));
        }
        m_list.erase(it);
        return kept;
    }

    // `owner`, when given, is the table the item is erased from: a table
    // with headers leaves a gap there, so that a table added in its place
    // (a rename) keeps the place in the file.
    void erase_item(TItem& item, TNode* owner = nullptr, const std::string* key = nullptr) {
        std::unordered_set<const TomlStatement*> owned;
        collect_item(item, owned);
        bool leaves_gap = owner && owner->kind != TNode::Kind::Dotted &&
                          (item.kind == TItem::Kind::Array ||
                           (item.kind == TItem::Kind::Table && item.table->kind != TNode::Kind::Dotted));
        KeyOrder order;
        std::optional<TomlValue> old_value;
        if (leaves_gap && item.kind == TItem::Kind::Table) {
            order = order_of(*item.table);
            if (key) old_value = item_value(*owner, *key, item);
        }
        std::vector<StmtIt> kept;
        for (auto it = m_list.begin(); it != m_list.end();) {
            auto next = std::next(it);
            if (owned.count(&*it)) {
                if (auto t = erase_statement(it)) kept.push_back(*t);
                if (leaves_gap) {
                    m_gaps[owner].push_back(
                        Gap{m_list.insert(next, TomlStatement{}), std::move(order), std::move(old_value)});
                    leaves_gap = false;
                }
            }
            it = next;
        }
        // No doubled blank line where the removed lines were.
        for (StmtIt t : kept) {
            auto next = skip_marks(std::next(t));
            if (next != m_list.end() && starts_with_blank_line(next->prefix))
                t->prefix.resize(without_trailing_blank_line(t->prefix));
        }
        item.kind = TItem::Kind::Gone;
        item.table.reset();
        item.elements.clear();
    }

    std::optional<StmtIt> first_of(const TNode& node) {
        std::unordered_set<const TomlStatement*> owned;
        collect_node(node, owned);
        if (owned.empty()) return std::nullopt;
        for (auto it = m_list.begin(); it != m_list.end(); ++it)
            if (owned.count(&*it)) return it;
        return std::nullopt;
    }

    // Just after the node's last line in the text.
    std::optional<StmtIt> end_of(const TNode& node) {
        std::unordered_set<const TomlStatement*> owned;
        collect_node(node, owned);
        if (owned.empty()) return std::nullopt;
        for (auto it = m_list.end(); it != m_list.begin();) {
            --it;
            if (owned.count(&*it)) return std::next(it);
        }
        return std::nullopt;
    }

    StmtIt first_header() {
        for (auto it = m_list.begin(); it != m_list.end(); ++it)
            if (it->kind == TomlStatement::Kind::Table || it->kind == TomlStatement::Kind::ArrayTable)
                return it;
        return m_list.end();
    }

    // Moves a file's opening comment block off the first header, so that
    // what is put in front of that header lands below the comment.
    void detach_opening_comment(StmtIt header) {
        size_t keep = detached_prefix_end(header->prefix);
        if (keep == 0) return;
        TomlStatement trivia;
        trivia.kind = TomlStatement::Kind::Trivia;
        trivia.prefix = header->prefix.substr(0, keep);
        header->prefix.erase(0, keep);
        m_list.insert(header, std::move(trivia));
    }

    // Where a new key/value line of the root goes: after its last line,
    // which always lies before the first header.
    StmtIt root_body_end() {
        StmtIt header = first_header();
        StmtIt last_kv = m_list.end();
        for (auto it = m_list.begin(); it != header; ++it)
            if (it->kind == TomlStatement::Kind::KeyValue) last_kv = it;
        if (last_kv != m_list.end()) return std::next(last_kv);
        if (header == m_list.end()) return m_list.end();
        detach_opening_comment(header);
        return header;
    }

    // Past the key/value lines that start at `it`, and the comments and
    // blank lines between them (a comment block left by an erased key among
    // them); comments after the last one stay with what follows.
    StmtIt past_key_values(StmtIt it) {
        StmtIt end = it;
        for (; it != m_list.end(); ++it) {
            if (it->kind == TomlStatement::Kind::KeyValue)
                end = std::next(it);
            else if (it->kind != TomlStatement::Kind::Trivia)
                break;
        }
        return end;
    }

    StmtIt section_end(StmtIt header) { return past_key_values(std::next(header)); }

    // Whether the text before `pos` is empty or ends with a blank line
    // already (comments left by an erased table), which a new header then
    // needs no second of.
    bool blank_line_before(StmtIt pos) {
        while (pos != m_list.begin() && is_mark(*std::prev(pos))) --pos;
        if (pos == m_list.begin()) return true;
        const TomlStatement& prev = *std::prev(pos);
        if (prev.kind != TomlStatement::Kind::Trivia) return false;
        std::string_view text = prev.prefix;
        if (text.empty() || text.back() != '\n') return false;
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        const size_t nl = text.rfind('\n');
        const std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
        return is_blank_line(last);
    }

    StmtIt add_header(TNode& node, StmtIt pos) {
        TomlStatement st;
        st.kind = TomlStatement::Kind::Table;
        st.keys = node.path;
        st.prefix = blank_line_before(pos) ? "" : m_nl;
        st.head = "[" + join_keys(node.path) + "]";
        st.eol = m_nl;
        StmtIt at = insert_before(pos, std::move(st));
        node.kind = TNode::Kind::Header;
        node.header = at;
        return at;
    }

    // Where a new key/value line of `node` goes.
    StmtIt kv_insert_pos(TNode& node) {
        switch (node.kind) {
        case TNode::Kind::Root: return root_body_end();
        case TNode::Kind::Header: return section_end(*node.header);
        case TNode::Kind::Dotted: {
            std::unordered_set<const TomlStatement*> owned;
            collect_section_lines(node, owned);
            for (auto it = m_list.end(); it != m_list.begin();) {
                --it;
                if (owned.count(&*it) && it->kind == TomlStatement::Kind::KeyValue) return std::next(it);
            }
            return kv_insert_pos(*node.parent);
        }
        case TNode::Kind::Implicit: return std::next(add_header(node, implicit_start(node)));
        }
        return m_list.end();
    }

    // Where the lines of a table without a header of its own begin: at its
    // first line, else where it was placed, else beside its siblings.
    StmtIt implicit_start(TNode& node) {
        if (std::optional<StmtIt> first = first_of(node)) return *first;
        if (node.anchor) return *node.anchor;
        // Where its last table was erased in this write: it moves nothing.
        if (auto gaps = m_gaps.find(&node); gaps != m_gaps.end() && !gaps->second.empty())
            return gaps->second.front().mark;
        if (std::optional<StmtIt> pos = beside_siblings(node)) return *pos;
        return child_start(*node.parent);
    }

    // After the sibling table with headers that comes before it in key
    // order, else before the one after it: a table whose parent has lost
    // its other entries stays near where they were, not at the top.
    std::optional<StmtIt> beside_siblings(const TNode& node) {
        if (!node.parent || node.path.empty()) return std::nullopt;
        const std::string& key = node.path.back();
        const TItem* before = nullptr;
        const TItem* after = nullptr;
        const std::string* before_key = nullptr;
        const std::string* after_key = nullptr;
        for (const auto& [k, item] : node.parent->entries) {
            if (k == key) continue;
            bool headed = item.kind == TItem::Kind::Array ||
                          (item.kind == TItem::Kind::Table && item.table->kind != TNode::Kind::Dotted);
            if (!headed) continue;
            std::unordered_set<const TomlStatement*> owned;
            collect_item(item, owned);
            if (owned.empty()) continue;
            if (k < key && (!before_key || k > *before_key)) {
                before = &item;
                before_key = &k;
            } else if (k > key && (!after_key || k < *after_key)) {
                after = &item;
                after_key = &k;
            }
        }
        if (before) return past_key_values(item_bound(*before, true));
        if (after) return item_bound(*after, false);
        return std::nullopt;
    }

    // Just after the item's last line, or at its first.
    StmtIt item_bound(const TItem& item, bool end) {
        std::unordered_set<const TomlStatement*> owned;
        collect_item(item, owned);
        if (end) {
            for (auto it = m_list.end(); it != m_list.begin();) {
                --it;
                if (owned.count(&*it)) return std::next(it);
            }
        } else {
            for (auto it = m_list.begin(); it != m_list.end(); ++it)
                if (owned.count(&*it)) return it;
        }
        return m_list.end();
    }

    // Where the first new sub-table of `node` goes.
    StmtIt child_start(TNode& node) {
        switch (node.kind) {
        case TNode::Kind::Root: {
            StmtIt header = first_header();
            if (header == m_list.end()) return header;
            StmtIt pos = root_body_end();
            return pos;
        }
        case TNode::Kind::Header: return section_end(*node.header);
        // Below every key/value line of the section, not only the table's
        // own: a header among them would take in the lines after it.
        case TNode::Kind::Dotted: return past_key_values(kv_insert_pos(node));
        case TNode::Kind::Implicit: return implicit_start(node);
        }
        return m_list.end();
    }

    // A new table goes where its parent's family ends: after the last line
    // of the parent's other tables (their sub-tables included), at the end
    // of the file for a new top-level table, or into the place of a table
    // erased from the same parent in this write (a rename).
    // The places of tables erased from `node` that a new table of `values`
    // takes because it holds most of what the erased one held (a rename in
    // the same write as an addition), by the new table's key.
    std::unordered_map<std::string, Gap> claim_gaps(TNode& node, const TomlTable& values) {
        std::unordered_map<std::string, Gap> claimed;
        auto gaps = m_gaps.find(&node);
        if (gaps == m_gaps.end()) return claimed;
        for (auto gap = gaps->second.begin(); gap != gaps->second.end();) {
            const TomlTable* old = gap->value ? gap->value->as_table() : nullptr;
            const std::string* best = nullptr;
            size_t best_score = 0;
            bool tie = false;
            for (const auto& entry : values) {
                const TomlTable* fresh = entry.second.as_table();
                if (!old || !fresh || node.find(entry.first) || claimed.count(entry.first)) continue;
                size_t score = 0;
                for (const auto& kept : *fresh) {
                    auto there = old->find(kept.first);
                    if (there != old->end() && mv_formats::toml_value_same(there->second, kept.second)) ++score;
                }
                if (score > best_score) {
                    best = &entry.first;
                    best_score = score;
                    tie = false;
                } else if (score == best_score && best) {
                    tie = true;
                }
            }
            if (best && !tie) {
                claimed.emplace(*best, std::move(*gap));
                gap = gaps->second.erase(gap);
            } else {
                ++gap;
            }
        }
        return claimed;
    }

    TNode* make_table(TNode& parent, const std::string& key, TItem* slot, std::optional<Gap> claimed = {}) {
        auto node = std::make_unique<TNode>();
        node->parent = &parent;
        node->path = parent.path;
        node->path.push_back(key);
        if (auto inherited = parent.key_order.sub.find(key); inherited != parent.key_order.sub.end())
            node->key_order = inherited->second;
        if (parent.kind == TNode::Kind::Dotted) {
            node->kind = TNode::Kind::Dotted;
            node->rel = parent.rel;
            node->rel.push_back(key);
        } else {
            node->kind = TNode::Kind::Implicit;
            auto& gaps = m_gaps[&parent];
            StmtIt anchor;
            if (claimed) {
                anchor = claimed->mark;
                node->key_order = std::move(claimed->order);
            } else if (!slot && !gaps.empty()) {
                anchor = gaps.front().mark;
                node->key_order = std::move(gaps.front().order);
                gaps.pop_front();
            } else if (parent.kind == TNode::Kind::Root) {
                anchor = m_list.end();
            } else {
                std::optional<StmtIt> after = end_of(parent);
                anchor = after ? *after : child_start(parent);
            }
            // A header must not land inside a section's key/value lines.
            node->anchor = past_key_values(anchor);
        }
        TNode* raw = node.get();
        TItem item;
        item.kind = TItem::Kind::Table;
        item.table = std::move(node);
        if (slot)
            *slot = std::move(item);
        else
            parent.entries.emplace_back(key, std::move(item));
        return raw;
    }

    // A table left without any line of its own would vanish from the text
    // (and from the values read back): give it a header, or write it inline.
    // Gives the node, or null when it became an inline value.
    TNode* keep_empty_table_visible(TNode& node) {
        std::unordered_set<const TomlStatement*> owned;
        collect_node(node, owned);
        if (!owned.empty()) return &node;
        if (node.kind == TNode::Kind::Implicit) {
            add_header(node, implicit_start(node));
        } else if (node.kind == TNode::Kind::Dotted) {
            StmtIt pos = kv_insert_pos(*node.parent);
            TomlStatement st;
            st.kind = TomlStatement::Kind::KeyValue;
            st.keys = node.rel;
            st.head = join_keys(node.rel) + " = ";
            st.value = "{}";
            st.eol = m_nl;
            StmtIt at = insert_before(pos, std::move(st));
            // From now on the table is that inline value.
            node.kind = TNode::Kind::Header;
            node.header = std::nullopt;
            TItem* slot = node.parent->find(node.path.back());
            if (slot) {
                TItem value;
                value.kind = TItem::Kind::Value;
                value.stmt = at;
                *slot = std::move(value);  // destroys `node`
                return nullptr;
            }
        }
        return &node;
    }

    void write_inline(TomlStatement& st, const TomlValue& value);
};

// ---- inline tables ----

struct InlineEntry {
    std::string lead;   // blanks before the key
    std::string head;   // key, blanks, '=', blanks
    std::vector<std::string> keys;
    std::string value;
    std::string trail;  // blanks before ',' or '}'
};

struct InlineTable {
    std::vector<InlineEntry> entries;
    std::string empty_inside;  // blanks of `{ }`
};

std::optional<InlineTable> split_inline(std::string_view text) {
    Cursor c{text};
    if (c.peek() != '{') return std::nullopt;
    ++c.p;
    InlineTable t;
    size_t blanks = c.p;
    c.skip_blanks();
    if (c.peek() == '}') {
        t.empty_inside = std::string(text.substr(blanks, c.p - blanks));
        return c.p + 1 == text.size() ? std::optional<InlineTable>(std::move(t)) : std::nullopt;
    }
    c.p = blanks;
    for (;;) {
        InlineEntry e;
        size_t lead = c.p;
        c.skip_blanks();
        e.lead = std::string(text.substr(lead, c.p - lead));
        size_t head = c.p;
        auto keys = scan_key(c);
        if (!keys.ok() || c.peek() != '=') return std::nullopt;
        e.keys = keys.release_value();
        ++c.p;
        c.skip_blanks();
        e.head = std::string(text.substr(head, c.p - head));
        size_t value = c.p;
        if (!scan_value(c, 1).ok()) return std::nullopt;
        e.value = std::string(text.substr(value, c.p - value));
        size_t trail = c.p;
        c.skip_blanks();
        e.trail = std::string(text.substr(trail, c.p - trail));
        t.entries.push_back(std::move(e));
        if (c.peek() == ',') {
            ++c.p;
            continue;
        }
        if (c.peek() == '}' && c.p + 1 == text.size()) return t;
        return std::nullopt;
    }
}

std::string join_inline(const InlineTable& t) {
    if (t.entries.empty()) return "{" + t.empty_inside + "}";
    std::string out = "{";
    for (size_t i = 0; i < t.entries.size(); ++i) {
        if (i) out += ',';
        const auto& e = t.entries[i];
        out += e.lead;
        out += e.head;
        out += e.value;
        out += e.trail;
    }
    out += '}';
    return out;
}

// The inline table's text with `values` written into it, or empty when its
// layout is beyond a per-key edit (dotted keys inside).
std::optional<std::string> edit_inline(std::string_view text, const TomlTable& values, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    std::optional<InlineTable> t = split_inline(text);
    if (!t) return std::nullopt;
    for (const auto& e : t->entries)
        if (e.keys.size() != 1) return std::nullopt;
    for (size_t i = 0; i < t->entries.size();) {
        if (values.find(t->entries[i].keys[0]) != values.end()) {
            ++i;
            continue;
        }
        // Keep the layout at the braces: the first lead and the last trail.
        if (t->entries.size() > 1) {
            if (i == 0) t->entries[1].lead = t->entries[0].lead;
            if (i + 1 == t->entries.size()) t->entries[i - 1].trail = t->entries[i].trail;
        } else {
            t->empty_inside = "";
        }
        t->entries.erase(t->entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (const auto& [key, value] : values) {
        // clang before 16 cannot capture a structured binding.
        const std::string& wanted = key;
        auto found = std::find_if(t->entries.begin(), t->entries.end(),
                                  [&](const InlineEntry& e) { return e.keys[0] == wanted; });
        if (found != t->entries.end()) {
            if (text_denotes(found->value, value)) continue;
            if (value.is_table() && !found->value.empty() && found->value.front() == '{') {
                std::optional<std::string> edited = edit_inline(found->value, *value.as_table(), depth + 1);
                if (edited && is_single_value(*edited)) {
                    found->value = std::move(*edited);
                    continue;
                }
            }
            std::optional<std::string> fresh = value_text(value);
            if (fresh) found->value = std::move(*fresh);
            continue;
        }
        std::optional<std::string> fresh = value_text(value);
        if (!fresh) continue;
        InlineEntry e;
        e.keys = {key};
        e.head = mv_formats::toml_key_text(key) + " = ";
        e.value = std::move(*fresh);
        e.lead = " ";
        if (t->entries.empty()) {
            e.trail = " ";
        } else {
            e.trail = std::move(t->entries.back().trail);
            t->entries.back().trail.clear();
        }
        t->entries.push_back(std::move(e));
    }
    return join_inline(*t);
}

// ---- arrays written over several lines ----

struct ArrayElement {
    std::string lead;   // newlines, comment lines and indentation before it
    std::string value;
    std::string trail;  // blanks before its comma
    bool comma = false;
    std::string note;   // blanks and a comment after it on its line
};

struct ArrayText {
    std::vector<ArrayElement> elements;
    std::string tail;  // what lies between the last element and `]`
};

std::optional<ArrayText> split_array(std::string_view text) {
    Cursor c{text};
    if (c.peek() != '[') return std::nullopt;
    ++c.p;
    ArrayText a;
    for (;;) {
        size_t lead = c.p;
        c.skip_layout();
        if (c.peek() == ']') {
            a.tail = std::string(text.substr(lead, c.p - lead));
            if (c.p + 1 != text.size()) return std::nullopt;
            return a;
        }
        if (!a.elements.empty() && !a.elements.back().comma) return std::nullopt;
        ArrayElement e;
        e.lead = std::string(text.substr(lead, c.p - lead));
        size_t value = c.p;
        if (!scan_value(c, 1).ok()) return std::nullopt;
        e.value = std::string(text.substr(value, c.p - value));
        size_t trail = c.p;
        c.skip_blanks();
        if (c.peek() == ',') {
            e.trail = std::string(text.substr(trail, c.p - trail));
            e.comma = true;
            ++c.p;
            trail = c.p;
            c.skip_blanks();
        }
        // The comment on the element's own line is the element's.
        if (c.peek() == '#') {
            c.skip_comment();
            e.note = std::string(text.substr(trail, c.p - trail));
        } else {
            c.p = trail;
        }
        a.elements.push_back(std::move(e));
    }
}

// What comes before the element's own line in its lead (comment lines
// above it), which stays when the element goes.
std::string_view above_own_line(std::string_view lead) {
    size_t nl = lead.rfind('\n');
    if (nl == std::string_view::npos) return {};
    size_t end = nl;
    if (end > 0 && lead[end - 1] == '\r') --end;
    size_t previous = lead.rfind('\n', end == 0 ? 0 : end - 1);
    // Only a lead with a line of its own above keeps something.
    if (previous == std::string_view::npos || previous >= end) return {};
    return lead.substr(0, end);
}

// The array's text with `values` written into it: elements that stay keep
// their lines and comments, a removed element takes its own line's comment,
// and a new one is laid out as its neighbours are. Empty when the text is
// beyond such an edit.
std::optional<std::string> edit_array(std::string_view text, const TomlArray& values) {
    std::optional<ArrayText> old = split_array(text);
    if (!old || old->elements.empty()) return std::nullopt;
    const bool trailing_comma = old->elements.back().comma;
    // A new element's lead: as the last element's own line begins (its
    // indentation) in an array over several lines, else one blank.
    const std::string& model = old->elements.back().lead;
    const size_t nl = model.rfind('\n');
    const bool multiline = nl != std::string::npos;
    std::string fresh_lead = old->elements.size() > 1 ? model : std::string(" ");
    if (multiline) {
        // Only the newline and the indentation, never a comment line.
        fresh_lead = (nl > 0 && model[nl - 1] == '\r' ? "\r\n" : "\n") + model.substr(nl + 1);
    }

    const std::string first_lead = old->elements.front().lead;
    std::vector<ArrayElement> out;
    std::string carried;  // comment lines of removed elements
    size_t next_old = 0;
    auto drop = [&](size_t until) {
        for (; next_old < until; ++next_old) carried += above_own_line(old->elements[next_old].lead);
    };
    for (const TomlValue& value : values) {
        size_t match = next_old;
        while (match < old->elements.size() && !text_denotes(old->elements[match].value, value)) ++match;
        if (match < old->elements.size()) {
            drop(match);
            ArrayElement kept = std::move(old->elements[match]);
            // On one line, the first element keeps the bracket's spacing.
            if (out.empty() && !multiline) kept.lead = first_lead;
            kept.lead.insert(0, carried);
            carried.clear();
            out.push_back(std::move(kept));
            next_old = match + 1;
            continue;
        }
        std::optional<std::string> fresh = value_text(value);
        if (!fresh) return std::nullopt;
        ArrayElement e;
        e.lead = carried + (out.empty() && !multiline ? first_lead : fresh_lead);
        carried.clear();
        e.value = std::move(*fresh);
        out.push_back(std::move(e));
    }
    drop(old->elements.size());
    if (out.empty()) return old->tail.find('#') == std::string::npos ? std::string("[]") : "[" + old->tail + "]";

    std::string result = "[";
    for (size_t i = 0; i < out.size(); ++i) {
        const ArrayElement& e = out[i];
        result += e.lead;
        result += e.value;
        if (i + 1 < out.size() || trailing_comma) {
            result += e.trail;
            result += ',';
        }
        result += e.note;
        // A comment ends its line: the next element or `]` goes below it.
        if (!e.note.empty() && i + 1 < out.size() && out[i + 1].lead.find('\n') == std::string::npos)
            return std::nullopt;
    }
    result += carried;
    result += old->tail;
    result += ']';
    return result;
}

void Writer::write_inline(TomlStatement& st, const TomlValue& value) {
    if (text_denotes(st.value, value)) return;
    std::optional<std::string> edited = edit_inline(st.value, *value.as_table(), 0);
    if (edited && is_single_value(*edited)) {
        st.value = std::move(*edited);
        return;
    }
    std::optional<std::string> fresh = value_text(value);
    if (fresh) st.value = std::move(*fresh);
}

}  // namespace

Result<void> write_values_into_document(TomlDocument& document, const TomlTable& values) {
    // A value without a TOML text (text that is not UTF-8, an impossible
    // date) fails the whole write before anything changes: leaving its old
    // text would report an edit as saved that is not in the file.
    MV_TRY(mv_formats::render_toml_item(values));
    auto root = MV_TRY(build_tree(document.statements()));
    Writer writer(document);
    writer.write_table(*root, values);
    writer.remove_marks();
    return mv_base::ok();
}

}  // namespace mv_formats
