#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mv_consumers/oscquery/http.hpp"

using namespace mv_consumers::oscquery;

// The first byte chooses how the rest is cut into receives, as a client's
// writes may arrive in any pieces of up to 1024 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + (size_t{data[0]} * 4) % kRequestReceiveBytes;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    HttpRequestAssembler assembler;
    while (assembler.wants_more() && !rest.empty()) {
        const size_t n = rest.size() < piece ? rest.size() : piece;
        assembler.add(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (assembler.size() > kMaxRequestBytes + kRequestReceiveBytes) std::abort();
    auto request = assembler.finish();
    if (!request) return 0;
    if (request->method.empty() || request->target.empty()) std::abort();
    for (char c : request->method + request->target)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') std::abort();
    // The line parser alone agrees on the same text.
    auto again = parse_request_line(request->method + " " + request->target);
    if (!again || *again != *request) std::abort();
    return 0;
}
