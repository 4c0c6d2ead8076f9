// The control session fed arbitrary sequences of headset messages, owner
// calls and clock readings: no crash, nothing queued once ended, `Finished`
// at most once, and an `auth` only with a stored hello.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mv_link/session.hpp"

namespace {

using namespace mv_link;

// Fills with one value and never fails, so a run depends on the input alone and a failing input
// replays the same way.
mv_base::Result<void> fixed_random(std::span<uint8_t> out) {
    for (auto& b : out) b = 0x42;
    return mv_base::ok();
}

// Reads past the end give 0, so `message` can run out of input at any field and still build a
// whole message.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A short list makes matches likely: "hs-1" is the sid of the stored pairing and
// "0011223344556677" the id given to `create`, which random bytes would hardly ever hit.
const char* const kTexts[] = {"", "busy", "Busy", "mv-link", "MV-LINK", "hs-1", "hs-2", "0011223344556677"};

std::string text(Input& in) { return kTexts[in.byte() % std::size(kTexts)]; }

// The first byte picks the alternative, and the ones after it fill its fields in reading order, so
// reordering the reads changes what a saved input means.
ToPc message(Input& in) {
    switch (in.byte() % 10) {
    case 0: {
        HeadsetHello h;
        const uint8_t flags = in.byte();
        h.proto = text(in);
        h.v = in.byte() % 3;
        h.sid = text(in);
        h.busy = flags & 1;
        if (flags & 2) h.paired_to = text(in);
        // Bits 2 and 3 give 0 to 3 capabilities: flags 14 means not busy, `paired_to` set and
        // three capabilities.
        for (int i = 0; i < (flags >> 2) % 4; ++i) {
            Capability c;
            c.name = in.byte() % 2 ? "eyes" : "face";
            h.capabilities.push_back(c);
        }
        h.nonce_hs.fill(in.byte());
        return to_pc::Hello{h};
    }
    case 1: {
        Bytes32 t{};
        t.fill(in.byte());
        return to_pc::PairOk{t};
    }
    case 2: return to_pc::PairFail{text(in)};
    case 3: return to_pc::AuthOk{in.byte()};
    case 4: return to_pc::AuthFail{text(in)};
    case 5: {
        to_pc::Configured c;
        c.streams.resize(in.byte() % 3);
        return c;
    }
    case 6: return to_pc::Status{};
    // Braced initialisers run left to right, so the level is always read before the text.
    case 7: return to_pc::Log{text(in), text(in)};
    case 8: {
        if (in.byte() % 2) return to_pc::Bye{};
        return to_pc::Bye{text(in)};
    }
    default: return to_pc::Unknown{};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    std::vector<PairedHeadset> pairings = {{"hs-1", "Frame", Bytes32{1}}};
    auto session = LinkSession::create("pc", "0011223344556677", pairings,
                                       {StreamRequest{"eyes", 2, "", 0, "", 0}, StreamRequest{"face", 1, "", 0, "", 0}},
                                       fixed_random);
    // An hour above the clock's zero leaves room for the backward steps below, each at most 255
    // ms.
    SessionTime now = SessionTime{} + std::chrono::hours(1);
    int finished = 0;
    // A first byte divisible by 8 leaves the session unstarted, so the calls below also meet it in
    // that state.
    bool start_first = in.byte() % 8 != 0;
    if (start_first && !session.start(now).ok()) std::abort();
    while (!in.done()) {
        // Both are read before the step, because the step itself may end the session or change its
        // hello; the events of the step that ends it are allowed.
        const bool ended_before = session.state() == SessionState::Ended;
        const bool had_hello = session.hello().has_value();
        switch (in.byte() % 10) {
        case 0: session.handle(message(in), now); break;
        case 1: session.submit_code(text(in)); break;
        case 2: session.configure(std::vector<StreamRequest>(in.byte() % 3)); break;
        case 3: session.bye(in.byte() % 2 ? std::optional<std::string>() : text(in)); break;
        case 4: session.closed(); break;
        case 5: session.poll_timeouts(now); break;
        case 6: session.set_last_message_at(now); break;
        case 7: session.push_send(to_headset::Stats{}); break;
        // The left byte is read first, then the shift of 0 to 19; the longest jump, 255 << 19 ms,
        // is about 37 hours.
        case 8: now += std::chrono::milliseconds(int64_t{in.byte()} << (in.byte() % 20)); break;
        // Time may also run backwards, so the session has to cope with a reading below an earlier
        // one.
        default: now -= std::chrono::milliseconds(in.byte()); break;
        }
        // Emptying the queue on every pass ties the events to the step just made.
        const auto events = session.take_events();
        if (ended_before && !events.empty()) std::abort();
        for (const auto& e : events) {
            if (std::holds_alternative<session_event::Finished>(e)) ++finished;
            // A hello seen on either side of the step will do, since one step can store it and
            // queue the `Auth`.
            if (const auto* send = std::get_if<session_event::Send>(&e))
                if (std::holds_alternative<to_headset::Auth>(send->message) && !had_hello &&
                    !session.hello().has_value())
                    std::abort();
        }
        if (finished > 1) std::abort();
    }
    return 0;
}
