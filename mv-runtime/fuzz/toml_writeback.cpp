// Small value tables derived from the input bytes, written into documents
// that hold the input's own TOML text: the result must read back equal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_formats/toml_document.hpp"
#include "mv_formats/toml_read.hpp"

namespace {

using mv_formats::TomlArray;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

// The first bytes steer the edits; the rest is the document's text.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    // Past the steering bytes every read gives 0, so edits always come to an end: a 0 makes
    // `make_value` return the integer 0, and makes `mutate` erase each entry it still visits and
    // add none.
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

// From depth 3 on the modulus drops from 7 to 5, which leaves out arrays and tables and so bounds
// the recursion: a byte of 5 gives an array at depth 2 but an integer at depth 3.
TomlValue make_value(Bytes& b, int depth) {
    static const char* kTexts[] = {"x", "", "a \"q\" \\ b", "line\nbreak", "é", "0x10"};
    uint8_t k = b.next();
    switch (k % (depth >= 3 ? 5 : 7)) {
    // The byte is read as signed, so 200 becomes -56 and the value -56000.
    case 0: return static_cast<int64_t>(static_cast<int8_t>(b.next())) * 1000;
    case 1: {
        uint8_t f = b.next();
        // Quarter steps from -10 to 53.5 are exact in binary, so a difference after reading back
        // is not rounding of the value made here; 255 is kept for NaN.
        return f == 255 ? std::nan("") : f / 4.0 - 10;
    }
    case 2: return (b.next() & 1) != 0;
    case 3: return kTexts[b.next() % 6];
    // Days stop at 28, within the length of any month.
    case 4: return mv_formats::TomlDatetime{mv_formats::TomlDate{2000, 1, static_cast<uint8_t>(1 + b.next() % 28)},
                                         std::nullopt, std::nullopt};
    case 5: {
        TomlArray a;
        for (int n = b.next() % 3; n > 0; --n) a.push_back(make_value(b, depth + 1));
        return a;
    }
    default: {
        TomlTable t;
        // The value's bytes are consumed before the key's, as the right side of an assignment is
        // evaluated first. A repeated key overwrites, so the table may hold fewer than n entries.
        for (int n = b.next() % 4; n > 0; --n) t[fmt::format("k{}", b.next() % 6)] = make_value(b, depth + 1);
        return t;
    }
    }
}

// Keeps part of the document's values so that edits meet existing lines.
void mutate(Bytes& b, TomlTable& t, int depth) {
    for (auto it = t.begin(); it != t.end();) {
        uint8_t roll = b.next() % 6;
        if (roll == 0) {
            // `erase` already returns the following entry, so the `++it` below must be skipped.
            it = t.erase(it);
            continue;
        }
        if (roll == 1) {
            it->second = make_value(b, depth);
        } else if (TomlTable* sub = it->second.as_table(); sub && depth < 4) {
            mutate(b, *sub, depth + 1);
        } else if (TomlArray* array = it->second.as_array(); array && depth < 4) {
            // Arrays of tables are edited table by table when their length stays.
            for (auto& element : *array)
                if (TomlTable* table = element.as_table()) mutate(b, *table, depth + 1);
        }
        ++it;
    }
    if (b.next() % 2) t[fmt::format("k{}", b.next() % 6)] = make_value(b, depth);
}

bool same(const TomlValue& a, const TomlValue& b) {
    // NaN is unequal to itself, so a pair of NaNs is matched before the general comparison.
    if (a.is_float() && b.is_float() && std::isnan(*a.as_float()) && std::isnan(*b.as_float())) return true;
    if (a.is_array() && b.is_array()) {
        if (a.as_array()->size() != b.as_array()->size()) return false;
        for (size_t i = 0; i < a.as_array()->size(); ++i)
            if (!same((*a.as_array())[i], (*b.as_array())[i])) return false;
        return true;
    }
    if (a.is_table() && b.is_table()) {
        if (a.as_table()->size() != b.as_table()->size()) return false;
        // The sizes are equal by now, so `j` cannot run past its end while only `i` is checked.
        for (auto i = a.as_table()->begin(), j = b.as_table()->begin(); i != a.as_table()->end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second)) return false;
        return true;
    }
    return mv_formats::toml_value_eq(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An input of 40 bytes gives 32 for steering and 8 of text; one of 32 or fewer leaves the text
    // empty.
    size_t steer = size < 32 ? size : 32;
    Bytes b{data, steer};
    std::string_view text(reinterpret_cast<const char*>(data) + steer, size - steer);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return 0;
    auto values = mv_formats::parse_toml_value(text);
    if (!values.ok()) return 0;
    auto doc = mv_formats::TomlDocument::parse(text);
    if (!doc.ok()) return 0;
    TomlTable target = *values;
    mutate(b, target, 0);
    // A refused write ends the run quietly; only a write reported as successful is held to the
    // checks below.
    if (!mv_formats::write_values_into_document(*doc, target).ok()) return 0;
    std::string out = doc->render();
    auto back = mv_formats::parse_toml_value(out);
    if (!back.ok() || !same(TomlValue(*back), TomlValue(target))) {
        fmt::print(stderr, "write-back mismatch:\n{}\n", out);
        std::abort();
    }
    // Writing the same values again changes nothing.
    if (!mv_formats::write_values_into_document(*doc, target).ok() || doc->render() != out) std::abort();
    return 0;
}
