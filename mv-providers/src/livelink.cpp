/*
 * Receives face-tracking values from the Live Link Face app over UDP and passes them on as eye and
 * lip samples. LiveLinkKind describes and checks the settings and builds a provider around
 * livelink_run, which hands a LiveLinkReader to the shared UDP listener. For a datagram, read()
 * decodes and stores the values, and deliver() maps the stored values and sends what the context
 * asked for. Decoding, mapping and the address text are free functions that keep no state.
 */
#include "mv_providers/livelink.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_providers::livelink";
// A longer datagram is cut to this size, and read() then turns it down.
constexpr size_t kBufferSize = 2048;

// Positions of the values in a datagram, in the app's order.
enum V : size_t {
    EyeBlinkLeft = 0, EyeSquintLeft = 5, EyeWideLeft = 6, EyeBlinkRight = 7, EyeSquintRight = 12,
    EyeWideRight = 13, JawForward = 14, JawLeft = 15, JawRight = 16, JawOpen = 17, MouthClose = 18,
    MouthFunnel = 19, MouthPucker = 20, MouthLeft = 21, MouthRight = 22, MouthSmileLeft = 23,
    MouthSmileRight = 24, MouthFrownLeft = 25, MouthFrownRight = 26, MouthDimpleLeft = 27,
    MouthDimpleRight = 28, MouthStretchLeft = 29, MouthStretchRight = 30, MouthRollLower = 31,
    MouthRollUpper = 32, MouthShrugLower = 33, MouthShrugUpper = 34, MouthPressLeft = 35,
    MouthPressRight = 36, MouthLowerDownLeft = 37, MouthLowerDownRight = 38, MouthUpperUpLeft = 39,
    MouthUpperUpRight = 40, BrowDownLeft = 41, BrowDownRight = 42, BrowInnerUp = 43, BrowOuterUpLeft = 44,
    BrowOuterUpRight = 45, CheekPuff = 46, CheekSquintLeft = 47, CheekSquintRight = 48, NoseSneerLeft = 49,
    NoseSneerRight = 50, TongueOut = 51, LeftEyeYaw = 55, LeftEyePitch = 56, RightEyeYaw = 58,
    RightEyePitch = 59,
};
// RightEyePitch is the highest position used, so this one check covers every lookup in
// livelink_map_values. Positions without a name are not mapped, but they still have to be finite
// for a datagram to be accepted.
static_assert(RightEyePitch < kLiveLinkValueCount);

// The {} slots are filled in by the listener, so their number and order must suit what it passes
// for each line.
constexpr ListenerTexts kTexts{
    .log_target = kTarget,
    .bind_context = "listen on {} (is another face-tracking app using it?)",
    .receive_context = "receive from Live Link Face",
    .receiving_line = "livelink: receiving from {}",
    .silence_line = "livelink: no data for {}",
    .silence_reason = "no data from Live Link Face (is the app streaming to this PC?)",
    .ignoring_line = "livelink: ignoring {}; receiving from {}",
};

// NaN would pass through std::clamp unchanged; read_livelink_values has already turned such
// datagrams away.
float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// Squint only deepens a blink and never closes the eye by itself. Blink 0.6 with squint 0.5 gives
// 0.6 + 0.3 = 0.9 closed, so 0.1 open, while blink 0 is fully open whatever the squint.
float openness(float blink, float squint) {
    const float b = clamp01(blink);
    const float s = clamp01(squint);
    return 1.0f - std::min(1.0f, b + b * s);
}

// A raised upper lip limits how far it can count as sucked in. The sixth root makes even a slight
// raise weigh heavily: 0.1 becomes about 0.68, which caps a roll of 0.8 at about 0.32. With no
// raise the roll passes through in full.
float lip_suck_upper(float upper_up, float roll_upper) {
    const float raised = std::pow(clamp01(upper_up), 0.16666667f);
    return std::max(0.0f, std::min(1.0f - raised, clamp01(roll_upper)));
}

