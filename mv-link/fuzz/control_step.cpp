/*
 * Splits the same fuzz bytes into control records twice, once fed whole and once in small chunks,
 * and aborts if the two lists differ. The first two input bytes choose the chunk sizes and the
 * rest is the stream. The buffer is drained through take_control_record before more is fed, and
 * each record becomes text that can be compared.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mv_link/control.hpp"

namespace {

std::string describe(const mv_link::ControlRecord& record) {
    if (const auto* m = std::get_if<mv_link::ToPc>(&record)) return fmt::format("message {}", m->index());
    if (const auto* b = std::get_if<mv_link::control::Binary>(&record)) {
        uint64_t sum = 0;
        // The sum depends on byte order: payload 1, 2 gives 1 * 131 + 2 = 133, while 2, 1 gives
        // 263.
        for (const uint8_t x : b->payload) sum = sum * 131 + x;
        return fmt::format("binary {} {}", b->payload.size(), sum);
    }
    const auto& o = std::get<mv_link::control::Other>(record);
    return fmt::format("other {} {}", o.kind, o.length);
}

// Feeds `bytes` in chunks of the given sizes (cycled) and lists what comes out.
std::vector<std::string> outcomes(const uint8_t* bytes, size_t size, const std::vector<size_t>& chunks) {
    std::vector<std::string> out;
    std::vector<uint8_t> buffer;
    size_t fed = 0, turn = 0;
    for (;;) {
        auto step = mv_link::take_control_record(buffer);
        if (auto* r = std::get_if<mv_link::ControlRecord>(&step)) {
            out.push_back(describe(*r));
            continue;
        }
        if (auto* e = std::get_if<mv_link::ControlError>(&step)) {
            out.push_back(e->text());
            if (e->kind() == mv_link::ControlError::Kind::RecordTooLarge) return out;
            continue;
        }
        // Neither a record nor an error means more bytes are needed; an incomplete record at the
        // end is not listed.
        if (fed == size) return out;
        const size_t n = std::min(chunks[turn++ % chunks.size()], size - fed);
        buffer.insert(buffer.end(), bytes + fed, bytes + fed + n);
        fed += n;
    }
}

}  // namespace

// The same records come out whatever the chunking, and nothing is read past
// the buffer (AddressSanitizer watches the vectors).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Adding 1 keeps both sizes above zero, so feeding always advances: a first byte of 20 gives 3
    // + 1 = 4.
    const std::vector<size_t> chunks{static_cast<size_t>(data[0] % 17) + 1, static_cast<size_t>(data[1]) + 1};
    const auto whole = outcomes(data + 2, size - 2, {size});
    const auto chunked = outcomes(data + 2, size - 2, chunks);
    if (whole != chunked) std::abort();
    return 0;
}
