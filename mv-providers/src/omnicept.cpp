/*
 * Runs one session with the Omnicept runtime and turns its messages into eye samples and pictures
 * for a lip engine. Client callbacks put eye messages, subscription results and state changes into
 * one channel, and camera pictures into a slot that the inference thread reads. The loop in run()
 * alone empties the channel and owns the held eye values, so these need no lock. About every 10 ms
 * it eases the openness, sends a sample and checks for silence. After the loop the client closes
 * first, then inference is joined, and Lost goes out last.
 */
#include "mv_providers/omnicept.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mv_base/cancel.hpp"
#include "mv_base/channel.hpp"
#include "mv_base/duration.hpp"
#include "mv_base/error.hpp"
#include "mv_base/log.hpp"
#include "omnicept/client.hpp"
#include "mv_core/config_fields.hpp"
#include "mv_providers/engines.hpp"
#include "mv_providers/engines/factory.hpp"
#include "mv_providers/engines/inference_thread.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/settings_record.hpp"

namespace mv_providers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

OmniceptSettings::OmniceptSettings() : lip(default_lip_table()) {}

// One list serves both from_toml and to_toml, so a key added here is read and written alike. The
// same keys appear in OmniceptKind::describe(), which has to be kept in step.
constexpr auto kOmniceptFields = std::tuple{
    settings_field("host", &OmniceptSettings::host),
    settings_field("port", &OmniceptSettings::port),
    settings_field("eye_timeout_ms", &OmniceptSettings::eye_timeout_ms),
    settings_field("lip", &OmniceptSettings::lip),
};

Result<OmniceptSettings> OmniceptSettings::from_toml(const TomlValue& value) {
    return read_settings(value, "OmniceptSettings", kOmniceptFields, kSettingsWording);
}

Result<TomlTable> OmniceptSettings::to_toml() const {
    // TOML integers are signed: a timeout past i64 (only a hand-made record
    // can hold one) has no text.
    if (eye_timeout_ms > static_cast<uint64_t>(INT64_MAX))
        return Error::format("eye_timeout_ms: {} does not fit a TOML integer", eye_timeout_ms);
    return write_settings(*this, kOmniceptFields);
}

// Follows the engine that build() stored, while OmniceptKind::capabilities() answers from the
// settings text before a provider exists.
CapabilitySet OmniceptProvider::capabilities() const {
    return lip_engine ? CapabilitySet::both() : CapabilitySet::eye();
}

namespace {

constexpr const char* kTarget = "mv_providers::omnicept";
// The bound itself passes: 0.25 is taken, 0.24 leaves the held value as it was.
constexpr float kMinConfidence = 0.25f;
// The openness easing takes one fixed step per tick, so a change here also changes how fast the
// eyes open and close.
constexpr auto kTick = std::chrono::milliseconds(10);

// NaN compares false, so it leaves the held value too.
bool confident(float confidence) { return confidence >= kMinConfidence; }

// Shares the decoded message with the client, so queueing an eye event copies a pointer and not
// the tracking data.
struct EyeEvent {
    std::shared_ptr<const omnicept::EyeTracking> eye;
};
struct ResultsEvent {
    std::vector<omnicept::SubscriptionResult> results;
};
struct StateEvent {
    omnicept::ClientState state;
};
using OmniceptEvent = std::variant<EyeEvent, ResultsEvent, StateEvent>;

omnicept::Subscription subscription_of(int32_t type) {
    omnicept::Subscription s;
    s.message_type = type;
    return s;
}

}  // namespace