// Only ranks the addresses shown to the user; traffic is not filtered by it.
bool is_private(const mv_platform::Ipv4Address& a) {
    const auto& o = a.octets;
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// Holds the state of one listening run: the last accepted values and whether the warning about
// foreign packets has been given. deliver() works from what the last successful read() stored.
class LiveLinkReader final : public DatagramReader {
public:
    LiveLinkReader(CapabilitySet requested, InterfaceLister interfaces)
        : m_requested(requested), m_interfaces(std::move(interfaces)) {}

    size_t buffer_size() const override { return kBufferSize; }

    // Tells the user which address to type into the app. With no interface lister, or one that
    // fails, the list stays empty and the text falls back to a general phrase, so a failed lookup
    // does not stop the listener.
    void bound(mv_platform::UdpSocket&, const mv_platform::SocketEndpoint& listen) override {
        std::vector<mv_platform::InterfaceAddress> list;
        if (m_interfaces) {
            auto listed = m_interfaces();
            if (listed.ok()) list = std::move(listed).value();
        }
        log::info(kTarget, "livelink: waiting for Live Link Face. In the app, add a target: {} (same network as this PC)",
                  local_target_addresses(listen.port, list));
    }

    bool read(std::span<const uint8_t> datagram, size_t size, const mv_platform::SocketEndpoint& from) override {
        // A datagram cut short by the buffer has lost its last bytes, the
        // very ones that hold the values.
        std::optional<LiveLinkValues> values;
        // size is the datagram's real length and the span is what fitted the buffer, so the two
        // differ exactly when it was cut.
        if (datagram.size() == size) values = read_livelink_values(datagram);
        if (values) {
            // Replaced only by a complete, valid set, so a rejected datagram leaves the previous
            // values in place.
            m_values = *values;
            return true;
        }
        // Warns once per reader; a sender that keeps streaming something else would otherwise fill
        // the log.
        if (!m_warned) {
            log::warn(kTarget, "livelink: ignoring {}-byte packets from {} that aren't Live Link Face blendshapes",
                      size, from.to_string());
            m_warned = true;
        }
        return false;
    }

    void deliver(const ProviderContext& context) override {
        const LiveLinkSamples samples = livelink_map_values(m_values);
        const bool eye = m_requested.contains(TrackingCapability::Eye);
        const bool lip = m_requested.contains(TrackingCapability::Lip);
        // When both are wanted they go out in one call, so the eye and lip data of one datagram
        // stay together. If neither is wanted, nothing is sent.
        if (eye && lip) context.send_eye_and_lip(samples.eye, samples.lip);
        else if (eye) context.send_eye_sample(samples.eye);
        else if (lip) context.send_lip_sample(samples.lip);
    }

private:
    CapabilitySet m_requested;
    InterfaceLister m_interfaces;
    LiveLinkValues m_values{};
    bool m_warned = false;
};

}  // namespace

// The same table serves reading and writing, so a setting added here goes both ways. The keys have
// to match the field names in describe().
constexpr auto kLiveLinkFields = std::tuple{
    settings_field("port", &LiveLinkSettings::port),
    settings_field("address", &LiveLinkSettings::address),
    settings_field("timeout_ms", &LiveLinkSettings::timeout_ms),
};

Result<LiveLinkSettings> LiveLinkSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "LiveLinkSettings", kLiveLinkFields, kSettingsWording);
}

Result<TomlTable> LiveLinkSettings::to_toml() const { return write_settings(*this, kLiveLinkFields); }

