// One received message through the receive loop's dispatch, in each state:
// whatever the bytes, a stop comes only from signal 20, data only while
// Running, and a typed value always carries the message's own type.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "omnicept/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the message type among the interesting ones.
    static constexpr int32_t kTypes[] = {omnicept::kModuleControlSignal, omnicept::kSubscriptionResultList,
                                         omnicept::kSessionControlSignal, 9, 10, 37, 3, 22, -1, 99};
    omnicept::RawMessage message;
    message.message_type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    message.body.assign(data + 1, data + size);
    for (auto state : {omnicept::ClientState::Paused, omnicept::ClientState::Running}) {
        const auto action = omnicept::dispatch_step(message, state);
        if (std::holds_alternative<omnicept::DispatchShutdown>(action) &&
            message.message_type != omnicept::kModuleControlSignal)
            std::abort();
        if (std::holds_alternative<omnicept::DispatchResults>(action) &&
            message.message_type != omnicept::kSubscriptionResultList)
            std::abort();
        if (const auto* typed = std::get_if<omnicept::DispatchTyped>(&action)) {
            if (state != omnicept::ClientState::Running) std::abort();
            if (typed->value.message_type() != message.message_type) std::abort();
        }
    }
    return 0;
}
