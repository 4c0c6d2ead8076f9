/*
 * Receives eye data that Steam Link sends as OSC over UDP, turns it into eye samples, and
 * describes the provider and its settings to the host. The UDP listener drives a SteamlinkReader:
 * a datagram is walked message by message, the last part of the address is looked up in a table,
 * and the values are folded into one SteamlinkChannels that lasts for the whole run. A sample is
 * built from that accumulated state, so values from earlier datagrams fill in what the newest one
 * lacks. Settings go from TOML through a typed struct into a SteamlinkRun, which is what
 * steamlink_run works from.
 */
#include "mv_providers/steamlink_eyes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "mv_providers::steamlink_eyes";
// The largest UDP payload over IPv4 is 65507 bytes, so such a datagram fits whole and passes the
// size test in read().
constexpr size_t kBufferSize = 65536;
constexpr std::string_view kGazeOnly =
    "gaze only: Steam Link sends no eyelid values, eyes held open (openness needs SteamVR 2.18.2+ and SteamOS 0.4.3+)";
// Quest Pro face values that Steam Link forwards; not ours to read.
constexpr std::string_view kXrfbPrefix = "/sl/xrfb/";

// The listener formats these lines at run time, so the compiler does not match placeholders to
// arguments. The ignoring line gets the ignored sender first and the current holder second, and
// the silence line gets a duration.
constexpr ListenerTexts kTexts{
    .log_target = kTarget,
    .bind_context = "listen on {} (is another face-tracking app's Steam Link receiver using it? Close it, or set "
                    "another port here and as SteamVR's Steam Link OSC Output Port)",
    .receive_context = "receive from Steam Link",
    .receiving_line = "steamlink_eyes: receiving from {}",
    .silence_line = "steamlink_eyes: no values for {}",
    .silence_reason = "no data from Steam Link (is a session running with OSC eye tracking enabled?)",
    .ignoring_line = "steamlink_eyes: ignoring {}; receiving from {}",
};

