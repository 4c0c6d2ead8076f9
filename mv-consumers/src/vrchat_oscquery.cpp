#include "mv_consumers/vrchat_oscquery.hpp"

#include <algorithm>
#include <utility>

#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_consumers/consumer_settings.hpp"
#include "send_loop.hpp"

namespace mv_consumers {

using namespace mv_base;
using namespace mv_formats;
using namespace mv_core;

namespace {

constexpr std::string_view kTarget = "mv_consumers::vrchat";

OscSender with_layout(const OscSender& sender, std::shared_ptr<const AvatarLayout> layout) {
    OscSender s = sender;
    s.layout = std::move(layout);
    return s;
}

// Cancels the service's token however the run ends, so a failed run that
// the supervisor retries never leaves a service behind next to the new one.
struct CancelOnExit {
    CancelToken token;
    ~CancelOnExit() { token.cancel(); }
};

}  // namespace

Result<bool> take_oscquery_target(const oscquery::OscQueryTargetWatch& watch, OscQueryTargetState& state,
                                  const OscSender& sender, std::string_view name) {
    // The version alone is read on every pass; the target is copied only
    // when it changed.
    if (watch.version() == state.version) return false;
    auto [target, version] = watch.current();
    state.version = version;
    if (!target) {
        if (state.output) {
            state.output.reset();
            log::info(kTarget, "{}: VRChat gone; waiting for it to come back", name);
        }
        return false;
    }
    OscSender s = with_layout(sender, target->layout);
    if (!state.output) {
        log::info(kTarget, "{}: sending to {} ({})", name, target->osc_address, log_text(target->name));
        state.output = MV_TRY_CONTEXT(OscOutput::create(std::move(s), target->osc_address), "bind OSC socket");
        return true;
    }
    if (state.output->target() != target->osc_address) {
        log::info(kTarget, "{}: sending to {}", name, target->osc_address);
        state.output->set_target(target->osc_address);
    }
    // The new sender and the cleared slots go together: no slot of the old
    // layout outlives it.
    state.output->set_sender(std::move(s));
    return true;
}

Result<void> VrchatOscQueryConsumer::apply_settings(const TomlTable& table) {
    const VrchatOscQuerySettings settings = MV_TRY(VrchatOscQuerySettings::from_toml(table));
    m_sender = build_oscquery_sender(settings);
    m_rate_hz = settings.rate_hz;
    return {};
}

Result<void> VrchatOscQueryConsumer::run(ConsumerContext context) {
    const std::string me = name();
    const CancelOnExit service_token{context.stop_token.child()};
    // Dropped (service stopped, thread joined) before the run returns.
    oscquery::OscQueryHandle handle = MV_TRY_CONTEXT(m_start(service_token.token), "OSCQuery");
    log::info(kTarget, "{}: looking for VRChat", me);

    // The target VRChat announced, taken up on every pass.
    class FoundTarget final : public detail::SendLoopTarget {
    public:
        FoundTarget(VrchatOscQueryConsumer& consumer, const oscquery::OscQueryHandle& handle, std::string_view name)
            : m_consumer(consumer), m_handle(handle), m_name(name) {}
        Result<float> apply_settings(const TomlTable& table) override {
            MV_TRY(m_consumer.apply_settings(table));
            // The avatar read over OSCQuery stays: settings only hold the
            // fallback for when there is none.
            if (m_state.output)
                m_state.output->set_sender(with_layout(m_consumer.m_sender, m_state.output->sender().layout));
            return m_consumer.m_rate_hz;
        }
        Result<OscOutput*> output(bool& full_frame_due) override {
            full_frame_due = MV_TRY(take_oscquery_target(m_handle.target, m_state, m_consumer.m_sender, m_name));
            return m_state.output ? &*m_state.output : nullptr;
        }

    private:
        VrchatOscQueryConsumer& m_consumer;
        const oscquery::OscQueryHandle& m_handle;
        std::string_view m_name;
        OscQueryTargetState m_state;
    };
    FoundTarget target(*this, handle, me);
    return detail::run_send_loop(me, context, m_rate_hz, m_timing, target);
}

}  // namespace mv_consumers
