// Every Omnicept decoder over arbitrary bytes. The first byte picks the
// decoder; the rest is the body. Failures must carry the codec's text, and
// what decodes must survive the round trip of the messages we also encode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "omnicept/framing.hpp"
#include "omnicept/typed.hpp"

namespace {

using namespace omnicept;

// check_error wants this at the very start of a codec error, while the typed branch accepts it
// anywhere in the message, so other text may come before it there.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

void check_error(const mv_base::Error& e) {
    if (!std::string_view(e.message()).starts_with(kPrefix)) std::abort();
}

// A rejected body is a normal outcome as long as its error text passes check_error; a decoded
// value is simply dropped.
template <class M>
void decode_only(ByteView body) {
    auto r = decode<M>(body);
    if (!r) check_error(r.error());
}

template <class M>
void round_trip(ByteView body) {
    auto r = decode<M>(body);
    if (!r) return check_error(r.error());
    // The reference is this first encoding, not the input: arbitrary bytes may hold unknown fields
    // or an unusual field order, so a valid body can differ from it. Decoding it must give an
    // equal value, and encoding that value the same bytes.
    const Bytes again = encode(*r);
    auto back = decode<M>(again);
    if (!back || !(*back == *r)) std::abort();
    if (encode(*back) != again) std::abort();
}

constexpr int32_t kTyped[] = {3, 4, 9, 10, 16, 17, 18, 21, 22, 28, 29, 30, 32, 36, 37, 38, 39};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const ByteView body(data + 1, size - 1);
    switch (selector % 24) {
    case 0: round_trip<ProtoPackageDeclaration>(body); break;
    case 1: round_trip<ProtoSessionControlSignal>(body); break;
    case 2: round_trip<ProtoModuleControlSignal>(body); break;
    case 3: decode_only<ProtoSubscriptionResultList>(body); break;
    case 4: {
        auto h = decode_header(body);
        // Whatever number the header carried, decoding must leave a known type or -1, and both
        // need a non-empty name.
        if (h && !is_known_message_type(h->message_type) && h->message_type != -1) std::abort();
        if (h && message_type_name(h->message_type).empty()) std::abort();
        break;
    }
    case 5: {
        auto s = decode_module_control(body);
        if (s && *s != 0 && *s != 10 && *s != 20 && *s != 30 && *s != 40) std::abort();
        break;
    }
    case 6: {
        auto results = decode_subscription_results(body);
        if (results) {
            for (const auto& r : *results) {
                if (static_cast<uint8_t>(r.state) > 3 || r.error > 6) std::abort();
                if (r.subscription.message_type != -1 && !is_known_message_type(r.subscription.message_type))
                    std::abort();
            }
        }
        break;
    }
    default: {
        RawMessage m;
        // Remainders 7 to 23 land here, so selector is at least 7 and the subtraction cannot go
        // negative. Selector 7 gives index 0, type 3; selector 31 gives 24 % 17 = 7, type 21.
        m.message_type = kTyped[(selector - 7) % std::size(kTyped)];
        m.body.assign(body.begin(), body.end());
        auto typed = decode_typed(m);
        if (typed) {
            // The null test must come first, as message_type() is called through the pointer.
            if (!*typed || (*typed)->message_type() != m.message_type) std::abort();
        } else if (typed.error().kind != ClientErrorKind::Serialization ||
                   typed.error().message.find(std::string(kPrefix)) == std::string::npos) {
            std::abort();
        }
        break;
    }
    }
    return 0;
}