// A double as a float: out of float's range it becomes infinite, where a
// plain conversion would be undefined.
float narrow(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // NaN and the infinities skip this branch, because the plain cast carries them over as they
    // are. osc_numeric_args then sees them as not finite.
    if (std::isfinite(d) && std::fabs(d) > kMax) return d > 0 ? std::numeric_limits<float>::infinity()
                                                             : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// std::clamp lets a NaN through, so callers rely on steamlink_map_address having rejected values
// that are not finite.
float unit_clamp(float v) { return std::clamp(v, 0.0f, 1.0f); }
float gaze_clamp(float v) { return std::clamp(v, -1.0f, 1.0f); }
float degrees(float radians) { return radians * 57.29578f; }

// What is done with a message's values. Several keys may share one entry when they differ only in
// name or in trailing values that are not read.
enum class Row : uint8_t {
    GazePoint, CenterVec, LeftRightVec, CenterPitchYaw, LeftRightPitchYaw,
    LeftX, LeftY, RightX, RightY,
    LeftLid, LeftClosed, RightLid, RightClosed, CombinedLid, CombinedClosed,
    Toggle,
};

// One known address ending. `needed` is the smallest number of numeric arguments, and further ones
// are ignored. `rank` orders the gaze sources: once a row of rank 3 has been accepted, rows of
// rank 1 and 2 no longer move the gaze.
struct RowSpec {
    std::string_view key;
    Row row;
    uint8_t needed;
    uint8_t rank;  // 0: not a gaze row
};

// Keys must be lower case, since find_row lowers the address before comparing, and no longer than
// kMaxKey; the longest now has 26 characters. The toggle rows are listed so that their addresses
// are not reported as unknown.
constexpr RowSpec kRows[] = {
    {"eyetrackedgazepoint", Row::GazePoint, 3, 3},
    {"centervec", Row::CenterVec, 3, 2},
    {"centervecfull", Row::CenterVec, 3, 2},
    {"leftrightvec", Row::LeftRightVec, 6, 2},
    {"centerpitchyaw", Row::CenterPitchYaw, 2, 2},
    {"centerpitchyawdist", Row::CenterPitchYaw, 2, 2},
    {"leftrightpitchyaw", Row::LeftRightPitchYaw, 4, 2},
    {"lefteyex", Row::LeftX, 1, 1},
    {"lefteyey", Row::LeftY, 1, 1},
    {"righteyex", Row::RightX, 1, 1},
    {"righteyey", Row::RightY, 1, 1},
    {"lefteyelid", Row::LeftLid, 1, 0},
    {"eyelidleft", Row::LeftLid, 1, 0},
    {"lefteyeopenness", Row::LeftLid, 1, 0},
    {"eyesclosedl", Row::LeftClosed, 1, 0},
    {"righteyelid", Row::RightLid, 1, 0},
    {"eyelidright", Row::RightLid, 1, 0},
    {"righteyeopenness", Row::RightLid, 1, 0},
    {"eyesclosedr", Row::RightClosed, 1, 0},
    {"eyeopenness", Row::CombinedLid, 1, 0},
    {"combinedeyelid", Row::CombinedLid, 1, 0},
    {"eyesclosedamount", Row::CombinedClosed, 1, 0},
    {"lefteyewidentoggle", Row::Toggle, 1, 0},
    {"righteyewidentoggle", Row::Toggle, 1, 0},
    {"lefteyesqueezetoggle", Row::Toggle, 1, 0},
    {"righteyesqueezetoggle", Row::Toggle, 1, 0},
    {"lefteyelidexpandedsqueeze", Row::Toggle, 1, 0},
    {"righteyelidexpandedsqueeze", Row::Toggle, 1, 0},
};

// No key of the table is longer; a longer one is unknown without looking.
constexpr size_t kMaxKey = 32;

// Only the text after the last slash counts: "/any/path/LeftEyeX" and "LeftEyeX" both find the
// "lefteyex" row. An address ending in a slash gives an empty key and finds nothing. The returned
// pointer refers to the constant table, so it stays valid.
const RowSpec* find_row(std::string_view address) {
    const size_t slash = address.rfind('/');
    const std::string_view key = slash == std::string_view::npos ? address : address.substr(slash + 1);
    if (key.size() > kMaxKey) return nullptr;
    std::array<char, kMaxKey> lowered{};
    // Lowers ASCII letters only, which keeps the result independent of the locale and needs no
    // allocation per message.
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view k(lowered.data(), key.size());
    for (const auto& row : kRows)
        if (row.key == k) return &row;
    return nullptr;
}

// Gaze from a direction; `forward` is the component pointing ahead.
std::optional<SteamlinkGaze> vector_to_gaze(float x, float y, float forward, float range, bool all_zero) {
    // Written as a negated comparison so that a NaN range is refused along with zero and negative
    // ones. An all-zero vector has no direction, yet atan2(0, 0) is 0 and would pass for a look
    // straight ahead.
    if (!(range > 0.0f) || all_zero) return std::nullopt;
    // atan2 uses only the ratio, so the vector need not have unit length. With range 45, x = 1 and
    // forward = 1 give 45 degrees and a gaze of 1.0, while x = 0.5 and forward = 1 give about 26.6
    // degrees and 0.59. Larger angles clamp to 1.
    return SteamlinkGaze{gaze_clamp(degrees(std::atan2(x, forward)) / range),
                         gaze_clamp(degrees(std::atan2(y, forward)) / range)};
}

// Reads three values starting at `first`, so the caller's row must ask for at least first + 3
// numbers. `minus_z` is for sources where looking ahead is along negative z.
std::optional<SteamlinkGaze> vector_at(const OscNumbers& v, size_t first, bool minus_z, float range) {
    const float x = v[first], y = v[first + 1], z = v[first + 2];
    return vector_to_gaze(x, y, minus_z ? -z : z, range, x == 0.0f && y == 0.0f && z == 0.0f);
}

void set_gaze_both(SteamlinkChannels& c, std::optional<SteamlinkGaze> gaze) {
    // No gaze means "keep the last one": both eyes stay where they were rather than jump to the
    // centre.
    if (!gaze) return;
    c.left_gaze = gaze;
    c.right_gaze = gaze;
}

// The two axes arrive in separate messages, so one is replaced and the other keeps its last value,
// or the default if it has not come yet. The value is used as a gaze coordinate directly, without
// dividing by the range.
void set_axis(std::optional<SteamlinkGaze>& gaze, bool x_axis, float value) {
    SteamlinkGaze g = gaze.value_or(SteamlinkGaze{});
    (x_axis ? g.x : g.y) = gaze_clamp(value);
    gaze = g;
}

// Also reached for a known address that carries too few numbers.
void note_unknown(SteamlinkChannels& c, std::string_view address, const OscNumbers& values) {
    if (address.starts_with(kXrfbPrefix)) return;
    // An address is logged once only, and the cap bounds both the log and the memory if a sender
    // keeps inventing addresses. Past the cap new ones are dropped silently.
    if (c.unknown.size() >= SteamlinkChannels::kMaxUnknown || c.unknown.contains(address)) return;
    c.unknown.emplace(address);
    log::debug(kTarget, "steamlink_eyes: unknown address {} ({} values, first {})", mv_base::log_text(address), values.count,
               values[0]);
}

// The listener's callbacks for one run. For an accepted datagram they come in the order read,
// receiving_began (only when the stream starts or returns), deliver, still_receiving.
class SteamlinkReader final : public DatagramReader {
public:
    SteamlinkReader(float range, std::chrono::nanoseconds timeout) : m_range(range), m_timeout(timeout) {}

    size_t buffer_size() const override { return kBufferSize; }

    void bound(mv_platform::UdpSocket&, const mv_platform::SocketEndpoint& listen) override {
        log::info(kTarget, "steamlink_eyes: listening on {} (Steam Link's OSC output)", listen.to_string());
    }

    bool read(std::span<const uint8_t> datagram, size_t size, const mv_platform::SocketEndpoint&) override {
        // A datagram cut short by the buffer is not what was sent.
        if (datagram.size() != size) return false;
        // Toggles and unknown addresses count as zero, so a datagram made only of them is no
        // arrival and does not keep the stream alive. A mapped message may still store nothing,
        // such as an all-zero gaze vector, hence the second test.
        return steamlink_read_datagram(m_channels, datagram, m_range) > 0 && m_channels.any_stored();
    }

    void receiving_began(const ProviderContext&) override {
        // Runs again when the stream returns after a silence, so the gaze-only time-out starts
        // afresh and the notice can be given again. The channel values themselves stay.
        m_began = Clock::now();
        m_gaze_only_warned = false;
    }

    void deliver(const ProviderContext& context) override { context.send_eye_sample(steamlink_eye_sample(m_channels)); }

    // Gaze that flows for longer than the time-out with no eyelid value ever
    // is worth saying: the eyes are only held open.
    void still_receiving(const ProviderContext& context) override {
        // Openness is kept once stored, so the first eyelid value ends the gaze-only state for the
        // rest of the run. Active is sent only to take back a degraded status sent below.
        if (m_channels.any_openness()) {
            if (m_gaze_only_warned) {
                context.send_status_all(ModuleStatus::active());
                m_gaze_only_warned = false;
            }
            return;
        }
        if (m_gaze_only_warned || !m_began) return;
        // With a time-out of 2 s, the notice comes on the first call more than 2 s after the
        // stream began, which gives eyelid messages time to appear.
        if (Clock::now() - *m_began <= m_timeout) return;
        log::info(kTarget, "steamlink_eyes: {}", kGazeOnly);
        context.send_status_all(ModuleStatus::degraded(std::string(kGazeOnly)));
        m_gaze_only_warned = true;
    }

private:
    float m_range;
    std::chrono::nanoseconds m_timeout;
    SteamlinkChannels m_channels;  // kept, never cleared, for the whole run
    std::optional<Clock::time_point> m_began;
    bool m_gaze_only_warned = false;
};

}  // namespace