// Each reading is judged by its own confidence, so one message can move the left gaze while the
// left pupil and the whole right eye keep their old values. Nothing is sent from here; run() reads
// the result through sample() on its next tick.
void OmniceptEyeHold::take(const omnicept::EyeTracking& m) {
    // A value that is not finite is held back like an unconfident one: once
    // taken it would never leave the openness easing, and none may reach
    // fusion from a runtime.
    const auto usable = [](float confidence, std::initializer_list<float> values) {
        return confident(confidence) &&
               std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    // x and y are taken together or not at all, so a gaze never mixes an old coordinate with a new
    // one. The sign of x is turned for both eyes, and y is kept.
    if (usable(m.left_gaze_confidence, {m.left_gaze.x, m.left_gaze.y})) {
        m_left_x = -m.left_gaze.x;
        m_left_y = m.left_gaze.y;
    }
    if (usable(m.right_gaze_confidence, {m.right_gaze.x, m.right_gaze.y})) {
        m_right_x = -m.right_gaze.x;
        m_right_y = m.right_gaze.y;
    }
    // 1.5 mm reads as 0 and 8 mm as 1; wider pupils go past 1 unclamped.
    if (usable(m.left_pupil_dilation_confidence, {m.left_pupil_dilation}))
        m_left_pupil = (m.left_pupil_dilation - 1.5f) / 6.5f;
    if (usable(m.right_pupil_dilation_confidence, {m.right_pupil_dilation}))
        m_right_pupil = (m.right_pupil_dilation - 1.5f) / 6.5f;
    // The easing starts from an eye's first openness: from 0 the eyes would
    // start shut and open over a third of a second after every connect.
    if (usable(m.left_eye_openness_confidence, {m.left_eye_openness})) {
        m_left_open = m.left_eye_openness;
        // Has to come before the flag is set. A first openness of 0.8 starts the easing at 0.8; a
        // later 0.2 changes only the target, and the next tick gives 0.9 * 0.8 + 0.1 * 0.2 = 0.74.
        if (!m_left_seen) m_left_smooth = m_left_open;
        m_left_seen = true;
    }
    if (usable(m.right_eye_openness_confidence, {m.right_eye_openness})) {
        m_right_open = m.right_eye_openness;
        if (!m_right_seen) m_right_smooth = m_right_open;
        m_right_seen = true;
    }
}

// Moves the openness a tenth of the way to its target. From 1 towards 0 it goes 1, 0.9, 0.81, and
// about 0.35 is left after ten ticks, or 100 ms. It depends on the number of calls and not on
// elapsed time, so run() calls it once per tick, whether or not a message came.
void OmniceptEyeHold::tick() {
    m_left_smooth = 0.9f * m_left_smooth + 0.1f * m_left_open;
    m_right_smooth = 0.9f * m_right_smooth + 0.1f * m_right_open;
}

// Only the openness is eased; gaze and pupil go out as last taken.
EyeSample OmniceptEyeHold::sample() const {
    EyeSample s;
    s.left = EyeState{m_left_x, m_left_y, m_left_smooth, m_left_pupil};
    s.right = EyeState{m_right_x, m_right_y, m_right_smooth, m_right_pupil};
    return s;
}

// Total over its input: a number without a case of its own takes the default layout, so a new
// runtime format needs a case here to be read differently. Codes 2 and 5 share a layout.
PixelFormat omnicept_pixel_format(uint32_t format) {
    switch (format) {
    case 1: return PixelFormat::Rgb24;
    case 2: return PixelFormat::TwoByteFirst;
    case 3: return PixelFormat::TwoByteSecond;
    case 4: return PixelFormat::TwoByteFirstB;
    case 5: return PixelFormat::TwoByteFirst;
    case 6: return PixelFormat::FourByteSecond;
    case 7: return PixelFormat::Gray8Code7;
    case 8: return PixelFormat::Gray8Code6;
    case 9: return PixelFormat::Gray8;
    default: return PixelFormat::Gray8Code8;  // 0 and 100
    }
}

// Silence is measured from the last call that saw the count change, so this must be polled
// regularly. With a limit of 5 s and a count stuck since second 10, it stays false at second 15
// and turns true just after.
bool OmniceptSilence::silent(uint64_t messages, Instant now) {
    if (messages != m_messages) {
        m_messages = messages;
        m_since = now;
        return false;
    }
    // The first test keeps a clock that stands still or steps back from being subtracted into a
    // wrong span.
    return now > m_since && now - m_since > m_limit;
}

std::optional<GrayFrame> omnicept_camera_frame(const omnicept::CameraImage& image) {
    return to_gray(image.width, image.height, omnicept_pixel_format(image.format), image.image_data);
}

// Blocks for the whole session. Success means the stop token fired; a failed build, a disconnect
// or a silent runtime comes back as an error.
Result<void> OmniceptProvider::run(ProviderContext context) {
    const CancelToken& stop = context.stop_token;
    const bool eye = context.capabilities.contains(TrackingCapability::Eye);
    // Lips need both a request and an engine. A request for lips alone without an engine therefore
    // idles below and does not fail.
    bool lips = context.capabilities.contains(TrackingCapability::Lip) && lip_engine.has_value();
    if (!eye && !lips) {
        log::info(kTarget, "omnicept: nothing requested, idling");
        mv_base::idle_until_cancelled(stop);
        return {};
    }
    // Sent before the engine is made, so that a Lost for the lips follows Starting and is not
    // overwritten by it.
    context.send_status_all(ModuleStatus::starting());
    std::unique_ptr<Engine> engine;
    if (lips) {
        auto created = create_lip_engine(*lip_engine);
        if (!created.ok()) {
            // Without eyes the run has nothing else to do; with them, a
            // wrong lip model costs the lips only.
            if (!eye) return created.release_error();
            const std::string text = format_error_chain(created.error());
            log::error(kTarget, "omnicept: lips off: {}", text);
            context.send_status(TrackingCapability::Lip, ModuleStatus::lost(text));
            // Cleared here, the flag also keeps the camera subscription and the camera callback
            // from being set up.
            lips = false;
        } else {
            engine = created.release_value();
        }
    }

    std::vector<omnicept::Subscription> subscriptions;
    if (eye) subscriptions.push_back(subscription_of(omnicept::EyeTracking::kMessageType));
    if (lips) subscriptions.push_back(subscription_of(omnicept::CameraImage::kMessageType));

    // The callbacks hold copies of the sender, and this function keeps the only receiver.
    auto [events, received] = make_channel<OmniceptEvent>();
    omnicept::ProtocolConfig config;
    config.host = host;
    config.port = port;
    const CapabilitySet serving =
        (eye ? CapabilitySet::eye() : CapabilitySet::none()) | (lips ? CapabilitySet::lip() : CapabilitySet::none());
    log::info(kTarget, "omnicept: connecting to {}:{} for {}", host, port, serving);

    // The stop token reaches the handshake, so a stop during the build is
    // honoured within a poll instead of after every time-out has passed.
    omnicept::AsyncClientBuilder builder(
        config, "mirava", subscriptions,
        [events = events](omnicept::ClientState state) { (void)events.send(StateEvent{state}); }, stop);
    auto built = builder.build();
    if (!built.ok()) {
        // A build cut short by the stop is a normal end, so its error is dropped.
        if (stop.is_cancelled()) return {};
        return Error::message(built.error().message).context("building the Omnicept client");
    }
    omnicept::Client client = built.release_value();
    // The callbacks are all registered before client.start(), so that a message arriving right
    // after the start finds its handler.
    if (eye)
        client.register_callback(omnicept::EyeTracking::kMessageType, [events = events](const omnicept::TypedValue& v) {
            if (auto e = v.share<omnicept::EyeTracking>()) (void)events.send(EyeEvent{std::move(e)});
        });
    // The camera's pictures turn grey on the receive thread; the inference
    // thread takes only the newest, so a slow engine never queues them.
    GrayFrameWatch frames(std::nullopt);
    if (lips)
        client.register_callback(omnicept::CameraImage::kMessageType, [frames](const omnicept::TypedValue& v) {
            // A picture that cannot be turned grey is skipped, and the slot keeps what it had.
            if (const auto* image = v.get<omnicept::CameraImage>())
                if (auto frame = omnicept_camera_frame(*image)) frames.send(std::move(*frame));
        });
    client.set_subscription_results_callback([events = events](const std::vector<omnicept::SubscriptionResult>& r) {
        (void)events.send(ResultsEvent{r});
    });
    client.start();
    // On a child of the instance's token that the handle fires and joins at
    // every way out: a disconnect ends this run while the instance's token
    // stays alive for the next one.
    InferenceThread inference;
    // Without lips the handle stays as constructed, and the stop() calls further down are made on
    // it all the same.
    if (engine) {
        auto spawned = spawn_inference_thread(std::move(engine), frames, context);
        if (!spawned.ok()) {
            // Closed by hand so that the client stops delivering before the error leaves this
            // function.
            client.close();
            return spawned.release_error();
        }
        inference = spawned.release_value();
    }

    OmniceptEyeHold hold;
    // Empty until the first eye message. Until then no sample goes out, since the held values
    // would be only their starting ones.
    std::optional<Instant> last_eye;
    // Remembers the last eye status sent from this loop, so a status goes out on a change and not
    // with every message at full rate.
    ModuleStatus::Kind last_eye_status = ModuleStatus::Kind::Starting;
    auto next_tick = MonotonicClock::now();
    bool disconnected = false;
    // Counting starts once the client has started, so a slow handshake does not use up the silence
    // limit.
    OmniceptSilence silent(silence, clock());
    while (!stop.is_cancelled() && !disconnected) {
        const auto now_before = MonotonicClock::now();
        // Waits for an event, but no longer than to the next tick; an overdue tick gives a wait of
        // zero. This also bounds how late a stop is noticed, to about 10 ms.
        auto got = received.recv_timeout(next_tick > now_before ? next_tick - now_before : MonotonicClock::duration{});
        if (got.value) {
            if (auto* e = std::get_if<EyeEvent>(&*got.value)) {
                hold.take(*e->eye);
                // Arrival is what counts here, even if every value was held back for low
                // confidence. The eye timeout thus measures missing messages, not poor tracking.
                last_eye = clock();
                if (last_eye_status != ModuleStatus::Kind::Active) {
                    context.send_status(TrackingCapability::Eye, ModuleStatus::active());
                    last_eye_status = ModuleStatus::Kind::Active;
                }
            } else if (auto* r = std::get_if<ResultsEvent>(&*got.value)) {
                for (const auto& result : r->results) {
                    const int32_t type = result.subscription.message_type;
                    // Only refusals for the two message types this provider asks for are reported,
                    // each against the capability it feeds.
                    if (result.state == omnicept::ApprovalState::Approved) continue;
                    if (type != omnicept::EyeTracking::kMessageType && type != omnicept::CameraImage::kMessageType)
                        continue;
                    const auto capability = type == omnicept::EyeTracking::kMessageType ? TrackingCapability::Eye
                                                                                         : TrackingCapability::Lip;
                    const std::string reason = fmt::format("subscription {}", omnicept::approval_state_name(result.state));
                    log::warn(kTarget, "omnicept: {} not available: {}", capability_name(capability), reason);
                    context.send_status(capability, ModuleStatus::degraded(reason));
                    // Recorded so that an eye message arriving later sends Active again.
                    if (capability == TrackingCapability::Eye) last_eye_status = ModuleStatus::Kind::Degraded;
                }
            } else if (auto* s = std::get_if<StateEvent>(&*got.value)) {
                if (s->state == omnicept::ClientState::Disconnected)
                    disconnected = true;
                else
                    log::info(kTarget, "omnicept: client {}", omnicept::client_state_name(s->state));
            }
        }
        // Checked after each single event, so a steady stream of messages cannot hold back the
        // ticks.
        const auto real_now = MonotonicClock::now();
        if (real_now >= next_tick) {
            // Counted from now and not from the missed deadline: a tick due at 100 ms but reached
            // at 137 ms sets the next to 147 ms, and the ones between are dropped instead of run
            // in a burst.
            next_tick = real_now + kTick;
            // Ticks are paced by MonotonicClock, while silence and the eye timeout use clock(),
            // the source that also set last_eye. Readings of the two must not be subtracted from
            // each other.
            const Instant now = clock();
            // Uses the client's count of messages, so camera traffic also keeps the session alive
            // when the eye messages stop.
            if (silent.silent(client.messages_received(), now)) {
                log::warn(kTarget, "omnicept: no message from the runtime for {}, connecting again",
                          format_duration(silence));
                client.close();
                inference.stop();
                context.send_status_all(ModuleStatus::lost("no messages from the runtime"));
                return Error::format("no message from the Omnicept runtime for {}", format_duration(silence));
            }
            if (eye) {
                hold.tick();
                // Held values go on being sent after eye messages stop; the status below is what
                // tells that they are old.
                if (last_eye) context.send_eye_sample(hold.sample());
                // The Active test makes this fire once per gap, and leaves a refused
                // subscription's reason in place.
                if (last_eye && now - *last_eye > eye_timeout && last_eye_status == ModuleStatus::Kind::Active) {
                    context.send_status(TrackingCapability::Eye, ModuleStatus::degraded("no EyeTracking messages"));
                    last_eye_status = ModuleStatus::Kind::Degraded;
                }
            }
        }
    }

    // The client closes first so that no new picture comes in, and the join comes before Lost so
    // that the engine's own status cannot follow and replace it.
    client.close();
    inference.stop();
    // A disconnect already taken from the channel is reported as a failure even if a stop came at
    // the same moment.
    if (disconnected) {
        context.send_status_all(ModuleStatus::lost("runtime disconnected"));
        return Error::message("the Omnicept runtime disconnected");
    }
    return {};
}

ModuleDescriptor OmniceptKind::describe() {
    auto d = new_module_descriptor<OmniceptSettings>(SectionKind::Provider, "omnicept", "HP Omnicept");
    d.description = "Eyes from the HP Omnicept runtime, and lips from its face camera through a lip engine.";
    d.summary = "Eyes from the headset, and lips from its face camera with a lip model.";
    return std::move(d)
        .with_setup_steps({"Install the HP Omnicept runtime and connect the headset.",
                           "For lips, choose a lip model below. Without one you get eyes only."})
        .with_setup_fields({"lip.model"}, {})
        .with_fields({
            field_spec("host", "Host", "", SettingKind::Text{}, Restart::Yes, Advanced::Yes),
            field_spec("port", "Port", "The runtime's handshake port.", SettingKind::Integer{1, 65535}, Restart::Yes,
                       Advanced::Yes),
            field_spec("eye_timeout_ms", "Eye timeout (ms)", "No eye data for this long reports eyes as degraded.",
                       SettingKind::Integer{50, 60000}, Restart::Yes, Advanced::Yes),
            field_spec("lip", "Lip engine", "Lip tracking from the face camera. Leave the model empty for eyes only.",
                       SettingKind::EngineTable{}, Restart::Yes, Advanced::No),
        });
}

// Nothing to refuse: a missing lip model is a valid choice and means eyes only.
SettingIssues OmniceptKind::validate(const TomlTable&, const TomlTable&) { return {}; }

CapabilitySet OmniceptKind::capabilities(const TomlTable& settings) {
    return lip_model_named(settings) ? CapabilitySet::both() : CapabilitySet::eye();
}

// The lip engine is read from the settings' own lip table together with the shared engines table;
// an empty result is accepted and leaves the provider with eyes only.
Result<std::unique_ptr<Provider>> OmniceptKind::build(const TomlTable& settings, const TomlTable& engines) {
    auto decoded = OmniceptSettings::from_toml(TomlValue(settings));
    if (!decoded.ok()) return decoded.release_error();
    OmniceptSettings s = decoded.release_value();
    auto lip = MV_TRY(read_lip_table(settings_subtable(settings, "lip"), engines));
    auto provider = std::make_unique<OmniceptProvider>();
    provider->host = std::move(s.host);
    provider->lip_engine = std::move(lip);
    // The field check keeps the timeout within 50..60000; a larger one from a
    // direct build is kept within what a duration holds rather than wrapping.
    provider->eye_timeout = std::chrono::milliseconds(
        static_cast<int64_t>(std::min<uint64_t>(s.eye_timeout_ms, uint64_t{INT64_MAX} / 1'000'000)));
    provider->port = s.port;
    return std::unique_ptr<Provider>(std::move(provider));
}

}  // namespace mv_providers