// Takes the values from the tail of the datagram, so whatever stands in front may vary in length
// and is not examined. Returns nothing if the datagram is too short or a value is not finite.
std::optional<LiveLinkValues> read_livelink_values(std::span<const uint8_t> datagram) {
    if (datagram.size() < kLiveLinkValueBytes) return std::nullopt;
    const uint8_t* p = datagram.data() + (datagram.size() - kLiveLinkValueBytes);
    LiveLinkValues values;
    for (size_t i = 0; i < kLiveLinkValueCount; ++i, p += 4) {
        // The floats arrive with the high byte first, and shifting gives the same result on any
        // host: 3F 00 00 00 becomes 0.5. Widening each byte first keeps the top shift out of
        // signed int.
        const uint32_t bits = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
        const float v = std::bit_cast<float>(bits);
        // One bad value drops the whole datagram, because a NaN would slip through the clamps and
        // reach the samples.
        if (!std::isfinite(v)) return std::nullopt;
        values[i] = v;
    }
    return values;
}

// Maps the app's values to expressions, often one to several. Weights are limited to 0 to 1, but
// the gaze angles are passed on unclamped.
LiveLinkSamples livelink_map_values(const LiveLinkValues& v) {
    LiveLinkSamples out;
    const auto c = [&](V index) { return clamp01(v[index]); };

    EyeSample& eye = out.eye;
    // Pitch changes sign between the app and the sample, while yaw keeps it. The closing 0.5 is a
    // constant and does not come from the datagram.
    eye.left = {v[LeftEyeYaw], -v[LeftEyePitch], openness(v[EyeBlinkLeft], v[EyeSquintLeft]), 0.5f};
    eye.right = {v[RightEyeYaw], -v[RightEyePitch], openness(v[EyeBlinkRight], v[EyeSquintRight]), 0.5f};
    auto& e = eye.expressions;
    const auto set_eye = [&](Expression x, float w) { e[x.index()] = w; };
    set_eye(Expression::EyeSquintRight, c(EyeSquintRight));
    set_eye(Expression::EyeSquintLeft, c(EyeSquintLeft));
    set_eye(Expression::EyeWideRight, c(EyeWideRight));
    set_eye(Expression::EyeWideLeft, c(EyeWideLeft));
    // The app has one brow-down value per side, which drives both the pinch and the lowerer of
    // that side.
    set_eye(Expression::BrowPinchRight, c(BrowDownRight));
    set_eye(Expression::BrowLowererRight, c(BrowDownRight));
    set_eye(Expression::BrowPinchLeft, c(BrowDownLeft));
    set_eye(Expression::BrowLowererLeft, c(BrowDownLeft));
    // There is a single inner-brow value, so both sides move together.
    set_eye(Expression::BrowInnerUpRight, c(BrowInnerUp));
    set_eye(Expression::BrowInnerUpLeft, c(BrowInnerUp));
    set_eye(Expression::BrowOuterUpRight, c(BrowOuterUpRight));
    set_eye(Expression::BrowOuterUpLeft, c(BrowOuterUpLeft));

    // Mouth, cheek, nose, jaw and tongue go to the lip sample, so they are lost when only eye
    // tracking is requested. Upper lip suck combines the shared roll value with the raise of its
    // own side, so left and right can differ.
    auto& l = out.lip.expressions;
    const auto set = [&](Expression x, float w) { l[x.index()] = w; };
    set(Expression::NoseSneerRight, c(NoseSneerRight));
    set(Expression::NoseSneerLeft, c(NoseSneerLeft));
    set(Expression::CheekSquintRight, c(CheekSquintRight));
    set(Expression::CheekSquintLeft, c(CheekSquintLeft));
    set(Expression::CheekPuffRight, c(CheekPuff));
    set(Expression::CheekPuffLeft, c(CheekPuff));
    set(Expression::JawOpen, c(JawOpen));
    set(Expression::JawRight, c(JawRight));
    set(Expression::JawLeft, c(JawLeft));
    set(Expression::JawForward, c(JawForward));
    set(Expression::MouthClosed, c(MouthClose));
    set(Expression::LipSuckUpperRight, lip_suck_upper(v[MouthUpperUpRight], v[MouthRollUpper]));
    set(Expression::LipSuckUpperLeft, lip_suck_upper(v[MouthUpperUpLeft], v[MouthRollUpper]));
    set(Expression::LipSuckLowerRight, c(MouthRollLower));
    set(Expression::LipSuckLowerLeft, c(MouthRollLower));
    // The app has one funnel and one pucker value for the whole mouth, and each is copied to all
    // four lip quarters.
    for (Expression x : {Expression::LipFunnelUpperRight, Expression::LipFunnelUpperLeft,
                         Expression::LipFunnelLowerRight, Expression::LipFunnelLowerLeft})
        set(x, c(MouthFunnel));
    for (Expression x : {Expression::LipPuckerUpperRight, Expression::LipPuckerUpperLeft,
                         Expression::LipPuckerLowerRight, Expression::LipPuckerLowerLeft})
        set(x, c(MouthPucker));
    set(Expression::MouthUpperUpRight, c(MouthUpperUpRight));
    set(Expression::MouthUpperDeepenRight, c(MouthUpperUpRight));
    set(Expression::MouthUpperUpLeft, c(MouthUpperUpLeft));
    set(Expression::MouthUpperDeepenLeft, c(MouthUpperUpLeft));
    set(Expression::MouthLowerDownRight, c(MouthLowerDownRight));
    set(Expression::MouthLowerDownLeft, c(MouthLowerDownLeft));
    set(Expression::MouthUpperRight, c(MouthRight));
    set(Expression::MouthLowerRight, c(MouthRight));
    set(Expression::MouthUpperLeft, c(MouthLeft));
    set(Expression::MouthLowerLeft, c(MouthLeft));
    set(Expression::MouthCornerPullRight, c(MouthSmileRight));
    set(Expression::MouthCornerSlantRight, c(MouthSmileRight));
    set(Expression::MouthCornerPullLeft, c(MouthSmileLeft));
    set(Expression::MouthCornerSlantLeft, c(MouthSmileLeft));
    set(Expression::MouthFrownRight, c(MouthFrownRight));
    set(Expression::MouthFrownLeft, c(MouthFrownLeft));
    set(Expression::MouthStretchRight, c(MouthStretchRight));
    set(Expression::MouthStretchLeft, c(MouthStretchLeft));
    set(Expression::MouthDimpleRight, c(MouthDimpleRight));
    set(Expression::MouthDimpleLeft, c(MouthDimpleLeft));
    set(Expression::MouthRaiserUpper, c(MouthShrugUpper));
    set(Expression::MouthRaiserLower, c(MouthShrugLower));
    set(Expression::MouthPressRight, c(MouthPressRight));
    set(Expression::MouthPressLeft, c(MouthPressLeft));
    set(Expression::TongueOut, c(TongueOut));
    return out;
}