// Reading and writing share this table, so a key cannot be read under one name and written under
// another.
constexpr auto kSteamlinkEyesFields = std::tuple{
    settings_field("port", &SteamlinkEyesSettings::port),
    settings_field("address", &SteamlinkEyesSettings::address),
    settings_field("timeout_ms", &SteamlinkEyesSettings::timeout_ms),
    settings_field("gaze_fov_deg", &SteamlinkEyesSettings::gaze_fov_deg),
};

Result<SteamlinkEyesSettings> SteamlinkEyesSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "SteamlinkEyesSettings", kSteamlinkEyesFields, kSettingsWording);
}

Result<TomlTable> SteamlinkEyesSettings::to_toml() const { return write_settings(*this, kSteamlinkEyesFields); }

// Looks at the raw table and checks the address only; the limits of the numeric fields are
// declared in describe().
SettingIssues validate_steamlink_eyes_settings(const TomlTable& settings) {
    SettingIssues issues;
    check_address_setting(settings, issues);
    return issues;
}

// Collects the numeric arguments in order. Other types are skipped without taking up a position,
// so for a string followed by two floats the first float is at index 0.
OscNumbers osc_numeric_args(const OscMessageView& message) {
    OscNumbers out;
    for (const auto arg : message) {
        float v;
        switch (arg.tag()) {
        case 'i': v = static_cast<float>(arg.as_int32()); break;
        case 'f': v = arg.as_float(); break;
        case 'd': v = narrow(arg.as_double()); break;
        // OSC booleans have no payload; the type tag itself is the value.
        case 'T': v = 1.0f; break;
        case 'F': v = 0.0f; break;
        default: continue;
        }
        if (out.count < OscNumbers::kKept) out.kept[out.count] = v;
        // Counts numbers beyond kKept too, and one that is not finite clears all_finite even if it
        // was not kept. The table reads up to index 5, so kKept must be at least 6.
        ++out.count;
        if (!std::isfinite(v)) out.all_finite = false;
    }
    return out;
}

