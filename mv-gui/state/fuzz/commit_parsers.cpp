// The readers behind a committed text field over arbitrary bytes: no crash;
// an accepted whole number is made only of a sign and ASCII digits and, once
// read for a field, lies within the field's bounds; an accepted decimal is
// finite and within its bounds; a refusal carries no value; the splits,
// trims and digit filter only ever return parts of their input.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mv_gui/lists.hpp"
#include "mv_gui/text_commit.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first 16 bytes give two bounds; the rest is the typed text.
    int64_t a = 0, b = 0;
    if (size >= 16) {
        std::memcpy(&a, data, 8);
        std::memcpy(&b, data + 8, 8);
        data += 16;
        size -= 16;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int64_t lo = std::min(a, b), hi = std::max(a, b);

    if (auto n = mv_gui::parse_whole_number(text)) {
        for (char c : text) check((c >= '0' && c <= '9') || c == '+' || c == '-');
    }
    const auto whole = mv_gui::read_setting_text(mv_core::SettingKind::Integer{lo, hi}, text);
    check(whole.value.has_value() != whole.refusal.has_value());
    if (whole.value) check(*whole.value->as_integer() >= lo && *whole.value->as_integer() <= hi);

    const double flo = static_cast<double>(lo) / 1e6, fhi = static_cast<double>(hi) / 1e6;
    const auto real = mv_gui::read_setting_text(mv_core::SettingKind::Float{flo, fhi, 0.0}, text);
    check(real.value.has_value() != real.refusal.has_value());
    if (real.value) {
        const double x = *real.value->as_float();
        check(std::isfinite(x) && x >= flo && x <= fhi);
    }

    const std::string_view path = mv_gui::strip_path_quotes(text);
    check(inside(path, text) && !path.starts_with('"') && !path.ends_with('"'));

    const auto name_ok = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    bool plain = true;
    for (char c : text) plain = plain && name_ok(c);
    if (!plain) check(mv_gui::check_new_name(text, mv_runtime::ConfigStore{}, "") ==
                      std::optional<std::string>("Names can have letters, digits, - and _"));

    std::string_view rest = text;
    while (auto piece = mv_gui::split_next_piece(rest, ',')) {
        check(!piece->empty() && inside(*piece, text));
        check(mv_gui::trim_white_space(*piece) == *piece);
    }

    const std::string digits = mv_gui::keep_digits(text);
    for (char c : digits) check(c >= '0' && c <= '9');
    check(std::string_view(mv_gui::first_sentence(text)).size() <= text.size());
    return 0;
}