// Builds the text that tells the user where to send data. Loopback and non-IPv4 entries are
// dropped, as the phone could not use the first and the listing covers only IPv4. The rest are
// joined with "or", private addresses first, since a phone on the same network most likely needs
// one of those.
std::string local_target_addresses(uint16_t port, std::span<const mv_platform::InterfaceAddress> interfaces) {
    std::vector<mv_platform::Ipv4Address> kept;
    for (const auto& entry : interfaces) {
        const auto* v4 = std::get_if<mv_platform::Ipv4InterfaceAddress>(&entry.address);
        if (v4 && !v4->address.is_loopback()) kept.push_back(v4->address);
    }
    // A stable sort keeps the system's own order within the private and the other addresses.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return is_private(a) && !is_private(b); });
    // std::unique merges only neighbouring repeats, so it works on the sorted order.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.empty()) return fmt::format("this PC's address, port {}", port);
    std::string text;
    for (const auto& address : kept) {
        if (!text.empty()) text += " or ";
        text += fmt::format("{}:{}", address.to_string(), port);
    }
    return text;
}

// Looks up the interfaces itself. A failed lookup is treated like an empty list and gives the
// general phrase.
std::string local_target_addresses(uint16_t port) {
    auto listed = mv_platform::list_interface_addresses();
    if (!listed.ok()) return local_target_addresses(port, {});
    return local_target_addresses(port, listed.value());
}

