// The command exchange and the probe against a unit that replies whatever the
// input says: no crash, no read outside the buffers, and the exchange always
// ends within its bounded number of polls.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vive_facial_tracker/protocol.hpp"

namespace {

using namespace vive_facial_tracker;

class StepClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return m_now; }
    void sleep_for(std::chrono::microseconds d) override { m_now += d; }

private:
    std::chrono::steady_clock::time_point m_now{};
};

// Each poll takes one byte of the script: its low two bits choose a failed
// get, a reply of zeros, an answer "V", or a reply filled with the byte.
class ScriptUnit final : public ExtensionUnit {
public:
    ScriptUnit(size_t len, int failing_sets, std::span<const uint8_t> script)
        : m_len(len), m_failing_sets(failing_sets), m_script(script) {}
    size_t control_len() const override { return m_len; }
    Result<void> set(std::span<const uint8_t> data) override {
        if (data.size() != m_len) std::abort();
        return m_failing_sets-- > 0 ? Result<void>(Error::message("set refused")) : Result<void>();
    }
    Result<void> get(std::span<uint8_t> data) override {
        if (data.size() != m_len) std::abort();
        ++gets;
        if (m_next >= m_script.size()) {
            std::fill(data.begin(), data.end(), 0);
            return {};
        }
        const uint8_t step = m_script[m_next++];
        switch (step & 3) {
            case 0: return Error::format("get refused {}", step);
            case 1: std::fill(data.begin(), data.end(), 0); return {};
            case 2: std::fill(data.begin(), data.end(), step); data[0] = 'V'; return {};
            default: std::fill(data.begin(), data.end(), step); return {};
        }
    }
    int gets = 0;

private:
    size_t m_len;
    int m_failing_sets;
    std::span<const uint8_t> m_script;
    size_t m_next = 0;
};

}  // namespace

// Input: control length (2 bytes), failing sets, command length, the command,
// then the reply script.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t len = (data[0] | (data[1] << 8)) % 600;
    const int failing_sets = data[2] % 16;
    const size_t command_len = std::min<size_t>(data[3] % 40, size - 4);
    const std::span<const uint8_t> command(data + 4, command_len);
    const std::span<const uint8_t> script(data + 4 + command_len, size - 4 - command_len);

    StepClock clock;
    ScriptUnit unit(len, failing_sets, script);
    auto reply = xu_command(unit, command, clock);
    // The time-out comes at poll 298 at the latest when only the sleeps move the clock.
    if (unit.gets > 298) std::abort();
    if (reply && reply->size() != len - 1) std::abort();

    ScriptUnit probed(len, failing_sets, script);
    auto probe = probe_extension_unit(probed);
    if (probed.gets > 11) std::abort();
    if (probe && probe->size() != len) std::abort();
    return 0;
}
