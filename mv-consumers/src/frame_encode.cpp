#include "mv_consumers/frame_encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

namespace mv_consumers {
namespace {

// Blob position of each expression's weight: 0–15, then 18–49, then the two
// NoseSneer weights, then 50–87.
constexpr std::array<uint8_t, mv_core::kExpressionCount> make_face_v1_order() {
    std::array<uint8_t, mv_core::kExpressionCount> order{};
    size_t at = 0;
    for (uint8_t e = 0; e <= 15; ++e) order[at++] = e;
    for (uint8_t e = 18; e <= 49; ++e) order[at++] = e;
    order[at++] = 16;
    order[at++] = 17;
    for (uint8_t e = 50; e <= 87; ++e) order[at++] = e;
    return order;
}
constexpr auto kFaceV1Order = make_face_v1_order();
static_assert(kFaceV1Order.size() + 14 == kFaceV1PayloadSize);

// Float to unsigned 64-bit, truncating toward zero; not a number and negative
// values give 0, values of 2^64 and above every bit. A plain cast would be
// undefined for all of those.
uint64_t saturate_to_u64(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 18446744073709551616.0f) return ~uint64_t{0};
    return static_cast<uint64_t>(x);
}

}  // namespace

uint8_t face_v1_part(float x) {
    if (!(x > 0.0f)) return 0;  // also not a number
    if (x >= 1.0f) return 255;
    return static_cast<uint8_t>(255.0f * x);
}

float face_v1_pupil(float p) {
    if (!std::isfinite(p) || !(p > 0.0f)) return 0.0f;
    const float v = p * 10.0f / 5.0f - 1.0f;
    return std::fmin(std::fmax(v, -1.0f), 1.0f);
}

FaceV1Payload build_face_v1_payload(const EvalContext& context, bool eye_on, bool lip_on) {
    FaceV1Payload out{};
    if (eye_on) {
        const auto& l = context.left;
        const auto& r = context.right;
        out[0] = face_v1_part(r.gaze_x);
        out[1] = face_v1_part(-r.gaze_x);
        out[2] = face_v1_part(r.gaze_y);
        out[3] = face_v1_part(-r.gaze_y);
        out[4] = face_v1_part(-l.gaze_x);
        out[5] = face_v1_part(l.gaze_x);
        out[6] = face_v1_part(l.gaze_y);
        out[7] = face_v1_part(-l.gaze_y);
        out[8] = face_v1_part(1.0f - r.openness);
        out[9] = face_v1_part(1.0f - l.openness);
        const float pr = face_v1_pupil(r.pupil);
        const float pl = face_v1_pupil(l.pupil);
        out[10] = face_v1_part(pr);
        out[11] = face_v1_part(pl);
        out[12] = face_v1_part(-pr);
        out[13] = face_v1_part(-pl);
    }
    for (size_t i = 0; i < kFaceV1Order.size(); ++i) {
        const uint8_t e = kFaceV1Order[i];
        const bool on = e < mv_core::kEyeExpressionEnd ? eye_on : lip_on;
        if (on) out[14 + i] = face_v1_part(context.expressions[e]);
    }
    return out;
}

uint64_t binary_bit_pattern(float value, size_t bit_count, bool has_sign) {
    const bool negative = value < 0.0f;
    if (negative && !has_sign) return 0;
    const float magnitude = std::fabs(value);
    if (magnitude > 0.99999f) return ~uint64_t{0};
    const int shift = static_cast<int>(bit_count < 62 ? bit_count : 62);
    return saturate_to_u64(magnitude * std::ldexp(1.0f, shift));
}