// Each run makes its own reader, so the stored values start at zero and the foreign-packet warning
// can appear again. What gets sent follows the capabilities in the context.
Result<void> livelink_run(const LiveLinkRun& run, const ProviderContext& context) {
    LiveLinkReader reader(context.capabilities, run.interfaces);
    return run_udp_listener(run.listen, kTexts, run.timing, reader, context);
}

// Describes the provider for the settings screen. The field names are the keys of kLiveLinkFields,
// and a rename on one side alone would break the link. The port starts at 1 because binding to 0
// lets the system pick a port, which the user could not know when setting up the app. Each field
// is marked as needing a restart, in line with livelink_run_from_settings reading them once,
// before the run begins.
ModuleDescriptor LiveLinkKind::describe() {
    auto d = new_module_descriptor<LiveLinkSettings>(SectionKind::Provider, "livelink", "iPhone / iPad (Live Link Face)");
    d.description =
        "Eyes and face from Apple ARKit, streamed by Epic's Live Link Face app over the network, mapped the way "
        "face-tracking avatars expect. Needs your face in view of the phone, so it's for desktop mode.";
    d.summary = "Eyes and face from the phone's front camera. For desktop mode.";
    d.sort_weight = -10;
    return std::move(d)
        .with_setup_steps({
            "Install Epic's Live Link Face app on the iPhone or iPad.",
            "In the app, add a target with this PC's local IP address and the port in the Port setting.",
            "Keep your face in view of the phone.",
        })
        .with_setup_fields({"port"}, {})
        .with_fields({
            field_spec("port", "Port", "In Live Link Face, add a target with this PC's local IP address and this port.",
                       SettingKind::Integer{1, 65535}, Restart::Yes, Advanced::No),
            field_spec("address", "Listen address", "0.0.0.0 listens on every network.", SettingKind::Text{},
                       Restart::Yes, Advanced::Yes),
            field_spec("timeout_ms", "Timeout (ms)", "No data for this long reads as degraded.",
                       SettingKind::Integer{100, 60000}, Restart::Yes, Advanced::Yes),
        });
}

// Checks just the address; the limits for port and timeout are given with their fields in
// describe().
SettingIssues LiveLinkKind::validate(const TomlTable& settings, const TomlTable&) {
    SettingIssues issues;
    check_address_setting(settings, issues, "not an IP address (e.g. 0.0.0.0)");
    return issues;
}

// Does not depend on the settings, and matches the set that build() gives the provider.
CapabilitySet LiveLinkKind::capabilities(const TomlTable&) { return CapabilitySet::both(); }

// Turns stored settings into what the listener needs. A setting that cannot be read, or an address
// and port that do not form an endpoint, returns the error at once. run.interfaces is not set here
// and keeps its default.
Result<LiveLinkRun> livelink_run_from_settings(const TomlTable& settings) {
    const LiveLinkSettings s = MV_TRY(LiveLinkSettings::from_toml(TomlValue(settings)));
    LiveLinkRun run;
    run.listen = MV_TRY(listen_endpoint_from_settings(s.address, s.port));
    run.timing.silence_timeout = timeout_from_setting(s.timeout_ms);
    return run;
}

// Settings are read here, so a bad one makes the build fail before any run starts. The finished
// run is moved into the provider, which is given livelink_run as the function to run with it.
Result<std::unique_ptr<Provider>> LiveLinkKind::build(const TomlTable& settings, const TomlTable&) {
    LiveLinkRun run = MV_TRY(livelink_run_from_settings(settings));
    return make_run_function_provider("livelink", CapabilitySet::both(), std::move(run), livelink_run);
}

}  // namespace mv_providers