// Takes angles in the unit of `range`, which is degrees. Pitch is negated, so a positive pitch
// lowers y: pitch 9 and yaw -22.5 with range 45 give x = -0.5 and y = -0.2.
std::optional<SteamlinkGaze> pitch_yaw_to_gaze(float pitch, float yaw, float range) {
    if (!(range > 0.0f)) return std::nullopt;
    return SteamlinkGaze{gaze_clamp(yaw / range), gaze_clamp(-pitch / range)};
}

// Returns true when the message counts as eye data, which is not the same as having changed a
// channel: an outranked gaze row and an all-zero vector also return true.
bool steamlink_map_address(SteamlinkChannels& c, std::string_view address, const OscNumbers& v, float range) {
    if (v.count == 0 || !v.all_finite) return false;
    const RowSpec* row = find_row(address);
    if (!row || v.count < row->needed) {
        note_unknown(c, address, v);
        return false;
    }
    if (row->rank > 0) {
        // The better source keeps its gaze, but the message still shows that Steam Link is
        // sending, so it counts as an arrival.
        if (c.gaze_rank > row->rank) return true;
        // Raised before the values are converted, so an all-zero gaze point claims its rank too
        // and the last gaze stands. The rank never goes down here.
        c.gaze_rank = row->rank;
    }
    switch (row->row) {
    case Row::GazePoint: set_gaze_both(c, vector_at(v, 0, true, range)); break;
    case Row::CenterVec: set_gaze_both(c, vector_at(v, 0, false, range)); break;
    case Row::LeftRightVec:
        // Each eye is judged by itself: if one vector is all zero, that eye keeps its last gaze
        // and the other still updates.
        if (auto g = vector_at(v, 0, false, range)) c.left_gaze = g;
        if (auto g = vector_at(v, 3, false, range)) c.right_gaze = g;
        break;
    case Row::CenterPitchYaw: set_gaze_both(c, pitch_yaw_to_gaze(v[0], v[1], range)); break;
    case Row::LeftRightPitchYaw:
        if (auto g = pitch_yaw_to_gaze(v[0], v[1], range)) c.left_gaze = g;
        if (auto g = pitch_yaw_to_gaze(v[2], v[3], range)) c.right_gaze = g;
        break;
    case Row::LeftX: set_axis(c.left_gaze, true, v[0]); break;
    case Row::LeftY: set_axis(c.left_gaze, false, v[0]); break;
    case Row::RightX: set_axis(c.right_gaze, true, v[0]); break;
    case Row::RightY: set_axis(c.right_gaze, false, v[0]); break;
    case Row::LeftLid: c.left_openness = unit_clamp(v[0]); break;
    // These keys tell how closed the eye is, so the value is flipped: 0.25 closed is stored as
    // 0.75 open.
    case Row::LeftClosed: c.left_openness = 1.0f - unit_clamp(v[0]); break;
    case Row::RightLid: c.right_openness = unit_clamp(v[0]); break;
    case Row::RightClosed: c.right_openness = 1.0f - unit_clamp(v[0]); break;
    // Stored apart from the per-eye values, because it is only their fallback in
    // steamlink_eye_sample.
    case Row::CombinedLid: c.combined_openness = unit_clamp(v[0]); break;
    case Row::CombinedClosed: c.combined_openness = 1.0f - unit_clamp(v[0]); break;
    case Row::Toggle: return false;
    }
    return true;
}

