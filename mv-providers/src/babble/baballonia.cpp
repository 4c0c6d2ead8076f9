/*
 * Receives the Baballonia app's OSC values over UDP and passes them on as eye and lip samples. A
 * settings table is decoded into a BaballoniaRun, build() wraps that in a provider, and the
 * provider's run hands a reader to the shared UDP listener. The reader's methods work on one set
 * of values that lasts the whole run, so a sample can combine values from several datagrams. The
 * settings check and the capability helpers also serve the babble_frame provider.
 */
#include "mv_providers/babble/baballonia.hpp"

#include <algorithm>
#include <chrono>

#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/babble/osc_values.hpp"
#include "mv_providers/network_settings.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_providers::babble::baballonia";
// A UDP payload over IPv4 is at most 65,507 bytes, so a whole datagram fits.
constexpr size_t kBufferSize = 65536;

constexpr ListenerTexts kTexts{
    .log_target = kTarget,
    .bind_context = "listen on {} (is another face-tracking app's Babble receiver using it?)",
    .receive_context = "receive from Baballonia",
    .receiving_line = "baballonia: receiving from {}",
    .silence_line = "baballonia: no values for {}",
    .silence_reason = "no data from Baballonia (is it running and tracking?)",
    .ignoring_line = "baballonia: ignoring {}; receiving from {}",
};

class BaballoniaReader final : public DatagramReader {
public:
    explicit BaballoniaReader(CapabilitySet requested) : m_requested(requested) {}

    size_t buffer_size() const override { return kBufferSize; }

    void bound(mv_platform::UdpSocket&, const mv_platform::SocketEndpoint& listen) override {
        log::info(kTarget, "baballonia: listening on {} (Baballonia's OSC output)", listen.to_string());
    }

    bool read(std::span<const uint8_t> datagram, size_t size, const mv_platform::SocketEndpoint&) override {
        // A datagram cut short by the buffer is not what was sent; its
        // bundle could still yield the elements before the cut.
        if (datagram.size() != size) return false;
        // A datagram that yields no value is refused in the same way as one that was cut short.
        return babble_read_datagram(m_values, datagram) > 0;
    }

    CapabilitySet carried() override { return m_values.take_fresh(); }

    void deliver(const ProviderContext& context) override {
        // Each side needs both a request and values: if eyes and face are requested but there are
        // no eye values yet, the lip sample goes out alone.
        const bool eye = m_requested.contains(TrackingCapability::Eye) && babble_has_eye_values(m_values);
        const bool lip = m_requested.contains(TrackingCapability::Lip) && babble_has_face_values(m_values);
        // One reading is one fusion snapshot: eye and lip go together.
        if (eye && lip) context.send_eye_and_lip(babble_eye_sample(m_values), babble_lip_sample(m_values));
        else if (eye) context.send_eye_sample(babble_eye_sample(m_values));
        else if (lip) context.send_lip_sample(babble_lip_sample(m_values));
    }

private:
    CapabilitySet m_requested;
    BabbleOscValues m_values;  // kept, never cleared, for the whole run
};

}  // namespace

Result<BaballoniaSettings> BaballoniaSettings::from_toml(const TomlValue& value) {
    // to_toml() goes through the same field table, so reading and writing keep to the same keys.
    return read_settings(value, "BaballoniaSettings", kBabbleFields<BaballoniaSettings>, kSettingsWording);
}

Result<TomlTable> BaballoniaSettings::to_toml() const {
    return write_settings(*this, kBabbleFields<BaballoniaSettings>);
}

// Adds to the field check what a single field cannot show: the address check and the rule that
// eyes and face are not both off.
SettingIssues validate_babble_settings(const TomlTable& settings) {
    SettingIssues issues;
    check_address_setting(settings, issues);
    // True just for a key that holds the boolean false. A missing key or a value of another type
    // is not reported here.
    const auto is_false = [&](std::string_view key) {
        const auto it = settings.find(std::string(key));
        const bool* b = it == settings.end() ? nullptr : it->second.as_bool();
        return b && !*b;
    };
    // The issue is attached to "face" although both settings cause it. With eyes = false and no
    // face key the table passes.
    if (is_false("eyes") && is_false("face")) issues.emplace_back("face", "take the eyes, the face or both");
    return issues;
}

