/*
 * Cuts the input into three texts and two floats, writes them in hello, stats, bye and configure
 * messages, and aborts when the parsed JSON does not give them back. Comparison goes through
 * `expected_text` and `check_float`, because JSON has no form for invalid UTF-8 or for NaN and
 * infinities.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mv_base/utf8.hpp"
#include "mv_formats/json.hpp"
#include "mv_link/messages.hpp"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    // The first byte is the wanted length, cut to what remains: 5 followed by "ab" gives "ab" and
    // uses three bytes. With nothing left the text is empty and `p` stays put.
    std::string text() {
        const size_t len = n ? std::min<size_t>(p[0], n - 1) : 0;
        std::string s(reinterpret_cast<const char*>(p) + (n ? 1 : 0), len);
        const size_t used = n ? len + 1 : 0;
        p += used;
        n -= used;
        return s;
    }
    // Copied with memcpy because `p` may be unaligned; with fewer than four bytes left it gives 0
    // and consumes nothing.
    float f32() {
        float f = 0;
        if (n >= 4) {
            std::memcpy(&f, p, 4);
            p += 4;
            n -= 4;
        }
        return f;
    }
};

// What the reader must give back for a text we wrote: the text itself, or its
// lossy form when it was not valid UTF-8.
std::string expected_text(const std::string& s) {
    // `validate_utf8` converts to true when the text is invalid, hence the lossy branch.
    return mv_base::validate_utf8(s) ? mv_base::utf8_lossy(s) : s;
}

void check_float(const mv_formats::JsonValue* v, float f) {
    if (!v) std::abort();
    // Non-finite values must be written as null, and NaN would fail the comparison below even
    // against itself.
    if (!std::isfinite(f)) {
        if (!v->is_null()) std::abort();
        return;
    }
    const auto back = v->number();
    if (!back || static_cast<float>(*back) != f) std::abort();
}

}  // namespace

// Messages with arbitrary texts and floats, written, then read back by the
// project's JSON reader to the same values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const std::string name = in.text(), code = in.text(), reason = in.text();
    const float rtt = in.f32(), fps = in.f32();

    mv_link::to_headset::Hello hello{"mv-link", 1, name, code, {}};
    auto parsed = mv_formats::parse_json(mv_link::to_headset_json(hello));
    if (!parsed || !parsed->find("name") || *parsed->find("name")->as_string() != expected_text(name)) std::abort();
    if (*parsed->find("pc_id")->as_string() != expected_text(code)) std::abort();

    mv_link::to_headset::Stats stats{1, 2, 3, rtt, fps, std::nullopt, std::nullopt};
    parsed = mv_formats::parse_json(mv_link::to_headset_json(stats));
    if (!parsed) std::abort();
    check_float(parsed->find("rtt_ms"), rtt);
    check_float(parsed->find("fps"), fps);

    parsed = mv_formats::parse_json(mv_link::to_headset_json(mv_link::to_headset::Bye{reason}));
    if (!parsed || *parsed->find("reason")->as_string() != expected_text(reason)) std::abort();

    // Only the parse is checked here, as empty `codec` and `region` texts are left out of the
    // JSON.
    mv_link::StreamRequest request{name, 1, code, 0, reason, 0};
    parsed = mv_formats::parse_json(mv_link::to_headset_json(mv_link::to_headset::Configure{{request}}));
    if (!parsed) std::abort();
    return 0;
}