size_t steamlink_walk_packet(SteamlinkChannels& channels, const OscPacketView& packet, float range) {
    if (packet.is_bundle()) {
        size_t count = 0;
        // Bundles may be nested. Elements are applied in order, so when two carry the same channel
        // the later one wins.
        for (const OscPacketView element : packet.bundle()) count += steamlink_walk_packet(channels, element, range);
        return count;
    }
    const auto& message = packet.message();
    return steamlink_map_address(channels, message.address(), osc_numeric_args(message), range) ? 1 : 0;
}

size_t steamlink_read_datagram(SteamlinkChannels& channels, std::span<const uint8_t> datagram, float range) {
    const auto packet = view_osc_packet(datagram);
    // A datagram that does not parse as OSC changes nothing and counts as zero messages.
    if (!packet) return 0;
    return steamlink_walk_packet(channels, packet.value(), range);
}

// Each eye takes its own gaze, else the other eye's, else the default; openness is its own, else
// the combined value, else fully open. With only a left gaze and a combined openness of 0.4, both
// eyes look the same way at 0.4.
EyeSample steamlink_eye_sample(const SteamlinkChannels& c) {
    const auto state = [&](const std::optional<SteamlinkGaze>& own_gaze, const std::optional<SteamlinkGaze>& other_gaze,
                           const std::optional<float>& own_open) {
        EyeState s;
        const SteamlinkGaze g = own_gaze ? *own_gaze : other_gaze.value_or(SteamlinkGaze{});
        s.gaze_x = g.x;
        s.gaze_y = g.y;
        s.openness = own_open ? *own_open : c.combined_openness.value_or(1.0f);
        // No row carries a pupil size, so a fixed middle value is sent.
        s.pupil = 0.5f;
        return s;
    };
    EyeSample sample;
    sample.left = state(c.left_gaze, c.right_gaze, c.left_openness);
    sample.right = state(c.right_gaze, c.left_gaze, c.right_openness);
    return sample;
}