// With both off the set is empty.
CapabilitySet babble_capabilities(bool eyes, bool face) {
    CapabilitySet set = CapabilitySet::none();
    if (eyes) set = set | CapabilitySet::eye();
    if (face) set = set | CapabilitySet::lip();
    return set;
}

// Works on the undecoded table and has no way to fail, so it gives a set even for settings that
// build() refuses.
CapabilitySet babble_settings_capabilities(const TomlTable& settings) {
    return babble_capabilities(setting_not_false(settings, "eyes"), setting_not_false(settings, "face"));
}

// The reader goes by the context's capabilities; run.eyes and run.face serve build() for the
// provider's set. The reader is made anew here, so no values carry over from an earlier run.
Result<void> baballonia_run(const BaballoniaRun& run, const ProviderContext& context) {
    BaballoniaReader reader(context.capabilities);
    return run_udp_listener(run.listen, kTexts, run.timing, reader, context);
}

// Decoding comes first, then the address and port are turned into an endpoint; an error in either
// step is returned and no run is made.
Result<BaballoniaRun> baballonia_run_from_settings(const TomlTable& settings) {
    const BaballoniaSettings s = MV_TRY(BaballoniaSettings::from_toml(TomlValue(settings)));
    BaballoniaRun run;
    run.listen = MV_TRY(listen_endpoint_from_settings(s.address, s.port));
    run.timing.silence_timeout = timeout_from_setting(s.timeout_ms);
    run.eyes = s.eyes;
    run.face = s.face;
    return run;
}

// The port number in the Port field's text is plain wording and does not follow a change of the
// setting's default.
ModuleDescriptor BaballoniaKind::describe() {
    auto d = new_module_descriptor<BaballoniaSettings>(SectionKind::Provider, "baballonia", "Project Babble (Baballonia)");
    d.description =
        "Eyes and face from the Baballonia app's OSC output, received the way face-tracking apps receive it. Point "
        "Baballonia at this port (its default), and close any other face-tracking app there or give it another one.";
    d.summary = "Eyes and face from the Baballonia app.";
    d.sort_weight = -5;
    return std::move(d)
        .with_setup_steps({
            "Start Baballonia.",
            "Leave its OSC output on the port in the Port setting (its default).",
            "Close any other face-tracking app there, or give it another port.",
        })
        .with_setup_fields({"port"}, {})
        .with_fields({
            field_spec("eyes", "Eyes", "Take eye tracking from Baballonia.", SettingKind::Bool{}, Restart::Yes,
                       Advanced::No),
            field_spec("face", "Face", "Take face (mouth) tracking from Baballonia.", SettingKind::Bool{},
                       Restart::Yes, Advanced::No),
            field_spec("port", "Port", "Baballonia's OSC port (8888 by default).", SettingKind::Integer{1, 65535},
                       Restart::Yes, Advanced::No),
            field_spec("address", "Listen address",
                       "127.0.0.1 for Baballonia on this PC; 0.0.0.0 to accept it from another one.",
                       SettingKind::Text{}, Restart::Yes, Advanced::Yes),
            field_spec("timeout_ms", "Timeout (ms)", "No values for this long reads as degraded.",
                       SettingKind::Integer{100, 60000}, Restart::Yes, Advanced::Yes),
        });
}

SettingIssues BaballoniaKind::validate(const TomlTable& settings, const TomlTable&) {
    return validate_babble_settings(settings);
}

CapabilitySet BaballoniaKind::capabilities(const TomlTable& settings) { return babble_settings_capabilities(settings); }

// This set comes from the decoded settings, while capabilities() answers from the raw table, so a
// change to what switches a capability off has to be made on both paths.
Result<std::unique_ptr<Provider>> BaballoniaKind::build(const TomlTable& settings, const TomlTable&) {
    BaballoniaRun run = MV_TRY(baballonia_run_from_settings(settings));
    const CapabilitySet capabilities = babble_capabilities(run.eyes, run.face);
    return make_run_function_provider("baballonia", capabilities, std::move(run), baballonia_run);
}

}  // namespace mv_providers
