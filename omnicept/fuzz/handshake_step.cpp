// One frame received during the handshake, handled as a pure step: split,
// header, the answer it gives and, for an ACCEPT, the data targets. The first
// byte says whether an ACCEPT came before and whether endpoints are swapped.
#include <cstdint>
#include <cstdlib>

#include "omnicept/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    omnicept::ProtocolConfig settings;
    const bool accepted = data[0] & 1;
    settings.swap_data_endpoints = data[0] & 2;
    auto parts = omnicept::split_frame(omnicept::ByteView(data + 1, size - 1));
    if (!parts) return 0;
    auto header = omnicept::decode_header(parts->header);
    if (!header) return 0;
    omnicept::RawMessage message = std::move(*header);
    message.body.assign(parts->body.begin(), parts->body.end());
    auto answer = omnicept::read_handshake_answer(message, accepted, settings);
    if (!answer) {
        if (answer.error().message.empty()) std::abort();
        return 0;
    }
    if (answer->finalize != (answer->signal.signal == omnicept::kSessionFinalize)) std::abort();
    if (answer->finalize && !accepted) std::abort();
    if (!answer->finalize) {
        auto targets = omnicept::accept_targets(answer->signal, settings);
        if (targets && (!targets->send.starts_with("tcp://") || !targets->receive.starts_with("tcp://"))) std::abort();
    }
    return 0;
}