Result<void> steamlink_run(const SteamlinkRun& run, const ProviderContext& context) {
    // A new reader per run means that channels and gaze rank start empty. The one time-out serves
    // both the listener's silence check and the reader's gaze-only notice.
    SteamlinkReader reader(run.gaze_fov_deg, run.timing.silence_timeout);
    return run_udp_listener(run.listen, kTexts, run.timing, reader, context);
}

Result<SteamlinkRun> steamlink_run_from_settings(const TomlTable& settings) {
    const SteamlinkEyesSettings s = MV_TRY(SteamlinkEyesSettings::from_toml(TomlValue(settings)));
    SteamlinkRun run;
    run.listen = MV_TRY(listen_endpoint_from_settings(s.address, s.port));
    run.timing.silence_timeout = timeout_from_setting(s.timeout_ms);
    // Not clamped: the field check keeps it in 5..90; anything else reaching
    // here only makes the vector and angle rows store nothing.
    run.gaze_fov_deg = narrow(s.gaze_fov_deg);
    return run;
}

// Field keys here must match those in kSteamlinkEyesFields, or the setting shown to the user would
// not be the one read.
ModuleDescriptor SteamlinkEyesKind::describe() {
    auto d = new_module_descriptor<SteamlinkEyesSettings>(SectionKind::Provider, "steamlink_eyes",
                                                          "Steam Frame (Steam Link OSC)");
    d.description =
        "Valve's own gaze and eyelid values as Steam Link sends them on the PC (needs a Steam Link session; no "
        "headset software). In SteamVR's Steam Link settings, set the OSC Output Port to this port and turn on eye "
        "tracking sharing; close any other face-tracking app's Steam Link receiver, which listens there too. Eyelids "
        "need SteamVR 2.18.2 or later.";
    d.device = "Steam Frame";
    d.device_note = "Eyes built in. Face with a tracker plugged into the headset.";
    d.summary = "Gaze and eyelids from Steam Link. Nothing to install on the headset.";
    d.option_label = "Just the headset, streaming with Steam Link";
    d.sort_weight = 4;
    return std::move(d)
        .with_setup_steps({
            "Start a Steam Link session from the headset.",
            "In SteamVR's Steam Link settings, set the OSC Output Port to the one in the Port setting and turn on eye tracking "
            "sharing.",
            "Close any other face-tracking app's Steam Link receiver if it runs. It listens on the same port.",
        })
        .with_setup_fields({"port"}, {})
        .with_fields({
            field_spec("port", "Port",
                       "SteamVR's Steam Link \"OSC Output Port\" (9015 as other face-tracking apps use; SteamVR's "
                       "default 9000 is VRChat's).",
                       SettingKind::Integer{1, 65535}, Restart::Yes, Advanced::No),
            field_spec("address", "Listen address", "127.0.0.1: SteamVR sends to this PC only.", SettingKind::Text{},
                       Restart::Yes, Advanced::Yes),
            field_spec("timeout_ms", "Timeout (ms)", "No eye values for this long reads as degraded.",
                       SettingKind::Integer{100, 60000}, Restart::Yes, Advanced::Yes),
            field_spec("gaze_fov_deg", "Gaze range (°)",
                       "The gaze angle that maps to full left/right/up/down (45 as the SteamLink modules).",
                       SettingKind::Float{5.0, 90.0, 1.0}, Restart::Yes, Advanced::Yes),
        });
}

SettingIssues SteamlinkEyesKind::validate(const TomlTable& settings, const TomlTable&) {
    return validate_steamlink_eyes_settings(settings);
}

CapabilitySet SteamlinkEyesKind::capabilities(const TomlTable&) { return CapabilitySet::eye(); }

// Bad settings fail here, while a port that cannot be bound shows up only once steamlink_run runs.
Result<std::unique_ptr<Provider>> SteamlinkEyesKind::build(const TomlTable& settings, const TomlTable&) {
    SteamlinkRun run = MV_TRY(steamlink_run_from_settings(settings));
    return make_run_function_provider("steamlink_eyes", CapabilitySet::eye(), run, steamlink_run);
}

}  // namespace mv_providers
