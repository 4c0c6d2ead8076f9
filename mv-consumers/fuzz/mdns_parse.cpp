// Any datagram that reaches UDP 5353: parse it, look for VRChat in it and
// answer it. Nothing may crash or read outside the input, and the decoded
// names stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "mv_consumers/oscquery/mdns.hpp"

namespace {

using namespace mv_consumers::oscquery;

const std::vector<MdnsService>& services() {
    static const std::vector<MdnsService> s = {
        {"mirava-fuzz00", std::string(kOscJsonServiceType), {{127, 0, 0, 1}}, 40001},
        {"mirava-fuzz00", std::string(kOscServiceType), {{127, 0, 0, 1}}, 40002},
    };
    return s;
}

void check_name(const std::string& name, size_t& total) {
    if (name.size() > kDnsMaxNameLength) std::abort();
    total += name.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto message = parse_dns_message(bytes);
    if (!message) return 0;

    // A question takes at least 5 bytes and a record 11.
    if (message->questions.size() * 5 + message->records.size() * 11 > size) std::abort();
    size_t total = 0;
    for (const auto& q : message->questions) check_name(q.name, total);
    for (const auto& r : message->records) {
        check_name(r.owner, total);
        if (const auto* p = std::get_if<DnsPtr>(&r.data)) check_name(p->target, total);
        if (const auto* s = std::get_if<DnsSrv>(&r.data)) check_name(s->target, total);
    }
    if (total > kDnsMaxDecodedNames) std::abort();

    if (const auto found = find_vrchat_service(*message)) {
        if (!message->is_response || found->name.find('.') != std::string::npos) std::abort();
    }

    const auto replies = answer_mdns_query(*message, services());
    if (replies.size() > 3 || (message->is_response && !replies.empty())) std::abort();
    for (const auto& reply : replies) {
        const auto back = parse_dns_message(reply);
        if (!back || !back->is_response || !back->questions.empty()) std::abort();
    }
    return 0;
}