namespace {

std::string_view strip_leading_slashes(std::string_view text) {
    const size_t first = text.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

bool bool_of(const ParamCatalogueEntry& entry, float v, const EvalContext& ctx) {
    switch (entry.bool_rule.mode) {
    case BoolRuleMode::Threshold: return v > entry.bool_rule.threshold;
    case BoolRuleMode::Callback: return entry.bool_rule.callback && entry.bool_rule.callback(ctx);
    case BoolRuleMode::Never: return false;
    }
    return false;
}

// Every message of one frame, in order, for one of two readers that must see
// the same sequence: the plan builder (addresses and shapes) and the value
// filler (values only).
template <class Out>
void visit_frame(const AvatarLayout& layout, const EvalContext& ctx, bool eye_on, bool lip_on, bool native_eye,
                 Out& out) {
    for (const TrackingFlag& flag : layout.flags) {
        const bool on = flag.kind == TrackingFlagKind::EyeTrackingActive ? eye_on : lip_on;
        out.boolean(flag.address, on);
    }

    if (layout.native_face) {
        if (eye_on || lip_on) {
            const FaceV1Payload blob = build_face_v1_payload(ctx, eye_on, lip_on);
            out.blob(kFaceV1Address, blob);
        }
        return;
    }

    const auto& catalogue = parameter_catalogue().entries;
    for (const LayoutEntry& entry : layout.entries) {
        if (entry.index >= catalogue.size()) continue;  // layouts come from the same catalogue
        const ParamCatalogueEntry& param = catalogue[entry.index];
        const bool on = param.capability == mv_core::TrackingCapability::Eye ? eye_on : lip_on;
        if (!on) continue;
        const float v = sent_value(param, eval_value_source(param.source, ctx));
        for (const std::string& address : entry.float_targets) out.floats(address, {v});
        if (!entry.bool_targets.empty()) {
            const bool b = bool_of(param, v, ctx);
            for (const std::string& address : entry.bool_targets) out.boolean(address, b);
        }
        for (const BinaryTarget& target : entry.binary_targets) {
            const uint64_t n = binary_bit_pattern(v, target.bits.size(), target.negative.has_value());
            for (const auto& [bit, address] : target.bits) out.boolean(address, bit < 64 && ((n >> bit) & 1u) != 0);
            if (target.negative) out.boolean(*target.negative, v < 0.0f);
        }
    }

    if (native_eye && eye_on) {
        constexpr float kDegrees = 57.29578f;
        const auto& l = ctx.left;
        const auto& r = ctx.right;
        // Degrees from atan stay inside ±90 for any finite or infinite gaze;
        // a gaze that is not a number looks ahead, and lids that are not a
        // number read as open.
        const auto angle = [](float tangent) { return std::isnan(tangent) ? 0.0f : std::atan(tangent) * kDegrees; };
        if (layout.native_gaze) {
            out.floats(kEyeGazeAddress,
                       {-angle(l.gaze_y), angle(l.gaze_x), -angle(r.gaze_y), angle(r.gaze_x)});
        }
        if (layout.native_lids) {
            const float closed = 1.0f - (l.openness + r.openness) * 0.5f;
            out.floats(kEyesClosedAddress, {std::isnan(closed) ? 0.0f : std::clamp(closed, 0.0f, 1.0f)});
        }
    }
}

struct PlanBuilder {
    mv_formats::OscFramePlan& plan;

    void boolean(std::string_view address, bool) { plan.add_bool(address); }
    void floats(std::string_view address, std::initializer_list<float> values) {
        plan.add_floats(address, values.size());
    }
    void blob(std::string_view address, std::span<const uint8_t> bytes) { plan.add_blob(address, bytes.size()); }
};

// Writes the values in the plan's order; counts past the end rather than
// writing there, so a frame that does not match its plan shows.
struct ValueFiller {
    std::span<uint32_t> words;
    size_t at = 0;

    void boolean(std::string_view, bool value) {
        if (at < words.size()) words[at] = mv_formats::osc_bool_word(value);
        ++at;
    }
    void floats(std::string_view, std::initializer_list<float> values) {
        for (float v : values) {
            if (at < words.size()) words[at] = mv_formats::osc_float_word(v);
            ++at;
        }
    }
    void blob(std::string_view, std::span<const uint8_t> bytes) {
        const size_t n = mv_formats::osc_blob_words(bytes.size());
        if (n > 0 && n <= words.size() - std::min(at, words.size())) {
            words[at + n - 1] = 0;  // the tail past the last byte
            std::memcpy(&words[at], bytes.data(), bytes.size());
        }
        at += n;
    }
};

}  // namespace

OscSender OscSender::with_prefix(std::string_view text) const {
    OscSender s = *this;
    s.prefix = std::string(strip_leading_slashes(text));
    return s;
}

OscSender OscSender::with_binary_prefix(std::optional<std::string_view> text) const {
    OscSender s = *this;
    s.binary_prefix.reset();
    if (text) {
        const std::string_view stripped = strip_leading_slashes(*text);
        if (!stripped.empty()) s.binary_prefix = std::string(stripped);
    }
    return s;
}

OscSender OscSender::with_avatar(const std::optional<AvatarConfig>& config) const {
    OscSender s = *this;
    s.layout.reset();
    if (config) s.layout = std::make_shared<const AvatarLayout>(build_layout_from_avatar(*config));
    return s;
}

std::shared_ptr<const AvatarLayout> OscSender::frame_layout() const {
    if (layout) return layout;
    std::optional<std::string_view> binary;
    if (binary_prefix) binary = *binary_prefix;
    return default_layout_cached(*cache, prefix, binary, mode);
}

void encode_frame(const std::shared_ptr<const AvatarLayout>& layout, const mv_core::TrackingSnapshot& snapshot,
                  bool eye_on, bool lip_on, bool native_eye, mv_formats::OscBundleWriter& w) {
    if (!layout) return;
    const EvalContext ctx = build_eval_context(snapshot);
    // The capabilities decide which messages a frame has; the layout their
    // addresses and order.
    const uint64_t shape = (eye_on ? 1u : 0u) | (lip_on ? 2u : 0u) | (native_eye ? 4u : 0u);
    if (!w.bind_plan(layout, shape)) {
        PlanBuilder builder{w.plan()};
        visit_frame(*layout, ctx, eye_on, lip_on, native_eye, builder);
    }
    ValueFiller filler{w.plan_values()};
    visit_frame(*layout, ctx, eye_on, lip_on, native_eye, filler);
    // A layout is never changed once built, so this cannot happen; if it did,
    // nothing is sent rather than values under the wrong addresses.
    if (filler.at != filler.words.size()) return;
    w.write_plan();
}

}  // namespace mv_consumers
